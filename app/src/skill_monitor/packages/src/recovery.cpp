#include "skill_monitor/packages/recovery.hpp"

#include <sys/stat.h>

#include <limits>

#include "skill_monitor/command_lock.hpp"
#include "skill_monitor/packages/fault_points.hpp"
#include "skill_monitor/packages/scan.hpp"
#include "skill_monitor/packages/texts.hpp"
#include "support/dirfd.hpp"
#include "support/try.hpp"

namespace skill_monitor::packages {

#ifdef DROVANE_FAULT_POINTS
namespace testing {
void (*fault_hook)(std::string_view step) = nullptr;
}
#endif

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

bool there(const support::UniqueFd& dir, const std::string& name) { return dir && exists_at(dir.get(), name); }

// Whether something other than the folder whose inode the name in .claude was made with stands at it; nothing
// standing there is nothing foreign, and what cannot be looked at may be.
bool foreign_at(const SkillsRoot& root, const std::string& name, ino_t inode) {
  if (!root.claude) return false;
  auto now = support::files::status_at(root.claude.get(), name);
  if (!now) return now.error() != std::errc::no_such_file_or_directory;
  struct stat claude {};
  if (::fstat(root.claude.get(), &claude) != 0) return true;
  return now->st_dev != claude.st_dev || now->st_ino != inode;
}

// A stage named with its inode is this command's only while that folder stands at the name; whatever else
// stands there is someone else's and is neither taken for the stage nor removed.
bool foreign_stage(const SkillsRoot& root, const std::string& name) {
  const auto inode = stage_inode(name);
  return inode && foreign_at(root, name, *inode);
}

bool matches(const support::UniqueFd& dir, const std::string& name, const Installed& record) {
  return dir && matching_at(dir.get(), name, record);
}

Result<void> remove_matching_in(const SkillsRoot& root, const support::UniqueFd& dir, const std::string& name,
                                const Installed& record) {
  if (!dir) return {};
  return remove_matching(root, dir.get(), name, record);
}

// Empties the opened folder through its descriptor, then removes the empty folder by its name.
Result<void> clear_and_remove(int dirfd, const std::string& name, int folder) {
  bool first = true;
  for (;;) {
    auto entries = support::files::list_directory(folder, 4096);
    if (!entries) return std::unexpected(err());
    if (entries->empty()) break;
    for (const support::files::Entry& e : *entries) {
      if (e.error) return std::unexpected(err());
      if (!support::dirfd::remove_tree(folder, e.name)) return std::unexpected(err());
      if (first) DROVANE_PACKAGE_FAULT_POINT("part removed");
      first = false;
    }
  }
  if (!support::dirfd::remove_empty_dir(dirfd, name)) return std::unexpected(err());
  return {};
}

// The folder at `name` in .claude, opened, when it is the one whose inode the name was made with; whatever
// else stands at such a name is left alone.
std::optional<OpenedFolder> named_for(const SkillsRoot& root, const struct stat& claude, const std::string& name,
                                      ino_t inode) {
  auto folder = open_folder_at(root.claude.get(), name);
  if (!folder || folder->status.st_dev != claude.st_dev || folder->status.st_ino != inode) return std::nullopt;
  return std::move(*folder);
}

// What runs cut short leave in .claude: trash folders still holding part of a checked tree, and staging
// folders of commands that ended before writing their record (or after it was deleted). A rename by name is
// checked only after it happened, so a folder another program swapped in around one can stand at any of
// these names: one whose name carries another inode, a stage without one that is not empty, or a previous or
// removed folder that no record names, was never this app's. It is neither moved nor emptied, and the
// project stays refused while it stands there.
Result<void> sweep(const SkillsRoot& root, const std::optional<std::string>& named_stage,
                   const std::optional<std::string>& named_old) {
  if (!root.claude) return {};
  struct stat claude {};
  if (::fstat(root.claude.get(), &claude) != 0) return std::unexpected(err());
  auto entries = support::files::list_directory(root.claude.get(), std::numeric_limits<std::size_t>::max());
  if (!entries) return std::unexpected(err());
  bool foreign = false;
  for (const support::files::Entry& e : *entries) {
    if (e.error && e.name.empty()) return std::unexpected(err());
    if (!e.name.starts_with(".monitor-")) continue;
    if (auto inode = trash_inode(e.name)) {
      if (auto folder = named_for(root, claude, e.name, *inode)) {
        (void)clear_and_remove(root.claude.get(), e.name, folder->fd.get());
      } else {
        foreign = foreign || foreign_at(root, e.name, *inode);
      }
    } else if (e.name != named_stage && recovery_file(e.name, Kind::Stage)) {
      if (auto stage = stage_inode(e.name)) {
        if (auto folder = named_for(root, claude, e.name, *stage)) {
          // A refusal means a swap around its rename to the trash; a failure leaves the stage for next time.
          auto discarded = discard(root, root.claude.get(), e.name, *folder);
          foreign = foreign || (!discarded && discarded.error().kind != ErrorKind::Generic);
        } else {
          foreign = foreign || foreign_at(root, e.name, *stage);
        }
      } else if (!support::dirfd::remove_empty_dir(root.claude.get(), e.name)) {
        // A name without an inode is a stage cut short before it was named (or one an older version left),
        // and empty then; nothing tells a folder with anything in it from one of the user's.
        foreign = foreign || exists_at(root.claude.get(), e.name);
      }
    } else if (e.name != named_old &&
               (recovery_file(e.name, Kind::Previous) || recovery_file(e.name, Kind::Removed))) {
      // The old tree of an operation lives at such a name only while the record naming it does.
      foreign = foreign || exists_at(root.claude.get(), e.name);
    }
  }
  if (foreign) return fail(text::EDITED_FILES);
  return {};
}

bool well_formed(const PendingPackage& p) {
  if (!p.before && !p.after) return false;
  if (p.old.has_value() != p.before.has_value() || p.stage.has_value() != p.after.has_value()) return false;
  if (!valid_skill(p.name)) return false;
  if (p.before && p.before->name != p.name) return false;
  if (p.after && p.after->name != p.name) return false;
  return true;
}

// The operation did not take effect: put the old tree back where it was.
Result<void> roll_back(const PendingPackage& p, SkillsRoot& root, const std::string& stage, const std::string& old) {
  const std::string& target = p.name;
  // While the staging folder still exists it was never renamed, so whatever stands at the target is not
  // the new tree: it is the user's, and stays.
  const bool staged = p.after && there(root.claude, stage) && !foreign_stage(root, stage);
  if (p.after && !staged && there(root.skills, target) && (!p.before || !matches(root.skills, target, *p.before))) {
    DROVANE_CHECK(remove_matching_in(root, root.skills, target, *p.after));
  }
  if (!p.before) return {};
  const bool old_there = there(root.claude, old);
  const bool target_there = there(root.skills, target);
  if (old_there && target_there) {
    if (!matches(root.skills, target, *p.before)) return fail(text::EDITED_DESTINATION);
    return remove_matching_in(root, root.claude, old, *p.before);
  }
  if (old_there) {
    auto folder = open_folder_at(root.claude.get(), old);
    auto files = folder ? scan_opened(*folder) : Result<FileMap>(std::unexpected(folder.error()));
    if (!files || hashes(*files) != p.before->files) return fail(text::EDITED_BACKUP);
    DROVANE_CHECK(create_skills_root(root));
    return move_checked(root.claude.get(), old, root.skills.get(), target, folder->status, text::EDITED_BACKUP,
                        "old moving back");
  }
  // No old folder was ever made: the commit stopped before moving the target, which the user edited in the
  // meantime. It stays as it is; refusing here would block the project for good.
  if (target_there) return {};
  return fail(text::ORIGINAL_MISSING);
}

}  // namespace

