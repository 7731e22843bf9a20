// Bringing a project with an unfinished package operation back to a consistent state, and the listing of
// managed skills.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "skill_monitor/app_handle.hpp"
#include "skill_monitor/error.hpp"
#include "skill_monitor/packages/records.hpp"

namespace skill_monitor::packages {

// Rolls the recorded operation forward or back, deciding by the manifest alone; never deletes or replaces a
// tree that differs from what the record expects. Idempotent: a refusal leaves the record for the next run.
Result<void> recover_package(const std::filesystem::path& project_path, const std::filesystem::path& private_dir);

// Removes the folder named relative to an open one when it still matches the record; a missing one counts
// as removed.
Result<void> remove_matching(int dirfd, const std::string& name, const Installed& record);

// {"installed":[{"digest","files","modified","name","version"}...]}, after recovery.
Result<nlohmann::json> installed(const std::filesystem::path& project_path, const std::filesystem::path& private_dir);

// Page command: the listing of the project's managed skills.
Result<nlohmann::json> monitor_skill_packages(const AppHandle& app, std::string_view project_id);

// The first steps of every package command: LOCK is held by the caller; finds the project and takes the
// project's package lock, which the returned value holds.
struct Session {
  Context context;
  support::UniqueFd lock;
};
Result<Session> open_session(const AppHandle& app, std::string_view project_id);

}  // namespace skill_monitor::packages
