/*
 * Exercises the history commands: the report preview line, exporting the store as text or through
 * a save dialog, clearing a project's history, and forgetting or removing an approved project. The
 * History fixture writes a small shell script named drovane into tmp as the app's executable,
 * approves alpha and drops the dialog titles recorded so far. Each refusal is checked to leave the
 * project list, identity key and stored events as they were. Forget runs forget_approved inside
 * locked with a package guard that each test chooses.
 */
#include "skill_monitor/history.hpp"

#include <sys/stat.h>

#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "history_fixture.hpp"
#include "skill_monitor/hand_off.hpp"
#include "skill_monitor/feed.hpp"
#include "skill_monitor/command_lock.hpp"
#include "skill_monitor/hook_setup.hpp"
#include "skill_monitor/cloud/removal.hpp"
#include "skill_monitor_testing/forgetting.hpp"

namespace {

using namespace history_test;
using nlohmann::json;
using skill_monitor_test::mode_of;
using skill_monitor_test::slurp;
using skill_monitor_test::spit;
namespace text = skill_monitor::text;

// Splits on newlines. A trailing newline yields no empty last entry, so the line count equals the
// record count.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class History : public Projects {
 protected:
  History() {
    // The executable must exist: pointing it at a missing path makes the preview fail with the
    // generic text.
    spit(tmp / "drovane", "#!/bin/sh\n", 0700);
    app.executable = tmp / "drovane";
    id = approve("alpha");
    // Titles from approval are dropped, so later checks see only the dialogs a test opens itself.
    app.titles.clear();
  }

  std::string id;
};

// --- report preview

TEST_F(History, ReportPreviewNamesTheRunningExecutableAndAnOutcomeReport) {
  auto preview = sm::monitor_report_preview(app, id);
  ASSERT_TRUE(preview) << message(preview);
  auto expected = sm::command(app, root(), id, sm::CommandMode::Report);
  ASSERT_TRUE(expected);
  EXPECT_EQ((*preview)["command"], *expected);
  // The executable, the data root and the id are each quoted separately around the literal
  // --skill-report flag.
  EXPECT_EQ((*preview)["command"],
            sm::quote((tmp / "drovane").native()) + " --skill-report " + sm::quote(root().native()) + " " +
                sm::quote(id));
  // inputExample is dumped with keys in byte order and the project's canonical folder as cwd.
  EXPECT_EQ((*preview)["inputExample"].dump(),
            R"({"cwd":)" + json(folder("alpha").native()).dump() +
                R"(,"invocation_id":"actual-skill-tool-use-id","report_id":"unique-report-id",)"
                R"("result":{"checks_failed":0,"checks_passed":0,"outcome":"unknown","type":"outcome"},)"
                R"("session_id":"actual-claude-session-id","skill":"your-skill-name"})");

  // Moving the application changes the line; the hooks were never installed.
  fs::create_directories(tmp / "moved --skill-hook here");
  // The script is moved into a folder whose name holds the hook flag, and app.executable follows
  // it.
  fs::rename(tmp / "drovane", tmp / "moved --skill-hook here/drovane");
  app.executable = tmp / "moved --skill-hook here/drovane";
  auto moved = sm::monitor_report_preview(app, id);
  ASSERT_TRUE(moved) << message(moved);
  // A path holding the hook flag stays the path: the line is built from its parts, not edited.
  EXPECT_TRUE(std::string((*moved)["command"]).starts_with(sm::quote(app.executable.native()) + " --skill-report "));
}

