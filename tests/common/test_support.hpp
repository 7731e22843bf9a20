// Shared test helpers: a real temporary directory per test and small file utilities.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// Made under the system's temporary folder, named by its canonical path, removed with its content.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "drovane-test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = std::filesystem::canonical(pattern);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);  // does not follow links
  }

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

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

// Runs the body in a forked child and returns its exit status (the body's return value).
inline int in_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

// The exit status of as_ordinary_user's child when the machine has no ordinary user to become.
inline constexpr int NO_ORDINARY_USER = 77;

// Runs the body in a forked child as an ordinary user and returns its exit status, for cases that only
// permission bits decide: root passes every mode bit. As root the child hands each of `owned` (with all it
// holds, links not followed) to "nobody" and becomes that user; run by an ordinary user it stays who it is.
inline int as_ordinary_user(const std::vector<std::filesystem::path>& owned, const std::function<int()>& body) {
  return in_child([&] {
    if (::geteuid() != 0) return body();
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr || nobody->pw_uid == 0) return NO_ORDINARY_USER;
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    for (const auto& top : owned) {
      if (::lchown(top.c_str(), uid, gid) != 0) return 254;
      std::error_code ec;
      if (std::filesystem::is_directory(std::filesystem::symlink_status(top))) {
        for (const auto& e : std::filesystem::recursive_directory_iterator(top, ec)) {
          if (::lchown(e.path().c_str(), uid, gid) != 0) return 254;
        }
      }
      if (ec) return 254;
    }
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) return 254;
    return body();
  });
}

}  // namespace test_support
