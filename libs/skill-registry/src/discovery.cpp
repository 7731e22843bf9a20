// Skill discovery. The root is opened once and everything below it is reached through
// descriptors (openat/fstatat without following links), so a folder swapped for a link mid-scan cannot lead out.
#include "skill_registry/discovery.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>

#include "support/digest.hpp"
#include "support/files.hpp"
#include "support/utf8.hpp"

namespace skill_registry {
namespace files = support::files;

// Os errors keep the errno code and take the system's message; the two constructors below set
// invalid_argument as the code and keep the caller's fixed message.
Error Error::os(std::error_code code) { return Error{ErrorCause::Os, code, code.message()}; }

Error Error::invalid_input(std::string message) {
  return Error{ErrorCause::InvalidInput, std::make_error_code(std::errc::invalid_argument), std::move(message)};
}

Error Error::invalid_data(std::string message) {
  return Error{ErrorCause::InvalidData, std::make_error_code(std::errc::invalid_argument), std::move(message)};
}

std::string_view source_name(InstallationSource source) {
  switch (source) {
    case InstallationSource::project: return "project";
    case InstallationSource::user: return "user";
    case InstallationSource::plugin: return "plugin";
    case InstallationSource::other_local: return "other_local";
  }
  // This fallback is reached only for a value outside the four enumerators, such as one cast from
  // an integer; diagnostic_name falls back to ReadFailed in the same way.
  return "project";
}

std::string_view diagnostic_name(Diagnostic diagnostic) {
  switch (diagnostic) {
    case Diagnostic::EntryLimit: return "EntryLimit";
    case Diagnostic::SymlinkSkipped: return "SymlinkSkipped";
    case Diagnostic::InvalidDirectoryName: return "InvalidDirectoryName";
    case Diagnostic::MissingSkillFile: return "MissingSkillFile";
    case Diagnostic::InvalidFile: return "InvalidFile";
    case Diagnostic::FileTooLarge: return "FileTooLarge";
    case Diagnostic::InvalidUtf8: return "InvalidUtf8";
    case Diagnostic::InvalidMetadata: return "InvalidMetadata";
    case Diagnostic::ReadFailed: return "ReadFailed";
  }
  return "ReadFailed";
}

// The digest covers the exact bytes, so two SKILL.md files that differ only in line endings get
// different digests.
std::string content_digest(std::string_view bytes) { return "sha256:" + support::hex_lower(support::sha256(bytes)); }

namespace {

// Splits on '/', keeping a leading slash as its own "/" part and dropping empty and "." parts:
// "/a//b/./c" gives "/", "a", "b", "c". The views point into path, which must outlive the result.
std::vector<std::string_view> components(const std::string& path) {
  std::vector<std::string_view> out;
  std::string_view rest(path);
  if (!rest.empty() && rest.front() == '/') out.emplace_back("/");
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (!part.empty() && part != ".") out.push_back(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

Diagnostic missing_or_failed(const std::error_code& e) {
  // Only a missing entry (ENOENT) is MissingSkillFile; any other failure, such as a refused
  // permission, is ReadFailed.
  return e == std::errc::no_such_file_or_directory ? Diagnostic::MissingSkillFile : Diagnostic::ReadFailed;
}

// One child folder of the root: a skill, or the diagnostic it gives.
struct Examined {
  // Holds a skill when examine succeeded; the diagnostic is read only when skill is empty.
  std::optional<DiscoveredSkill> skill;
  Diagnostic diagnostic = Diagnostic::ReadFailed;
};

Examined examine(int rootfd, const std::string& canonical_root, const std::string& name,
                 const DiscoveryOptions& options) {
  auto fail = [](Diagnostic d) { return Examined{std::nullopt, d}; };
  // The folder name is checked before any system call, so an invalid name is diagnosed without
  // opening anything.
  if (!valid_name(name)) return fail(Diagnostic::InvalidDirectoryName);

  // The child is opened without following a link: if it was swapped for one after listing, it is not entered.
  // Only its SKILL.md is wanted, so it is opened for searching alone, as Claude Code needs no more of it.
  auto child = files::open_search_directory_at(rootfd, name);
  if (!child) return fail(missing_or_failed(child.error()));

  auto st = files::status_at(child->get(), "SKILL.md");
  if (!st) return fail(missing_or_failed(st.error()));
  // The stat is taken without following a link, so a SKILL.md that is a link is reported as
  // SymlinkSkipped instead of being read.
  if (S_ISLNK(st->st_mode)) return fail(Diagnostic::SymlinkSkipped);
  if (!S_ISREG(st->st_mode)) return fail(Diagnostic::InvalidFile);
  // A negative st_size is refused before the unsigned cast, and a file larger than max_bytes by
  // its stat is never opened.
  if (st->st_size < 0 || static_cast<std::uint64_t>(st->st_size) > options.max_bytes) {
    return fail(Diagnostic::FileTooLarge);
  }

  auto canonical = files::canonical(files::join(files::join(canonical_root, name), "SKILL.md"));
  // The canonical path becomes the skill's path and must lie inside the canonical root; a failure
  // to resolve it also counts as InvalidFile.
  if (!canonical || !files::is_within(canonical_root, *canonical)) return fail(Diagnostic::InvalidFile);

  // O_NOFOLLOW|O_NONBLOCK and an fstat check: a file swapped for a FIFO or a link is a read failure, not a hang.
  auto fd = files::open_regular_at(child->get(), "SKILL.md");
  if (!fd) return fail(Diagnostic::ReadFailed);
  // One byte past max_bytes is read to catch a file that grew after the stat: with max_bytes
  // 262,144, a 262,145th byte makes it FileTooLarge.
  auto bytes = files::read_at_most(fd->get(), options.max_bytes + 1);
  if (!bytes) return fail(Diagnostic::ReadFailed);
  if (bytes->size() > options.max_bytes) return fail(Diagnostic::FileTooLarge);
  if (!support::utf8::valid(*bytes)) return fail(Diagnostic::InvalidUtf8);

  // The folder name is the default, so a SKILL.md whose front matter gives no name is named after
  // its folder.
  auto meta = metadata(*bytes, name);
  if (!meta) return fail(Diagnostic::InvalidMetadata);

  DiscoveredSkill skill;
  skill.metadata.name = std::move(meta->first);
  // Namespace and source come from the options, so every skill found by one call shares them.
  skill.metadata.ns = options.ns;
  skill.metadata.source = options.source;
  skill.metadata.version = std::move(meta->second);
  skill.metadata.content_digest = content_digest(*bytes);
  skill.path = std::move(*canonical);
  // The diagnostic in a successful result is only filler, and discover ignores it.
  return Examined{std::move(skill), Diagnostic::ReadFailed};
}

}  // namespace

bool path_less(const std::filesystem::path& a, const std::filesystem::path& b) {
  const std::string as = a.string();
  const std::string bs = b.string();
  const auto ca = components(as);
  const auto cb = components(bs);
  const bool ra = !ca.empty() && ca.front() == "/";
  const bool rb = !cb.empty() && cb.front() == "/";
  // For example, "a/b" against "a-c" compares the part "a" with "a-c" and puts "a/b" first,
  // whereas byte order would put "a-c" first because '-' sorts below '/'.
  if (ra != rb) return ra;  // a rooted path comes before a relative one
  return std::lexicographical_compare(ca.begin(), ca.end(), cb.begin(), cb.end());
}

std::expected<std::string, Error> read_bounded(const std::filesystem::path& path, std::size_t limit) {
  // Asking for limit + 1 bytes lets the caller see a file longer than limit; at SIZE_MAX the
  // addition would wrap to 0, so the limit is used unchanged.
  const std::size_t want = limit == SIZE_MAX ? limit : limit + 1;
  auto bytes = files::read_regular(path.string(), want);
  if (!bytes) return std::unexpected(Error::os(bytes.error()));
  return std::move(*bytes);
}

std::expected<DiscoveryReport, Error> discover(const std::filesystem::path& root, const DiscoveryOptions& options) {
  // Every option is checked before the disk is touched; one out-of-range limit or a namespace
  // refused by valid_namespace refuses the whole call.
  if (options.max_entries < 1 || options.max_entries > MAX_ENTRIES_LIMIT || options.max_bytes < 1 ||
      options.max_bytes > MAX_BYTES_LIMIT || (options.ns && !valid_namespace(*options.ns))) {
    return std::unexpected(Error::invalid_input(std::string(INVALID_OPTIONS)));
  }
  const std::string root_text = root.string();
  // The root is looked at without following a link, so a root that is itself a symbolic link is
  // not a directory here and is refused.
  auto root_status = files::status_nofollow(root_text);
  if (!root_status) return std::unexpected(Error::os(root_status.error()));
  if (!S_ISDIR(root_status->st_mode)) return std::unexpected(Error::invalid_input(std::string(ROOT_NOT_DIRECTORY)));

  auto canonical_root = files::canonical(root_text);
  if (!canonical_root) return std::unexpected(Error::os(canonical_root.error()));
  auto rootfd = files::open_directory(*canonical_root);
  if (!rootfd) return std::unexpected(Error::os(rootfd.error()));
  // The folder that was looked at must be the one opened (not swapped for a link in between).
  struct stat opened {};
  if (::fstat(rootfd->get(), &opened) != 0) return std::unexpected(Error::os(files::last_error()));
  if (opened.st_dev != root_status->st_dev || opened.st_ino != root_status->st_ino) {
    return std::unexpected(Error::invalid_input(std::string(ROOT_NOT_DIRECTORY)));
  }

  // One entry beyond max_entries is listed only to learn whether the limit cut the list: with
  // max_entries 512, 513 entries give 512 handled and one EntryLimit, while exactly 512 give none.
  auto entries = files::list_directory(rootfd->get(), options.max_entries + 1);
  if (!entries) return std::unexpected(Error::os(entries.error()));

  DiscoveryReport report;
  std::size_t count = 0;
  for (const files::Entry& entry : *entries) {
    // Every entry counts toward the limit, including files, links and unreadable entries, not only
    // folders.
    if (count == options.max_entries) {
      report.diagnostics.push_back(Diagnostic::EntryLimit);
      break;
    }
    ++count;
    if (entry.error) {
      report.diagnostics.push_back(Diagnostic::ReadFailed);
      continue;
    }
    if (entry.type == files::EntryType::Symlink) {
      report.diagnostics.push_back(Diagnostic::SymlinkSkipped);
      continue;
    }
    // Plain files and other entries that are not folders are passed over without a diagnostic.
    if (entry.type != files::EntryType::Directory) continue;
    Examined examined = examine(rootfd->get(), *canonical_root, entry.name, options);
    if (examined.skill) {
      report.skills.push_back(std::move(*examined.skill));
    } else {
      report.diagnostics.push_back(examined.diagnostic);
    }
  }

  // Skills are sorted by name in byte order, then by path_less on their distinct canonical paths,
  // so the result does not depend on the order the directory listed them.
  std::stable_sort(report.skills.begin(), report.skills.end(), [](const DiscoveredSkill& a, const DiscoveredSkill& b) {
    if (a.metadata.name != b.metadata.name) return a.metadata.name < b.metadata.name;
    return path_less(a.path, b.path);
  });
  // std::map keeps keys in byte order, which gives the conflicts their order; a key claimed two or
  // more times is listed once, so three skills x in namespace n give the single conflict "n:x".
  std::map<std::string, std::size_t> claims;
  for (const DiscoveredSkill& skill : report.skills) {
    const std::string key = skill.metadata.ns ? *skill.metadata.ns + ":" + skill.metadata.name : skill.metadata.name;
    ++claims[key];
  }
  for (const auto& [key, n] : claims) {
    if (n > 1) report.conflicts.push_back(key);
  }
  return report;
}

nlohmann::json skill_metadata_value(const SkillMetadata& metadata) {
  // nlohmann::json's default object keeps its keys sorted, so the output is ordered by key
  // whatever the insertion order here; an absent namespace or version becomes null.
  nlohmann::json out = nlohmann::json::object();
  out["name"] = metadata.name;
  out["namespace"] = metadata.ns ? nlohmann::json(*metadata.ns) : nlohmann::json(nullptr);
  out["source"] = std::string(source_name(metadata.source));
  out["version"] = metadata.version ? nlohmann::json(*metadata.version) : nlohmann::json(nullptr);
  out["content_digest"] = metadata.content_digest;
  return out;
}

nlohmann::json skill_metadata_values(const std::vector<SkillMetadata>& list) {
  nlohmann::json out = nlohmann::json::array();
  for (const SkillMetadata& m : list) out.push_back(skill_metadata_value(m));
  return out;
}

}  // namespace skill_registry