TEST_F(History, ReportPreviewRefusals) {
  auto unknown = sm::monitor_report_preview(app, "nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, text::NOT_APPROVED);
  app.executable = tmp / "gone";
  auto gone = sm::monitor_report_preview(app, id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, text::GENERIC);
}

// --- export

TEST_F(History, ExportIsOneRecordPerLineOldestFirstWithinTheRetention) {
  // An empty store exports as the empty string, with no trailing newline.
  auto empty = sm::monitor_export_history(app, id);
  ASSERT_TRUE(empty) << message(empty);
  EXPECT_EQ(*empty, "");

  // Event 1 is appended eight days back and is past the retention at NOW, so only 2 and 3 are
  // kept. Event 3, at NOW - 300, is older and comes first.
  record(id, event(1, NOW - 8 * DAY_MS), NOW - 8 * DAY_MS);
  record(id, event(2, NOW - 100, tc::Activity::outcome_reported(tc::Outcome::Passed, 4, 0)));
  record(id, event(3, NOW - 300, tc::Activity::of(tc::ActivityKind::SessionStarted)));
  auto text_out = sm::monitor_export_history(app, id);
  ASSERT_TRUE(text_out) << message(text_out);
  EXPECT_TRUE(text_out->ends_with('\n'));
  const auto kept = stored(id);
  ASSERT_EQ(kept.size(), 2u);
  const auto lines = lines_of(*text_out);
  ASSERT_EQ(lines.size(), kept.size());
  // Each line is the exact to_record text of the kept event at the same position.
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(lines[i], kept[i].to_record());
  EXPECT_EQ(kept[0].event_id, hex_id(3));
}

class SaveExport : public History {
 protected:
  fs::path target() const { return tmp / "out.jsonl"; }
};

TEST_F(SaveExport, WritesThePrivateFileThroughTheDialog) {
  record(id, event(1, NOW - 100));
  // The old 0644 file is replaced by a 0600 one that holds only the export.
  spit(target(), "old content", 0644);
  app.save_answers.push_back(sm::DialogAnswer::chosen(target()));
  // Whatever a hook records while the dialog is open is not in the file, and other commands may run.
  app.while_dialog_open = [&] {
    // status runs on another thread. If the dialog were opened with LOCK held, status would wait,
    // and the five-second wait_for would report a timeout.
    auto other = std::async(std::launch::async, [&] { return sm::monitor_status(app).has_value(); });
    EXPECT_EQ(other.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "LOCK held across the dialog";
    record(id, event(2, NOW - 50));
  };
  auto saved = sm::monitor_save_export(app, id);
  ASSERT_TRUE(saved) << message(saved);
  EXPECT_TRUE(*saved);
  // The dialog's title and default file name are both built from the executable's name, drovane.
  EXPECT_EQ(app.titles, std::vector<std::string>{"Export normalized drovane"});
  EXPECT_EQ(app.last_default_name, "drovane.jsonl");
  EXPECT_EQ(slurp(target()), event(1, NOW - 100).to_record() + "\n");
  EXPECT_EQ(mode_of(target()), 0600);
}

TEST_F(SaveExport, EmptyStoreWritesAnEmptyFile) {
  app.save_answers.push_back(sm::DialogAnswer::chosen(target()));
  auto saved = sm::monitor_save_export(app, id);
  ASSERT_TRUE(saved && *saved) << message(saved);
  EXPECT_TRUE(fs::exists(target()));
  EXPECT_EQ(slurp(target()), "");
}

TEST_F(SaveExport, CancelledDialogWritesNothing) {
  record(id, event(1, NOW - 100));
  // No save answer is queued. The command still succeeds, answers false, and leaves tmp with only
  // its three entries.
  auto saved = sm::monitor_save_export(app, id);
  ASSERT_TRUE(saved) << message(saved);
  EXPECT_FALSE(*saved);
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 3);  // data, work, drovane
}

TEST_F(SaveExport, Refusals) {
  // A link and a folder are refused as unsafe paths. A non-path answer, a failed dialog and a
  // missing parent folder get the generic text. Afterwards the link and its target are both
  // unchanged.
  spit(tmp / "real.jsonl", "keep");
  fs::create_symlink(tmp / "real.jsonl", tmp / "link.jsonl");
  fs::create_directories(tmp / "folder.jsonl");
  struct Case {
    const char* name;
    sm::Result<sm::DialogAnswer> answer;
    std::string_view message;
  };
  const std::vector<Case> cases = {
      {"link", sm::DialogAnswer::chosen(tmp / "link.jsonl"), text::UNSAFE_PATH},
      {"folder", sm::DialogAnswer::chosen(tmp / "folder.jsonl"), text::UNSAFE_PATH},
      {"not a path", sm::DialogAnswer::not_a_path(), text::GENERIC},
      {"dialog failed", std::unexpected(sm::Error()), text::GENERIC},
      {"missing folder", sm::DialogAnswer::chosen(tmp / "absent/out.jsonl"), text::GENERIC},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case queues one answer, and the command that follows uses it.
    app.save_answers.push_back(c.answer);
    auto saved = sm::monitor_save_export(app, id);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message, c.message);
  }
  EXPECT_EQ(slurp(tmp / "real.jsonl"), "keep");
  EXPECT_TRUE(fs::is_symlink(tmp / "link.jsonl"));
}

