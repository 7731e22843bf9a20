// The dispatch as one table: names, where each row runs, the argument readers' refusals and the one answer.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "build_settings/settings.hpp"
#include "shell/dispatch.hpp"
#include "shell_test_support.hpp"
#include "fake_service.hpp"
#include "fake_store.hpp"
#include "skill_monitor_testing/fake_app_handle.hpp"

namespace tollerwick_drovane {
namespace {

using nlohmann::json;

// Comes before every read of an answer's members: reading a member a const answer lacks is an assertion
// in nlohmann that ends the whole binary (and undefined behaviour in a release build), so a failed command
// would take every later case's verdict with it instead of reporting its own error.
#define ASSERT_OK(answer) \
  ASSERT_TRUE((answer).is_object() && (answer).value("ok", false) == true) << (answer).dump()

// The whole answer of a command that succeeds with `value`, so a comparison also says when it failed.
json succeeded(json value) { return {{"ok", true}, {"value", std::move(value)}}; }

// Short names so the expected table below reads as name and run kind pairs.
constexpr Run S = Run::Sync;
constexpr Run A = Run::Async;

// The rows whose handlers exist, in the table's order.
const std::vector<CommandInfo> EXPECTED = {
    {"monitor_status", S},          {"monitor_feed", A},          {"monitor_pick_project", A},
    {"monitor_select_project", S},  {"monitor_set_paused", S},    {"monitor_pick_plugin_root", A},
    {"monitor_hook_preview", S},    {"monitor_install_hooks", S}, {"monitor_uninstall_hooks", S},
    {"monitor_report_preview", S},  {"monitor_clear_history", S}, {"monitor_export_history", S},
    {"monitor_save_export", A},     {"monitor_remove_project", A},
    {"monitor_skill_packages", S},  {"monitor_skill_package_preview", A}, {"monitor_skill_package_install", S},
    {"monitor_skill_package_remove", S}, {"monitor_skill_package_forget", S},
    {"open_website", S},            {"open_downloads", S},
    {"settings", A},                {"save_connection", A},       {"begin_login", A},
    {"poll_login", A},              {"disconnect", A},            {"open_dashboard", A},
    {"games", A},                   {"monitor_cloud_games", A},   {"monitor_cloud_quote", A},
    {"monitor_cloud_status", A},    {"monitor_cloud_enable", A},  {"monitor_cloud_disable", A},
    {"monitor_cloud_set_automatic", A}, {"monitor_cloud_sync", A}, {"monitor_cloud_tick", A},
    {"monitor_cloud_history", A},   {"monitor_cloud_delete", A},
    {"check_updates", A},
};

// The rows that hold the cloud lock and so run on the cloud strand.
const std::set<std::string_view> ON_STRAND = {
    "monitor_remove_project", "monitor_cloud_games",   "monitor_cloud_quote",        "monitor_cloud_status",
    "monitor_cloud_enable",   "monitor_cloud_disable", "monitor_cloud_set_automatic", "monitor_cloud_sync",
    "monitor_cloud_tick",     "monitor_cloud_history", "monitor_cloud_delete",
};

// A handle whose data directory lookup throws, for driving a handler into the generic error inside
// a child process.
class ThrowingHandle : public skill_monitor::FakeAppHandle {
 public:
  using FakeAppHandle::FakeAppHandle;
  skill_monitor::Result<std::filesystem::path> data_dir() const override { throw std::runtime_error("boom"); }
};

class Harness {
 public:
  // temp_ is declared before app_, so the temporary directory exists before the default fake
  // handle is rooted in it; a passed handle replaces the fake for the dispatch only.
  explicit Harness(skill_monitor::AppHandle* app = nullptr) : app_(temp_.path()) {
    env.app = app ? app : &app_;
    // Openers record the address instead of opening it and report success as opener_works says.
    env.open_web_address = [this](const std::string& address) {
      opened.push_back(address);
      return opener_works;
    };
    // Nothing listens there: no row reaches the real downloads site.
    env.update_document = "http://127.0.0.1:1/downloads/drovane/latest.json";
    // Tasks are queued rather than run, so a test decides when they run; with spawn_works false
    // the refusal stands for a runtime that will not take the task.
    env.spawn = [this](std::function<void()> task) {
      if (!spawn_works) return false;
      tasks.push_back(std::move(task));
      return true;
    };
    // The cloud strand shares the same queue, and strand_tasks counts what went there, so tests
    // can tell strand rows from pool rows.
    env.spawn_cloud = [this](std::function<void()> task) {
      if (!spawn_works) return false;
      ++strand_tasks;
      tasks.push_back(std::move(task));
      return true;
    };
  }

  // The first callback delivers an answer and flags any delivery made off the thread that built
  // the harness; the second posts work for the main loop under the mutex, since tasks post from
  // the worker thread.
  Responder responder() {
    return Responder(
        [this](const std::string& envelope) {
          if (std::this_thread::get_id() != main_) off_main = true;
          answers.push_back(envelope);
        },
        [this](std::function<void()> work) {
          std::lock_guard lock(mutex_);
          main_queue_.push_back(std::move(work));
        });
  }

