// Temporary spool directories and events for the retry spool's tests.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "telemetry_core/event.hpp"

namespace retry_test {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "drovane-retry-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void spit(const std::filesystem::path& p, const std::string& bytes, mode_t mode = 0600) {
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  ::chmod(p.c_str(), mode);
}

inline mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

inline std::string hex_id(char fill, int n) {
  std::string digits = std::to_string(n);
  return std::string(64 - digits.size(), fill) + digits;
}

// A valid observed invocation whose id is derived from `n`.
inline telemetry_core::Event event(int n, std::int64_t received_ms = 1'000'000) {
  telemetry_core::Event e;
  e.event_id = hex_id('e', n);
  e.project_id = hex_id('a', 0);
  e.session_id = hex_id('b', 0);
  e.invocation_id = hex_id('c', n);
  e.skill = "lint";
  e.source_version = "0.1.0";
  e.received_ms = received_ms;
  e.activity = telemetry_core::Activity::of(telemetry_core::ActivityKind::Invoked);
  return e;
}

}  // namespace retry_test
