// Package ownership records: the manifest of managed skills, the one-record transaction file, the places of
// skills and recovery folders in a project, the per-project package lock, and the guard of forgetting.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "skill_monitor/app_handle.hpp"
#include "skill_monitor/error.hpp"
#include "skill_monitor/projects.hpp"
#include "support/fd.hpp"

namespace skill_monitor::packages {

inline constexpr std::string_view MANIFEST_FILE = "skill-packages.json";
inline constexpr std::string_view TRANSACTION_FILE = "skill-package-transaction.json";
inline constexpr std::string_view BACKUPS_DIR = "skill-backups";
inline constexpr std::string_view LOCK_FILE = "skill-packages.lock";
inline constexpr std::size_t RECORD_LIMIT = 1'048'576;

// Relative path (folders end in "/") to the lower-case hex SHA-256 of its bytes (a folder hashes nothing).
using HashMap = std::map<std::string, std::string>;

// A managed skill as it was when this app last installed or updated it.
struct Installed {
  std::string name;
  std::optional<std::string> version;
  HashMap files;
  std::string digest;

  bool operator==(const Installed&) const = default;
};

using Manifest = std::map<std::string, Installed>;

// The one package operation that may be under way in a project.
struct PendingPackage {
  std::string name;
  std::optional<Installed> before;  // absent for a first installation
  std::optional<Installed> after;   // absent for a removal
  std::optional<std::string> stage;  // folder name in .claude holding the new tree
  std::optional<std::string> old;    // folder name in .claude receiving the current tree

  bool operator==(const PendingPackage&) const = default;
};

// What every package command starts from.
struct Context {
  std::filesystem::path root;
  Project project;
  std::filesystem::path private_dir;
};

// `base`, the project list, the project with exactly this id, and its private directory.
Result<Context> context(const AppHandle& app, std::string_view project_id);

// Exclusive non-blocking lock on "skill-packages.lock" in the private directory, held until the descriptor
// closes: two desktop processes never interleave package work on one project. Busy: the busy text.
Result<support::UniqueFd> package_lock(const std::filesystem::path& private_dir);

// The manifest text: pretty JSON, two-space indent, keys in byte order, no final newline; empty is "{}".
std::string manifest_text(const Manifest& manifest);
// The transaction text: compact JSON, keys in declared order, absent values null.
std::string pending_text(const PendingPackage& pending);

// Reading the texts; a repeated key anywhere or a wrong type is refused with the generic text. A manifest
// entry whose record names another skill than its key is read as it is (see check_target).
Result<Manifest> parse_manifest(std::string_view text);
Result<PendingPackage> parse_pending(std::string_view text);

// Empty when no manifest exists ("no such file" only; any other failure to look is the generic text).
Result<Manifest> manifest(const std::filesystem::path& private_dir);
Result<void> save_manifest(const std::filesystem::path& private_dir, const Manifest& manifest);

// Absent when no transaction file exists ("no such file" only, as for the manifest).
Result<std::optional<PendingPackage>> pending_package(const std::filesystem::path& private_dir);
Result<void> save_pending_package(const std::filesystem::path& private_dir, const PendingPackage& pending);
// Only recovery calls this, once the project is consistent again.
Result<void> delete_pending_package(const std::filesystem::path& private_dir);

// <project>/.claude and <project>/.claude/skills, opened without following a link, so that a folder swapped
// for a link afterwards cannot redirect what is done through them. Either may be missing (invalid fd).
struct SkillsRoot {
  std::filesystem::path path;  // <project>/.claude/skills, joined onto the stored project path
  support::UniqueFd project;
  support::UniqueFd claude;
  support::UniqueFd skills;

  std::filesystem::path target(std::string_view name) const { return path / std::string(name); }
};

// The project must be a real folder; an existing .claude or skills must be one too ("not a symlink" text).
Result<SkillsRoot> target_root(const std::filesystem::path& project_path);

// Creates whichever of .claude and skills is missing (mode 0777 less the creation mask) and opens it.
Result<void> create_skills_root(SkillsRoot& root);

enum class Kind { Stage, Previous, Removed };

// ".monitor-<kind>-<fresh uuid>": a new recovery folder name in .claude.
Result<std::string> recovery_path(Kind kind);

// A stored recovery folder name, accepted only as ".monitor-<kind>-" and a UUID (a stage also with its inode
// between them, as stage_path makes it), so a record cannot point anywhere but a folder directly in .claude.
Result<std::string> recovery_file(std::string_view stored, Kind kind);

// ".monitor-stage-<inode>-<fresh uuid>": the name a stage takes once made, so that a recovery that finds no
// record naming it can tell the folder this command made from anyone else's standing at the name.
Result<std::string> stage_path(ino_t inode);
// The inode a stage name was made for; nothing for any other name (a stage named before it carried one too).
std::optional<ino_t> stage_inode(std::string_view name);

// ".monitor-trash-<inode>-<fresh uuid>" in .claude: a checked folder is moved there in one rename before it
// is deleted, so a deletion cut short leaves nothing at a name a skill or a record uses. The inode of the
// folder that was checked lets a later recovery tell it from anything else standing at that name.
Result<std::string> trash_path(ino_t inode);
// The inode a trash name was made for; nothing for any other name.
std::optional<ino_t> trash_inode(std::string_view name);

// Removes the temporary files that a write of the manifest or of the transaction file leaves when it is cut
// short. The caller holds the package lock, so no such write is under way.
void remove_record_leftovers(const std::filesystem::path& private_dir);

// Refuses while a transaction file exists (even a dangling link) or while any skill is managed.
Result<void> ensure_can_forget(const std::filesystem::path& private_dir);

// The package guard of forgetting: takes the package lock, then ensure_can_forget; the caller keeps the lock
// until the forgotten project is saved.
Result<support::UniqueFd> forget_guard(const std::filesystem::path& private_dir);

}  // namespace skill_monitor::packages