TEST_F(SaveExport, AnUnlistedProjectFailsBeforeAnyDialog) {
  // A well-formed id that is not in the list fails before any dialog opens, so no title is
  // recorded.
  auto saved = sm::monitor_save_export(app, "00000000-0000-4000-8000-000000000000");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, text::NOT_APPROVED);
  EXPECT_TRUE(app.titles.empty());
}

// --- clearing

TEST_F(History, ClearingEmptiesStoreAndQueueAndKeepsTheSettings) {
  // One entry from each source: a stored event, two queued events and one handed-off event.
  record(id, event(1, NOW - 100));
  queue(id, event(2, NOW - 90));
  ASSERT_TRUE(sm::spool(dir(id))->enqueue(event(3, NOW - 80)));
  ASSERT_TRUE(sm::hand_off(dir(id), event(4, NOW - 70)));
  const std::string list = slurp(root() / "projects.json");
  const std::string key = slurp(dir(id) / "identity.key");

  {
    // While operation.lock is held, clearing is refused as busy and the store keeps its event.
    const HeldLock hook_run(dir(id) / "operation.lock");
    auto busy = sm::monitor_clear_history(app, id);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().message, text::BUSY);
    EXPECT_EQ(stored(id).size(), 1u);
  }

  // Clearing resets events, retry counts and evictions, but leaves projects.json and identity.key
  // byte for byte.
  auto cleared = sm::monitor_clear_history(app, id);
  ASSERT_TRUE(cleared) << message(cleared);
  auto feed = sm::monitor_feed(app, id);
  ASSERT_TRUE(feed) << message(feed);
  EXPECT_TRUE(feed->events.empty());
  EXPECT_EQ(feed->retry, tc::retry::RetryStats{});
  EXPECT_EQ(feed->evicted, 0u);
  EXPECT_EQ(slurp(root() / "projects.json"), list);
  EXPECT_EQ(slurp(dir(id) / "identity.key"), key);

  auto unknown = sm::monitor_clear_history(app, "nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, text::NOT_APPROVED);
}

// --- forgetting

class Forget : public History {
 protected:
  sm::Result<json> forget(const std::string& project_id, const sm::PackageGuard& guard = sm::no_managed_skills) {
    return sm::locked([&] { return sm::forget_approved(root(), project_id, guard); });
  }
};

