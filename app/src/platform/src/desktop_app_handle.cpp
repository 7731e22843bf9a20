#include "platform/desktop_app_handle.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "gtk_dialogs.hpp"

namespace platform {

namespace fs = std::filesystem;

std::optional<fs::path> data_folder(const char* xdg_data_home, const char* home, std::string_view name) {
  if (xdg_data_home && xdg_data_home[0] == '/') return fs::path(xdg_data_home) / name;
  if (home && home[0] == '/') return fs::path(home) / ".local" / "share" / name;
  return std::nullopt;
}

namespace {

constexpr const char* SELF_EXE = "/proc/self/exe";
// What /proc/self/exe reads once the running executable's file is gone from its name.
constexpr std::string_view DELETED_MARK = " (deleted)";

// The executable path for hook command lines from the link text of /proc/self/exe: the running file under
// its name, or, once an upgrade replaced or removed it, the same name when it again holds a regular
// executable file. None when the name holds nothing usable.
std::optional<fs::path> current_executable(const std::string& link_text) {
  struct stat named{}, run{};
  if (::stat(SELF_EXE, &run) != 0) return std::nullopt;
  // The running file still under its name (which may itself end in the mark).
  if (::stat(link_text.c_str(), &named) == 0 && named.st_dev == run.st_dev && named.st_ino == run.st_ino) {
    return fs::path(link_text);
  }
  // An upgrade replaces the file under the same name: Claude Code runs whatever the name holds, so the name
  // will do again once it holds a regular executable file. A name that holds nothing is refused.
  std::string_view name(link_text);
  if (name.ends_with(DELETED_MARK)) name.remove_suffix(DELETED_MARK.size());
  const std::string candidate(name);
  if (candidate.empty() || candidate.front() != '/') return std::nullopt;
  if (::stat(candidate.c_str(), &named) != 0 || !S_ISREG(named.st_mode) || ::access(candidate.c_str(), X_OK) != 0) {
    return std::nullopt;
  }
  return fs::path(candidate);
}

std::optional<std::string> password_home() {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir) {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

}  // namespace

DesktopAppHandle::DesktopAppHandle() {
  const char* home = std::getenv("HOME");
  std::optional<std::string> fallback;
  if (!home || home[0] != '/') {
    fallback = password_home();
    home = fallback ? fallback->c_str() : nullptr;
  }
  data_dir_ = data_folder(std::getenv("XDG_DATA_HOME"), home);
}

skill_monitor::Result<fs::path> DesktopAppHandle::data_dir() const {
  if (!data_dir_) return std::unexpected(skill_monitor::err());
  return *data_dir_;
}

skill_monitor::Result<skill_monitor::DialogAnswer> DesktopAppHandle::choose_folder(std::string_view title) {
  DialogRequest request;
  request.kind = DialogRequest::Kind::Folder;
  request.title = std::string(title);
  return run_dialog(request, parent_.load());
}

skill_monitor::Result<skill_monitor::DialogAnswer> DesktopAppHandle::choose_save_file(
    std::string_view title, std::string_view default_name, const skill_monitor::FileFilter& filter) {
  DialogRequest request;
  request.kind = DialogRequest::Kind::Save;
  request.title = std::string(title);
  request.default_name = std::string(default_name);
  request.filter = filter;
  return run_dialog(request, parent_.load());
}

skill_monitor::Result<fs::path> DesktopAppHandle::executable_path() const {
  std::vector<char> buffer(4096);
  for (;;) {
    const ssize_t n = ::readlink(SELF_EXE, buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(skill_monitor::err());
    if (static_cast<std::size_t>(n) < buffer.size()) {
      auto path = current_executable(std::string(buffer.data(), static_cast<std::size_t>(n)));
      if (!path) return std::unexpected(skill_monitor::err());
      return *path;
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace platform