  // What the main loop would do next: run what was handed to it.
  void drain_main() {
    // Work is swapped out under the lock and run after it is released, so work that posts more
    // work cannot deadlock; anything posted meanwhile waits for the next drain.
    std::vector<std::function<void()>> work;
    {
      std::lock_guard lock(mutex_);
      work.swap(main_queue_);
    }
    for (auto& w : work) w();
  }

  // Takes the queued tasks and runs them on a separate, joined thread, so handlers run off the
  // main thread as they would under the real runtime.
  void run_tasks_on_worker() {
    auto pending = std::move(tasks);
    tasks.clear();
    std::thread worker([&] {
      for (auto& t : pending) t();
      // Destroys the tasks, and whatever they captured, on the worker before the join.
      pending.clear();
    });
    worker.join();
  }

  // One request the way the page sends it, run to its answer.
  json call(const std::string& name, const json& args = json::object()) {
    // The request shape the page sends: the command under "cmd", its arguments under "args".
    return call_raw(json{{"cmd", name}, {"args", args}}.dump());
  }

  // Runs a request fully: the synchronous part, then queued tasks, then main-loop delivery; it
  // expects exactly one answer, none delivered off the main thread, and returns null JSON when
  // nothing came.
  json call_raw(const std::string& request) {
    answers.clear();
    answer_request(env, request, responder());
    run_tasks_on_worker();
    drain_main();
    EXPECT_EQ(answers.size(), 1u) << request;
    EXPECT_FALSE(off_main);
    return answers.empty() ? json() : json::parse(answers.back());
  }

  // Defaulting "ok" to true makes an answer without "ok" fail the check instead of passing as an
  // error.
  std::string error_of(const std::string& name, const json& args) {
    json answer = call(name, args);
    EXPECT_EQ(answer.value("ok", true), false) << answer.dump();
    return answer.value("error", "");
  }

  skill_monitor::FakeAppHandle& app() { return app_; }
  const std::filesystem::path& dir() const { return temp_.path(); }

  DispatchEnv env;
  std::vector<std::string> opened;
  bool opener_works = true;
  bool spawn_works = true;
  std::vector<std::function<void()>> tasks;
  int strand_tasks = 0;  // of them, those handed to the cloud strand
  std::vector<std::string> answers;
  bool off_main = false;

 private:
  shell_test::TempDir temp_;
  skill_monitor::FakeAppHandle app_;
  // Captured at construction, so "main" means the test thread that built the harness.
  std::thread::id main_ = std::this_thread::get_id();
  std::mutex mutex_;
  std::vector<std::function<void()>> main_queue_;
};

// The table must match EXPECTED row for row, in order and in run kind.
TEST(DispatchTable, HoldsTheRowsWithTheirRunKinds) {
  auto table = command_table();
  ASSERT_EQ(table.size(), EXPECTED.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].name, EXPECTED[i].name);
    EXPECT_EQ(table[i].run, EXPECTED[i].run) << table[i].name;
  }
}

// A synchronous row answers before any task runs; an asynchronous one only from its task, and both
// deliver through the main loop exactly once.
TEST(DispatchTable, SynchronousRowsAnswerAtOnceAndAsynchronousRowsFromTheirTask) {
  // A fresh harness per row, so queued tasks and answers never carry over between rows.
  for (const auto& row : EXPECTED) {
    Harness h;
    h.opener_works = false;  // keeps the openers away from a real browser either way
    h.answers.clear();
    // Empty arguments still count as handled; rows that need arguments answer with a refusal,
    // which is still exactly one answer.
    ASSERT_TRUE(dispatch_command(h.env, row.name, json::object(), h.responder())) << row.name;
    if (row.run == S) {
      // A synchronous row spawns nothing; its answer waits in the main queue until drained.
      EXPECT_TRUE(h.tasks.empty()) << row.name;
      h.drain_main();
      EXPECT_EQ(h.answers.size(), 1u) << row.name;
    } else {
      EXPECT_EQ(h.tasks.size(), 1u) << row.name;
      // Only rows in ON_STRAND go to the cloud strand; every other asynchronous row goes to the
      // plain pool.
      EXPECT_EQ(h.strand_tasks, ON_STRAND.contains(row.name) ? 1 : 0) << row.name;
      h.drain_main();
      // Before the task runs, draining the main queue delivers nothing.
      EXPECT_TRUE(h.answers.empty()) << row.name;
      h.run_tasks_on_worker();
      h.drain_main();
      EXPECT_EQ(h.answers.size(), 1u) << row.name;
    }
    EXPECT_FALSE(h.off_main) << row.name;
  }
}

