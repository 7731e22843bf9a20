// Sending a project's recorded events to the consented game in batches, and the page-driven tick that
// syncs the due project with bounded back-off.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/connection.hpp"
#include "skill_monitor/cloud/service.hpp"
#include "skill_monitor/cloud/state.hpp"
#include "telemetry_core/event.hpp"

namespace skill_monitor::cloud {

namespace text {
inline constexpr std::string_view MISSING_ACKNOWLEDGEMENTS = "Missing cloud acknowledgements";
inline constexpr std::string_view MISSING_REJECTIONS = "Missing cloud rejections";
inline constexpr std::string_view INVALID_ACKNOWLEDGEMENT = "Invalid cloud acknowledgement";
inline constexpr std::string_view ACKNOWLEDGEMENT_MISMATCH = "Cloud acknowledgement does not match submitted batch";
inline constexpr std::string_view SYNC_DELAYED =
    "Sync delayed. Check your connection, allowance and server availability; automatic retries are bounded.";
}  // namespace text

inline constexpr std::size_t BATCH_MAX = 100;

// This project's, not yet accepted, and inside the upload window at `now_ms`.
bool pending_for_upload(const Mapping& state, const telemetry_core::Event& event, std::int64_t now_ms);

// The service's answer to one batch, or the request's error.
Answer<nlohmann::json> upload(const account::Config& connection, const Mapping& state,
                              const std::vector<telemetry_core::Event>& batch);

// (accepted, rejected); records the accepted ids only when the whole answer matches the batch.
Result<std::pair<std::size_t, std::size_t>> acknowledge(Mapping& state, const std::vector<telemetry_core::Event>& batch,
                                                        const nlohmann::json& answer);

// One pass over the project's store; the caller holds CLOUD_LOCK. Answers the SyncResult.
Result<nlohmann::json> sync_at(const CloudEnv& env, const std::filesystem::path& dir);

Result<nlohmann::json> monitor_cloud_sync(const CloudEnv& env, std::string_view project_id);
Result<nlohmann::json> monitor_cloud_tick(const CloudEnv& env);

}  // namespace skill_monitor::cloud
