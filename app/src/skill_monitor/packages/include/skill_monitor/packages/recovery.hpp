// Bringing a project with an unfinished package operation back to a consistent state, and the listing of
// managed skills.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "skill_monitor/app_handle.hpp"
#include "skill_monitor/error.hpp"
#include "skill_monitor/packages/records.hpp"
#include "skill_monitor/packages/scan.hpp"

namespace skill_monitor::packages {

// Rolls the recorded operation forward or back, deciding by the manifest alone; never deletes or replaces a
// tree that differs from what the record expects. Idempotent: a refusal leaves the record for the next run.
// First it finishes deletions cut short and removes staging folders the record does not name, and the
// temporaries of record writes.
Result<void> recover_package(const std::filesystem::path& project_path, const std::filesystem::path& private_dir);

// Removes the folder named relative to an open one (the root's skills or .claude) when it still matches the
// record; a missing one counts as removed.
Result<void> remove_matching(const SkillsRoot& root, int dirfd, const std::string& name, const Installed& record);

// Deletes the opened folder known by `name` relative to `dirfd`: the name is moved to a trash name in .claude
// in one rename, and only when what moved is that folder is it emptied through its descriptor and removed.
// Another folder at the name is not moved; one swapped in around the rename is left where it stands. Both
// are refused with the edited-files text; a name already gone counts as removed.
Result<void> discard(const SkillsRoot& root, int dirfd, const std::string& name, const OpenedFolder& folder);

// Renames without replacing, only while `from` names the folder of `status`. When what stands at `to` after
// the rename is not that folder (another was swapped in), nothing is renamed back and the result is
// `refusal`. `step` names the moment right after the rename for the fault-point builds.
Result<void> move_checked(int from_dir, const std::string& from, int to_dir, const std::string& to,
                          const struct stat& status, std::string_view refusal, std::string_view step);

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