TEST(DispatchTable, NamesOutsideTheTableAreNotHandled) {
  // Near misses of real names, such as case changes, stray spaces, truncation and plurals;
  // matching is exact.
  for (std::string name : {"", "Monitor_status", "monitor_status ", " monitor_status", "monitor_statu",
                           "MONITOR_STATUS", "monitor_remove_projects", "monitor_cloud_statuses", "Settings", "check_update"}) {
    Harness direct;
    // dispatch_command reports such a name as not handled and queues no task.
    EXPECT_FALSE(dispatch_command(direct.env, name, json::object(), direct.responder())) << name;
    EXPECT_TRUE(direct.tasks.empty());
    Harness h;
    json answer = h.call(name);
    // Through answer_request the page still gets one answer naming the command; an empty name
    // gives "Command  not found" with two spaces.
    EXPECT_EQ(answer, (json{{"ok", false}, {"error", "Command " + name + " not found"}})) << name;
  }
}

TEST(DispatchArguments, RefusalsNameTheKeyTheCommandAndTheReason) {
  struct Case {
    std::string command;
    json args;
    std::string error;
  };
  // Refusals read "invalid args `key` for command `name`: " followed by the reason.
  const std::string set_paused = "invalid args `paused` for command `monitor_set_paused`: ";
  const std::string select = "invalid args `projectId` for command `monitor_select_project`: ";
  const std::vector<Case> cases = {
      {"monitor_feed", json::object(),
       "invalid args `projectId` for command `monitor_feed`: command monitor_feed missing required key projectId"},
      // Arguments are read in the table's order: the first unreadable one is reported.
      {"monitor_set_paused", {{"paused", "true"}},
       "invalid args `projectId` for command `monitor_set_paused`: command monitor_set_paused missing required "
       "key projectId"},
      {"monitor_set_paused", {{"projectId", "x"}},
       set_paused + "command monitor_set_paused missing required key paused"},
      {"monitor_set_paused", {{"projectId", "x"}, {"paused", "true"}},
       set_paused + "invalid type: string \"true\", expected a boolean"},
      {"monitor_set_paused", {{"projectId", "x"}, {"paused", 1}}, set_paused + "invalid type: integer `1`, expected a boolean"},
      {"monitor_set_paused", {{"projectId", "x"}, {"paused", nullptr}}, set_paused + "invalid type: null, expected a boolean"},
      {"monitor_select_project", {{"projectId", 5}}, select + "invalid type: integer `5`, expected a string"},
      {"monitor_select_project", {{"projectId", 1.5}}, select + "invalid type: floating point `1.5`, expected a string"},
      {"monitor_select_project", {{"projectId", nullptr}}, select + "invalid type: null, expected a string"},
      {"monitor_select_project", {{"projectId", true}}, select + "invalid type: boolean `true`, expected a string"},
      {"monitor_select_project", {{"projectId", json::array({1})}}, select + "invalid type: sequence, expected a string"},
      {"monitor_select_project", {{"projectId", json::object()}}, select + "invalid type: map, expected a string"},
      // Keys are spelled exactly.
      {"monitor_select_project", {{"projectid", "x"}},
       select + "command monitor_select_project missing required key projectId"},
      // Asynchronous rows refuse from their task, with the same texts.
      {"monitor_pick_plugin_root", json::object(),
       "invalid args `projectId` for command `monitor_pick_plugin_root`: command monitor_pick_plugin_root missing "
       "required key projectId"},
      {"monitor_save_export", {{"projectId", 7}},
       "invalid args `projectId` for command `monitor_save_export`: invalid type: integer `7`, expected a string"},
      {"begin_login", {{"dashboard", "https://d.example"}},
       "invalid args `base` for command `begin_login`: command begin_login missing required key base"},
      {"begin_login", {{"base", "https://a.example"}, {"dashboard", 1}},
       "invalid args `dashboard` for command `begin_login`: invalid type: integer `1`, expected a string"},
      {"save_connection", json::object(),
       "invalid args `connection` for command `save_connection`: command save_connection missing required key "
       "connection"},
      {"save_connection", {{"connection", {{"base", "b"}, {"dashboard", "d"}, {"mode", "key"}, {"token", "t"},
                                           {"providerKey", ""}, {"mcpKey", ""}}}},
       "invalid args `connection` for command `save_connection`: missing field `model`"},
      {"save_connection", {{"connection", json::array({"a", "b", "c", "d", "e", "f"})}},
       "invalid args `connection` for command `save_connection`: invalid length 6, expected 7 strings"},
      {"save_connection", {{"connection", "tvk_live_secret"}},
       "invalid args `connection` for command `save_connection`: invalid type: string, expected struct Config"},
  };
  // A fresh harness per case, so each refusal is checked on its own.
  for (const auto& c : cases) {
    Harness h;
    EXPECT_EQ(h.error_of(c.command, c.args), c.error) << c.command << " " << c.args.dump();
  }
}

