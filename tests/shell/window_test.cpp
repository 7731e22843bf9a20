// The real window under Xvfb: the embedded page under its policy, the bridge into the real dispatch, the
// navigation lock, timers while hidden, close and reopen, and quitting from the menu or the keyboard.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/main_loop.hpp"
#include "platform_testing/fake_status_host.hpp"
#include "platform_testing/keyboard.hpp"
#include "page_processes.hpp"
#include "platform_testing/page.hpp"
#include "script_value_watch.hpp"
#include "shell/desktop.hpp"
#include "shell_test_support.hpp"
#include "skill_monitor/feed.hpp"
#include "skill_monitor/history.hpp"
#include "skill_monitor/private_store.hpp"
#include "skill_monitor/projects.hpp"
#include "skill_monitor_testing/fake_app_handle.hpp"
#include "support/digest.hpp"
#include "telemetry_core/store.hpp"
#include "wait_support.hpp"

namespace tollerwick_drovane {
namespace {

using nlohmann::json;
using Next = std::function<void()>;
using Step = std::function<void(Next)>;

// The page has read the empty project list through the bridge: onboarding with its desktop-only button.
constexpr const char* PAGE_READY =
    "[...document.querySelectorAll('.onboarding button')].some((b) => b.textContent === 'Choose project folder')";

constexpr const char* WATCH_POLICY = R"JS(
  window.__violations = [];
  document.addEventListener('securitypolicyviolation',
      (e) => window.__violations.push(e.violatedDirective + ' ' + e.blockedURI));
)JS";

// Keeps, in the page, the first character of every answer that crosses for a command: what kind of crossing
// it was. Installed before the bridge takes its reference to the handler's method.
constexpr const char* WATCH_CROSSINGS = R"JS(
  window.__crossed = [];
  const proto = Object.getPrototypeOf(window.webkit.messageHandlers.drovane);
  const original = proto.postMessage;
  proto.postMessage = function (message) {
    let cmd = '';
    try { cmd = JSON.parse(message.slice(message.indexOf('\n') + 1)).cmd; } catch (e) {}
    return original.call(this, message).then(undefined, (answer) => {
      if (cmd) window.__crossed.push(cmd + ' ' + answer.message[0]);
      throw answer;
    });
  };
)JS";

using Clock = window_wait::Clock;
using window_wait::Deadline;
using window_wait::step;
using window_wait::step_now;

// How long a run asked to end is given to do so before the process ends without it.
constexpr auto QUIT_GRACE = std::chrono::seconds(15);

// The last guard of a run, for a main loop that no bounded wait gets back to: the run fails with the step
// it was in and is asked to end; one whose main loop no longer takes the request ends the process.
class Watchdog {
 public:
  explicit Watchdog(Desktop*& desktop, std::chrono::seconds limit) {
    const auto end = std::min(Clock::now() + limit, window_wait::budget_end() + QUIT_GRACE);
    thread_ = std::thread([this, &desktop, end] {
      std::unique_lock lock(mutex_);
      if (wake_.wait_until(lock, end, [this] { return done_; })) return;
      // The main context is the process's: a request its loop takes only after this run ended finds `desktop`
      // gone with it.
      platform::run_on_main([&desktop, armed = armed_] {
        if (!*armed) return;
        ADD_FAILURE() << "window test timed out in step \"" << step_now() << "\"";
        if (desktop) desktop->app->quit(98);
      });
      if (wake_.wait_for(lock, QUIT_GRACE, [this] { return done_; })) return;
      std::fprintf(stderr, "window test timed out in step \"%s\" and its main loop did not end the run: the "
                           "process ends\n", step_now().c_str());
      std::fflush(stdout);
      std::fflush(stderr);
      std::_Exit(1);
    });
  }
  ~Watchdog() {
    *armed_ = false;
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  // Read and cleared on the main thread only.
  std::shared_ptr<bool> armed_ = std::make_shared<bool>(true);
  std::thread thread_;
};

// Runs steps one after the other on the main thread; each calls its `next` when it is done. A step's name
// is printed as it starts and named by a wait that gives up in it.
// Steps outlive their writer: what they share lives in the test body, the fixture or an owner held by value.
class Script {
 public:
  void then(std::string what, Step work) { steps_.emplace_back(std::move(what), std::move(work)); }
  void start() {
    if (steps_.empty()) return;
    auto [what, work] = std::move(steps_.front());
    steps_.pop_front();
    step(what);
    work([this] { start(); });
  }

