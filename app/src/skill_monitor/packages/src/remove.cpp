/*
 * Removes a managed skill package from a project, or only forgets it, under the command lock.
 * Removal confirms the manifest owns the name, checks the installed folder, backs it up and saves
 * a pending record before anything moves. It then moves the folder out of the skills directory and
 * saves the manifest without the entry. Recovery runs again before the move's own result is
 * reported. Forgetting edits only the manifest and leaves the folder where it is.
 */
#include "skill_monitor/packages/remove.hpp"

#include "skill_monitor/command_lock.hpp"
#include "skill_monitor/packages/fault_points.hpp"
#include "skill_monitor/packages/install.hpp"
#include "skill_monitor/packages/recovery.hpp"
#include "skill_monitor/packages/texts.hpp"
#include "support/dirfd.hpp"
#include "support/try.hpp"

namespace skill_monitor::packages {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The commit half of removal. The folder leaves the skills directory before the manifest loses its
// entry. A stop at the "old renamed" point therefore leaves a manifest still naming a package
// whose folder already sits at `removed`, and the pending record saved earlier describes that
// state.
Result<void> remove_at(SkillsRoot& root, const std::string& removed, const Installed& entry, Manifest& managed,
                       const std::string& name, const fs::path& private_dir) {
  DROVANE_TRY(current, check_managed(root, name, entry));
  // Only the folder just checked is moved; one swapped in at either name stays where it stands.
  DROVANE_CHECK(move_checked(root.skills.get(), name, root.claude.get(), removed, current->status,
                             text::INSTALLED_EDITED, "old moving"));
  DROVANE_PACKAGE_FAULT_POINT("old renamed");
  // Erases from the caller's manifest, so the manifest saved next is the one the caller holds.
  managed.erase(name);
  DROVANE_CHECK(save_manifest(private_dir, managed));
  DROVANE_PACKAGE_FAULT_POINT("manifest");
  return {};
}

// What removal and release both start from: the project's package session after recovery, the checked
// name, and the manifest as it stands.
struct Owned {
  Session session;
  std::string name;
  Manifest managed;
};

// Recovery runs before the name is checked or the manifest read, so both see the state left once
// any interrupted operation has been dealt with. The name must be valid and listed in the
// manifest, otherwise this fails with INVALID_SKILL_NAME or NOT_OWNED.
Result<Owned> owned(const AppHandle& app, std::string_view project_id, std::string_view name) {
  DROVANE_TRY(session, open_session(app, project_id));
  const Context& ctx = session->context;
  DROVANE_CHECK(recover_package(ctx.project.path, ctx.private_dir));
  if (!valid_skill(name)) return fail(text::INVALID_SKILL_NAME);
  DROVANE_TRY(managed, manifest(ctx.private_dir));
  if (!managed->contains(std::string(name))) return fail(text::NOT_OWNED);
  return Owned{std::move(*session), std::string(name), std::move(*managed)};
}

}  // namespace

Result<json> monitor_skill_package_remove(const AppHandle& app, std::string_view project_id, std::string_view name) {
  return locked([&]() -> Result<json> {
    DROVANE_TRY(own, owned(app, project_id, name));
    const Context& ctx = own->session.context;
    const std::string& skill = own->name;
    Manifest& managed = own->managed;
    // Copied, not referenced: remove_at erases this name from `managed`, which would leave a
    // reference into the map dangling.
    const Installed entry = managed.at(skill);
    DROVANE_TRY(root, target_root(ctx.project.path));
    DROVANE_CHECK(check_target(*root, skill, entry));
    DROVANE_TRY(current, scan_at(root->skills.get(), skill));
    // The backup is taken from the scan of the folder as it stands now, before the pending record
    // names the removal.
    DROVANE_CHECK(back_up(ctx.private_dir, skill, *current));
    DROVANE_PACKAGE_FAULT_POINT("backup");
    DROVANE_TRY(removed, recovery_path(Kind::Removed));
    PendingPackage pending{skill, entry, std::nullopt, std::nullopt, *removed};
    DROVANE_CHECK(save_pending_package(ctx.private_dir, pending));
    DROVANE_PACKAGE_FAULT_POINT("record");

    // The move's result is held rather than returned at once, so a failure partway through still
    // gets recovery before the error is reported.
    auto committed = remove_at(*root, *removed, entry, managed, skill, ctx.private_dir);
    DROVANE_CHECK(recover_package(ctx.project.path, ctx.private_dir));
    DROVANE_CHECK(committed);
    return installed(ctx.project.path, ctx.private_dir);
  });
}

// Drops the manifest entry only: the folder stays in the skills directory, and no backup or
// pending record is written.
Result<json> monitor_skill_package_forget(const AppHandle& app, std::string_view project_id, std::string_view name) {
  return locked([&]() -> Result<json> {
    DROVANE_TRY(own, owned(app, project_id, name));
    const Context& ctx = own->session.context;
    own->managed.erase(own->name);
    DROVANE_CHECK(save_manifest(ctx.private_dir, own->managed));
    return installed(ctx.project.path, ctx.private_dir);
  });
}

}  // namespace skill_monitor::packages
