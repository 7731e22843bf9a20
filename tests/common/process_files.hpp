// What the kernel says of a process (/proc/<pid>/stat, comm, limits, status, its tasks), read so that a
// process that ends meanwhile is simply gone: nothing is thrown and a scan goes on with the others.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace process_files {

// One of a process's files, opened now and read later. The kernel answers a read of a process that ended
// and was reaped since the open with ESRCH, which a stream turns into an exception.
class ProcessFile {
 public:
  explicit ProcessFile(const std::filesystem::path& file) : fd_(::open(file.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ProcessFile(const ProcessFile&) = delete;
  ProcessFile& operator=(const ProcessFile&) = delete;
  ~ProcessFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  // The whole file; none when it could not be opened or its process is gone.
  std::optional<std::string> read() const {
    if (fd_ < 0) return std::nullopt;
    std::string text;
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::pread(fd_, chunk, sizeof chunk, static_cast<off_t>(text.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (n == 0) return text;
      text.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
};

inline std::optional<std::string> read(const std::filesystem::path& file) { return ProcessFile(file).read(); }

inline std::filesystem::path of(pid_t pid, const char* name) {
  return std::filesystem::path("/proc") / std::to_string(pid) / name;
}

// The numbered entries of /proc or of a process's task folder: processes or threads. None for a process
// that is gone.
inline std::vector<pid_t> numbered(const std::filesystem::path& folder) {
  std::vector<pid_t> found;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return found;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long n = std::strtol(entry->d_name, &end, 10);
    if (n > 0 && end != entry->d_name && *end == '\0') found.push_back(static_cast<pid_t>(n));
  }
  ::closedir(dir);
  return found;
}

}  // namespace process_files
