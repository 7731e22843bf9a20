// A temporary folder that a test fills with a small fixture tree and that is removed afterwards.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "test_support.hpp"

namespace test_support {

class Tree {
 public:
  Tree() : dir_("skill-registry") {}

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path operator/(std::string_view rel) const { return dir_.path() / rel; }

  std::filesystem::path dir(std::string_view rel) const {
    std::filesystem::create_directories(dir_.path() / rel);
    return dir_.path() / rel;
  }

  std::filesystem::path file(std::string_view rel, std::string_view bytes) const {
    const auto path = dir_.path() / rel;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("write failed: " + path.string());
    return path;
  }

  // A skill folder `rel` holding a SKILL.md with the given text.
  std::filesystem::path skill(std::string_view rel, std::string_view text) const {
    return file(std::string(rel) + "/SKILL.md", text);
  }

  std::filesystem::path link(std::string_view rel, const std::filesystem::path& target) const {
    const auto path = dir_.path() / rel;
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::create_symlink(target, path);
    return path;
  }

  std::filesystem::path fifo(std::string_view rel) const {
    const auto path = dir_.path() / rel;
    std::filesystem::create_directories(path.parent_path());
    if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    return path;
  }

 private:
  TempDir dir_;
};

// The names of a folder's entries in the order the file system gives them.
inline std::vector<std::string> listing_order(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

// Kills the test binary if the scope does not end within `seconds` (a read that blocks on a FIFO).
class HangGuard {
 public:
  explicit HangGuard(unsigned seconds) { ::alarm(seconds); }
  ~HangGuard() { ::alarm(0); }
};

}  // namespace test_support
