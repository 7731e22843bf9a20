/*
 * Reads a skill folder into a map from relative path to file bytes, refusing anything unusual, and
 * derives a package from it. The walk goes through directory descriptors opened relative to their
 * parent. Its depth, entry, file-size, key and total-size limits are shared across the whole tree.
 * Folders are recorded as keys ending in "/" with empty contents. package_of parses the SKILL.md
 * front matter for a name and an optional version, then hashes every file. Those per-file hashes
 * are folded into one digest, and matching_at compares a folder's hashes with an installed record.
 */
#include "skill_monitor/packages/scan.hpp"

#include <sys/stat.h>

#include <cstdint>

#include "skill_monitor/packages/texts.hpp"
#include "skill_monitor/private_store.hpp"
#include "skill_registry/discovery.hpp"
#include "support/ascii.hpp"
#include "support/digest.hpp"
#include "support/dirfd.hpp"
#include "support/files.hpp"
#include "support/try.hpp"
#include "support/utf8.hpp"

namespace skill_monitor::packages {
namespace {

namespace fs = std::filesystem;
namespace files = support::files;

// Accepts up to 128 characters, each a letter, digit, ".", "_" or "-", and refuses ".", ".." and
// ".git". For example "notes.md" passes, while "my file" fails on the space.
bool safe_entry_name(std::string_view name) {
  if (name.empty() || name.size() > 128 || name == "." || name == ".." || name == ".git") return false;
  for (char c : name) {
    const bool ok = support::ascii::alnum(c) || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// `entries` counts every entry met anywhere in the tree, and `total` the bytes of all regular
// files read.
struct Walk {
  FileMap map;
  std::size_t entries = 0;
  std::size_t total = 0;
};

// Depth is 0 at the folder itself, and each subfolder adds one. A subfolder fails when it would
// sit deeper than MAX_DEPTH.
Result<void> walk(int fd, const std::string& prefix, int depth, Walk& w) {
  if (depth > MAX_DEPTH) return fail(text::TOO_DEEP);
  // The count is shared by the whole tree, so this folder never needs more than what is left of it.
  auto entries = files::list_directory(fd, MAX_ENTRIES + 1 - w.entries);
  if (!entries) return std::unexpected(err());
  for (const files::Entry& e : *entries) {
    if (e.error && e.name.empty()) return std::unexpected(err());
    // Counted before any other check, so refused entries also use up the limit.
    if (++w.entries > MAX_ENTRIES) return fail(text::TOO_MANY_ENTRIES);
    if (!support::utf8::valid(e.name)) return fail(text::NAME_NOT_UTF8);
    if (!safe_entry_name(e.name)) return fail(text::UNSAFE_NAME);
    auto st = files::status_at(fd, e.name);
    if (!st) return std::unexpected(err());
    const std::string rel = prefix + e.name;
    if (S_ISDIR(st->st_mode)) {
      // Folders get their own key with empty bytes, so an empty folder still shows in the map and
      // in its hashes.
      w.map.emplace(rel + "/", std::string());
      // Opened without following a link: a folder swapped for one since fstatat is refused, not entered.
      auto sub = files::open_directory_at(fd, e.name);
      if (!sub) return std::unexpected(err());
      DROVANE_CHECK(walk(sub->get(), rel + "/", depth + 1, w));
    } else if (S_ISREG(st->st_mode)) {
      // MAX_KEYS counts folder keys as well as files.
      if (static_cast<std::uint64_t>(st->st_size) > MAX_FILE || w.map.size() >= MAX_KEYS) {
        return fail(text::FILE_LIMITS);
      }
      // Non-blocking and re-checked with fstat: a FIFO swapped in fails here instead of hanging the read.
      auto bytes = support::dirfd::read_regular_at(fd, e.name, MAX_FILE + 1);
      if (!bytes) return std::unexpected(err());
      // Reading one byte past MAX_FILE catches a file that grew after its size was checked above.
      if (bytes->size() > MAX_FILE) return fail(text::FILE_TOO_BIG);
      w.total += bytes->size();
      if (w.total > MAX_TOTAL) return fail(text::TOTAL_TOO_BIG);
      w.map.emplace(rel, std::move(*bytes));
    } else if (S_ISLNK(st->st_mode)) {
      return fail(text::SYMLINK_INSIDE);
    } else {
      return fail(text::SPECIAL_FILE);
    }
  }
  return {};
}

Result<FileMap> walk_from(int fd) {
  Walk w;
  DROVANE_CHECK(walk(fd, "", 0, w));
  return std::move(w.map);
}

// Trims spaces, then strips any run of quote characters from either end; they need not match. For
// example ` "1.2' ` yields 1.2.
std::string value_of(std::string_view rest) {
  std::string_view v = support::utf8::trim_space(rest);
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  return std::string(v);
}

// Up to 64 bytes of valid UTF-8 with no C0 control, DEL or C1 control; a decode length of 0 marks
// bytes that do not decode.
bool valid_version(std::string_view v) {
  if (v.size() > 64) return false;
  std::size_t len = 0;
  for (std::size_t i = 0; i < v.size(); i += len) {
    char32_t c;
    std::tie(c, len) = support::utf8::decode(v, i);
    if (len == 0 || c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  }
  return true;
}

}  // namespace

Result<FileMap> scan(const fs::path& folder) {
  DROVANE_CHECK(directory(folder));
  auto fd = files::open_directory(folder.native());
  if (!fd) return std::unexpected(err());
  return walk_from(fd->get());
}

// A link or any other non-directory at `name` fails with the SYMLINK text. The fstat runs on the
// opened descriptor, so `status` describes the folder actually opened.
Result<OpenedFolder> open_folder_at(int dirfd, const std::string& name) {
  auto st = files::status_at(dirfd, name);
  if (!st) return std::unexpected(err());
  if (!S_ISDIR(st->st_mode)) return fail(skill_monitor::text::SYMLINK);
  auto fd = files::open_directory_at(dirfd, name);
  if (!fd) return std::unexpected(err());
  OpenedFolder out{std::move(*fd), {}};
  if (::fstat(out.fd.get(), &out.status) != 0) return std::unexpected(err());
  return out;
}

Result<FileMap> scan_opened(const OpenedFolder& folder) { return walk_from(folder.fd.get()); }

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

Result<FileMap> scan_at(int dirfd, const std::string& name) {
  DROVANE_TRY(folder, open_folder_at(dirfd, name));
  return scan_opened(*folder);
}

// The first line must be exactly "---", and a closing "---" must come within FRONT_MATTER_LINES
// lines. A second "name:" fails, while a later "version:" replaces an earlier one. For example
// "---\nname: demo\n---" yields the name demo and no version. A bad name is reported before a
// missing close.
Result<FrontMatter> front_matter(std::string_view text) {
  std::size_t pos = 0;
  // A line ends at "\n" (one "\r" before it dropped too); the last line needs no "\n".
  auto next_line = [&](std::string_view& line) {
    if (pos >= text.size()) return false;
    const std::size_t nl = text.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    line = text.substr(pos, end - pos);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    return true;
  };
  std::string_view line;
  if (!next_line(line) || line != "---") return fail(text::NO_FRONT_MATTER);
  std::optional<std::string> name;
  std::optional<std::string> version;
  bool closed = false;
  for (std::size_t n = 0; n < FRONT_MATTER_LINES && next_line(line); ++n) {
    if (line == "---") {
      closed = true;
      break;
    }
    if (line.size() >= 5 && line.starts_with("name:")) {
      if (name) return fail(text::DUPLICATE_NAME);
      name = value_of(line.substr(5));
    } else if (line.size() >= 8 && line.starts_with("version:")) {
      version = value_of(line.substr(8));
    }
  }
  if (!name || !valid_skill(*name)) return fail(text::BAD_NAME);
  if (!closed) return fail(text::UNCLOSED);
  if (version && !valid_version(*version)) return fail(text::BAD_VERSION);
  return FrontMatter{std::move(*name), std::move(version)};
}

// Only a SKILL.md at the folder's top level counts. The digest is taken before the files are moved
// into the package.
Result<Package> package_of(FileMap files) {
  auto skill = files.find("SKILL.md");
  if (skill == files.end()) return fail(text::NO_SKILL_FILE);
  if (!support::utf8::valid(skill->second)) return fail(text::SKILL_FILE_NOT_UTF8);
  DROVANE_TRY(fm, front_matter(skill->second));
  Package out;
  out.name = std::move(fm->name);
  out.version = std::move(fm->version);
  out.digest = package_digest(hashes(files));
  out.files = std::move(files);
  return out;
}

Result<Package> package(const fs::path& folder) {
  DROVANE_TRY(files, scan(folder));
  return package_of(std::move(*files));
}

bool valid_skill(std::string_view name) { return skill_registry::valid_name(name); }

std::string digest(std::string_view bytes) { return support::hex_lower(support::sha256(bytes)); }

HashMap hashes(const FileMap& files) {
  HashMap out;
  for (const auto& [path, bytes] : files) out.emplace_hint(out.end(), path, digest(bytes));
  return out;
}

// Builds compact JSON text in the hash map's iteration order, for example {"SKILL.md":"<hex>"},
// and returns the SHA-256 of that text.
std::string package_digest(const HashMap& hashes) {
  // Keys are ASCII letters, digits, ".", "_", "-" and "/", values hex: nothing ever needs escaping.
  std::string json = "{";
  for (const auto& [path, hash] : hashes) {
    if (json.size() > 1) json += ',';
    json += '"';
    json += path;
    json += "\":\"";
    json += hash;
    json += '"';
  }
  json += '}';
  return digest(json);
}

// Any scan failure counts as not matching.
bool matching_at(int dirfd, const std::string& name, const Installed& record) {
  auto files = scan_at(dirfd, name);
  return files && hashes(*files) == record.files;
}

// Any failure to stat, not only absence, reads as false.
bool exists_at(int dirfd, const std::string& name) { return files::status_at(dirfd, name).has_value(); }

}  // namespace skill_monitor::packages
