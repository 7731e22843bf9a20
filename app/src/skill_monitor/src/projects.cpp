/*
 * Keeps the list of approved projects as a JSON file under the app's private data folder and
 * answers the monitor commands that read or change it. Each command runs inside locked and reads
 * the file afresh. A command that changes the list finds the project by id, edits the in-memory
 * State, writes the whole list back, and only then returns the public view. The folder-picking
 * commands wait for the dialog before entering locked. Adding a project creates its journal
 * folder, key and event store before the project is written to the list.
 */
#include "skill_monitor/projects.hpp"

#include <sys/stat.h>

#include "skill_monitor/command_lock.hpp"
#include "skill_monitor/journal_files.hpp"
#include "skill_monitor/private_store.hpp"
#include "skill_monitor/uuid.hpp"
#include "support/files.hpp"
#include "support/json_fields.hpp"
#include "support/strict_json.hpp"
#include "support/try.hpp"
#include "support/utf8.hpp"

namespace skill_monitor {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
namespace fields = support::json;

constexpr const char* K_PROJECTS = "projects";
constexpr const char* K_SELECTED = "selectedProjectId";
constexpr const char* K_ID = "id";
constexpr const char* K_NAME = "name";
constexpr const char* K_PATH = "path";
constexpr const char* K_PAUSED = "paused";
constexpr const char* K_HOOKS_INSTALLED = "hooksInstalled";
constexpr const char* K_COMMAND = "command";
constexpr const char* K_PLUGIN_ROOT = "pluginRoot";

// A single item that is not an object, or that has a field of the wrong type, fails the whole
// parse instead of being skipped, so a damaged file is reported rather than silently shortened.
Result<State> parse_state(std::string_view text) {
  auto doc = support::json::parse(text);
  if (!doc) return std::unexpected(err(doc.error()));
  if (!doc->is_object()) return std::unexpected(err());
  auto list = doc->find(K_PROJECTS);
  if (list == doc->end() || !list->is_array()) return std::unexpected(err());
  State state;
  for (const json& item : *list) {
    if (!item.is_object()) return std::unexpected(err());
    Project p;
    std::string path;
    std::optional<std::string> plugin_root;
    if (!fields::read_string(item, K_ID, p.id) || !fields::read_string(item, K_NAME, p.name) || !fields::read_string(item, K_PATH, path) ||
        !fields::read_bool(item, K_PAUSED, p.paused) || !fields::read_bool(item, K_HOOKS_INSTALLED, p.hooks_installed) ||
        !fields::read_optional_string(item, K_COMMAND, p.command) || !fields::read_optional_string(item, K_PLUGIN_ROOT, plugin_root)) {
      return std::unexpected(err());
    }
    p.path = fs::path(path);
    if (plugin_root) p.plugin_root = fs::path(*plugin_root);
    state.projects.push_back(std::move(p));
  }
  if (!fields::read_optional_string(*doc, K_SELECTED, state.selected_project_id)) return std::unexpected(err());
  return state;
}

// An unset value is written as JSON null, so every key is present even when empty.
template <class J>
J optional_text(const std::optional<std::string>& v) {
  return v ? J(*v) : J(nullptr);
}

template <class J>
J optional_path(const std::optional<fs::path>& v) {
  return v ? J(v->native()) : J(nullptr);
}

// Used where nothing changed, such as a cancelled dialog; save_and_answer answers only after the
// write succeeded.
Result<json> answer(const State& state) { return public_state(state); }

Result<json> save_and_answer(const fs::path& root, const State& state) {
  DROVANE_CHECK(save(root, state));
  return public_state(state);
}

}  // namespace

Result<State> read_state(const fs::path& root) {
  const fs::path file = root / PROJECTS_FILE;
  struct stat st{};
  // A missing file, or a path with a NUL byte, means no projects yet and gives an empty State.
  // stat follows links here, but read_private then refuses anything that is not a regular file.
  if (support::files::has_nul(file.native()) || ::stat(file.c_str(), &st) != 0) return State{};
  DROVANE_TRY(text, read_private(file));
  return parse_state(*text);
}

Result<void> save(const fs::path& root, const State& state) {
  ordered_json doc = ordered_json::object();
  ordered_json list = ordered_json::array();
  for (const Project& p : state.projects) {
    ordered_json item = ordered_json::object();
    item[K_ID] = p.id;
    item[K_NAME] = p.name;
    item[K_PATH] = p.path.native();
    item[K_PAUSED] = p.paused;
    item[K_HOOKS_INSTALLED] = p.hooks_installed;
    item[K_COMMAND] = optional_text<ordered_json>(p.command);
    item[K_PLUGIN_ROOT] = optional_path<ordered_json>(p.plugin_root);
    list.push_back(std::move(item));
  }
  doc[K_PROJECTS] = std::move(list);
  doc[K_SELECTED] = optional_text<ordered_json>(state.selected_project_id);
  std::string text;
  try {
    text = doc.dump(2);
  } catch (const nlohmann::json::exception&) {
    // Ill-formed UTF-8 in a path or name: such a list cannot be written as JSON text.
    return std::unexpected(err());
  }
  // write_private fills a temporary sibling and renames it over the file, so a reader sees either
  // the old list or the new one, never a half-written one.
  return write_private(root / PROJECTS_FILE, text);
}

