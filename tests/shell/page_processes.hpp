// The page processes WebKit runs for a window, found below the window's own process, and what the kernel
// says of a process.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "process_files.hpp"

namespace page_processes {

struct ProcessInfo {
  pid_t parent = 0;
  char state = '?';
  std::string name;
  unsigned long long cpu_ticks = 0;  // user and system time
};

// /proc/<pid>/stat: the name is in parentheses and may itself hold spaces and parentheses. None for a
// process that is gone.
inline std::optional<ProcessInfo> process_info(pid_t pid) {
  const std::optional<std::string> read = process_files::read(process_files::of(pid, "stat"));
  if (!read) return std::nullopt;
  const std::string& stat = *read;
  const auto open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcessInfo info;
  info.name = stat.substr(open + 1, close - open - 1);
  std::istringstream rest(stat.substr(close + 1));
  std::string field;
  std::vector<std::string> fields;
  while (rest >> field) fields.push_back(field);
  // From the state on: state (3), ppid (4), … utime (14), stime (15).
  if (fields.size() < 13) return std::nullopt;
  info.state = fields[0].empty() ? '?' : fields[0][0];
  info.parent = static_cast<pid_t>(std::stol(fields[1]));
  info.cpu_ticks = std::stoull(fields[11]) + std::stoull(fields[12]);
  return info;
}

// The live page processes below `app`, however deep (WebKit may start them through a sandbox).
inline std::vector<pid_t> page_processes(pid_t app) {
  std::map<pid_t, ProcessInfo> all;
  for (const pid_t pid : process_files::numbered("/proc")) {
    if (auto info = process_info(pid)) all.emplace(pid, std::move(*info));
  }
  std::vector<pid_t> pages;
  for (const auto& [pid, info] : all) {
    // The kernel keeps 15 bytes of the name: "WebKitWebProces".
    if (!info.name.starts_with("WebKitWebProces") || info.state == 'Z' || info.state == 'X') continue;
    for (pid_t up = info.parent; up > 1;) {
      if (up == app) {
        pages.push_back(pid);
        break;
      }
      const auto found = all.find(up);
      if (found == all.end()) break;
      up = found->second.parent;
    }
  }
  return pages;
}

}  // namespace page_processes
