// Consent to share a project's events: the game list and rate quote it is given on, enabling, disabling
// and automatic sync, the account fingerprint it is bound to, and the gate every upload passes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "account/connection.hpp"
#include "account/games.hpp"
#include "skill_monitor/cloud/state.hpp"

namespace skill_monitor::cloud {

namespace text {
inline constexpr std::string_view INVALID_GAMES = account::text::INVALID_GAMES;
inline constexpr std::string_view NOT_ENABLED_ON_SERVER = "Cloud drovane is not enabled on this server yet";
inline constexpr std::string_view CHANGED_DURING_SETUP = "Connection changed during setup; start setup again";
inline constexpr std::string_view ENABLE_FIRST = "Enable cloud sharing and accept its rate first";
inline constexpr std::string_view DISABLED = "Cloud sync is disabled; enable it explicitly first";
inline constexpr std::string_view RECONNECT_REASON = "Reconnect your desktop account and consent again";
inline constexpr std::string_view RATE_REASON = "Accept the current drovane event rate before syncing";
inline constexpr std::string_view RATE_REQUIRED = "Cloud rate consent is required";
inline constexpr std::string_view CHANGED_REASON = "Connection changed; choose a game and consent again";
inline constexpr std::string_view CHANGED = "Connection changed; cloud sync paused until you consent again";
inline constexpr std::string_view ACCESS_CHANGED_REASON =
    "Cloud access or pricing changed. Review the destination and consent again";
}  // namespace text

Result<nlohmann::json> monitor_cloud_games(const CloudEnv& env);
Result<nlohmann::json> monitor_cloud_quote(const CloudEnv& env, std::string_view game_id);

// 64 hex characters, keyed with the project's identity key: the same account differs per project.
Result<std::string> fingerprint(const std::filesystem::path& dir, const account::Config& connection);

// The gate: the connection an upload or history read may use, or the refusal. A pausing refusal changes
// `state` and saves it before the error comes back. Caller holds CLOUD_LOCK.
Result<account::Config> active_connection(const CloudEnv& env, const std::filesystem::path& dir, Mapping& state);

// Withdraws consent when the service refused a request with HTTP 401, 403, 404 or 409; any other status, or
// none (0), changes nothing. Only the save can fail.
Result<void> auth_failure(const std::filesystem::path& dir, Mapping& state, long status);

Result<nlohmann::json> monitor_cloud_enable(const CloudEnv& env, std::string_view project_id, std::string_view game_id,
                                            std::string_view rate_version, bool allow_balance);
Result<nlohmann::json> monitor_cloud_disable(const CloudEnv& env, std::string_view project_id);
Result<nlohmann::json> monitor_cloud_set_automatic(const CloudEnv& env, std::string_view project_id, bool automatic);

}  // namespace skill_monitor::cloud
