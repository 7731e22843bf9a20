// Ending the app's ownership of a managed skill: removing its folder (backed up, under the transaction
// record) or only releasing it from the manifest.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "skill_monitor/app_handle.hpp"
#include "skill_monitor/error.hpp"

namespace skill_monitor::packages {

// Page command: deletes the skill's folder when it still matches its record; answers the listing.
Result<nlohmann::json> monitor_skill_package_remove(const AppHandle& app, std::string_view project_id,
                                                    std::string_view name);

// Page command: drops the skill from the manifest; its folder stays, untouched and unmanaged.
Result<nlohmann::json> monitor_skill_package_forget(const AppHandle& app, std::string_view project_id,
                                                    std::string_view name);

}  // namespace skill_monitor::packages
