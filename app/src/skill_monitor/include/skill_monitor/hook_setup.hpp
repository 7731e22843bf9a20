// The managed hook entries in a project's Claude Code settings: their command line, preview, installation,
// removal and the settings backups.
#pragma once

#include <cstddef>
#include <deque>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "skill_monitor/app_handle.hpp"
#include "skill_monitor/error.hpp"
#include "support/poisonable_mutex.hpp"

namespace skill_monitor {

namespace text {
inline constexpr std::string_view SETTINGS_TOO_LARGE = "Settings exceed 1 MB limit";
inline constexpr std::string_view SETTINGS_NOT_JSON = "Claude settings are not valid JSON";
inline constexpr std::string_view SETTINGS_NOT_OBJECT = "Claude settings must be an object";
inline constexpr std::string_view HOOKS_NOT_OBJECT = "Claude hooks must be an object";
inline constexpr std::string_view HOOK_LIST_NOT_ARRAY = "Claude hook list must be an array";
inline constexpr std::string_view PREVIEW_FIRST = "Preview this project's hooks before installing";
inline constexpr std::string_view CHANGED_AFTER_PREVIEW =
    "Settings changed after preview; preview again before installing";
inline constexpr std::string_view EXECUTABLE_MOVED =
    "Executable moved; uninstall the previous hooks before installing from this location";
inline constexpr std::string_view NO_MANAGED_HOOKS = "No managed hooks installed";
inline constexpr std::string_view EDITED_EXTERNALLY =
    "Monitoring hook was edited externally; review it before changing setup";
inline constexpr std::string_view CHANGED_DURING_SETUP = "Claude settings changed during setup; try again";
}  // namespace text

inline constexpr std::string_view CLAUDE_DIR = ".claude";
inline constexpr std::string_view SETTINGS_FILE = "settings.local.json";
inline constexpr std::string_view SETTINGS_BACKUP_PREFIX = "settings-backup-";
inline constexpr std::string_view SETTINGS_BACKUP_SUFFIX = ".json";
inline constexpr std::size_t SETTINGS_LIMIT = 1'048'576;
inline constexpr std::size_t PREVIEW_LIMIT = 32;
inline constexpr int HOOK_TIMEOUT_SECONDS = 5;

// Which run of the executable a command line starts.
enum class CommandMode { Hook, Report };

// POSIX shell single quoting: every single quote becomes '\'' inside one quoted word.
std::string quote(std::string_view text);

// '<executable>' --skill-hook '<root>' '<project id>' (or --skill-report), each part quoted on its own.
// An executable path that cannot be had, is not UTF-8 text, or names no existing file (a deleted
// executable), and a root that is not UTF-8 text, give the generic text.
Result<std::string> command(const AppHandle& app, const std::filesystem::path& root, std::string_view project_id,
                            CommandMode mode = CommandMode::Hook);

// The project folder joined with ".claude" and "settings.local.json"; the folder, and ".claude" when it
// exists, must be real directories.
Result<std::filesystem::path> settings_path(const std::filesystem::path& project_folder);

// The settings as a JSON object; a missing file reads as the empty object. A link or anything but a regular
// file is refused, so are more than SETTINGS_LIMIT bytes and JSON the strict reader refuses.
Result<nlohmann::json> read_settings(const std::filesystem::path& settings);

// The managed entry of one of the adapter's HOOK_EVENTS for one command line.
nlohmann::json managed_entry(std::string_view event, std::string_view command_line);

// What an installation is checked against: the settings and command line the user reviewed.
struct HookPreview {
  std::string project_id;
  std::filesystem::path settings_path;
  nlohmann::json snapshot;
  std::string command;
};

// Pending previews, oldest first, at most one per project and PREVIEW_LIMIT in all. Taken only while LOCK
// is held, never together with a file lock.
extern support::Guarded<std::deque<HookPreview>> PREVIEWS;

// {"command", "events", "settingsPath"}; records the preview that the next installation needs. Takes LOCK.
Result<nlohmann::json> monitor_hook_preview(const AppHandle& app, std::string_view project_id);

// Installs the managed entries against the project's preview, which it uses up, and answers the PublicState.
// Takes LOCK.
Result<nlohmann::json> install_hooks(const AppHandle& app, std::string_view project_id);

// Removes the managed entries and answers the PublicState. Takes LOCK.
Result<nlohmann::json> remove_hooks(const AppHandle& app, std::string_view project_id);

inline Result<nlohmann::json> monitor_install_hooks(const AppHandle& app, std::string_view project_id) {
  return install_hooks(app, project_id);
}
inline Result<nlohmann::json> monitor_uninstall_hooks(const AppHandle& app, std::string_view project_id) {
  return remove_hooks(app, project_id);
}

}  // namespace skill_monitor
