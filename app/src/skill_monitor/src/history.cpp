#include "skill_monitor/history.hpp"

#include <algorithm>
#include <utility>

#include "skill_monitor/command_lock.hpp"
#include "skill_monitor/hand_off.hpp"
#include "skill_monitor/hook_setup.hpp"
#include "skill_monitor/journal_files.hpp"
#include "skill_monitor/private_store.hpp"
#include "skill_monitor/projects.hpp"
#include "support/files.hpp"
#include "support/try.hpp"
#include "support/utf8.hpp"

namespace skill_monitor {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Placeholders that tell a skill author what to put in a report.
constexpr std::string_view EXAMPLE_INVOCATION_ID = "actual-skill-tool-use-id";
constexpr std::string_view EXAMPLE_REPORT_ID = "unique-report-id";
constexpr std::string_view EXAMPLE_SESSION_ID = "actual-claude-session-id";
constexpr std::string_view EXAMPLE_SKILL = "your-skill-name";

Result<std::string> export_text(const AppHandle& app, std::string_view project_id) {
  DROVANE_TRY(opened, project_store(app, project_id));
  std::string text;
  if (auto exported = opened->store.export_jsonl(app.now(), text); !exported) return std::unexpected(err(exported.error()));
  if (!support::utf8::valid(text)) return std::unexpected(err());
  return text;
}

// What waits to flow into the store first: a failed store purge then leaves nothing that could bring the old
// events back.
Result<void> purge_history(const fs::path& dir) {
  DROVANE_CHECK(purge_hand_offs(dir));
  auto queue = spool(dir);
  if (!queue) return std::unexpected(err());
  if (auto purged = queue->purge(); !purged) return std::unexpected(err(purged.error()));
  auto events = store(dir);
  if (!events) return std::unexpected(err());
  if (auto purged = events->purge(); !purged) return std::unexpected(err(purged.error()));
  return {};
}

// Whatever the chosen path resolves to must be a plain file we may replace, never a link or a special file.
Result<void> replaceable(const fs::path& target) {
  if (!support::files::exists_follow(target.native())) return {};
  auto here = support::files::status_nofollow(target.native());
  if (!here || !S_ISREG(here->st_mode)) return fail(text::UNSAFE_PATH);
  return {};
}

}  // namespace

Result<json> monitor_report_preview(const AppHandle& app, std::string_view project_id) {
  return locked([&]() -> Result<json> {
    DROVANE_TRY(l, listed(app, project_id));
    // Built from its quoted parts, so an executable path that itself holds the hook flag stays intact.
    DROVANE_TRY(line, command(app, l->root, l->project().id, CommandMode::Report));

    json result = json::object();
    result["checks_failed"] = 0;
    result["checks_passed"] = 0;
    result["outcome"] = "unknown";
    result["type"] = "outcome";
    json example = json::object();
    example["cwd"] = l->project().path.native();
    example["invocation_id"] = EXAMPLE_INVOCATION_ID;
    example["report_id"] = EXAMPLE_REPORT_ID;
    example["result"] = std::move(result);
    example["session_id"] = EXAMPLE_SESSION_ID;
    example["skill"] = EXAMPLE_SKILL;

    json out = json::object();
    out["command"] = std::move(*line);
    out["inputExample"] = std::move(example);
    return out;
  });
}

Result<std::string> monitor_export_history(const AppHandle& app, std::string_view project_id) {
  return locked([&]() -> Result<std::string> { return export_text(app, project_id); });
}

Result<bool> monitor_save_export(AppHandle& app, std::string_view project_id) {
  // Built first and alone under LOCK: the dialog may stay open for minutes while other commands run.
  DROVANE_TRY(text, monitor_export_history(app, project_id));
  return contained([&]() -> Result<bool> {
    const FileFilter filter{std::string(EXPORT_FILTER_NAME), {std::string(EXPORT_FILTER_PATTERN)}};
    auto chosen = app.choose_save_file(EXPORT_TITLE, EXPORT_FILE_NAME, filter);
    if (!chosen) return std::unexpected(err());
    if (chosen->kind == DialogAnswer::Kind::Cancelled) return false;
    if (chosen->kind != DialogAnswer::Kind::Path || chosen->path.empty()) return std::unexpected(err());
    DROVANE_CHECK(replaceable(chosen->path));
    DROVANE_CHECK(write_private(chosen->path, *text));
    return true;
  });
}

Result<void> monitor_clear_history(const AppHandle& app, std::string_view project_id) {
  return locked([&]() -> Result<void> {
    DROVANE_TRY(folder, project_folder(app, project_id));
    DROVANE_TRY(busy, project_operation_lock(folder->dir));
    return purge_history(folder->dir);
  });
}

Result<json> forget_approved(const fs::path& root, std::string_view project_id, const PackageGuard& package_guard) {
  DROVANE_TRY(state, read_state(root));
  DROVANE_TRY(p, project(std::as_const(*state), project_id));
  if ((*p)->hooks_installed) return fail(text::HOOKS_STILL_INSTALLED);
  const std::string id = (*p)->id;

  DROVANE_TRY(dir, journal(root, id));
  // A missing guard is a fault of the caller, never a project without managed skills.
  if (!package_guard) return std::unexpected(err());
  DROVANE_TRY(package_hold, package_guard(*dir));
  // Held until the list is saved, so no hook run records for a project half forgotten.
  DROVANE_TRY(busy, project_operation_lock(*dir));
  DROVANE_CHECK(purge_history(*dir));

  std::erase_if(state->projects, [&](const Project& each) { return each.id == id; });
  if (state->selected_project_id == id) {
    state->selected_project_id =
        state->projects.empty() ? std::nullopt : std::optional<std::string>(state->projects.front().id);
  }
  DROVANE_CHECK(save(root, *state));
  // A hook run that handed its event off after the purge above finds the project gone when it looks after
  // its write, or its file is taken here; either way nothing of the forgotten project waits in the folder.
  (void)purge_hand_offs(*dir);
  return public_state(*state);
}

}  // namespace skill_monitor
