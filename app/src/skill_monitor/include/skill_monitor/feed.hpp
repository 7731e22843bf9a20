// The activity feed the page polls: a project's retained events, their summaries, the retry and eviction
// counters, and the skills found in its skills folder and its additional read-only folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "skill_monitor/app_handle.hpp"
#include "skill_monitor/error.hpp"
#include "skill_monitor/projects.hpp"
#include "skill_registry/discovery.hpp"
#include "skill_registry/plugin.hpp"
#include "telemetry_core/event.hpp"
#include "telemetry_core/retry.hpp"

namespace skill_monitor {

// Problem names the feed adds to those of the skill registry.
namespace diagnostic {
inline constexpr std::string_view RETRY_UNAVAILABLE = "RetryUnavailable";
inline constexpr std::string_view DISCOVERY_UNAVAILABLE = "DiscoveryUnavailable";
inline constexpr std::string_view PLUGIN_MANIFEST_UNAVAILABLE = "PluginManifestUnavailable";
inline constexpr std::string_view CONFLICTING_SKILL_NAMES = "ConflictingSkillNames";
}  // namespace diagnostic

// Relative to the project folder.
inline constexpr std::string_view PROJECT_SKILLS_DIR = ".claude/skills";
// Inside the additional folder; its presence makes that folder a plugin.
inline constexpr std::string_view PLUGIN_MARKER = ".claude-plugin";

inline constexpr std::size_t DISCOVERY_MAX_ENTRIES = 512;
inline constexpr std::size_t DISCOVERY_MAX_BYTES = 262'144;

struct ApprovedDiscovery {
  std::vector<skill_registry::SkillMetadata> skills;           // project folder first, then the additional one
  std::vector<skill_registry::plugin::PluginMetadata> plugins;  // none or one
  std::vector<std::string> diagnostics;
};

// Never fails: a folder that cannot be scanned becomes a diagnostic name, a missing skills folder nothing.
ApprovedDiscovery discover_approved(const Project& project);

struct FeedSnapshot {
  std::vector<std::string> diagnostics;
  std::vector<telemetry_core::Event> events;  // oldest first
  std::uint64_t evicted = 0;
  bool paused = false;
  std::vector<skill_registry::plugin::PluginMetadata> plugins;
  telemetry_core::retry::RetryStats retry;
  std::vector<skill_registry::SkillMetadata> skills;
  std::vector<std::string> summaries;  // one per event, same order

  // The composed answer, every object's keys in byte order.
  nlohmann::json to_json() const;

  // Byte for byte `to_json().dump()`, without building ten thousand intermediate objects on each poll.
  std::string dump() const;
};

// One poll, read in full: the project list, store and spool under LOCK, then the events, the eviction count
// and discovery after LOCK is given back, so a long read never holds up another monitor command. It also
// replays the project's retry spool and applies the store's retention.
Result<FeedSnapshot> monitor_feed(const AppHandle& app, std::string_view project_id);

// The same poll answered as `FeedSnapshot::dump()` text, for the page's command. While the project's store
// file is the same file at the same commit, and no retained event has reached the retention since, the
// events and summaries composed at an earlier poll are reused; everything else is read again every time.
// When the store has changed, its rows are read again, but only a row whose number or record is new to the
// last poll of the same file is parsed and printed.
Result<std::string> monitor_feed_text(const AppHandle& app, std::string_view project_id);

// Polls of this process that composed the events afresh, those that reused them, and the rows the composing
// polls parsed and printed (for tests and the benchmark).
struct FeedReuse {
  std::uint64_t composed = 0;
  std::uint64_t reused = 0;
  std::uint64_t rows_printed = 0;
};
FeedReuse feed_reuse();

}  // namespace skill_monitor