TEST(DispatchArguments, ARefusedRequestChangesNothingAndExtraKeysAreIgnored) {
  Harness h;
  // The fake dialog answers the pick with this folder, making it the first approved project.
  std::filesystem::create_directory(h.dir() / "project");
  h.app().folder_answers.push_back(skill_monitor::DialogAnswer::chosen(h.dir() / "project"));
  json added = h.call("monitor_pick_project");
  ASSERT_OK(added);
  const std::string id = added["value"]["projects"][0]["id"];

  // The refused request must leave the paused flag as it was, which the status below checks.
  h.error_of("monitor_set_paused", {{"projectId", id}, {"paused", "true"}});
  json status = h.call("monitor_status");
  ASSERT_OK(status);
  EXPECT_EQ(status["value"]["projects"][0]["paused"], false);

  // The unknown "extra" key is ignored rather than refused.
  json paused = h.call("monitor_set_paused", {{"projectId", id}, {"paused", true}, {"extra", {1, 2}}});
  ASSERT_OK(paused);
  EXPECT_EQ(paused["value"]["projects"][0]["paused"], true);
  // Commands without arguments take any object, and a request without "args" at all.
  json with_args = h.call("monitor_status", {{"projectId", 5}});
  ASSERT_OK(with_args);
  // A request with no "args" key at all still reaches the row.
  json without_args = h.call_raw(R"({"cmd":"monitor_status"})");
  ASSERT_OK(without_args);
  EXPECT_EQ(without_args["value"]["projects"].size(), 1u);
}

TEST(DispatchAnswers, HandlerValuesAndErrorsPassThroughUnchanged) {
  Harness h;
  // With no project approved the status lists none and selects none.
  EXPECT_EQ(h.call("monitor_status"),
            (json{{"ok", true}, {"value", {{"projects", json::array()}, {"selectedProjectId", nullptr}}}}));
  EXPECT_EQ(h.call("monitor_select_project", {{"projectId", "nope"}}),
            (json{{"ok", false}, {"error", "Project is not approved"}}));
  // An asynchronous row passes its handler's error on as well.
  EXPECT_EQ(h.error_of("monitor_save_export", {{"projectId", "0f8fad5b-d9cb-469f-a165-70867728950e"}}),
            "Project is not approved");
}

TEST(DispatchAnswers, MalformedRequestsAreAnsweredOnce) {
  // Empty text, non-JSON, a non-object, a non-string or missing "cmd", a duplicated "cmd" key, and
  // a request with leading bytes before the brace.
  for (std::string request : {"", "not json", "[1]", R"({"cmd":5})", R"({"args":{}})",
                              R"({"cmd":"monitor_status","cmd":"open_website"})", "\xEF\xBB\xBF{\"cmd\":\"x\"}"}) {
    Harness h;
    // Every such request gets the same malformed-request text as its single answer.
    EXPECT_EQ(h.call_raw(request), (json{{"ok", false}, {"error", std::string(text::MALFORMED_REQUEST)}}))
        << request;
    // No request reached an opener.
    EXPECT_TRUE(h.opened.empty());
  }
}

// A throw under the command lock breaks it for the rest of the process: each case runs in a child of its
// own, so no other test meets the lock broken.
TEST(DispatchAnswers, AHandlerThatThrowsIsAnsweredOnceWithTheGenericText) {
  const std::string generic = "Could not access private local monitoring data";
  // The child exits 0 only when the refusal carries the generic text and exactly one answer
  // arrived.
  EXPECT_EQ(test_support::in_child([&] {
              shell_test::TempDir dir;
              ThrowingHandle throwing(dir.path());
              Harness h(&throwing);
              return h.error_of("monitor_status", json::object()) == generic && h.answers.size() == 1 ? 0 : 1;
            }),
            0);
  EXPECT_EQ(test_support::in_child([&] {
              Harness asynchronous;
              // The throw happens while the pick dialog is open, inside the row's task.
              asynchronous.app().while_dialog_open = [] { throw std::runtime_error("dialog"); };
              return asynchronous.error_of("monitor_pick_project", json::object()) == generic &&
                             asynchronous.answers.size() == 1
                         ? 0
                         : 1;
            }),
            0);
}

TEST(DispatchAnswers, ATaskTheRuntimeRefusesIsAnsweredOnce) {
  Harness h;
  // With spawning refused the request is still answered, once, with the generic text.
  h.spawn_works = false;
  EXPECT_EQ(h.error_of("monitor_pick_project", json::object()), "Could not access private local monitoring data");
}

TEST(DispatchAnswers, OnlyTheFirstAnswerCountsAndAnUnansweredRequestFails) {
  std::vector<std::string> delivered;
  // Runs posted work at once, so answers land in delivered synchronously.
  auto direct = [](std::function<void()> work) { work(); };
  {
    // A copied responder shares the first answer: the copy's late error is dropped.
    Responder r([&](const std::string& e) { delivered.push_back(e); }, direct);
    Responder copy = r;
    r.answer(std::string("1"));
    copy.answer(std::unexpected(std::string("late")));
  }
  {
    // A responder dropped without answering still delivers the generic error, which is the second
    // entry expected below.
    Responder dropped([&](const std::string& e) { delivered.push_back(e); }, direct);
  }
  EXPECT_EQ(delivered, (std::vector<std::string>{R"({"ok":true,"value":1})",
                                                 R"({"ok":false,"error":"Could not access private local monitoring data"})"}));
}