TEST_F(Forget, EachRefusalChangesNothingAndRemovingTheHooksLetsItGo) {
  record(id, event(1, NOW - 100));
  auto hook_preview = sm::monitor_hook_preview(app, id);
  ASSERT_TRUE(hook_preview) << message(hook_preview);
  ASSERT_TRUE(sm::monitor_install_hooks(app, id));
  const std::string list = slurp(root() / "projects.json");

  // A package guard that always fails, to show that its message is passed through as the refusal.
  const sm::PackageGuard managed = [](const fs::path&) -> sm::Result<support::UniqueFd> {
    return sm::fail("Skills are managed");
  };
  std::optional<HeldLock> hook_run;
  struct Case {
    const char* name;
    std::string project_id;
    sm::PackageGuard guard;
    std::function<void()> before;
    std::string_view message;
  };
  // The before steps accumulate in order. Hooks are uninstalled in the third case and stay
  // uninstalled, and the fourth case holds operation.lock until the reset after the loop.
  const std::vector<Case> cases = {
      {"unlisted", id + "x", sm::no_managed_skills, [] {}, text::NOT_APPROVED},
      {"hooks installed", id, sm::no_managed_skills, [] {}, text::HOOKS_STILL_INSTALLED},
      {"hooks removed, packages managed", id, managed, [&] { ASSERT_TRUE(sm::monitor_uninstall_hooks(app, id)); },
       "Skills are managed"},
      {"hook run recording", id, sm::no_managed_skills, [&] { hook_run.emplace(dir(id) / "operation.lock"); },
       text::BUSY},
  };
  std::string before_list = list;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    // The list is read after c.before, so only the refused forget is checked for changes.
    before_list = slurp(root() / "projects.json");
    auto refused = forget(c.project_id, c.guard);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, c.message);
    EXPECT_EQ(slurp(root() / "projects.json"), before_list);
    EXPECT_EQ(stored(id).size(), 1u);
  }
  hook_run.reset();

  const std::string key = slurp(dir(id) / "identity.key");
  auto forgotten = forget(id);
  ASSERT_TRUE(forgotten) << message(forgotten);
  // Forgetting drops the project from the list and removes its events, but keeps its folder and
  // identity key.
  EXPECT_EQ(forgotten->dump(), R"({"projects":[],"selectedProjectId":null})");
  EXPECT_TRUE(fs::is_directory(dir(id)));
  EXPECT_EQ(slurp(dir(id) / "identity.key"), key);
  EXPECT_TRUE(stored(id).empty());
}

// Whatever stands at the hand-off folder's name, clearing and forgetting remove it, and everything in it,
// without following a link: what a link points to stays, and neither command fails over it.
TEST_F(Forget, ClearingAndForgettingRemoveWhatStandsAtTheHandOffFolderWithoutFollowingIt) {
  const fs::path outside = tmp / "outside";
  const struct {
    const char* what;
    std::function<void(const fs::path& at, const std::string& project)> plant;
  } kinds[] = {
      {"a link to a folder", [&](const fs::path& at, const std::string&) { fs::create_directory_symlink(outside, at); }},
      {"a dangling link", [&](const fs::path& at, const std::string&) { fs::create_symlink(tmp / "nowhere", at); }},
      {"a file", [](const fs::path& at, const std::string&) { spit(at, "not a folder"); }},
      {"a folder of odd entries", [&](const fs::path& at, const std::string& project) {
         ASSERT_TRUE(sm::hand_off(dir(project), event(2, NOW - 50)));
         ASSERT_EQ(::mkfifo((at / "fifo").c_str(), 0600), 0);
         fs::create_symlink(outside / "kept", at / (hex_id(3) + ".json"));
         fs::create_directory_symlink(outside, at / "folder-link");
         fs::create_directories(at / "sub/deeper");
         spit(at / "sub/deeper/file", "x");
         spit(at / "open", "x");
         fs::permissions(at / "open", static_cast<fs::perms>(0644));
       }},
  };
  const struct {
    const char* what;
    std::function<bool(const std::string& project)> run;
  } commands[] = {
      {"clearing", [&](const std::string& project) { return sm::monitor_clear_history(app, project).has_value(); }},
      {"forgetting", [&](const std::string& project) { return forget(project).has_value(); }},
  };
  // n gives each of the eight command and kind pairs its own freshly approved project.
  int n = 0;
  for (const auto& command : commands) {
    for (const auto& kind : kinds) {
      SCOPED_TRACE(std::string(command.what) + ", " + kind.what);
      const std::string project = approve("odd-" + std::to_string(n++));
      ASSERT_TRUE(sm::journal(root(), project));
      record(project, event(1, NOW - 100));
      fs::remove_all(outside);
      fs::create_directories(outside);
      spit(outside / "kept", "kept");
      // The plant takes the hand-off folder's own place: a folder link, a dangling link, a file,
      // or a real folder holding a hand-off next to odd entries.
      kind.plant(dir(project) / sm::HAND_OFF_DIR, project);

      EXPECT_TRUE(command.run(project));
      const auto left = fs::symlink_status(dir(project) / sm::HAND_OFF_DIR);
      // symlink_status looks at the entry itself, so a link left behind fails this check even when
      // its target is a folder.
      EXPECT_TRUE(!fs::exists(left) || (fs::is_directory(left) && fs::is_empty(dir(project) / sm::HAND_OFF_DIR)));
      EXPECT_EQ(slurp(outside / "kept"), "kept");
      // outside must still hold only kept, so nothing was created or removed through a link.
      EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
      EXPECT_TRUE(stored(project).empty());
    }
  }
}