// Leaves out command, so the answer carries every stored field but that one; plain json orders
// keys by name, not as inserted.
json public_state(const State& state) {
  json list = json::array();
  for (const Project& p : state.projects) {
    json item = json::object();
    item[K_HOOKS_INSTALLED] = p.hooks_installed;
    item[K_ID] = p.id;
    item[K_NAME] = p.name;
    item[K_PATH] = p.path.native();
    item[K_PAUSED] = p.paused;
    item[K_PLUGIN_ROOT] = optional_path<json>(p.plugin_root);
    list.push_back(std::move(item));
  }
  json doc = json::object();
  doc[K_PROJECTS] = std::move(list);
  doc[K_SELECTED] = optional_text<json>(state.selected_project_id);
  return doc;
}

// The pointer points into state.projects and stays valid only until that vector changes; an
// unknown id fails as not approved.
Result<Project*> project(State& state, std::string_view id) {
  for (Project& p : state.projects) {
    if (p.id == id) return &p;
  }
  return fail(text::NOT_APPROVED);
}

Result<const Project*> project(const State& state, std::string_view id) {
  for (const Project& p : state.projects) {
    if (p.id == id) return &p;
  }
  return fail(text::NOT_APPROVED);
}

Result<Listed> listed(const AppHandle& app, std::string_view project_id) {
  DROVANE_TRY(root, base(app));
  DROVANE_TRY(state, read_state(*root));
  DROVANE_TRY(p, project(std::as_const(*state), project_id));
  // Keeps a position instead of the pointer, so Listed can find the project after state is moved
  // into it; the third project gives index 2.
  const auto index = static_cast<std::size_t>(*p - state->projects.data());
  return Listed{std::move(*root), std::move(*state), index};
}

Result<ProjectFolder> project_folder(const AppHandle& app, std::string_view project_id) {
  DROVANE_TRY(l, listed(app, project_id));
  // Checks the id again as a UUID and makes sure its folder exists and is private, creating it if
  // needed.
  DROVANE_TRY(dir, journal(l->root, l->project().id));
  return ProjectFolder{std::move(*l), std::move(*dir)};
}

Result<ProjectStore> project_store(const AppHandle& app, std::string_view project_id) {
  DROVANE_TRY(folder, project_folder(app, project_id));
  DROVANE_TRY(events, store(folder->dir));
  return ProjectStore{std::move(*folder), std::move(*events)};
}

Result<json> monitor_status(const AppHandle& app) {
  return locked([&]() -> Result<json> {
    DROVANE_TRY(root, base(app));
    DROVANE_TRY(state, read_state(*root));
    return answer(*state);
  });
}

Result<json> monitor_select_project(const AppHandle& app, std::string_view project_id) {
  return locked([&]() -> Result<json> {
    DROVANE_TRY(l, listed(app, project_id));
    // listed has already proved the id is on the list, so only a known project can be selected.
    l->state.selected_project_id = std::string(project_id);
    return save_and_answer(l->root, l->state);
  });
}

Result<json> monitor_set_paused(const AppHandle& app, std::string_view project_id, bool paused) {
  return locked([&]() -> Result<json> {
    DROVANE_TRY(l, listed(app, project_id));
    l->project().paused = paused;
    return save_and_answer(l->root, l->state);
  });
}

Result<json> monitor_pick_project(AppHandle& app) {
  return contained([&]() -> Result<json> {
    // The dialog may stay open for minutes; other commands must run meanwhile.
    const Result<DialogAnswer> chosen = app.choose_folder(PICK_PROJECT_TITLE);
    // The state is read only after the dialog closes, inside locked, so changes made by other
    // commands meanwhile are kept, not overwritten.
    return locked([&]() -> Result<json> {
      DROVANE_TRY(root, base(app));
      DROVANE_TRY(state, read_state(*root));
      // A failed dialog is reported only after base and read_state succeed, so their errors come
      // first.
      if (!chosen) return std::unexpected(err());
      if (chosen->kind == DialogAnswer::Kind::Cancelled) return answer(*state);
      if (chosen->kind != DialogAnswer::Kind::Path) return std::unexpected(err());
      // directory refuses a link, a non-folder and the filesystem root, and resolves the path, so
      // the same folder reached by different paths compares equal below.
      DROVANE_TRY(canonical, directory(chosen->path));

      // Picking a folder that is already listed only selects it; no duplicate entry is made.
      for (const Project& p : state->projects) {
        if (p.path == *canonical) {
          state->selected_project_id = p.id;
          return save_and_answer(*root, *state);
        }
      }

      DROVANE_TRY(id, uuid::random_v4_text());
      // The journal folder, key and store are made before the list is saved, so a project added
      // here is listed only once they exist; a failure leaves the list unchanged.
      DROVANE_TRY(dir, journal(*root, *id));
      DROVANE_CHECK(identity(*dir));
      DROVANE_CHECK(store(*dir));

      Project p;
      p.id = *id;
      // Ill-formed UTF-8 in the folder name is replaced, so the list can still be written as JSON.
      p.name = support::utf8::lossy(canonical->filename().native());
      p.path = *canonical;
      state->projects.push_back(std::move(p));
      state->selected_project_id = *id;
      return save_and_answer(*root, *state);
    });
  });
}

Result<json> monitor_pick_plugin_root(AppHandle& app, std::string_view project_id) {
  return contained([&]() -> Result<json> {
    const Result<DialogAnswer> chosen = app.choose_folder(PICK_PLUGIN_ROOT_TITLE);
    return locked([&]() -> Result<json> {
      DROVANE_TRY(l, listed(app, project_id));
      if (!chosen) return std::unexpected(err());
      if (chosen->kind == DialogAnswer::Kind::Cancelled) return answer(l->state);
      if (chosen->kind != DialogAnswer::Kind::Path) return std::unexpected(err());
      DROVANE_TRY(canonical, directory(chosen->path));
      l->project().plugin_root = *canonical;
      return save_and_answer(l->root, l->state);
    });
  });
}

}  // namespace skill_monitor
