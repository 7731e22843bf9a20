// What a user does with a project's recorded history: the skill report preview, the JSON Lines export and
// its saving to a chosen file, clearing the history, and forgetting the project.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "skill_monitor/app_handle.hpp"
#include "skill_monitor/error.hpp"
#include "support/fd.hpp"

namespace skill_monitor {

namespace text {
inline constexpr std::string_view HOOKS_STILL_INSTALLED = "Remove this project's hooks before removing it";
}  // namespace text

inline constexpr std::string_view EXPORT_TITLE = "Export normalized drovane";
inline constexpr std::string_view EXPORT_FILE_NAME = "drovane.jsonl";
inline constexpr std::string_view EXPORT_FILTER_NAME = "JSON Lines";
inline constexpr std::string_view EXPORT_FILTER_PATTERN = "*.jsonl";

// {"command", "inputExample"}: the report command line of the project and an outcome report to adapt.
Result<nlohmann::json> monitor_report_preview(const AppHandle& app, std::string_view project_id);

// The retained events as JSON Lines, oldest first; an empty store gives the empty text.
Result<std::string> monitor_export_history(const AppHandle& app, std::string_view project_id);

// Builds the export under LOCK, then asks for a file with LOCK released and writes it private (0600).
// True when written, false when the dialog was cancelled.
Result<bool> monitor_save_export(AppHandle& app, std::string_view project_id);

// Empties the project's retry spool and event store; its settings, hooks and keys stay.
Result<void> monitor_clear_history(const AppHandle& app, std::string_view project_id);

// Refuses, with its own text, to let a project go while it still has managed skill packages or an
// unfinished package transaction; given the project's private directory. What it returns (a lock file that
// keeps package commands out) is held until the forgotten project is saved. Forgetting without one is
// refused.
using PackageGuard = std::function<Result<support::UniqueFd>(const std::filesystem::path& private_dir)>;

// Drops the project from the list after emptying its spool and store; its private directory stays.
// Runs inside the caller's `locked` body (under the cloud lock), so a fault half-way breaks LOCK.
// Answers the PublicState.
Result<nlohmann::json> forget_approved(const std::filesystem::path& root, std::string_view project_id,
                                       const PackageGuard& package_guard);

}  // namespace skill_monitor