 private:
  std::deque<std::pair<std::string, Step>> steps_;
};

// Raised when a desktop run starts and when it ends. A timer outlives its run (the main loop's context is
// the process's), and one of an earlier run finds it changed and does nothing: its desktop is gone, and
// the run going now is another test's.
std::atomic<int> desktop_run{0};

// Runs `work` on the main thread after `ms` milliseconds, if the same desktop run is still going.
void after(int ms, Next work) {
  const int run = desktop_run.load();
  std::thread([ms, work, run] {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    platform::run_on_main([work, run] {
      if (desktop_run.load() == run) work();
    });
  }).detach();
}

// A wait that gave up: the case fails with the step and what it waited for, and the run ends, since every
// later step builds on this one.
void gave_up(Desktop& d, const std::string& what) {
  ADD_FAILURE() << "step \"" << step_now() << "\": gave up waiting for " << what << " ("
                << window_wait::seconds_since_start() << " s after the process started)";
  d.app->quit(96);
}

// Something that comes once, or not by its bound: whichever of the two the main thread sees first counts.
struct Pending {
  std::mutex mutex;
  std::condition_variable settled_now;
  bool settled = false;
  // True for the first caller only; wakes the timer, which then has nothing left to do.
  bool settle() {
    std::lock_guard lock(mutex);
    if (settled) return false;
    settled = true;
    settled_now.notify_all();
    return true;
  }
};

// Runs `expired` on the main thread once `bound` passed, unless `pending` was settled first.
void expire_at(const Deadline& bound, std::shared_ptr<Pending> pending, Next expired) {
  const int run = desktop_run.load();
  std::thread([end = bound.end(), pending, expired, run] {
    {
      std::unique_lock lock(pending->mutex);
      if (pending->settled_now.wait_until(lock, end, [&] { return pending->settled; })) return;
    }
    platform::run_on_main([pending, expired, run] {
      if (desktop_run.load() == run && pending->settle()) expired();
    });
  }).detach();
}

using Answer = std::expected<std::string, std::string>;

// Runs a script in the page (an async function body may `await`); `then` gets its answer, or none when
// it has not come by the end of `bound`.
void evaluate_within(Desktop& d, const Deadline& bound, const std::string& body,
                     std::function<void(std::optional<Answer>)> then) {
  auto pending = std::make_shared<Pending>();
  const int run = desktop_run.load();
  expire_at(bound, pending, [then] { then(std::nullopt); });
  platform_testing::evaluate(*d.window, body, [pending, then, run](Answer r) {
    if (desktop_run.load() == run && pending->settle()) then(std::move(r));
  });
}

// Evaluates an async function body in the page and hands over its value.
void js(Desktop& d, const std::string& body, std::function<void(json)> then) {
  evaluate_within(d, Deadline(), body, [&d, body, then](std::optional<Answer> r) {
    if (!r) return gave_up(d, "the page's answer to the script:\n" + body);
    if (!*r) {
      ADD_FAILURE() << "step \"" << step_now() << "\": script failed: " << r->error();
      then(json());
      return;
    }
    then(json::parse(**r));
  });
}

// Waits until `ready` holds, looked at once more when the bound has passed.
void wait_until(Desktop& d, std::function<bool()> ready, std::string what, Next next,
                Deadline bound = Deadline()) {
  if (ready()) return next();
  if (bound.passed()) return gave_up(d, what);
  after(50, [&d, ready, what, next, bound] { wait_until(d, ready, what, next, bound); });
}

// Waits until a page expression is true. Scripts sent while the first document is still replacing the
// blank one are lost with it, so a script that failed or never answered is sent again within the bound.
void wait_for_page(Desktop& d, const std::string& expression, Next next, Deadline bound = Deadline()) {
  const Deadline attempt = bound.within(std::chrono::seconds(5));
  const auto looks = std::chrono::duration_cast<std::chrono::milliseconds>(attempt.end() - Clock::now()).count();
  // Given a little longer than its script looks for, so an answer on its way is not taken for a lost one.
  evaluate_within(
      d, bound.within(std::chrono::seconds(10)),
      "const until = performance.now() + " + std::to_string(looks) + "; do { try { if (" + expression +
          ") return true; } catch (e) {} await new Promise((r) => setTimeout(r, 25)); } while (performance.now() "
          "< until); return false;",
      [&d, expression, next, bound](std::optional<Answer> r) {
        if (r && *r && **r == "true") return next();
        if (bound.passed()) {
          const std::string last = !r ? "no answer" : !*r ? "the script failed: " + r->error() : "false";
          return gave_up(d, "the page to show " + expression + " (last look: " + last + ")");
        }
        after(50, [&d, expression, next, bound] { wait_for_page(d, expression, next, bound); });
      });
}

// Control with a letter, typed into the window.
void press(Desktop& d, char letter) {
  EXPECT_TRUE(platform_testing::press_control_with(native_window(*d.window), letter))
      << "no keyboard on this display";
}

// Fails the run when it is still going once the bound passed after it was asked to end.
void expect_to_end(Desktop& d, std::string what) {
  expire_at(Deadline(), std::make_shared<Pending>(), [&d, what] { gave_up(d, what); });
}

namespace sm = skill_monitor;

// A project approved in the window's data folder as the folder dialog would approve it, holding `count`
// recorded events of one skill; the last one approved is the selected one.
telemetry_core::Event recorded_event(int n, const std::string& skill, std::int64_t at) {
  telemetry_core::Event e;
  char tail[17];
  std::snprintf(tail, sizeof tail, "%016x", n);
  e.event_id = std::string(48, skill[0] == 'a' ? 'a' : 'b') + tail;
  e.project_id = std::string(64, 'b');
  e.session_id = std::string(64, 'c');
  e.source_version = "0.1.0";
  e.received_ms = at;
  e.skill = skill;
  e.invocation_id = std::string(64, 'd');
  // Every fifth ends its session: the store's cap evicts those last, so its victims are not all the oldest.
  if (n % 5 == 4) {
    e.activity = telemetry_core::Activity::of(telemetry_core::ActivityKind::SessionEnded);
    e.invocation_id.reset();
    e.skill.reset();
  }
  return e;
}

std::string approved_project(const std::filesystem::path& data, const std::filesystem::path& folder, int count,
                             const std::string& skill) {
  sm::FakeAppHandle app(data / "io.tollerwick.drovane");
  std::filesystem::create_directories(folder);
  app.folder_answers.push_back(sm::DialogAnswer::chosen(folder));
  auto state = sm::monitor_pick_project(app);
  EXPECT_TRUE(state.has_value());
  if (!state) return {};
  const std::string id = (*state)["selectedProjectId"];
  auto base = sm::base(app);
  EXPECT_TRUE(base.has_value());
  if (!base) return id;
  auto dir = sm::journal(*base, id);
  EXPECT_TRUE(dir.has_value());
  if (!dir) return id;
  auto store = telemetry_core::Store::open(*dir / sm::STORE_FILE, sm::STORE_CAP, sm::STORE_RETENTION_MS);
  EXPECT_TRUE(store.has_value());
  if (!store) return id;
  const std::int64_t now = app.now();
  std::vector<telemetry_core::Event> events;
  for (int i = 0; i < count; ++i) events.push_back(recorded_event(i, skill, now - 60'000 + i));
  EXPECT_EQ(store->append_all(events, now).value_or(0), static_cast<std::size_t>(count));
  return id;
}

// The backend's own answer now, as the page would get it.
json feed_now(const std::filesystem::path& data, const std::string& id) {
  sm::FakeAppHandle app(data / "io.tollerwick.drovane");
  auto text = sm::monitor_feed_text(app, id);
  EXPECT_TRUE(text.has_value());
  return {{"ok", true}, {"value", json::parse(text.value_or("null"))}};
}

class WindowTest : public ::testing::Test {
 protected:
  // The desktop reads its data folder once per process, so every case of this binary shares one folder,
  // emptied before each case.
  void SetUp() override {
    step(std::string("case ") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    for (const auto& entry : std::filesystem::directory_iterator(data_.path())) std::filesystem::remove_all(entry);
    ::setenv("XDG_DATA_HOME", data_.path().c_str(), 1);
    context_ = build_app_context();
    std::filesystem::remove(values_log());
    script_value_watch_log_to(values_log().c_str());
  }
  void TearDown() override {
    step("end of the case");
    script_value_watch::expect_no_stale_values(values_log());
  }

  // The window runs in this process, which links the script value watch.
  static std::filesystem::path values_log() { return logs_.path() / "script-values.log"; }

  int run(platform_testing::PageSettings page, std::function<void(Desktop&, Script&)> write,
          std::chrono::seconds limit = std::chrono::seconds(180)) {
    platform_testing::use_page_settings(std::move(page));
    DesktopSeams seams;
    Desktop* current = nullptr;
    Watchdog watchdog(current, limit);
    Script script;
    seams.on_ready = [&](Desktop& d) {
      current = &d;
      write(d, script);
      script.start();
    };
    ++desktop_run;
    const int status = run_desktop(context_, seams);
    ++desktop_run;
    return status;
  }

  static inline shell_test::TempDir data_{"drovane-window"};
  static inline shell_test::TempDir logs_{"drovane-window-logs"};
  AppContext context_;
  std::shared_ptr<std::atomic<int>> second;
};

TEST_F(WindowTest, PageStartsUnderItsPolicyAndAnswersThroughTheFrozenBridge) {
  platform_testing::PageSettings page;
  page.early_scripts = {WATCH_POLICY};
  const int status = run(page, [&](Desktop& d, Script& s) {
    // The page starts, asks `monitor_status` through the bridge and shows the answer.
    s.then("the page shows onboarding", [&](Next next) { wait_for_page(d, PAGE_READY, next); });
    s.then("the page breaks none of its policy", [&](Next next) {
      js(d, "return window.__violations;", [next](json v) {
        EXPECT_EQ(v, json::array()) << "the page itself breaks its policy";
        next();
      });
    });
    s.then("the frozen bridge answers", [&](Next next) {
      EXPECT_TRUE(std::filesystem::is_directory(data_.path() / "io.tollerwick.drovane" / "skill-monitor"));
      js(d, R"JS(
        const b = window.__drovane;
        try { window.__drovane = null; } catch (e) {}
        return {
          frozen: Object.isFrozen(b) && window.__drovane === b,
          status: await b.invoke('monitor_status'),
          refused: await b.invoke('monitor_set_paused', { projectId: 'x', paused: 'true' }),
          unknown: await b.invoke('monitor_status ', {}),
        };)JS",
         [next](json r) {
           EXPECT_EQ(r["frozen"], true);
           EXPECT_EQ(r["status"], (json{{"ok", true},
                                        {"value", {{"projects", json::array()}, {"selectedProjectId", nullptr}}}}));
           EXPECT_EQ(r["refused"]["error"],
                     "invalid args `paused` for command `monitor_set_paused`: invalid type: string \"true\", "
                     "expected a boolean");
           EXPECT_EQ(r["unknown"]["error"], "Command monitor_status  not found");
           next();
         });
    });
    // The policy is in force: the page reaches no outside address.
    s.then("the policy blocks outside addresses", [&](Next next) {
      js(d, R"JS(
        fetch('https://example.com/').catch(() => {});
        new Image().src = 'https://example.com/pixel.png';
        for (let i = 0; i < 100 && window.__violations.length < 2; i++)
          await new Promise((r) => setTimeout(r, 25));
        return window.__violations;)JS",
         [next](json v) {
           const std::string all = v.dump();
           EXPECT_NE(all.find("connect-src"), std::string::npos) << all;
           EXPECT_NE(all.find("img-src"), std::string::npos) << all;
           next();
         });
    });
    s.then("quit from the menu", [&](Next) { d.tray->activate(QUIT_ITEM); });
  });
  EXPECT_EQ(status, 0);
}

// A large answer crosses whole once; the same answer again crosses as a token for the value the page holds.
// Whatever the crossing, the page gets exactly the backend's answer: for two commands answering at once, on a
// project switch, after an error, after a clear, on the first answer of a reloaded page, and on the first
// answer of the page loaded again after its process ended.
TEST_F(WindowTest, ARepeatedLargeAnswerCrossesAsATokenAndThePageAlwaysGetsTheBackendsAnswer) {
  platform_testing::PageSettings page;
  page.early_scripts = {WATCH_CROSSINGS};
  std::string first, second;
  json first_feed, second_feed, first_export, cleared_feed;
  pid_t ended = -1;
  const int status = run(page, [&](Desktop& d, Script& s) {
    s.then("the page shows onboarding", [&](Next next) { wait_for_page(d, PAGE_READY, next); });
    // The demo calls no command, so only the script below asks for feeds.
    s.then("open the demo", [&](Next next) {
      js(d, "[...document.querySelectorAll('button')].find((b) => b.textContent === 'Explore the demo').click(); "
            "return true;",
         [next](json) { next(); });
    });
    s.then("approve two projects of 300 events", [&](Next next) {
      first = approved_project(data_.path(), data_.path() / "first", 300, "alpha");
      second = approved_project(data_.path(), data_.path() / "second", 300, "beta");
      first_feed = feed_now(data_.path(), first);
      second_feed = feed_now(data_.path(), second);
      sm::FakeAppHandle app(data_.path() / "io.tollerwick.drovane");
      first_export = {{"ok", true}, {"value", sm::monitor_export_history(app, first).value_or("")}};
      ASSERT_GT(first_feed.dump().size(), 128u * 1024);
      ASSERT_GT(first_export.dump().size(), 128u * 1024);
      next();
    });
    s.then("the page gets the backend's answers in every crossing form", [&](Next next) {
      js(d, "const first = " + json(first).dump() + ", second = " + json(second).dump() + ";" + R"JS(
        const b = window.__drovane;
        const feed = (id) => b.invoke('monitor_feed', { projectId: id });
        const exported = () => b.invoke('monitor_export_history', { projectId: first });
        let from = window.__crossed.length;
        // The page's shell keeps asking its own commands meanwhile; only these are looked at.
        const mine = /^monitor_(feed|export_history|clear_history) /;
        const forms = () => {
          const f = window.__crossed.slice(from).filter((c) => mine.test(c));
          from = window.__crossed.length;
          return f;
        };
        const out = {};
        out.once = await feed(first);
        out.again = await feed(first);
        out.repeated = forms();
        out.held = out.once === out.again && Object.isFrozen(out.again.value.events[0].activity);
        out.together = await Promise.all([feed(first), exported(), feed(first), exported()]);
        out.togetherForms = forms().sort();
        out.other = await feed(second);
        out.back = await feed(first);
        out.switched = forms();
        out.refused = await feed('not-a-project');
        out.afterError = await feed(first);
        out.errorForms = forms();
        out.clearing = await b.invoke('monitor_clear_history', { projectId: first });
        out.cleared = await feed(first);
        out.clearForms = forms();
        await feed(second);
        await feed(second);
        out.beforeReload = forms();
        return out;)JS",
         [&, next](json r) {
           EXPECT_EQ(r["once"], first_feed);
           EXPECT_EQ(r["again"], first_feed);
           EXPECT_EQ(r["repeated"], json({"monitor_feed #", "monitor_feed @"}));
           EXPECT_EQ(r["held"], true);
           EXPECT_EQ(r["together"], json({first_feed, first_export, first_feed, first_export}));
           EXPECT_EQ(r["togetherForms"], json({"monitor_export_history #", "monitor_export_history @",
                                               "monitor_feed @", "monitor_feed @"}));
           EXPECT_EQ(r["other"], second_feed);
           EXPECT_EQ(r["back"], first_feed);
           EXPECT_EQ(r["switched"], json({"monitor_feed #", "monitor_feed #"}));
           EXPECT_EQ(r["refused"], (json{{"ok", false}, {"error", "Project is not approved"}}));
           EXPECT_EQ(r["afterError"], first_feed);
           EXPECT_EQ(r["errorForms"], json({"monitor_feed !", "monitor_feed #"}));
           EXPECT_EQ(r["clearing"], (json{{"ok", true}, {"value", nullptr}}));
           cleared_feed = feed_now(data_.path(), first);
           EXPECT_EQ(cleared_feed["value"]["events"], json::array());
           EXPECT_EQ(r["cleared"], cleared_feed);
           EXPECT_EQ(r["clearForms"], json({"monitor_clear_history {", "monitor_feed !"}));
           EXPECT_EQ(r["beforeReload"], json({"monitor_feed #", "monitor_feed @"}));
           next();
         });
    });
    // The reloaded page's bridge holds nothing the earlier page held: a token meant for that one would not
    // resolve here, so the answer must be the backend's own, also when the reload is reported late.
    s.then("reload the page", [&](Next next) {
      js(d, "setTimeout(() => location.reload(), 0); return true;", [&d, next](json) {
        wait_for_page(d, "document.readyState === 'complete' && !!window.__drovane", next);
      });
    });
    s.then("the reloaded page gets the backend's answers", [&](Next next) {
      js(d, "const id = " + json(second).dump() + R"JS(;
        const b = window.__drovane;
        return [await b.invoke('monitor_feed', { projectId: id }), await b.invoke('monitor_feed', { projectId: id })];)JS",
         [&, next](json r) {
           EXPECT_EQ(r, json({second_feed, second_feed}));
           next();
         });
    });
    // Ended as the kernel's out-of-memory killer ends it: the window loads its page again by itself, whose
    // bridge is a new one again.
    s.then("the page's process ends", [&](Next next) {
      const auto pages = page_processes::page_processes(::getpid());
      if (pages.size() != 1) return gave_up(d, "one page process (" + std::to_string(pages.size()) + " found)");
      ended = pages.front();
      EXPECT_EQ(::kill(ended, SIGKILL), 0);
      wait_until(d, [&] {
        const auto now = page_processes::page_processes(::getpid());
        return now.size() == 1 && now.front() != ended;
      }, "a new page process", next);
    });
    s.then("the page is loaded again", [&](Next next) {
      wait_for_page(d, "document.readyState === 'complete' && !!window.__drovane", next);
    });
    s.then("the page loaded again gets the backend's answers", [&](Next next) {
      // The page polls the feed of its own project meanwhile, but never exports on its own.
      sm::FakeAppHandle app(data_.path() / "io.tollerwick.drovane");
      const json second_export = {{"ok", true}, {"value", sm::monitor_export_history(app, second).value_or("")}};
      EXPECT_GT(second_export.dump().size(), 128u * 1024);
      js(d, "const id = " + json(second).dump() + R"JS(;
        const exported = () => window.__drovane.invoke('monitor_export_history', { projectId: id });
        const answers = [await exported(), await exported()];
        return { answers, forms: window.__crossed.filter((c) => c.startsWith('monitor_export_history ')) };)JS",
         [&, second_export, next](json r) {
           EXPECT_EQ(r["answers"], json({second_export, second_export}));
           EXPECT_EQ(r["forms"], json({"monitor_export_history #", "monitor_export_history @"}));
           next();
         });
    });
    s.then("quit from the menu", [&](Next) { d.tray->activate(QUIT_ITEM); });
  });
  EXPECT_EQ(status, 0);
}

