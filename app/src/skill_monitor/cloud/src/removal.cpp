#include "skill_monitor/cloud/removal.hpp"

#include "skill_monitor/command_lock.hpp"
#include "skill_monitor/private_store.hpp"

namespace skill_monitor::cloud {

std::mutex CLOUD_LOCK;

Result<nlohmann::json> monitor_remove_project(const AppHandle& app, std::string_view project_id,
                                              const RemovalGuard& removal_guard,
                                              const PackageGuard& package_guard) {
  return contained([&]() -> Result<nlohmann::json> {
    const std::lock_guard cloud(CLOUD_LOCK);
    if (removal_guard) {
      if (auto allowed = removal_guard(app, project_id); !allowed) return std::unexpected(allowed.error());
    }
    return locked([&]() -> Result<nlohmann::json> {
      auto root = base(app);
      if (!root) return std::unexpected(root.error());
      return forget_approved(*root, project_id, package_guard);
    });
  });
}

}  // namespace skill_monitor::cloud
