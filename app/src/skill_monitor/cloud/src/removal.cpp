/*
 * Defines CLOUD_LOCK and the project-removal command. That command runs the cloud guard and then
 * forgets the project, holding CLOUD_LOCK throughout.
 */
#include "skill_monitor/cloud/removal.hpp"

#include "skill_monitor/command_lock.hpp"
#include "skill_monitor/private_store.hpp"
#include "support/try.hpp"

namespace skill_monitor::cloud {

std::mutex CLOUD_LOCK;

Result<nlohmann::json> monitor_remove_project(const AppHandle& app, std::string_view project_id,
                                              const RemovalGuard& removal_guard,
                                              const PackageGuard& package_guard) {
  return contained([&]() -> Result<nlohmann::json> {
    // Held across both guard and forget, so no cloud command can re-enable sharing in between; it
    // is taken before locked's command lock, as the cloud commands do.
    const std::lock_guard cloud(CLOUD_LOCK);
    // A missing guard is a fault of the caller, never a project that shares nothing.
    if (!removal_guard) return std::unexpected(err());
    DROVANE_CHECK(removal_guard(app, project_id));
    return locked([&]() -> Result<nlohmann::json> {
      DROVANE_TRY(root, base(app));
      return forget_approved(*root, project_id, package_guard);
    });
  });
}

}  // namespace skill_monitor::cloud