Result<void> move_checked(int from_dir, const std::string& from, int to_dir, const std::string& to,
                          const struct stat& status, std::string_view refusal,
                          [[maybe_unused]] std::string_view step) {
  if (auto before = support::files::status_at(from_dir, from); !before || !same_file(*before, status)) {
    return fail(refusal);
  }
  DROVANE_PACKAGE_FAULT_POINT("before " + std::string(step));
  if (!support::dirfd::move_noreplace(from_dir, from, to_dir, to)) return std::unexpected(err());
  DROVANE_PACKAGE_FAULT_POINT(step);
  if (auto now = support::files::status_at(to_dir, to); now && same_file(*now, status)) return {};
  // Another folder was swapped in at one of the names around the rename. What stands at `to` now cannot be
  // told from what came from `from`, so no name is renamed again: both stay, and the closing recovery
  // decides from a fresh look at each.
  return fail(refusal);
}

Result<void> discard(const SkillsRoot& root, int dirfd, const std::string& name, const OpenedFolder& folder) {
  if (!root.claude) return std::unexpected(err());
  DROVANE_TRY(trash, trash_path(folder.status.st_ino));
  if (auto before = support::files::status_at(dirfd, name); !before) {
    if (before.error() == std::errc::no_such_file_or_directory) return {};
    return std::unexpected(err());
  } else if (!same_file(*before, folder.status)) {
    return fail(text::EDITED_FILES);
  }
  DROVANE_PACKAGE_FAULT_POINT("before moved aside");
  if (auto moved = support::dirfd::move_noreplace(dirfd, name, root.claude.get(), *trash); !moved) {
    if (moved.error() == std::errc::no_such_file_or_directory) return {};
    return std::unexpected(err());
  }
  DROVANE_PACKAGE_FAULT_POINT("moved aside");
  // As in move_checked: what a swap put at the trash name stays there, and so does what it took away; the
  // trash sweep never empties a folder its name was not made for.
  if (auto now = support::files::status_at(root.claude.get(), *trash); !now || !same_file(*now, folder.status)) {
    return fail(text::EDITED_FILES);
  }
  return clear_and_remove(root.claude.get(), *trash, folder.fd.get());
}

