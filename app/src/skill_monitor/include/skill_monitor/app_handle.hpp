// The application handle: what the monitor needs from the desktop shell (data folder, dialogs, clock).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "skill_monitor/error.hpp"

namespace skill_monitor {

// A file dialog's answer. A chosen entry need not be a local file (a remote location, say); then it is
// NotAPath and `path` is empty.
struct DialogAnswer {
  enum class Kind { Cancelled, Path, NotAPath };
  Kind kind = Kind::Cancelled;
  std::filesystem::path path;

  static DialogAnswer cancelled() { return {}; }
  static DialogAnswer chosen(std::filesystem::path p) { return {Kind::Path, std::move(p)}; }
  static DialogAnswer not_a_path() { return {Kind::NotAPath, {}}; }
};

struct FileFilter {
  std::string name;
  std::vector<std::string> patterns;  // glob patterns such as "*.jsonl"
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // The application's own data folder; the private monitoring root lives inside it.
  virtual Result<std::filesystem::path> data_dir() const = 0;

  // Blocking native dialogs; callers must not hold LOCK or any other monitor lock while they run.
  virtual Result<DialogAnswer> choose_folder(std::string_view title) = 0;
  virtual Result<DialogAnswer> choose_save_file(std::string_view title, std::string_view default_name,
                                                const FileFilter& filter) = 0;

  // The running executable, as the hook command line names it.
  virtual Result<std::filesystem::path> executable_path() const = 0;

  // Milliseconds since the Unix epoch; the wall clock unless a test replaces it.
  virtual std::int64_t now() const;
};

}  // namespace skill_monitor
