/*
 * Reads, writes and checks the package records kept in a project's private folder: the manifest,
 * which maps keys to installed skills, and the single pending-transaction record. Records are
 * written with ordered_json, parsed strictly and read up to a size cap. A failed dump shows up as
 * empty text, which the save functions refuse before calling write_private. The file also opens
 * the project's .claude and skills folders by descriptor and refuses any entry there that is not a
 * directory. It builds and recognises the prefixed recovery, stage and trash names used inside
 * .claude, and lets a forget go ahead only under the package lock, with no pending record and an
 * empty manifest.
 */
#include "skill_monitor/packages/records.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "skill_monitor/packages/texts.hpp"
#include "skill_monitor/private_store.hpp"
#include "skill_monitor/uuid.hpp"
#include "support/dirfd.hpp"
#include "support/files.hpp"
#include "support/strict_json.hpp"
#include "support/try.hpp"

namespace skill_monitor::packages {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using support::UniqueFd;

bool no_such_file(const std::error_code& e) { return e == std::errc::no_such_file_or_directory; }

// An absent version is written as JSON null, which installed_from reads back as no version, so a
// round trip keeps it absent.
ordered_json installed_json(const Installed& record) {
  ordered_json files = ordered_json::object();
  for (const auto& [path, hash] : record.files) files[path] = hash;
  ordered_json out = ordered_json::object();
  out["name"] = record.name;
  out["version"] = record.version ? ordered_json(*record.version) : ordered_json(nullptr);
  out["files"] = std::move(files);
  out["digest"] = record.digest;
  return out;
}

// Keys the format does not name are ignored here, and dropped by the next rewrite.
std::optional<Installed> installed_from(const json& v) {
  // Name, files and digest are all required. A missing or mistyped one rejects the whole record
  // instead of being filled with a default.
  if (!v.is_object()) return std::nullopt;
  auto name = v.find("name");
  auto files = v.find("files");
  auto digest = v.find("digest");
  if (name == v.end() || !name->is_string() || files == v.end() || !files->is_object() || digest == v.end() ||
      !digest->is_string()) {
    return std::nullopt;
  }
  Installed out;
  out.name = name->get<std::string>();
  out.digest = digest->get<std::string>();
  // A version may be absent or null, and both mean none. Any other non-string type rejects the
  // record.
  if (auto version = v.find("version"); version != v.end() && !version->is_null()) {
    if (!version->is_string()) return std::nullopt;
    out.version = version->get<std::string>();
  }
  for (const auto& [path, hash] : files->items()) {
    // One non-string hash is enough to reject the whole record.
    if (!hash.is_string()) return std::nullopt;
    out.files.emplace(path, hash.get<std::string>());
  }
  return out;
}

// The file's bytes, or nullopt when nothing is there.
Result<std::optional<std::string>> read_record(const fs::path& file, std::string_view too_long) {
  // Only a no-such-file error means there is no record. Every other status failure is an error.
  auto st = support::files::status_follow(file.native());
  if (!st) {
    if (no_such_file(st.error())) return std::optional<std::string>();
    return std::unexpected(err());
  }
  DROVANE_CHECK(regular(file));
  auto fd = support::files::open_regular(file.native());
  if (!fd) return std::unexpected(err());
  // Reading stops at RECORD_LIMIT bytes. A larger file is not truncated but reported as TooLarge,
  // using the caller's message text.
  auto bytes = support::files::read_capped(fd->get(), RECORD_LIMIT);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  if (bytes.error() == std::errc::file_too_large) return fail(too_long, ErrorKind::TooLarge);
  return std::unexpected(err());
}

// dump throws on values it cannot encode, such as invalid UTF-8 in a string, and that exception
// becomes an error here instead of escaping.
Result<std::string> dumped(const ordered_json& value, int indent) {
  try {
    return value.dump(indent);
  } catch (const json::exception&) {
    return std::unexpected(err());
  }
}

std::string_view kind_text(Kind kind) {
  switch (kind) {
    case Kind::Stage: return "stage";
    case Kind::Previous: return "previous";
    case Kind::Removed: return "removed";
  }
  // Reached only for a value outside the three enumerators, which then falls back to the stage
  // text.
  return "stage";
}

// For example, Kind::Previous gives ".monitor-previous-".
std::string prefix(Kind kind) { return ".monitor-" + std::string(kind_text(kind)) + "-"; }

// "<head><inode>-<uuid as random_v4_text writes it>": the inode, or nothing for any other name.
std::optional<ino_t> inode_in(std::string_view name, std::string_view head) {
  // Example with head ".monitor-stage-" and name ".monitor-stage-1234-" plus a 36-character uuid:
  // number is "1234", and the character just before the uuid must be '-'. The size check demands
  // room for at least one digit and that dash.
  constexpr std::size_t UUID_TEXT = 36;
  if (!name.starts_with(head) || name.size() < head.size() + 2 + UUID_TEXT) return std::nullopt;
  const std::string_view number = name.substr(head.size(), name.size() - head.size() - UUID_TEXT - 1);
  if (name[name.size() - UUID_TEXT - 1] != '-' || !uuid::parse(name.substr(name.size() - UUID_TEXT))) {
    return std::nullopt;
  }
  ino_t inode = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), inode);
  // from_chars must consume the whole number, so "12-3" or a sign fails, and an overflowing value
  // fails as out of range. A leading zero is refused, including "0" itself, so each inode has
  // exactly the one spelling std::to_string gives it.
  if (ec != std::errc() || end != number.data() + number.size() || number.starts_with('0')) return std::nullopt;
  return inode;
}

