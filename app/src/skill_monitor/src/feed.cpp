#include "skill_monitor/feed.hpp"

#include "skill_monitor/command_lock.hpp"
#include "skill_monitor/journal_files.hpp"
#include "skill_monitor/private_store.hpp"
#include "support/files.hpp"
#include "support/json_text.hpp"

namespace skill_monitor {
namespace {

namespace fs = std::filesystem;
namespace registry = skill_registry;
using nlohmann::json;
using support::json::append_quoted;
using telemetry_core::Event;

registry::DiscoveryOptions options_for(registry::InstallationSource source) {
  registry::DiscoveryOptions options;
  options.ns = std::nullopt;
  options.max_entries = DISCOVERY_MAX_ENTRIES;
  options.max_bytes = DISCOVERY_MAX_BYTES;
  options.source = source;
  return options;
}

void take_report(const registry::DiscoveryReport& report, ApprovedDiscovery& out) {
  for (const auto& skill : report.skills) out.skills.push_back(skill.metadata);
  for (auto d : report.diagnostics) out.diagnostics.emplace_back(registry::diagnostic_name(d));
  if (!report.conflicts.empty()) out.diagnostics.emplace_back(diagnostic::CONFLICTING_SKILL_NAMES);
}

void discover_folder(const fs::path& folder, registry::InstallationSource source, ApprovedDiscovery& out) {
  auto report = registry::discover(folder, options_for(source));
  if (!report) {
    out.diagnostics.emplace_back(diagnostic::DISCOVERY_UNAVAILABLE);
    return;
  }
  take_report(*report, out);
}

}  // namespace

ApprovedDiscovery discover_approved(const Project& project) {
  ApprovedDiscovery out;
  const fs::path skills_dir = project.path / PROJECT_SKILLS_DIR;
  if (support::files::status_follow(skills_dir.native())) {
    discover_folder(skills_dir, registry::InstallationSource::project, out);
  }
  if (project.plugin_root) {
    const fs::path& extra = *project.plugin_root;
    if (!support::files::status_nofollow((extra / PLUGIN_MARKER).native())) {
      discover_folder(extra, registry::InstallationSource::other_local, out);
    } else if (auto plugin = registry::plugin::discover_plugin(extra, options_for(registry::InstallationSource::plugin));
               !plugin) {
      out.diagnostics.emplace_back(diagnostic::PLUGIN_MANIFEST_UNAVAILABLE);
    } else {
      out.plugins.push_back(plugin->metadata);
      take_report(plugin->report, out);
    }
  }
  return out;
}

json FeedSnapshot::to_json() const {
  json events_value = json::array();
  for (const Event& e : events) events_value.push_back(e.to_json());
  json out = json::object();
  out["diagnostics"] = diagnostics;
  out["events"] = std::move(events_value);
  out["evicted"] = evicted;
  out["paused"] = paused;
  out["plugins"] = registry::plugin::plugin_metadata_value(plugins);
  out["retry"] = telemetry_core::retry::retry_stats_value(retry);
  out["skills"] = registry::skill_metadata_values(skills);
  out["summaries"] = summaries;
  return out;
}

std::string FeedSnapshot::dump() const {
  std::string out;
  out.reserve(512 + events.size() * 560);
  out += "{\"diagnostics\":";
  out += json(diagnostics).dump();
  out += ",\"events\":[";
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i != 0) out += ',';
    events[i].append_composed(out);
  }
  out += "],\"evicted\":" + std::to_string(evicted);
  out += paused ? ",\"paused\":true" : ",\"paused\":false";
  out += ",\"plugins\":";
  out += registry::plugin::plugin_metadata_value(plugins).dump();
  out += ",\"retry\":";
  out += telemetry_core::retry::retry_stats_value(retry).dump();
  out += ",\"skills\":";
  out += registry::skill_metadata_values(skills).dump();
  out += ",\"summaries\":[";
  for (std::size_t i = 0; i < summaries.size(); ++i) {
    if (i != 0) out += ',';
    append_quoted(out, summaries[i]);
  }
  out += "]}";
  return out;
}

Result<FeedSnapshot> monitor_feed(const AppHandle& app, std::string_view project_id) {
  return locked([&]() -> Result<FeedSnapshot> {
    auto l = listed(app, project_id);
    if (!l) return std::unexpected(l.error());
    const Project& p = l->project();

    auto dir = journal(l->root, p.id);
    if (!dir) return std::unexpected(dir.error());
    auto events_store = store(*dir);
    if (!events_store) return std::unexpected(events_store.error());

    FeedSnapshot snapshot;
    // A hook run or a sync pass holding the spool's lock only costs this poll its replay.
    bool replayed = false;
    if (auto queue = spool(*dir)) {
      if (auto stats = queue->replay(*events_store, app.now())) {
        snapshot.retry = *stats;
        replayed = true;
      }
    }
    if (!replayed) snapshot.diagnostics.emplace_back(diagnostic::RETRY_UNAVAILABLE);

    auto retained = events_store->events(app.now());
    if (!retained) return std::unexpected(err(retained.error()));
    snapshot.events = std::move(*retained);

    ApprovedDiscovery found = discover_approved(p);
    for (auto& name : found.diagnostics) snapshot.diagnostics.push_back(std::move(name));
    snapshot.skills = std::move(found.skills);
    snapshot.plugins = std::move(found.plugins);

    snapshot.summaries.reserve(snapshot.events.size());
    for (const Event& e : snapshot.events) snapshot.summaries.push_back(e.summary());

    auto evicted = events_store->evicted();
    if (!evicted) return std::unexpected(err(evicted.error()));
    snapshot.evicted = *evicted;
    snapshot.paused = p.paused;
    return snapshot;
  });
}

}  // namespace skill_monitor