Result<void> remove_matching(const SkillsRoot& root, int dirfd, const std::string& name, const Installed& record) {
  if (!exists_at(dirfd, name)) return {};
  // Checked and deleted through the one opened folder, whatever the name points at meanwhile.
  auto folder = open_folder_at(dirfd, name);
  if (!folder) return fail(text::EDITED_FILES);
  auto files = scan_opened(*folder);
  if (!files || hashes(*files) != record.files) return fail(text::EDITED_FILES);
  return discard(root, dirfd, name, *folder);
}

Result<void> recover_package(const fs::path& project_path, const fs::path& private_dir) {
  DROVANE_TRY(pending, pending_package(private_dir));
  remove_record_leftovers(private_dir);
  if (!*pending) {
    if (auto root = target_root(project_path)) return sweep(*root, std::nullopt, std::nullopt);
    return {};
  }
  const PendingPackage& p = **pending;
  if (!well_formed(p)) return fail(text::INVALID_RECORD);
  DROVANE_TRY(root, target_root(project_path));
  DROVANE_CHECK(sweep(*root, p.stage, p.old));
  std::string stage;
  std::string old;
  if (p.stage) {
    DROVANE_TRY(name, recovery_file(*p.stage, Kind::Stage));
    stage = *name;
  }
  if (p.old) {
    DROVANE_TRY(name, recovery_file(*p.old, p.after ? Kind::Previous : Kind::Removed));
    old = *name;
  }
  DROVANE_TRY(managed, manifest(private_dir));
  std::optional<Installed> entry;
  if (auto it = managed->find(p.name); it != managed->end()) entry = it->second;

  // An update to identical content leaves the manifest equal to both records; only rolling back can then
  // tell from the folders whether the old tree still has to be put back.
  const bool identical = p.before && p.after && *p.before == *p.after;
  if (entry == p.after && !identical) {
    if (p.before) {
      DROVANE_CHECK(remove_matching_in(*root, root->claude, old, *p.before));
    }
  } else if (entry == p.before) {
    DROVANE_CHECK(roll_back(p, *root, stage, old));
  } else {
    return fail(text::OWNERSHIP_CHANGED);
  }
  if (p.after && !foreign_stage(*root, stage)) {
    DROVANE_CHECK(remove_matching_in(*root, root->claude, stage, *p.after));
  }
  DROVANE_CHECK(delete_pending_package(private_dir));
  // The record's names are reserved for it no more: a folder swapped in at one of them is foreign now.
  return sweep(*root, std::nullopt, std::nullopt);
}

Result<json> installed(const fs::path& project_path, const fs::path& private_dir) {
  DROVANE_CHECK(recover_package(project_path, private_dir));
  DROVANE_TRY(root, target_root(project_path));
  DROVANE_TRY(managed, manifest(private_dir));
  json rows = json::array();
  for (const auto& [name, record] : *managed) {
    // A record filed under another name is shown under its key, the name release takes, and never as
    // unmodified: nothing may act on the folder through it.
    const bool modified =
        record.name != name || !valid_skill(record.name) || !matches(root->skills, record.name, record);
    rows.push_back(json{{"digest", record.digest},
                        {"files", record.files.size()},
                        {"modified", modified},
                        {"name", name},
                        {"version", record.version ? json(*record.version) : json(nullptr)}});
  }
  return json{{"installed", std::move(rows)}};
}

Result<Session> open_session(const AppHandle& app, std::string_view project_id) {
  DROVANE_TRY(found, context(app, project_id));
  DROVANE_TRY(lock, package_lock(found->private_dir));
  return Session{std::move(*found), std::move(*lock)};
}

Result<json> monitor_skill_packages(const AppHandle& app, std::string_view project_id) {
  return locked([&]() -> Result<json> {
    DROVANE_TRY(session, open_session(app, project_id));
    return installed(session->context.project.path, session->context.private_dir);
  });
}

}  // namespace skill_monitor::packages