// An existing .claude or skills must be a real folder; a missing one leaves the descriptor invalid.
Result<UniqueFd> open_part(int parent, const std::string& name) {
  // A missing part is not an error. The invalid UniqueFd returned tells callers the part is
  // absent, so create_skills_root can make it later.
  auto st = support::files::status_at(parent, name);
  if (!st) {
    if (no_such_file(st.error())) return UniqueFd();
    return std::unexpected(err());
  }
  // Anything at the name that status_at does not report as a directory is refused with the SYMLINK
  // text.
  if (!S_ISDIR(st->st_mode)) return fail(skill_monitor::text::SYMLINK);
  auto fd = support::files::open_directory_at(parent, name);
  if (!fd) {
    // An entry that still fails to open as a directory after the status check gets the same
    // refusal as above.
    if (fd.error() == std::errc::not_a_directory || fd.error() == std::errc::too_many_symbolic_link_levels) {
      return fail(skill_monitor::text::SYMLINK);
    }
    return std::unexpected(err());
  }
  return std::move(*fd);
}

Result<UniqueFd> create_part(int parent, const std::string& name) {
  // An already existing entry is accepted here, because open_part then checks that it is a
  // directory.
  if (auto made = support::dirfd::make_dir(parent, name, 0777); !made && made.error() != std::errc::file_exists) {
    return std::unexpected(err());
  }
  DROVANE_TRY(fd, open_part(parent, name));
  // open_part gives an invalid descriptor when the name is gone again after creation. That counts
  // as an error here, since the caller needs an open folder.
  if (!*fd) return std::unexpected(err());
  return fd;
}

}  // namespace

Result<Context> context(const AppHandle& app, std::string_view project_id) {
  DROVANE_TRY(folder, project_folder(app, project_id));
  return Context{folder->listed.root, folder->listed.project(), folder->dir};
}

// The lock is held by keeping the returned descriptor for the lock file in the private folder.
Result<UniqueFd> package_lock(const fs::path& private_dir) { return exclusive_lock(private_dir / LOCK_FILE); }

std::string manifest_text(const Manifest& manifest) {
  ordered_json out = ordered_json::object();
  for (const auto& [name, record] : manifest) out[name] = installed_json(record);
  auto text = dumped(out, 2);
  // A dump failure yields an empty string, which save_manifest turns into an error, so empty text
  // never reaches the file.
  return text ? *text : std::string();
}

std::string pending_text(const PendingPackage& pending) {
  // Absent optional fields are written as null, and parse_pending skips nulls, so they come back
  // absent.
  auto optional_text = [](const std::optional<std::string>& s) { return s ? ordered_json(*s) : ordered_json(nullptr); };
  auto optional_record = [](const std::optional<Installed>& r) {
    return r ? installed_json(*r) : ordered_json(nullptr);
  };
  ordered_json out = ordered_json::object();
  out["name"] = pending.name;
  out["before"] = optional_record(pending.before);
  out["after"] = optional_record(pending.after);
  out["stage"] = optional_text(pending.stage);
  out["old"] = optional_text(pending.old);
  // Written compactly, unlike the indented manifest.
  auto text = dumped(out, -1);
  return text ? *text : std::string();
}

