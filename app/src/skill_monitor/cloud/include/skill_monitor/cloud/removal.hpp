// Forgetting a project from the page: the cloud lock and the sharing guard first, then the monitor's part.
#pragma once

#include <functional>
#include <mutex>
#include <string_view>

#include <nlohmann/json.hpp>

#include "skill_monitor/app_handle.hpp"
#include "skill_monitor/error.hpp"
#include "skill_monitor/history.hpp"

namespace skill_monitor::cloud {

// Held for the whole of every cloud command and of forgetting a project; taken before the command lock.
// It guards no data (the cloud state is replaced whole on every save), so a holder that throws only gives
// it back: unlike the command lock it never breaks. Defined in the cloud library, which only the desktop
// module links, so the process holds one copy.
extern std::mutex CLOUD_LOCK;

// Refuses while the project's events are shared with the service; runs under the cloud lock. Forgetting
// without one is refused.
using RemovalGuard = std::function<Result<void>(const AppHandle& app, std::string_view project_id)>;

// The body of `monitor_remove_project`: cloud lock, removal guard, then `forget_approved` under the command
// lock. Answers the PublicState.
Result<nlohmann::json> monitor_remove_project(const AppHandle& app, std::string_view project_id,
                                              const RemovalGuard& removal_guard, const PackageGuard& package_guard);

}  // namespace skill_monitor::cloud
