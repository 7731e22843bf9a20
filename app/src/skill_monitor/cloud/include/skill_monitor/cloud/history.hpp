// What a project has shared: paging through it, deleting it, and the guard that keeps a sharing project
// from being forgotten.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "skill_monitor/cloud/state.hpp"

namespace skill_monitor::cloud {

namespace text {
inline constexpr std::string_view INVALID_CURSOR = "Invalid history cursor";
inline constexpr std::string_view INVALID_EVENTS = "Invalid cloud events";
inline constexpr std::string_view SCOPE_MISMATCH = "Cloud history scope mismatch";
inline constexpr std::string_view RECONNECT_FOR_HISTORY = "Reconnect the account used for this project's cloud history";
inline constexpr std::string_view INVALID_DELETION = "Invalid deletion response";
inline constexpr std::string_view DELETION_REQUESTED =
    "Cloud deletion requested. Sync remains disabled even if confirmation fails.";
inline constexpr std::string_view HISTORY_DELETED = "Cloud history deleted; sync is disabled";
inline constexpr std::string_view DISABLE_BEFORE_FORGET =
    "Disable cloud sharing before forgetting this project. Delete cloud history first if you want to erase shared records.";
}  // namespace text

Result<nlohmann::json> monitor_cloud_history(const CloudEnv& env, std::string_view project_id,
                                             const std::optional<std::string>& cursor);
Result<nlohmann::json> monitor_cloud_delete(const CloudEnv& env, std::string_view project_id);

// Sharing and automatic sync off, with the deletion reason, saved before the request is sent.
Result<void> prepare_delete(const std::filesystem::path& dir, Mapping& state);

// Refuses while the project's sharing is on; runs under CLOUD_LOCK (the RemovalGuard of forgetting).
Result<void> removal_guard(const AppHandle& app, std::string_view project_id);

}  // namespace skill_monitor::cloud