Result<Manifest> parse_manifest(std::string_view text) {
  auto parsed = support::json::parse(text);
  // A parse failure, a non-object top level or any single bad record fails the whole manifest, so
  // a partly read manifest is never returned.
  if (!parsed || !parsed->is_object()) return std::unexpected(err());
  Manifest out;
  for (const auto& [key, value] : parsed->items()) {
    auto record = installed_from(value);
    // A record filed under another skill's name is kept as it is: what would act on a folder refuses it
    // (check_target), and releasing it by its key stays possible.
    if (!record) return std::unexpected(err());
    out.emplace(key, std::move(*record));
  }
  return out;
}

Result<PendingPackage> parse_pending(std::string_view text) {
  auto parsed = support::json::parse(text);
  if (!parsed || !parsed->is_object()) return std::unexpected(err());
  PendingPackage out;
  bool named = false;
  // Every key is checked. An unknown key fails the record, unlike installed_from, which ignores
  // extra keys.
  for (const auto& [key, value] : parsed->items()) {
    if (key == "name") {
      if (!value.is_string()) return std::unexpected(err());
      out.name = value.get<std::string>();
      named = true;
    } else if (key == "before" || key == "after") {
      if (value.is_null()) continue;
      auto record = installed_from(value);
      if (!record) return std::unexpected(err());
      (key == "before" ? out.before : out.after) = std::move(*record);
    } else if (key == "stage" || key == "old") {
      if (value.is_null()) continue;
      if (!value.is_string()) return std::unexpected(err());
      (key == "stage" ? out.stage : out.old) = value.get<std::string>();
    } else {
      return std::unexpected(err());
    }
  }
  // Only name is required. The other fields stay empty when null or absent, and whether they fit
  // together is left to the caller.
  if (!named) return std::unexpected(err());
  return out;
}

Result<Manifest> manifest(const fs::path& private_dir) {
  DROVANE_TRY(text, read_record(private_dir / MANIFEST_FILE, text::MANIFEST_TOO_LONG));
  // A missing manifest means nothing is installed, so it yields an empty map rather than an error.
  if (!*text) return Manifest{};
  return parse_manifest(**text);
}

Result<void> save_manifest(const fs::path& private_dir, const Manifest& manifest) {
  std::string text = manifest_text(manifest);
  if (text.empty()) return std::unexpected(err());
  return write_private(private_dir / MANIFEST_FILE, text);
}

Result<std::optional<PendingPackage>> pending_package(const fs::path& private_dir) {
  DROVANE_TRY(text, read_record(private_dir / TRANSACTION_FILE, text::RECORD_TOO_LONG));
  // No transaction file means no operation is pending.
  if (!*text) return std::optional<PendingPackage>();
  DROVANE_TRY(pending, parse_pending(**text));
  return std::optional<PendingPackage>(std::move(*pending));
}

Result<void> save_pending_package(const fs::path& private_dir, const PendingPackage& pending) {
  std::string text = pending_text(pending);
  if (text.empty()) return std::unexpected(err());
  return write_private(private_dir / TRANSACTION_FILE, text);
}

Result<void> delete_pending_package(const fs::path& private_dir) {
  auto dir = support::files::open_directory(private_dir.native());
  if (!dir) return std::unexpected(err());
  if (auto removed = support::dirfd::remove_file(dir->get(), std::string(TRANSACTION_FILE)); !removed) {
    return std::unexpected(err());
  }
  return {};
}

Result<SkillsRoot> target_root(const fs::path& project_path) {
  // project_path must be a directory before anything is opened.
  DROVANE_CHECK(directory(project_path));
  SkillsRoot root;
  // The path is set even when .claude or skills is missing, while their descriptors stay invalid.
  root.path = project_path / ".claude" / "skills";
  auto project = support::files::open_directory(project_path.native());
  if (!project) {
    if (project.error() == std::errc::not_a_directory) return fail(skill_monitor::text::SYMLINK);
    return std::unexpected(err());
  }
  root.project = std::move(*project);
  DROVANE_TRY(claude, open_part(root.project.get(), ".claude"));
  root.claude = std::move(*claude);
  // skills is looked at only when .claude exists.
  if (root.claude) {
    DROVANE_TRY(skills, open_part(root.claude.get(), "skills"));
    root.skills = std::move(*skills);
  }
  return root;
}