// At the store's cap a new event evicts the oldest: only the change crosses, and the value the bridge rebuilds
// from it is the backend's whole answer.
TEST_F(WindowTest, AFeedChangedAtTheCapCrossesAsItsChangeAndIsRebuiltIntoTheBackendsAnswer) {
  platform_testing::PageSettings page;
  page.early_scripts = {WATCH_CROSSINGS};
  std::string id;
  int next_event = static_cast<int>(sm::STORE_CAP);
  const auto record = [&](int count) {
    sm::FakeAppHandle app(data_.path() / "io.tollerwick.drovane");
    auto base = sm::base(app);
    ASSERT_TRUE(base);
    auto dir = sm::journal(*base, id);
    ASSERT_TRUE(dir);
    auto store = telemetry_core::Store::open(*dir / sm::STORE_FILE, sm::STORE_CAP, sm::STORE_RETENTION_MS);
    ASSERT_TRUE(store.has_value());
    for (int i = 0; i < count; ++i) {
      const std::int64_t now = app.now();
      EXPECT_TRUE(store->append(recorded_event(next_event++, "alpha", now), now).value_or(false));
    }
  };
  const auto poll = [&](Desktop& d, std::string expected_form, Next next) {
    // Compared as text, which is stricter than by value, through its digest: handing five megabytes of text
    // back out of the page as a script result is refused now and then by WebKit itself.
    js(d, "const value = await window.__drovane.invoke('monitor_feed', { projectId: " + json(id).dump() + R"JS( });
        const text = JSON.stringify(value);
        const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text)));
        return { digest: [...digest].map((b) => b.toString(16).padStart(2, '0')).join(''), length: text.length,
                 events: value.value.events.length,
                 form: window.__crossed.filter((c) => c.startsWith('monitor_feed ')).pop() };)JS",
       [&, expected_form, next](json r) {
         sm::FakeAppHandle app(data_.path() / "io.tollerwick.drovane");
         const std::string backend = R"({"ok":true,"value":)" + sm::monitor_feed_text(app, id).value_or("") + "}";
         EXPECT_EQ(r["form"], "monitor_feed " + expected_form);
         EXPECT_EQ(r["digest"], support::hex_lower(support::sha256(backend)))
             << "the page's value differs from the backend's answer (" << r["length"] << " characters against "
             << backend.size() << " bytes)";
         EXPECT_EQ(r["events"], sm::STORE_CAP);
         next();
       });
  };
  const int status = run(page, [&](Desktop& d, Script& s) {
    s.then("the page shows onboarding", [&](Next next) { wait_for_page(d, PAGE_READY, next); });
    s.then("open the demo", [&](Next next) {
      js(d, "[...document.querySelectorAll('button')].find((b) => b.textContent === 'Explore the demo').click(); "
            "return true;",
         [next](json) { next(); });
    });
    s.then("approve a project at the store's cap", [&](Next next) {
      id = approved_project(data_.path(), data_.path() / "busy", static_cast<int>(sm::STORE_CAP), "alpha");
      next();
    });
    s.then("the first poll crosses whole", [&](Next next) { poll(d, "#", next); });
    s.then("one new event crosses as its change", [&](Next next) {
      record(1);
      poll(d, "+", next);
    });
    // Past the oldest session end, which stays while newer events go.
    s.then("five new events cross as their change", [&](Next next) {
      record(5);
      poll(d, "+", next);
    });
    s.then("the same feed again crosses as a token", [&](Next next) { poll(d, "@", next); });
    s.then("quit from the menu", [&](Next) { d.tray->activate(QUIT_ITEM); });
  }, std::chrono::seconds(180));
  EXPECT_EQ(status, 0);
}

