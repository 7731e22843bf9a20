// The approved projects: their saved list in "projects.json", the public state the page shows, and the
// commands that read and change the list.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "skill_monitor/app_handle.hpp"
#include "skill_monitor/error.hpp"
#include "telemetry_core/store.hpp"

namespace skill_monitor {

inline constexpr std::string_view PROJECTS_FILE = "projects.json";
inline constexpr std::string_view PICK_PROJECT_TITLE = "Choose a project to monitor locally";
inline constexpr std::string_view PICK_PLUGIN_ROOT_TITLE = "Choose an additional skills directory (read only)";

// Fields in the order "projects.json" writes them.
struct Project {
  std::string id;                 // random version-4 UUID; names the private directory
  std::string name;               // last component of `path`, ill-formed UTF-8 replaced by U+FFFD
  std::filesystem::path path;     // canonical
  bool paused = false;
  bool hooks_installed = false;
  std::optional<std::string> command;                 // the installed hook command line
  std::optional<std::filesystem::path> plugin_root;   // canonical; the additional read-only skills folder

  bool operator==(const Project&) const = default;
};

struct State {
  std::vector<Project> projects;  // in the order they were added
  std::optional<std::string> selected_project_id;  // need not name a listed project

  bool operator==(const State&) const = default;
};

// An empty State when "projects.json" does not resolve; a link: "Unsafe file path"; unreadable or
// malformed (a repeated key, a wrong type, a missing required key): the generic text.
Result<State> read_state(const std::filesystem::path& root);

// Rewrites "projects.json" pretty-printed in declared key order; a path that is not UTF-8 text fails and
// the old file stays.
Result<void> save(const std::filesystem::path& root, const State& state);

// {"projects":[{"hooksInstalled","id","name","path","paused","pluginRoot"}...],"selectedProjectId"};
// `command` is never sent.
nlohmann::json public_state(const State& state);

// The first project whose id equals the text byte for byte; none: "Project is not approved".
Result<Project*> project(State& state, std::string_view id);
Result<const Project*> project(const State& state, std::string_view id);

// The private root, the saved list and one listed project in it: how every project command starts.
struct Listed {
  std::filesystem::path root;
  State state;
  std::size_t index = 0;

  Project& project() { return state.projects[index]; }
  const Project& project() const { return state.projects[index]; }
};

// `base`, `read_state` and `project` in that order, each failure answered with its own text.
Result<Listed> listed(const AppHandle& app, std::string_view project_id);

// A listed project and its private directory, made on first use.
struct ProjectFolder {
  Listed listed;
  std::filesystem::path dir;
};
Result<ProjectFolder> project_folder(const AppHandle& app, std::string_view project_id);

// A listed project, its private directory and its open event store: how the feed and history commands start.
struct ProjectStore {
  ProjectFolder folder;
  telemetry_core::Store store;
};
Result<ProjectStore> project_store(const AppHandle& app, std::string_view project_id);

// Page commands; each answers the PublicState. The pickers show their dialog before taking LOCK.
Result<nlohmann::json> monitor_status(const AppHandle& app);
Result<nlohmann::json> monitor_select_project(const AppHandle& app, std::string_view project_id);
Result<nlohmann::json> monitor_set_paused(const AppHandle& app, std::string_view project_id, bool paused);
Result<nlohmann::json> monitor_pick_project(AppHandle& app);
Result<nlohmann::json> monitor_pick_plugin_root(AppHandle& app, std::string_view project_id);

}  // namespace skill_monitor