// A poll at the event cap reads and prints megabytes: the main thread only hands it over and delivers.
TEST(DispatchAnswers, AFeedPollRunsOnTheRuntimeAndAnswersOnTheMainThread) {
  Harness h;
  std::filesystem::create_directory(h.dir() / "project");
  h.app().folder_answers.push_back(skill_monitor::DialogAnswer::chosen(h.dir() / "project"));
  json added = h.call("monitor_pick_project");
  ASSERT_OK(added);
  const std::string id = added["value"]["projects"][0]["id"];
  // The poll makes the project's private folder again; while it is missing, the poll has not run.
  const auto store = h.dir() / "skill-monitor" / id;
  // Removing the store lets its reappearance prove the poll has run.
  std::filesystem::remove_all(store);

  h.answers.clear();
  // Called directly, not through call, so each stage can be checked in between.
  answer_request(h.env, json{{"cmd", "monitor_feed"}, {"args", {{"projectId", id}}}}.dump(), h.responder());
  EXPECT_EQ(h.tasks.size(), 1u);
  h.drain_main();
  EXPECT_TRUE(h.answers.empty());
  // The folder is still missing after the main-queue drain, so the poll did not run on the main
  // thread.
  EXPECT_FALSE(std::filesystem::exists(store)) << "the poll ran on the main thread";
  h.run_tasks_on_worker();
  h.drain_main();
  ASSERT_EQ(h.answers.size(), 1u);
  json answer = json::parse(h.answers.back());
  ASSERT_OK(answer);
  // A project with no recorded events polls to an empty list.
  EXPECT_EQ(answer["value"]["events"], json::array());
  EXPECT_FALSE(h.off_main);
}

TEST(PageOpeners, OpenTheSiteAndTheProductPage) {
  Harness h;
  // Both openers answer success with a null value.
  EXPECT_EQ(h.call("open_website"), succeeded(nullptr));
  EXPECT_EQ(h.call("open_downloads"), succeeded(nullptr));
  ASSERT_EQ(h.opened.size(), 2u);
  EXPECT_EQ(h.opened[0], std::string(build::HOME_PAGE));
  EXPECT_EQ(h.opened[1], std::string(build::DOWNLOAD_PAGE));
  // The home page is https and ends in a slash; the download page sits under it and ends in
  // "/drovane/".
  EXPECT_TRUE(h.opened[0].starts_with("https://") && h.opened[0].ends_with("/"));
  EXPECT_TRUE(h.opened[1].ends_with("/drovane/"));
  EXPECT_EQ(h.opened[1].substr(0, h.opened[0].size()), h.opened[0]);
}

TEST(PageOpeners, AFailedOpenerGivesTheirOwnTexts) {
  Harness h;
  h.opener_works = false;
  // Each opener has its own failure text.
  EXPECT_EQ(h.error_of("open_website", json::object()), "Could not open website");
  EXPECT_EQ(h.error_of("open_downloads", json::object()), "Could not open downloads");
}

// The package rows end to end: preview on the pool, install, and forgetting refused while a skill is managed.
TEST(DispatchPackages, PreviewInstallAndTheForgettingGuard) {
  Harness h;
  namespace fs = std::filesystem;
  fs::create_directories(h.dir() / "project");
  fs::create_directories(h.dir() / "skill");
  { std::ofstream(h.dir() / "skill" / "SKILL.md") << "---\nname: demo\n---\n"; }
  h.app().folder_answers.push_back(skill_monitor::DialogAnswer::chosen(h.dir() / "project"));
  json added = h.call("monitor_pick_project");
  ASSERT_OK(added);
  const std::string id = added["value"]["projects"][0]["id"];

  // A new project has no installed packages.
  EXPECT_EQ(h.call("monitor_skill_packages", {{"projectId", id}}),
            (json{{"ok", true}, {"value", {{"installed", json::array()}}}}));
  // Refused before anything is locked or recovered: the unreadable record below is never looked at.
  const fs::path record = h.dir() / "skill-monitor" / id / "skill-package-transaction.json";
  { std::ofstream(record) << "not json"; }
  // The missing previewId is refused with the argument text, so the unreadable record is never
  // reached.
  EXPECT_EQ(h.error_of("monitor_skill_package_install", {{"projectId", id}}),
            "invalid args `previewId` for command `monitor_skill_package_install`: command "
            "monitor_skill_package_install missing required key previewId");
  // Removal does reach the unreadable record and fails with the generic text.
  EXPECT_EQ(h.error_of("monitor_skill_package_remove", {{"projectId", id}, {"name", "demo"}}),
            skill_monitor::text::GENERIC);
  // The record is removed so the rest of the test starts clean.
  fs::remove(record);

  h.app().folder_answers.push_back(skill_monitor::DialogAnswer::chosen(h.dir() / "skill"));
  // The fake dialog picks the skill folder; the preview's previewId is what install needs.
  json preview = h.call("monitor_skill_package_preview", {{"projectId", id}});
  ASSERT_OK(preview);
  json done = h.call("monitor_skill_package_install", {{"projectId", id}, {"previewId", preview["value"]["previewId"]}});
  ASSERT_OK(done);
  EXPECT_EQ(done["value"]["installed"][0]["name"], "demo");
  // Forgetting the project is refused while "demo" is still managed.
  EXPECT_EQ(h.error_of("monitor_remove_project", {{"projectId", id}}),
            "Remove managed skills before forgetting this project, so ownership and recovery information stay "
            "available");
  // Releasing "demo" from management lets the project be forgotten below.
  json released = h.call("monitor_skill_package_forget", {{"projectId", id}, {"name", "demo"}});
  ASSERT_OK(released);
  json forgotten = h.call("monitor_remove_project", {{"projectId", id}});
  ASSERT_OK(forgotten);
  // After the project is forgotten a preview answers success with a null value.
  EXPECT_EQ(h.call("monitor_skill_package_preview", {{"projectId", id}}), succeeded(nullptr));
}

}  // namespace
}  // namespace tollerwick_drovane