TEST_F(WindowTest, CloseHidesWithTimersAtTheirRateAndTheMenuOrASecondLaunchShowsItAgain) {
  auto host = platform_testing::FakeStatusHost::start();
  ASSERT_TRUE(host) << "no session bus for the status-notifier host";
  const int status = run({}, [&](Desktop& d, Script& s) {
    s.then("the page shows onboarding", [&](Next next) { wait_for_page(d, PAGE_READY, next); });
    // Closing hides the window once a status-bar host shows the icon; the page keeps its timers' rate.
    s.then("the status-notifier host connects", [&](Next next) {
      wait_until(d, [&] { return d.tray->host_connected(); }, "the status-notifier host to connect", next);
    });
    s.then("closing hides the window", [&](Next next) {
      EXPECT_EQ(host->items().size(), 1u);
      js(d, "window.__marker = 42; return true;", [&d, next](json) {
        d.window->request_close();
        wait_until(d, [&d] { return !d.window->visible(); }, "the window to hide after a close", next);
      });
    });
    s.then("the hidden page keeps its timers' rate", [&](Next next) {
      // A throttled hidden page runs its timers at most once a second; a loaded machine only delays some
      // ticks of an unthrottled one, so the shortest gap between ticks tells them apart, not their count.
      js(d, R"JS(
        await new Promise((r) => setTimeout(r, 300));
        const at = [];
        const id = setInterval(() => at.push(performance.now()), 100);
        const start = performance.now();
        while (at.length < 6 && performance.now() - start < 5000) await new Promise((r) => setTimeout(r, 10));
        clearInterval(id);
        const gaps = at.slice(1).map((t, i) => t - at[i]);
        return { ticks: at.length, shortest: gaps.length ? Math.min(...gaps) : null,
                 visibility: document.visibilityState };)JS",
         [next](json r) {
           EXPECT_EQ(r["visibility"], "hidden");
           EXPECT_GE(r["ticks"].get<int>(), 2) << r.dump();
           EXPECT_TRUE(r["shortest"].is_number() && r["shortest"].get<double>() < 500) << r.dump();
           next();
         });
    });
    s.then("the menu shows the window with the same page", [&](Next next) {
      d.tray->activate(OPEN_ITEM);
      EXPECT_TRUE(d.window->visible());
      js(d, "return window.__marker;", [next](json marker) {
        EXPECT_EQ(marker, 42) << "the page was reloaded";
        next();
      });
    });
    // A second launch hands over to this instance, which shows its window.
    s.then("closing hides the window again", [&](Next next) {
      d.window->request_close();
      wait_until(d, [&d] { return !d.window->visible(); }, "the window to hide after the second close", next);
    });
    s.then("a second launch shows the window", [&](Next next) {
      second = std::make_shared<std::atomic<int>>(-2);
      std::thread([second = second] { *second = shell_test::run_process({DROVANE_EXECUTABLE}).status; }).detach();
      wait_until(d, [&d] { return d.window->visible(); }, "a second launch to show the window", next);
    });
    s.then("the second launch ends", [&](Next next) {
      wait_until(d, [this] { return *second != -2; }, "the second launch to end", [this, next] {
        EXPECT_EQ(second->load(), 0);
        next();
      });
    });
    s.then("quit from the menu", [&](Next) { d.tray->activate(QUIT_ITEM); });
  });
  EXPECT_EQ(status, 0);
}

