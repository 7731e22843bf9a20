// Events that hook runs hand to whoever next commits, so that one durable transaction carries many runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "skill_monitor/error.hpp"
#include "skill_monitor/hook_mode.hpp"
#include "telemetry_core/event.hpp"
#include "telemetry_core/retry.hpp"
#include "telemetry_core/store.hpp"

namespace skill_monitor {

// In the project's private directory: one file per handed-off event, named after its event id.
inline constexpr std::string_view HAND_OFF_DIR = "handoff";
inline constexpr std::string_view HAND_OFF_SUFFIX = ".json";
// A holder removing a file that holds no event first moves it to "<id>.<UUID>.aside", so that a hand-off a
// writer renames over the name meanwhile is never removed with it. What a holder that died there left is read
// like a hand-off: an event is imported, anything else removed.
inline constexpr std::string_view HAND_OFF_ASIDE_SUFFIX = ".aside";
// Bounds the folder like the retry queue is bounded; a run that finds it full waits for the lock instead.
// Only hand-off files and set-aside ones count; temporaries and whatever else lies there do not.
inline constexpr std::size_t HAND_OFF_CAP = 256;
// A temporary file this much older than now belongs to no hook run still alive: each ends by its deadline.
inline constexpr std::chrono::milliseconds HAND_OFF_LEFTOVER_AGE = HOOK_RUN_DEADLINE + std::chrono::seconds(1);

// Writes the event durably as a file of its own (the private-write helper). Fails when the folder holds its
// cap of hand-offs or is unusable; the event is then still the caller's to record.
Result<void> hand_off(const std::filesystem::path& dir, const telemetry_core::Event& event);

// Takes back what `hand_off` wrote for the event (a project forgotten meanwhile keeps nothing).
void withdraw_hand_off(const std::filesystem::path& dir, const telemetry_core::Event& event);

// Whether a hand-off waits in the folder.
bool hand_offs_waiting(const std::filesystem::path& dir);

struct Moved {
  std::optional<telemetry_core::retry::RetryStats> retry;  // the spool's counters when its replay ran
  bool own_stored = false;                                 // `own` (when given) is in the store
};

// Moves the retry queue's events, then the handed-off ones (oldest first), then `own`, into the store in one
// transaction. The spool's replay rules hold for its part; a handed-off file goes only once the store holds
// its event, and a repeat after a crash is harmless because the store keeps one row per event id. Dead
// temporaries are removed on the way.
Moved move_into_store(const std::filesystem::path& dir, const telemetry_core::retry::RetrySpool* queue,
                      telemetry_core::Store& store, const telemetry_core::Event* own, std::int64_t now,
                      bool replay_queue = true);

// Ways in for tests; a hook run uses none of them. Both are called while a holder takes away a file at a
// hand-off name that holds no event: first with its name, before that is touched; then with the name the
// file was set aside under, before what was set aside is judged.
struct HandOffSeams {
  std::function<void(std::string_view name)> judged_junk;
  std::function<void(std::string_view aside)> set_aside;
};
HandOffSeams& hand_off_seams();

// Removes every entry of the folder, none of them followed (clearing or forgetting the project's history);
// a link or a file standing where the folder belongs is removed itself.
Result<void> purge_hand_offs(const std::filesystem::path& dir);

}  // namespace skill_monitor