TEST_F(Forget, TheSelectionMovesOnlyWhenTheSelectedProjectGoes) {
  // Each approval selects the new project, so gamma is selected after these two.
  const std::string beta = approve("beta");
  const std::string gamma = approve("gamma");  // selected now

  // Forgetting a project that is not selected leaves the selection where it was.
  auto kept = forget(beta);
  ASSERT_TRUE(kept) << message(kept);
  EXPECT_EQ((*kept)["selectedProjectId"], gamma);
  EXPECT_EQ((*kept)["projects"].size(), 2u);

  const std::string delta = approve("delta");  // alpha, gamma, delta; delta selected
  ASSERT_TRUE(sm::monitor_select_project(app, gamma));
  // gamma is selected again and then forgotten. The selection moves to alpha's id, both in the
  // answer and in the saved state.
  auto moved = forget(gamma);
  ASSERT_TRUE(moved) << message(moved);
  EXPECT_EQ((*moved)["selectedProjectId"], id);
  auto state = sm::read_state(root());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->selected_project_id, id);

  ASSERT_TRUE(forget(delta));
  // Forgetting the last project leaves the selection null.
  auto last = forget(id);
  ASSERT_TRUE(last) << message(last);
  EXPECT_TRUE((*last)["selectedProjectId"].is_null());
}

TEST_F(Forget, RemovalAsksTheSharingGuardFirstAndThenForgets) {
  record(id, event(1, NOW - 100));
  const std::string list = slurp(root() / "projects.json");
  const std::string sharing = "Disable cloud sharing before forgetting this project.";
  bool asked = false;
  // Notes that it was asked and with which id, then refuses. Its message becomes the command's
  // error, and nothing is forgotten.
  const sm::cloud::RemovalGuard shared = [&](const sm::AppHandle&, std::string_view project) -> sm::Result<void> {
    asked = true;
    EXPECT_EQ(project, id);
    return sm::fail(sharing);
  };
  auto refused = sm::cloud::monitor_remove_project(app, id, shared, sm::no_managed_skills);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(asked);
  EXPECT_EQ(refused.error().message, sharing);
  EXPECT_EQ(slurp(root() / "projects.json"), list);
  EXPECT_EQ(stored(id).size(), 1u);

  // nothing_shared lets the removal go on to forgetting.
  auto forgotten = sm::cloud::monitor_remove_project(app, id, sm::cloud::nothing_shared, sm::no_managed_skills);
  ASSERT_TRUE(forgotten) << message(forgotten);
  EXPECT_EQ(forgotten->dump(), R"({"projects":[],"selectedProjectId":null})");
  EXPECT_TRUE(stored(id).empty());
}

// A guard a caller left empty is no permission: forgetting is refused with the generic text, and nothing
// changes.
TEST_F(Forget, AMissingGuardRefusesAndChangesNothing) {
  record(id, event(1, NOW - 100));
  const std::string list = slurp(root() / "projects.json");
  // An empty std::function in either guard place counts as no permission.
  const struct {
    const char* name;
    sm::cloud::RemovalGuard sharing;
    sm::PackageGuard packages;
  } cases[] = {
      {"no sharing guard", {}, sm::no_managed_skills},
      {"no package guard", sm::cloud::nothing_shared, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = sm::cloud::monitor_remove_project(app, id, c.sharing, c.packages);
    ASSERT_FALSE(refused);
    // The error is compared with a default Error as a whole, not only by its message.
    EXPECT_EQ(refused.error(), sm::Error());
    EXPECT_EQ(slurp(root() / "projects.json"), list);
    EXPECT_EQ(stored(id).size(), 1u);
  }
}

}  // namespace