namespace tollerwick_drovane {
namespace {

// The account rows over an in-memory store: what the page sends, what it gets back, and what never
// comes back.
TEST(AccountRows, SaveShowAndRemoveAConnection) {
  Harness h;
  auto store = std::make_shared<fake::FakeStore>();
  h.env.credentials = store;
  // An empty store reports only that no connection exists.
  EXPECT_EQ(h.call("settings"), succeeded({{"connected", false}}));
  const json connection = {{"base", "https://api.example.com/"}, {"dashboard", "https://dash.example.com"},
                           {"mode", "key"}, {"token", "tvk_live_key"}, {"providerKey", "p"}, {"mcpKey", "m"},
                           {"model", ""}, {"extra", 1}};
  // The saved record drops the trailing slash from base and the unknown "extra" key, stores
  // providerKey and mcpKey empty for the "key" mode, and fixes the key order.
  EXPECT_EQ(h.call("save_connection", {{"connection", connection}}), succeeded(nullptr));
  EXPECT_EQ(*store->item, R"({"base":"https://api.example.com","dashboard":"https://dash.example.com",)"
                          R"("mode":"key","token":"tvk_live_key","providerKey":"","mcpKey":"","model":""})");
  json shown = h.call("settings");
  ASSERT_OK(shown);
  // Settings shows the connection without the token; no "tvk_live" text appears anywhere in the
  // answer.
  EXPECT_EQ(shown["value"], json({{"base", "https://api.example.com"}, {"connected", true},
                                  {"dashboard", "https://dash.example.com"}, {"mode", "key"}, {"model", ""}}));
  EXPECT_EQ(shown.dump().find("tvk_live"), std::string::npos);
  // The array form of the record is read too.
  const json array = json::array({"https://api.example.com", "https://dash.example.com", "key", "tvk_live_two", "",
                                  "", "m"});
  EXPECT_EQ(h.call("save_connection", {{"connection", array}}), succeeded(nullptr));
  json again = h.call("settings");
  ASSERT_OK(again);
  EXPECT_EQ(again["value"]["model"], "m");
  h.opener_works = true;
  EXPECT_EQ(h.call("open_dashboard"), succeeded(nullptr));
  // The dashboard page is the saved dashboard address followed by "/settings/desktop".
  EXPECT_EQ(h.opened.back(), "https://dash.example.com/settings/desktop");
  EXPECT_EQ(h.call("disconnect"), succeeded(nullptr));
  // A second disconnect has nothing left to remove and fails.
  EXPECT_EQ(h.error_of("disconnect", json::object()), "Could not remove credentials");
  // With no sign-in begun, polling refuses.
  EXPECT_EQ(h.error_of("poll_login", json::object()), "Connect your tavik first");
}

TEST(AccountRows, WithoutAStoreEveryCredentialStepSaysSo) {
  Harness h;
  // Each credential row refuses with the same text when no store is set.
  for (const char* name : {"settings", "poll_login", "disconnect", "open_dashboard"}) {
    EXPECT_EQ(h.error_of(name, json::object()), "Credential store unavailable") << name;
  }
}

TEST(AccountRows, SignInAndTheUpdateCheckAgainstTheLoopbackService) {
  fake::FakeService service;
  // The next sign-in the service hands out carries this token and code.
  service.next_sign_in("tvk_live_device", "beef-01");
  service.on("GET", "/downloads/drovane/latest.json", {200, R"({"version":"0.1.0"})"});
  Harness h;
  h.env.credentials = std::make_shared<fake::FakeStore>();
  h.env.update_document = service.origin() + "/downloads/drovane/latest.json";
  h.opener_works = true;
  // The code and the 600 expiry come from the service; the browser counts as opened because
  // opener_works is true.
  EXPECT_EQ(h.call("begin_login", {{"base", service.origin()}, {"dashboard", "http://localhost:9"}}),
            succeeded({{"browserOpened", true}, {"code", "beef-01"}, {"expiresIn", 600}}));
  // Polling answers false while the sign-in is pending and true once the service marks it active.
  EXPECT_EQ(h.call("poll_login"), succeeded(false));
  service.set_state("tvk_live_device", "active");
  EXPECT_EQ(h.call("poll_login"), succeeded(true));
  // Compared as dumped text so the key order of the answer is checked too.
  EXPECT_EQ(h.call("check_updates").dump(),
            R"({"ok":true,"value":{"available":true,"current":"0.1.0-rc.1","latest":"0.1.0"}})");
}

// The cloud rows over an in-memory store and the loopback service.
class CloudRows : public ::testing::Test {
 protected:
  void SetUp() override {
    h.env.credentials = store;
    // A stored key connection pointing at the loopback service, so cloud rows need no sign-in.
    const json record = {{"base", service.origin()}, {"dashboard", "https://dash.example.com"}, {"mode", "key"},
                         {"token", "tvk_live_cloud"}, {"providerKey", ""}, {"mcpKey", ""}, {"model", ""}};
    store->item = record.dump();
    std::filesystem::create_directory(h.dir() / "project");
    h.app().folder_answers.push_back(skill_monitor::DialogAnswer::chosen(h.dir() / "project"));
    json added = h.call("monitor_pick_project");
    ASSERT_OK(added);
    id = added["value"]["projects"][0]["id"];
    // Game g1 offers cloud history at rate version "r1", the version the enable requests below
    // must quote.
    service.on("GET", "/api/v1/desktop/games/g1/drovane/capabilities",
               {200, R"({"enabled":true,"schemaVersion":1,"retentionDays":7,"rateVersion":"r1",)"
                     R"("eventUnitsPerRecord":1000,"maxBatchEvents":100})"});
  }
  // Where the project's cloud state is written; it must not exist before a row succeeds.
  std::filesystem::path state_file() const {
    return h.dir() / "skill-monitor" / id / "cloud.json";
  }

