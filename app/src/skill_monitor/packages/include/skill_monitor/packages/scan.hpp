// Reading skill folders into memory: the bounded, link-free walk, the package with its own SKILL.md front
// matter rules, the skill name rule and the content digests. Nothing from a package is ever run.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "skill_monitor/error.hpp"
#include "skill_monitor/packages/records.hpp"
#include "support/fd.hpp"

namespace skill_monitor::packages {

inline constexpr int MAX_DEPTH = 8;
inline constexpr std::size_t MAX_ENTRIES = 256;
inline constexpr std::size_t MAX_KEYS = 128;
inline constexpr std::size_t MAX_FILE = 1'048'576;
inline constexpr std::size_t MAX_TOTAL = 2'097'152;
inline constexpr std::size_t FRONT_MATTER_LINES = 100;

// Relative path to bytes, in byte order; folders as "path/" with empty content; the scanned folder has no key.
using FileMap = std::map<std::string, std::string>;

struct Package {
  std::string name;
  std::string digest;
  std::optional<std::string> version;
  FileMap files;
};

struct FrontMatter {
  std::string name;
  std::optional<std::string> version;
};

// The folder must be a real one (not a link, not "/"); it is then walked through opened descriptors.
Result<FileMap> scan(const std::filesystem::path& folder);
// The same for a folder named relative to an open one.
Result<FileMap> scan_at(int dirfd, const std::string& name);

// A folder opened without following a link, with its status when it was opened: what is scanned through the
// descriptor is this folder, wherever its name points later.
struct OpenedFolder {
  support::UniqueFd fd;
  struct stat status {};
};

// A link or anything but a folder at the name gives the "not a symlink" text, as scan_at does.
Result<OpenedFolder> open_folder_at(int dirfd, const std::string& name);
Result<FileMap> scan_opened(const OpenedFolder& folder);

// Both statuses are of one file: same device, same inode.
bool same_file(const struct stat& a, const struct stat& b);

// A scanned skill folder as a package: its SKILL.md front matter gives the name and version.
Result<Package> package(const std::filesystem::path& folder);
Result<Package> package_of(FileMap files);

// The "name:" and "version:" lines of SKILL.md's front matter, by this module's rules alone.
Result<FrontMatter> front_matter(std::string_view skill_md);

bool valid_skill(std::string_view name);

// Lower-case hex SHA-256 of the bytes.
std::string digest(std::string_view bytes);
HashMap hashes(const FileMap& files);
// The digest of the hash map written as compact JSON: {"path":"hash",...} in byte order.
std::string package_digest(const HashMap& hashes);

// The folder scans and its hash map equals the record's files.
bool matching_at(int dirfd, const std::string& name, const Installed& record);
// Anything is there, a dangling link included.
bool exists_at(int dirfd, const std::string& name);

}  // namespace skill_monitor::packages