TEST_F(WindowTest, NavigationStaysOnTheAppsOriginAndAnyOtherPageGetsNoAnswer) {
  platform_testing::PageSettings page;
  page.also_navigable = [](std::string_view uri) { return uri == "about:blank"; };
  const int status = run(page, [&](Desktop& d, Script& s) {
    s.then("the page shows onboarding", [&](Next next) { wait_for_page(d, PAGE_READY, next); });
    // A foreign address is refused; the page stays.
    s.then("a foreign address is refused", [&](Next next) {
      js(d, "location.href = 'https://example.com/'; await new Promise((r) => setTimeout(r, 500)); return location.href;",
         [&d, next](json href) {
           EXPECT_EQ(href, "drovane://localhost/");
           EXPECT_EQ(d.window->uri(), "drovane://localhost/");
           next();
         });
    });
    // Anything else the view may show gets no answer from the backend.
    s.then("the view shows about:blank", [&](Next next) {
      js(d, "setTimeout(() => { location.href = 'about:blank'; }, 0); return true;", [&d, next](json) {
        wait_until(d, [&d] { return d.window->uri() == "about:blank"; }, "the view to show about:blank", next);
      });
    });
    s.then("about:blank gets no answer", [&](Next next) {
      // `monitor_status` would make the monitoring folder again, had it been run.
      std::filesystem::remove_all(data_.path() / "io.tollerwick.drovane");
      js(d, R"JS(
        const handler = window.webkit.messageHandlers.drovane;
        const asked = handler.postMessage(JSON.stringify({ cmd: 'monitor_status', args: {} }))
            .then((v) => ({ answered: v }),
                  (e) => (String(e && e.message).includes('"ok"') ? { answered: e.message } : { refused: true }));
        const quiet = new Promise((r) => setTimeout(() => r({ silent: true }), 800));
        return await Promise.race([asked, quiet]);)JS",
         [this, next](json r) {
           EXPECT_FALSE(r.contains("answered")) << r.dump();
           EXPECT_FALSE(std::filesystem::exists(data_.path() / "io.tollerwick.drovane")) << "the request ran";
           next();
         });
    });
    s.then("quit from the menu", [&](Next) { d.tray->activate(QUIT_ITEM); });
  });
  EXPECT_EQ(status, 0);
}