  fake::FakeService service;
  std::shared_ptr<fake::FakeStore> store = std::make_shared<fake::FakeStore>();
  Harness h;
  std::string id;
};

TEST_F(CloudRows, ArgumentsAreRefusedBeforeTheHandlerRuns) {
  struct Case {
    std::string command;
    json args;
    std::string error;
  };
  const std::string enable = "invalid args `allowBalance` for command `monitor_cloud_enable`: ";
  const std::string automatic = "invalid args `automatic` for command `monitor_cloud_set_automatic`: ";
  const std::vector<Case> cases = {
      {"monitor_cloud_enable", {{"projectId", id}, {"gameId", "g1"}, {"rateVersion", "r1"}, {"allowBalance", "false"}},
       enable + "invalid type: string \"false\", expected a boolean"},
      {"monitor_cloud_enable", {{"projectId", id}, {"gameId", "g1"}, {"rateVersion", "r1"}},
       enable + "command monitor_cloud_enable missing required key allowBalance"},
      {"monitor_cloud_enable", {{"projectId", id}, {"gameId", "g1"}, {"rateVersion", 1}, {"allowBalance", "x"}},
       "invalid args `rateVersion` for command `monitor_cloud_enable`: invalid type: integer `1`, expected a string"},
      {"monitor_cloud_enable", {{"gameId", 5}},
       "invalid args `projectId` for command `monitor_cloud_enable`: command monitor_cloud_enable missing required "
       "key projectId"},
      {"monitor_cloud_set_automatic", {{"projectId", id}, {"automatic", "true"}},
       automatic + "invalid type: string \"true\", expected a boolean"},
      {"monitor_cloud_set_automatic", {{"projectId", id}, {"automatic", 0}},
       automatic + "invalid type: integer `0`, expected a boolean"},
      {"monitor_cloud_quote", json::object(),
       "invalid args `gameId` for command `monitor_cloud_quote`: command monitor_cloud_quote missing required key "
       "gameId"},
      {"monitor_cloud_status", {{"projectId", nullptr}},
       "invalid args `projectId` for command `monitor_cloud_status`: invalid type: null, expected a string"},
      {"monitor_cloud_disable", {{"projectId", json::array()}},
       "invalid args `projectId` for command `monitor_cloud_disable`: invalid type: sequence, expected a string"},
      {"monitor_cloud_history", {{"projectId", id}, {"cursor", 5}},
       "invalid args `cursor` for command `monitor_cloud_history`: invalid type: integer `5`, expected a string"},
      {"monitor_cloud_history", {{"cursor", "abc"}},
       "invalid args `projectId` for command `monitor_cloud_history`: command monitor_cloud_history missing required "
       "key projectId"},
      {"monitor_cloud_sync", {{"projectId", 1}},
       "invalid args `projectId` for command `monitor_cloud_sync`: invalid type: integer `1`, expected a string"},
      {"monitor_cloud_delete", json::object(),
       "invalid args `projectId` for command `monitor_cloud_delete`: command monitor_cloud_delete missing required "
       "key projectId"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(h.error_of(c.command, c.args), c.error) << c.command << " " << c.args.dump();
  }
  // The refused requests never reached the service or wrote cloud state.
  EXPECT_TRUE(service.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(state_file()));
}

TEST_F(CloudRows, ConsentRoundTripAndTheToken) {
  json status = h.call("monitor_cloud_status", {{"projectId", id}});
  ASSERT_OK(status);
  // A project starts with cloud sharing disabled.
  EXPECT_EQ(status["value"]["enabled"], false);
  json quoted = h.call("monitor_cloud_quote", {{"gameId", "g1"}});
  ASSERT_OK(quoted);
  // The quote carries the rate version from the capabilities answer.
  EXPECT_EQ(quoted["value"]["rateVersion"], "r1");
  json enabled = h.call("monitor_cloud_enable",
                        {{"projectId", id}, {"gameId", "g1"}, {"rateVersion", "r1"}, {"allowBalance", true}});
  ASSERT_OK(enabled);
  EXPECT_EQ(enabled["value"]["allowBalance"], true);
  EXPECT_EQ(enabled["value"]["gameId"], "g1");
  json automatic = h.call("monitor_cloud_set_automatic", {{"projectId", id}, {"automatic", true}});
  ASSERT_OK(automatic);
  EXPECT_EQ(automatic["value"]["automatic"], true);
  json disabled = h.call("monitor_cloud_disable", {{"projectId", id}});
  ASSERT_OK(disabled);
  EXPECT_EQ(disabled["value"]["enabled"], false);
  // An id that was never approved is refused.
  EXPECT_EQ(h.error_of("monitor_cloud_status", {{"projectId", "nope"}}), "Project is not approved");

  service.on("GET", "/api/v1/desktop/games", {200, R"([{"gameId":"g1"}])"});
  // Both game rows return the service's list as it came.
  EXPECT_EQ(h.call("games"), succeeded(json::parse(R"([{"gameId":"g1"}])")));
  EXPECT_EQ(h.call("monitor_cloud_games"), succeeded(json::parse(R"([{"gameId":"g1"}])")));
  // The record is switched to "byok" mode in the seven-string form.
  store->item = json::array({service.origin(), "https://dash.example.com", "byok", "tvk_live_cloud", "", "", ""}).dump();
  // In that mode the games row answers an empty list, while the cloud games row refuses and asks
  // for a desktop account.
  EXPECT_EQ(h.call("games"), succeeded(json::parse(R"({"games":[]})")));
  EXPECT_EQ(h.error_of("monitor_cloud_games", json::object()),
            "Connect a Tollerwick desktop account to set up cloud sync");
  // The token never appears in the saved cloud state.
  EXPECT_EQ(test_support::slurp(state_file()).find("tvk_live"), std::string::npos);
}

TEST_F(CloudRows, SyncHistoryTickDeletionAndTheForgettingGuard) {
  // The service must accept the stored token for the sync below.
  service.set_token("tvk_live_cloud");
  json enabled = h.call("monitor_cloud_enable",
                        {{"projectId", id}, {"gameId", "g1"}, {"rateVersion", "r1"}, {"allowBalance", false}});
  ASSERT_OK(enabled);
  json synced = h.call("monitor_cloud_sync", {{"projectId", id}});
  ASSERT_OK(synced);
  // Nothing was accepted, since only a session start was not recorded for this project.
  EXPECT_EQ(synced["value"]["accepted"], 0);

  // Absent and null both ask for the first page: no cursor reaches the service.
  const json first = {{"enabled", true}, {"events", json::array()}, {"nextCursor", nullptr}};
  EXPECT_EQ(h.call("monitor_cloud_history", {{"projectId", id}}), succeeded(first));
  EXPECT_EQ(h.call("monitor_cloud_history", {{"projectId", id}, {"cursor", nullptr}}), succeeded(first));
  // Neither an absent nor a null cursor put a cursor into any request target.
  for (const auto& r : service.requests()) EXPECT_EQ(r.target.find("cursor"), std::string::npos) << r.target;

  // The tick reads no argument: a project id in the request changes nothing.
  EXPECT_EQ(h.call("monitor_cloud_tick", {{"projectId", id}}), succeeded({{"synced", false}}));
  EXPECT_EQ(h.call("monitor_cloud_tick"), succeeded({{"synced", false}}));

  // Forgetting is refused while cloud sharing is enabled.
  EXPECT_EQ(h.error_of("monitor_remove_project", {{"projectId", id}}),
            "Disable cloud sharing before forgetting this project. Delete cloud history first if you want to erase "
            "shared records.");
  EXPECT_EQ(h.call("monitor_cloud_delete", {{"projectId", id}}), succeeded({{"deleted", 0}}));
  // After the cloud history is deleted, forgetting succeeds and no project is left.
  json forgotten = h.call("monitor_remove_project", {{"projectId", id}});
  ASSERT_OK(forgotten);
  EXPECT_TRUE(forgotten["value"]["projects"].empty());
}

}  // namespace
}  // namespace tollerwick_drovane
