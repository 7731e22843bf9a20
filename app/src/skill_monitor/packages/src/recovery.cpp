#include "skill_monitor/packages/recovery.hpp"

#include "skill_monitor/command_lock.hpp"
#include "skill_monitor/packages/fault_points.hpp"
#include "skill_monitor/packages/scan.hpp"
#include "skill_monitor/packages/texts.hpp"
#include "support/dirfd.hpp"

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

bool matches(const support::UniqueFd& dir, const std::string& name, const Installed& record) {
  return dir && matching_at(dir.get(), name, record);
}

Result<void> remove_matching_in(const support::UniqueFd& dir, const std::string& name, const Installed& record) {
  if (!dir) return {};
  return remove_matching(dir.get(), name, record);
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
  const bool staged = p.after && there(root.claude, stage);
  if (p.after && !staged && there(root.skills, target) && (!p.before || !matches(root.skills, target, *p.before))) {
    if (auto r = remove_matching_in(root.skills, target, *p.after); !r) return r;
  }
  if (!p.before) return {};
  const bool old_there = there(root.claude, old);
  const bool target_there = there(root.skills, target);
  if (old_there && target_there) {
    if (!matches(root.skills, target, *p.before)) return fail(text::EDITED_DESTINATION);
    return remove_matching_in(root.claude, old, *p.before);
  }
  if (old_there) {
    if (!matches(root.claude, old, *p.before)) return fail(text::EDITED_BACKUP);
    if (auto made = create_skills_root(root); !made) return made;
    if (!support::dirfd::move_noreplace(root.claude.get(), old, root.skills.get(), target)) {
      return std::unexpected(err());
    }
    return {};
  }
  // No old folder was ever made: the commit stopped before moving the target, which the user edited in the
  // meantime. It stays as it is; refusing here would block the project for good.
  if (target_there) return {};
  return fail(text::ORIGINAL_MISSING);
}

}  // namespace

Result<void> remove_matching(int dirfd, const std::string& name, const Installed& record) {
  if (!exists_at(dirfd, name)) return {};
  if (!matching_at(dirfd, name, record)) return fail(text::EDITED_FILES);
  if (!support::dirfd::remove_tree(dirfd, name)) return std::unexpected(err());
  return {};
}

Result<void> recover_package(const fs::path& project_path, const fs::path& private_dir) {
  auto pending = pending_package(private_dir);
  if (!pending) return std::unexpected(pending.error());
  if (!*pending) return {};
  const PendingPackage& p = **pending;
  if (!well_formed(p)) return fail(text::INVALID_RECORD);
  auto root = target_root(project_path);
  if (!root) return std::unexpected(root.error());
  std::string stage;
  std::string old;
  if (p.stage) {
    auto name = recovery_file(*p.stage, Kind::Stage);
    if (!name) return std::unexpected(name.error());
    stage = *name;
  }
  if (p.old) {
    auto name = recovery_file(*p.old, p.after ? Kind::Previous : Kind::Removed);
    if (!name) return std::unexpected(name.error());
    old = *name;
  }
  auto managed = manifest(private_dir);
  if (!managed) return std::unexpected(managed.error());
  std::optional<Installed> entry;
  if (auto it = managed->find(p.name); it != managed->end()) entry = it->second;

  // An update to identical content leaves the manifest equal to both records; only rolling back can then
  // tell from the folders whether the old tree still has to be put back.
  const bool identical = p.before && p.after && *p.before == *p.after;
  if (entry == p.after && !identical) {
    if (p.before) {
      if (auto r = remove_matching_in(root->claude, old, *p.before); !r) return r;
    }
  } else if (entry == p.before) {
    if (auto r = roll_back(p, *root, stage, old); !r) return r;
  } else {
    return fail(text::OWNERSHIP_CHANGED);
  }
  if (p.after) {
    if (auto r = remove_matching_in(root->claude, stage, *p.after); !r) return r;
  }
  return delete_pending_package(private_dir);
}

Result<json> installed(const fs::path& project_path, const fs::path& private_dir) {
  if (auto r = recover_package(project_path, private_dir); !r) return std::unexpected(r.error());
  auto root = target_root(project_path);
  if (!root) return std::unexpected(root.error());
  auto managed = manifest(private_dir);
  if (!managed) return std::unexpected(managed.error());
  json rows = json::array();
  for (const auto& [name, record] : *managed) {
    const bool modified = !valid_skill(record.name) || !matches(root->skills, record.name, record);
    rows.push_back(json{{"digest", record.digest},
                        {"files", record.files.size()},
                        {"modified", modified},
                        {"name", record.name},
                        {"version", record.version ? json(*record.version) : json(nullptr)}});
  }
  return json{{"installed", std::move(rows)}};
}

Result<Session> open_session(const AppHandle& app, std::string_view project_id) {
  auto found = context(app, project_id);
  if (!found) return std::unexpected(found.error());
  auto lock = package_lock(found->private_dir);
  if (!lock) return std::unexpected(lock.error());
  return Session{std::move(*found), std::move(*lock)};
}

Result<json> monitor_skill_packages(const AppHandle& app, std::string_view project_id) {
  return locked([&]() -> Result<json> {
    auto session = open_session(app, project_id);
    if (!session) return std::unexpected(session.error());
    return installed(session->context.project.path, session->context.private_dir);
  });
}

}  // namespace skill_monitor::packages