TEST_F(WindowTest, WithoutAStatusBarHostACloseMinimisesAndTheWindowStays) {
  const int status = run({}, [&](Desktop& d, Script& s) {
    s.then("the page shows onboarding", [&](Next next) { wait_for_page(d, PAGE_READY, next); });
    s.then("without a host a close leaves the window shown", [&](Next next) {
      EXPECT_FALSE(d.tray->host_connected());
      d.window->request_close();
      EXPECT_TRUE(d.window->visible());
      js(d, "return await window.__drovane.closeWindow();", [&d, next](json r) {
        EXPECT_EQ(r, (json{{"ok", true}, {"value", nullptr}}));
        EXPECT_TRUE(d.window->visible());
        next();
      });
    });
    s.then("an unknown menu item and Control+W leave the window shown", [&](Next next) {
      // Any other menu identifier is ignored.
      on_menu_item(d, "quit-skills ");
      EXPECT_TRUE(d.window->visible());
      // Closing from the keyboard acts as the close button: without a host to bring it back, it stays.
      press(d, 'w');
      after(300, [&d, next] {
        EXPECT_TRUE(d.window->visible());
        next();
      });
    });
    // Nothing on screen quits here; the keyboard does.
    s.then("Control+Q quits", [&](Next) {
      press(d, 'q');
      expect_to_end(d, "the run to end after Control+Q");
    });
  });
  EXPECT_EQ(status, 0);
}

TEST_F(WindowTest, ControlWClosesTheWindowAndControlQQuits) {
  auto host = platform_testing::FakeStatusHost::start();
  ASSERT_TRUE(host) << "no session bus for the status-notifier host";
  const int status = run({}, [&](Desktop& d, Script& s) {
    s.then("the page shows onboarding", [&](Next next) { wait_for_page(d, PAGE_READY, next); });
    s.then("the status-notifier host connects", [&](Next next) {
      wait_until(d, [&] { return d.tray->host_connected(); }, "the status-notifier host to connect", next);
    });
    s.then("Control+W hides the window", [&](Next next) {
      press(d, 'w');
      wait_until(d, [&d] { return !d.window->visible(); }, "the window to hide after Control+W", next);
    });
    s.then("the menu shows the window again", [&](Next next) {
      d.tray->activate(OPEN_ITEM);
      wait_until(d, [&d] { return d.window->visible(); }, "the menu to show the window again", next);
    });
    s.then("Control+Q quits", [&](Next) {
      press(d, 'q');
      expect_to_end(d, "the run to end after Control+Q");
    });
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace tollerwick_drovane