Result<void> create_skills_root(SkillsRoot& root) {
  // Only the missing parts are created, in order, so .claude exists before skills is made inside
  // it. root keeps the new descriptors.
  if (!root.claude) {
    DROVANE_TRY(claude, create_part(root.project.get(), ".claude"));
    root.claude = std::move(*claude);
  }
  if (!root.skills) {
    DROVANE_TRY(skills, create_part(root.claude.get(), "skills"));
    root.skills = std::move(*skills);
  }
  return {};
}

Result<std::string> recovery_path(Kind kind) {
  DROVANE_TRY(id, uuid::random_v4_text());
  // For example, Kind::Removed gives ".monitor-removed-" followed by a fresh 36-character uuid.
  return prefix(kind) + *id;
}

Result<std::string> recovery_file(std::string_view stored, Kind kind) {
  const std::string want = prefix(kind);
  // A stored name is accepted only as the kind's prefix followed by a uuid, or, for Stage, in the
  // inode form that stage_inode reads. Anything else is refused with INVALID_RECOVERY_PATH.
  const bool plain = stored.substr(0, want.size()) == want && uuid::parse(stored.substr(want.size()));
  if (!plain && !(kind == Kind::Stage && stage_inode(stored))) return fail(text::INVALID_RECOVERY_PATH);
  return std::string(stored);
}

Result<std::string> trash_path(ino_t inode) {
  DROVANE_TRY(id, uuid::random_v4_text());
  // For example, inode 1234 gives ".monitor-trash-1234-" plus a uuid, which trash_inode reads back
  // as 1234.
  return ".monitor-trash-" + std::to_string(inode) + "-" + *id;
}

std::optional<ino_t> trash_inode(std::string_view name) { return inode_in(name, ".monitor-trash-"); }

Result<std::string> stage_path(ino_t inode) {
  DROVANE_TRY(id, uuid::random_v4_text());
  // The inode form "<prefix>1234-<uuid>" is what stage_inode and recovery_file accept, in addition
  // to the plain stage name.
  return prefix(Kind::Stage) + std::to_string(inode) + "-" + *id;
}

std::optional<ino_t> stage_inode(std::string_view name) { return inode_in(name, prefix(Kind::Stage)); }

void remove_record_leftovers(const fs::path& private_dir) {
  auto dir = support::files::open_directory(private_dir.native());
  if (!dir) return;
  // No entry limit is given, so every name in the folder is looked at.
  auto entries = support::files::list_directory(dir->get(), std::numeric_limits<std::size_t>::max());
  if (!entries) return;
  auto leftover = [](std::string_view name) {
    return private_temporary_of(name, MANIFEST_FILE) || private_temporary_of(name, TRANSACTION_FILE);
  };
  for (const auto& entry : *entries) {
    // Only names that private_temporary_of reports as temporaries of the two record files are
    // candidates.
    if (entry.error || !leftover(entry.name)) continue;
    auto st = support::files::status_at(dir->get(), entry.name);
    // Only regular files are unlinked. Every failure here, from opening, listing or unlinking, is
    // ignored, and the function reports nothing.
    if (st && S_ISREG(st->st_mode)) (void)::unlinkat(dir->get(), entry.name.c_str(), 0);
  }
}

Result<void> ensure_can_forget(const fs::path& private_dir) {
  // Any entry at the transaction name means an operation is pending and blocks the forget. Only a
  // no-such-file error lets it go on.
  auto st = support::files::status_nofollow((private_dir / TRANSACTION_FILE).native());
  if (st) return fail(text::FORGET_PENDING);
  if (!no_such_file(st.error())) return std::unexpected(err());
  DROVANE_TRY(managed, manifest(private_dir));
  // A manifest that still lists any package also blocks the forget.
  if (!managed->empty()) return fail(text::FORGET_MANAGED);
  return {};
}

Result<UniqueFd> forget_guard(const fs::path& private_dir) {
  // The lock is taken first, so both checks run while it is held, and the caller keeps it through
  // the forget.
  DROVANE_TRY(lock, package_lock(private_dir));
  DROVANE_CHECK(ensure_can_forget(private_dir));
  return std::move(*lock);
}

}  // namespace skill_monitor::packages
