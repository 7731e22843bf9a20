// Plugin discovery: a Claude Code plugin folder's manifest ".claude-plugin/plugin.json" and the
// skills of the folders it lists, each skill namespaced by the plugin's name with the origin `plugin`.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "skill_registry/discovery.hpp"

namespace skill_registry::plugin {

inline constexpr std::string_view UNSAFE_MANIFEST = "unsupported or unsafe plugin manifest";
inline constexpr std::size_t MAX_MANIFEST_BYTES = 65'536;
inline constexpr std::size_t MAX_LISTED_FOLDERS = 16;
inline constexpr std::size_t MAX_FOLDER_BYTES = 512;

struct PluginMetadata {
  std::string name;
  std::optional<std::string> version;
  std::string manifest_digest;  // "sha256:" and 64 lower-case hexadecimal digits of the manifest's bytes
  friend bool operator==(const PluginMetadata&, const PluginMetadata&) = default;
};

struct PluginDiscovery {
  PluginMetadata metadata;
  DiscoveryReport report;  // skills sorted by path; conflicts "plugin:skill"
  friend bool operator==(const PluginDiscovery&, const PluginDiscovery&) = default;
};

// Reads the plugin at `root`; of the options only max_entries and max_bytes are used. Errors: InvalidData
// UNSAFE_MANIFEST, a failed file operation's Os error, or an error of skill_registry::discover.
std::expected<PluginDiscovery, Error> discover_plugin(const std::filesystem::path& root,
                                                      const DiscoveryOptions& options);

// The path inside `root` that `relative` names, appended name by name; each partial path must exist (else the
// Os error) and must not be a symbolic link, and the canonical result must lie inside the canonical root
// (else InvalidData UNSAFE_MANIFEST). Only ordinary names and "." parts are allowed; "" and "." name the root.
std::expected<std::filesystem::path, Error> within(const std::filesystem::path& root, std::string_view relative);

// JSON object {"manifest_digest","name","version"}, version null when absent, keys sorted.
nlohmann::json plugin_metadata_json(const PluginMetadata& metadata);

// JSON array of plugin_metadata_json objects for the feed's key "plugins".
nlohmann::json plugin_metadata_value(const std::vector<PluginMetadata>& list);

}  // namespace skill_registry::plugin
