// Events that hook runs hand to whoever next commits, so that one durable transaction carries many runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "skill_monitor/error.hpp"
#include "telemetry_core/event.hpp"
#include "telemetry_core/retry.hpp"
#include "telemetry_core/store.hpp"

namespace skill_monitor {

// In the project's private directory: one file per handed-off event, named after its event id.
inline constexpr std::string_view HAND_OFF_DIR = "handoff";
inline constexpr std::string_view HAND_OFF_SUFFIX = ".json";
// Bounds the folder like the retry queue is bounded; a run that finds it full waits for the lock instead.
inline constexpr std::size_t HAND_OFF_CAP = 256;

// Writes the event durably as a file of its own (the private-write helper). Fails when the folder is full
// or unusable; the event is then still the caller's to record.
Result<void> hand_off(const std::filesystem::path& dir, const telemetry_core::Event& event);

// Whether anything lies in the folder.
bool hand_offs_waiting(const std::filesystem::path& dir);

struct Moved {
  std::optional<telemetry_core::retry::RetryStats> retry;  // the spool's counters when its replay ran
  bool own_stored = false;                                 // `own` (when given) is in the store
};

// Moves the retry queue's events, then the handed-off ones (oldest first), then `own`, into the store in one
// transaction. The spool's replay rules hold for its part; a handed-off file goes only once the store holds
// its event, and a repeat after a crash is harmless because the store keeps one row per event id.
Moved move_into_store(const std::filesystem::path& dir, const telemetry_core::retry::RetrySpool* queue,
                      telemetry_core::Store& store, const telemetry_core::Event* own, std::int64_t now,
                      bool replay_queue = true);

// Removes every handed-off event (clearing or forgetting the project's history).
Result<void> purge_hand_offs(const std::filesystem::path& dir);

}  // namespace skill_monitor
