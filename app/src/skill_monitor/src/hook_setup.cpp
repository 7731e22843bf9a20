#include "skill_monitor/hook_setup.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "claude_adapter/adapter.hpp"
#include "skill_monitor/command_lock.hpp"
#include "skill_monitor/hook_mode.hpp"
#include "skill_monitor/private_store.hpp"
#include "skill_monitor/projects.hpp"
#include "skill_monitor/uuid.hpp"
#include "support/dirfd.hpp"
#include "support/files.hpp"
#include "support/strict_json.hpp"
#include "support/try.hpp"
#include "support/utf8.hpp"

namespace skill_monitor {

support::Guarded<std::deque<HookPreview>> PREVIEWS;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// What Linux's /proc/self/exe reads once the running executable's file is gone.
constexpr std::string_view DELETED_MARK = " (deleted)";

constexpr const char* K_HOOKS = "hooks";
constexpr const char* K_TYPE = "type";
constexpr const char* K_COMMAND = "command";
constexpr const char* K_TIMEOUT = "timeout";
constexpr const char* K_MATCHER = "matcher";
constexpr const char* V_COMMAND = "command";
constexpr const char* K_EVENTS = "events";
constexpr const char* K_SETTINGS_PATH = "settingsPath";

// The events and the tool they match are the adapter's: an entry records exactly what the adapter reads.
bool tool_event(std::string_view event) {
  const claude_adapter::HookEvent* recorded = claude_adapter::hook_event(event);
  return recorded != nullptr && recorded->tool_event;
}

// A command line that Claude Code would run with another path than the one written here is worse than
// none: the hooks would look installed and never record.
Result<std::string> executable_text(const AppHandle& app) {
  auto exe = app.executable_path();
  if (!exe) return std::unexpected(err());
  const std::string& s = exe->native();
  if (s.empty() || support::files::has_nul(s) || !support::utf8::valid(s) || s.ends_with(DELETED_MARK)) return std::unexpected(err());
  struct stat st{};
  if (::stat(s.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(err());
  return s;
}

// Opens the settings without following a link and without blocking on a FIFO, re-checked as a regular file.
Result<support::UniqueFd> open_settings(const fs::path& settings) {
  auto fd = support::files::open_regular(settings.native());
  if (fd) return std::move(*fd);
  const int e = fd.error().value();
  if (e == ELOOP || e == EISDIR || e == EINVAL) return fail(text::UNSAFE_PATH);
  return std::unexpected(err());
}

Result<std::string> settings_bytes(const fs::path& settings) {
  DROVANE_TRY(fd, open_settings(settings));
  auto bytes = support::files::read_capped(fd->get(), SETTINGS_LIMIT);
  if (bytes) return std::move(*bytes);
  if (bytes.error() == std::errc::file_too_large) return fail(text::SETTINGS_TOO_LARGE, ErrorKind::TooLarge);
  return std::unexpected(err());
}

// An entry that runs our command line but is not exactly ours: somebody changed it by hand.
bool runs_command(const json& entry, std::string_view command_line) {
  if (!entry.is_object()) return false;
  auto hooks = entry.find(K_HOOKS);
  if (hooks == entry.end() || !hooks->is_array()) return false;
  return std::any_of(hooks->begin(), hooks->end(), [&](const json& hook) {
    if (!hook.is_object()) return false;
    auto c = hook.find(K_COMMAND);
    return c != hook.end() && c->is_string() && c->get_ref<const std::string&>() == command_line;
  });
}

// Adds or removes the managed entries in place; the first refusal leaves the caller nothing to write.
Result<void> edit(json& settings, std::string_view command_line, bool install) {
  auto hooks = settings.find(K_HOOKS);
  if (hooks == settings.end()) {
    if (!install) return {};
    hooks = settings.emplace(K_HOOKS, json::object()).first;
  }
  if (!hooks->is_object()) return fail(text::HOOKS_NOT_OBJECT);
  for (const claude_adapter::HookEvent& recorded : claude_adapter::HOOK_EVENTS) {
    const std::string_view event = recorded.name;
    const std::string name(event);
    auto list = hooks->find(name);
    if (list == hooks->end()) {
      if (!install) continue;
      list = hooks->emplace(name, json::array()).first;
    }
    if (!list->is_array()) return fail(text::HOOK_LIST_NOT_ARRAY);
    const json entry = managed_entry(event, command_line);
    bool present = false;
    for (const json& element : *list) {
      if (support::json::strict_equal(element, entry)) {
        present = true;
      } else if (runs_command(element, command_line)) {
        return fail(text::EDITED_EXTERNALLY);
      }
    }
    if (install) {
      if (!present) list->push_back(entry);
    } else {
      json kept = json::array();
      for (json& element : *list) {
        if (!support::json::strict_equal(element, entry)) kept.push_back(std::move(element));
      }
      *list = std::move(kept);
    }
  }
  return {};
}

// The exact bytes the settings had, kept where only the user can read them.
Result<void> back_up(const fs::path& settings, const fs::path& private_directory) {
  if (!support::files::exists_follow(settings.native())) return {};
  auto bytes = settings_bytes(settings);
  if (!bytes) {
    if (bytes.error().kind == ErrorKind::TooLarge) return std::unexpected(bytes.error());
    return std::unexpected(err());
  }
  DROVANE_TRY(id, uuid::random_v4_text());
  const std::string name =
      std::string(SETTINGS_BACKUP_PREFIX) + *id + std::string(SETTINGS_BACKUP_SUFFIX);
  return write_private(private_directory / name, *bytes);
}

// Only "no such file" means the folder is gone; any other failure to look may hide a folder still in use.
bool folder_absent(const fs::path& folder) {
  struct stat st{};
  return !support::files::has_nul(folder.native()) && ::lstat(folder.c_str(), &st) != 0 && errno == ENOENT;
}

Result<void> ensure_claude_dir(const fs::path& settings) {
  const fs::path dir = settings.parent_path();
  if (support::files::exists_follow(dir.native())) return {};
  // Made inside the project folder as opened, never through a link put in its place since it was checked.
  auto project = support::files::open_directory(dir.parent_path().native());
  if (!project) return std::unexpected(err());
  if (!support::dirfd::make_dir(project->get(), dir.filename().native(), 0777)) return std::unexpected(err());
  return {};
}

Result<std::string> print(const json& settings) {
  try {
    return settings.dump(2);
  } catch (const json::exception&) {
    return std::unexpected(err());
  }
}

// Steps 2 to 7 of an installation: the preview is used up whatever the outcome.
Result<void> check_preview(const AppHandle& app, const fs::path& root, std::string_view project_id) {
  auto previews = PREVIEWS.lock();
  if (!previews) return std::unexpected(err());
  auto& list = **previews;
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const HookPreview& p) { return p.project_id == project_id; });
  if (it == list.end()) return fail(text::PREVIEW_FIRST);
  const HookPreview preview = std::move(*it);
  list.erase(it);

  DROVANE_TRY(state, read_state(root));
  DROVANE_TRY(p, project(*state, project_id));
  DROVANE_TRY(path, settings_path((*p)->path));
  if (*path != preview.settings_path) return fail(text::CHANGED_AFTER_PREVIEW);
  DROVANE_TRY(settings, read_settings(*path));
  if (!support::json::strict_equal(*settings, preview.snapshot)) return fail(text::CHANGED_AFTER_PREVIEW);
  DROVANE_TRY(line, command(app, root, (*p)->id));
  if (*line != preview.command) return fail(text::CHANGED_AFTER_PREVIEW);
  return {};
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('\'');
  for (char c : text) {
    if (c == '\'') {
      out.append("'\\''");
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

Result<std::string> command(const AppHandle& app, const fs::path& root, std::string_view project_id,
                            CommandMode mode) {
  DROVANE_TRY(exe, executable_text(app));
  const std::string& r = root.native();
  if (support::files::has_nul(r) || !support::utf8::valid(r)) return std::unexpected(err());
  const std::string_view flag = mode == CommandMode::Hook ? HOOK_FLAG : REPORT_FLAG;
  std::string line = quote(*exe);
  line.push_back(' ');
  line.append(flag);
  line.push_back(' ');
  line.append(quote(r));
  line.push_back(' ');
  line.append(quote(project_id));
  return line;
}

Result<fs::path> settings_path(const fs::path& project_folder) {
  DROVANE_CHECK(directory(project_folder));
  const fs::path claude = project_folder / CLAUDE_DIR;
  if (support::files::exists_follow(claude.native())) {
    DROVANE_CHECK(directory(claude));
  }
  return claude / SETTINGS_FILE;
}

Result<json> read_settings(const fs::path& settings) {
  // A link is refused even when it dangles: the settings file is replaced by a rename, and a link the user
  // made must not silently turn into a plain file.
  struct stat st{};
  if (support::files::has_nul(settings.native()) || ::lstat(settings.c_str(), &st) != 0) return json::object();
  DROVANE_CHECK(regular(settings));
  DROVANE_TRY(bytes, settings_bytes(settings));
  auto value = support::json::parse(*bytes);
  if (!value) return fail(text::SETTINGS_NOT_JSON);
  if (!value->is_object()) return fail(text::SETTINGS_NOT_OBJECT);
  return std::move(*value);
}

json managed_entry(std::string_view event, std::string_view command_line) {
  json hook = json::object();
  hook[K_TYPE] = V_COMMAND;
  hook[K_COMMAND] = std::string(command_line);
  hook[K_TIMEOUT] = HOOK_TIMEOUT_SECONDS;
  json entry = json::object();
  entry[K_HOOKS] = json::array({std::move(hook)});
  if (tool_event(event)) entry[K_MATCHER] = std::string(claude_adapter::SKILL_TOOL);
  return entry;
}

Result<json> monitor_hook_preview(const AppHandle& app, std::string_view project_id) {
  return locked([&]() -> Result<json> {
    DROVANE_TRY(l, listed(app, project_id));
    DROVANE_TRY(path, settings_path(l->project().path));
    DROVANE_TRY(line, command(app, l->root, l->project().id));

    auto previews = PREVIEWS.lock();
    if (!previews) return std::unexpected(err());
    auto& list = **previews;
    std::erase_if(list, [&](const HookPreview& h) { return h.project_id == project_id; });
    if (list.size() >= PREVIEW_LIMIT) list.pop_front();
    // A failed read leaves the project without a preview: what the user saw last no longer holds.
    DROVANE_TRY(settings, read_settings(*path));
    list.push_back(HookPreview{std::string(project_id), *path, std::move(*settings), *line});

    json events = json::array();
    for (const claude_adapter::HookEvent& e : claude_adapter::HOOK_EVENTS) events.push_back(std::string(e.name));
    json answer = json::object();
    answer[K_COMMAND] = *line;
    answer[K_EVENTS] = std::move(events);
    answer[K_SETTINGS_PATH] = support::utf8::lossy(path->native());
    return answer;
  });
}

namespace {

// Installing and removing share every step but the command line they start from.
Result<json> change_hooks(const AppHandle& app, std::string_view project_id, bool install) {
  return locked([&]() -> Result<json> {
    DROVANE_TRY(root, base(app));
    if (install) {
      DROVANE_CHECK(check_preview(app, *root, project_id));
    }

    DROVANE_TRY(state, read_state(*root));
    DROVANE_TRY(found, project(*state, project_id));
    Project& p = **found;

    std::string line;
    if (install) {
      DROVANE_TRY(fresh, command(app, *root, p.id));
      if (p.command && *p.command != *fresh) return fail(text::EXECUTABLE_MOVED);
      line = std::move(*fresh);
    } else {
      if (!p.command) return fail(text::NO_MANAGED_HOOKS);
      line = *p.command;
    }

    const auto finish = [&]() -> Result<json> {
      p.hooks_installed = install;
      if (install) {
        p.command = line;
      } else {
        p.command.reset();
      }
      DROVANE_CHECK(save(*root, *state));
      return public_state(*state);
    };

    // A folder moved or deleted with its hooks in place took its settings with it: nothing is left to remove,
    // and refusing would leave the project impossible to forget.
    if (!install && folder_absent(p.path)) return finish();

    DROVANE_TRY(path, settings_path(p.path));
    DROVANE_TRY(snapshot, read_settings(*path));
    json changed = *snapshot;
    DROVANE_CHECK(edit(changed, line, install));
    // Printed before anything is written: an installation must not leave a file that every later read refuses.
    DROVANE_TRY(printed, print(changed));
    if (install && printed->size() > SETTINGS_LIMIT) return fail(text::SETTINGS_TOO_LARGE, ErrorKind::TooLarge);

    DROVANE_TRY(dir, journal(*root, p.id));
    DROVANE_CHECK(back_up(*path, *dir));
    DROVANE_CHECK(ensure_claude_dir(*path));

    // The last look before the rename: whatever Claude Code or the user wrote since our read is not lost.
    DROVANE_TRY(again, read_settings(*path));
    if (!support::json::strict_equal(*again, *snapshot)) return fail(text::CHANGED_DURING_SETUP);

    DROVANE_CHECK(write_private(*path, *printed));
    return finish();
  });
}

}  // namespace

Result<json> install_hooks(const AppHandle& app, std::string_view project_id) {
  return change_hooks(app, project_id, true);
}

Result<json> remove_hooks(const AppHandle& app, std::string_view project_id) {
  return change_hooks(app, project_id, false);
}

}  // namespace skill_monitor
