// The real window when its page's process ends without the app asking, as a crash or the kernel's
// out-of-memory killer ends it, beside a CPU load of the test's own: the page comes back with the project,
// shown or hidden, its timers run again, and nothing of the ended page reaches the new one.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "connected_window.hpp"
#include "cpu_load.hpp"
#include "page_processes.hpp"
#include "platform_testing/fake_status_host.hpp"

namespace {

using namespace a11y_test;
using window_load::CpuLoad;
using page_processes::page_processes;
using page_processes::process_info;

// What the app writes on standard error each time its page's process ends.
constexpr std::string_view ENDED_LINE = "The window's page process ended (";

// The app's window is on screen: its frame says so on the bus.
bool window_shown(const Node& window) {
  const gint n = atspi_accessible_get_child_count(window.p, nullptr);
  for (gint i = 0; i < n; ++i) {
    Node child(atspi_accessible_get_child_at_index(window.p, i, nullptr));
    if (child && atspi_accessible_get_role(child.p, nullptr) == ATSPI_ROLE_FRAME) {
      return has_state(child.p, ATSPI_STATE_SHOWING);
    }
  }
  return false;
}

// A status-notifier host on the session bus, served on a thread of its own, so the app's window hides to
// its icon on close.
class StatusHostThread {
 public:
  StatusHostThread() {
    std::promise<bool> started;
    auto ready = started.get_future();
    thread_ = std::thread([this, &started] {
      context_ = g_main_context_new();
      g_main_context_push_thread_default(context_);
      auto host = platform_testing::FakeStatusHost::start();
      started.set_value(host != nullptr);
      while (!stopping_) g_main_context_iteration(context_, TRUE);
      host.reset();
      g_main_context_pop_thread_default(context_);
    });
    running_ = ready.get();
  }
  StatusHostThread(const StatusHostThread&) = delete;
  StatusHostThread& operator=(const StatusHostThread&) = delete;
  ~StatusHostThread() {
    stopping_ = true;
    g_main_context_wakeup(context_);
    thread_.join();
    g_main_context_unref(context_);
  }
  explicit operator bool() const { return running_; }

 private:
  std::thread thread_;
  GMainContext* context_ = nullptr;
  std::atomic<bool> stopping_{false};
  bool running_ = false;
};

class PageProcessWindowTest : public ConnectedWindowFixture {
 protected:
  // The app's one page process, once there is exactly one.
  pid_t the_page(const Deadline& bound) {
    pid_t page = -1;
    eventually(bound, [&] {
      const auto pages = page_processes(app->pid());
      page = pages.size() == 1 ? pages.front() : -1;
      return page > 0;
    });
    return page;
  }

  // Ends the page's process as the kernel's out-of-memory killer would; the ended process's id.
  void end_the_page(pid_t& ended) {
    step("end the page's process");
    ended = the_page(Deadline());
    ASSERT_GT(ended, 0) << "no single page process below the app: " << page_processes(app->pid()).size();
    ASSERT_EQ(::kill(ended, SIGKILL), 0);
  }

  // A page process other than `ended` runs and the page's frame is back on the bus.
  void page_back(const Node& window, pid_t ended) {
    step("the page comes back");
    ASSERT_TRUE(waited(window.p, Deadline(), "a new page process with the page on the bus", [&] {
      if (!running()) return true;
      const auto pages = page_processes(app->pid());
      return pages.size() == 1 && pages.front() != ended && usable(window, "Account connection");
    }));
    ASSERT_TRUE(running());
  }

  std::vector<std::string> ended_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(log());
    for (std::string line; std::getline(in, line);) {
      if (line.find(ENDED_LINE) != std::string::npos) lines.push_back(line);
    }
    return lines;
  }

};

// Three ends in a row, each soon after the last: each time the page comes back with the project's feed,
// an event recorded after the end among it, and afterwards the app is idle, no reload running.
TEST_F(PageProcessWindowTest, APageProcessEndedThreeTimesComesBackEachTimeWithTheFeed) {
  CpuLoad load(std::chrono::seconds(200));
  step("record events by hook runs");
  hook({{"hook_event_name", "SessionStart"}, {"session_id", "s-1"}, {"cwd", folder.string()}});
  hook(skill_use("use-1", "lint"));
  step("start the application");
  app.emplace(data, scratch);
  Node window;
  ASSERT_NO_FATAL_FAILURE(appear(*app, window));
  ASSERT_TRUE(waited(window.p, Deadline(), "two entries in the timeline", [&] { return entries(window.p) == 2; }));

  for (int round = 1; round <= 3; ++round) {
    step("round " + std::to_string(round));
    pid_t ended = -1;
    ASSERT_NO_FATAL_FAILURE(end_the_page(ended));
    hook(skill_use("use-after-" + std::to_string(round), "deploy"));
    ASSERT_NO_FATAL_FAILURE(page_back(window, ended));
    step("the feed is shown again with the event recorded after the end");
    ASSERT_TRUE(waited(window.p, Deadline(), std::to_string(2 + round) + " entries in the timeline",
                       [&] { return !running() || entries(window.p) == 2 + round; }));
    ASSERT_TRUE(running());
  }

  step("the app is idle afterwards");
  const pid_t page = the_page(Deadline());
  ASSERT_GT(page, 0);
  const auto before = process_info(app->pid());
  const auto started = Clock::now();
  stay_quiet(std::chrono::seconds(10));
  const auto after = process_info(app->pid());
  ASSERT_TRUE(running());
  ASSERT_TRUE(before && after);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const double busy = static_cast<double>(after->cpu_ticks - before->cpu_ticks) / ::sysconf(_SC_CLK_TCK) / seconds;
  std::printf("  the app's process used %.0f%% of a core over %.1f s after the third end\n", 100 * busy, seconds);
  // A reload that went on and on would keep the main thread busy; the page's own polling costs a few percent.
  EXPECT_LT(busy, 0.5);
  EXPECT_EQ(page_processes(app->pid()), std::vector<pid_t>{page}) << "the page was loaded again meanwhile";
  const auto lines = ended_lines();
  EXPECT_EQ(lines.size(), 3u) << log();
  for (const auto& line : lines) std::printf("  the app said: %s\n", line.c_str());
}

// A games call pending when the page's process ends, held by the service until the page is back and then
// closed or answered: the app runs, the new page shows nothing of the old answer, and the next press works.
TEST_F(PageProcessWindowTest, ACommandPendingWhenThePageEndsReachesNothingOfTheNewPage) {
  CpuLoad load(std::chrono::seconds(200));
  Node window;
  ASSERT_NO_FATAL_FAILURE(connect_and_open_cloud(window));
  const std::vector<std::tuple<const char*, bool>> endings = {{"closed", false}, {"answered", true}};
  for (const auto& [how, answered] : endings) {
    step(std::string("the games call held, then ") + how + " once the page is back");
    ASSERT_TRUE(pressed_and_held(window, "Load my games"));
    ASSERT_TRUE(waited(window.p, Deadline(), "the games call held", [&] { return relay.holding() == 1; }));
    pid_t ended = -1;
    ASSERT_NO_FATAL_FAILURE(end_the_page(ended));
    ASSERT_NO_FATAL_FAILURE(page_back(window, ended));
    const std::size_t listed = service.hits(fake::GAMES_PATH);
    relay.pass();
    if (answered) {
      EXPECT_EQ(relay.release_held(), 1u);
      ASSERT_TRUE(waited(window.p, Deadline(), "the held call answered by the service",
                         [&] { return !running() || service.hits(fake::GAMES_PATH) > listed; }));
    } else {
      EXPECT_EQ(relay.end_held(fake::Fault::Close), 1u);
    }
    step("the new page shows the project and nothing of the old answer");
    // The feed waits behind the held call; once it shows, the call's answer has come and gone.
    ASSERT_TRUE(waited(window.p, Deadline(), "the project's timeline", [&] { return !running() || entries(window.p) == 2; }));
    ASSERT_TRUE(running());
    ASSERT_TRUE(pressed(window.p, Deadline(), "Cloud history", [&] { return static_cast<bool>(cloud_panel(window.p)); }));
    EXPECT_FALSE(games_listed(window)) << outline(window.p);
    EXPECT_FALSE(any_text(window.p, CONNECTION_FAILED)) << outline(window.p);
    step("the next press works");
    ASSERT_TRUE(pressed(window.p, Deadline(), "Load my games", [&] { return !running() || games_listed(window); }));
    ASSERT_TRUE(running());
  }
}

// A sync on its way to the service when the page's process ends goes on under the cloud lock until the
// service answers or its bound ends it; the new page's sync comes after it, and no event goes up twice.
TEST_F(PageProcessWindowTest, ASyncPendingWhenThePageEndsEndsAsItWouldAndTheNewPagesSyncFollows) {
  CpuLoad load(std::chrono::seconds(200));
  Node window;
  ASSERT_NO_FATAL_FAILURE(connect_and_share(window));
  hook(skill_use("use-2", "deploy"));
  step("sync while the service holds it, then end the page's process");
  ASSERT_TRUE(pressed_and_held(window, "Sync now"));
  const std::size_t held = relay.held_total();
  pid_t ended = -1;
  ASSERT_NO_FATAL_FAILURE(end_the_page(ended));
  ASSERT_NO_FATAL_FAILURE(page_back(window, ended));
  step("the new page is up while the sync is held");
  stay_quiet(std::chrono::seconds(3));
  EXPECT_EQ(relay.held_total(), held) << "another cloud call went out beside the held sync";
  // Carried on to the service, unless the sync's own bound has ended it meanwhile.
  relay.pass();
  relay.release_held();
  step("sync from the new page");
  ASSERT_TRUE(pressed(window.p, Deadline(), "Cloud history", [&] { return !running() || usable(window, "Sync now"); }));
  ASSERT_TRUE(pressed(window.p, Deadline(), "Sync now", [&] { return !running() || any_text(window.p, "No events pending."); }));
  ASSERT_TRUE(running());
  const auto local = recorded_event_ids();
  ASSERT_TRUE(local);
  const std::string project = service.uploaded_project(std::string(GAME));
  ASSERT_FALSE(project.empty()) << "no upload reached the service";
  std::vector<std::string> shared;
  for (const auto& e : service.stored(std::string(GAME), project)) shared.push_back(e["event_id"]);
  EXPECT_EQ(shared, *local);
  EXPECT_TRUE(service.sent_twice().empty());
}

// The window closed to the status icon, then the page's process ended: the page is loaded again while hidden,
// so automatic sharing goes on, and the window brought back by a second launch shows the project.
TEST_F(PageProcessWindowTest, APageEndedWhileTheWindowIsHiddenComesBackAndKeepsSharing) {
  CpuLoad load(std::chrono::seconds(220));
  StatusHostThread host;
  ASSERT_TRUE(host) << "no session bus for the status-notifier host";
  Node window;
  ASSERT_NO_FATAL_FAILURE(connect_and_share(window));
  step("turn on automatic sync");
  const std::string automatic =
      "Automatically sync while Tollerwick is running. Uses this project’s accepted event rate and balance "
      "preference.";
  const auto on = [&] {
    Node box = by_role_and_name(window.p, ATSPI_ROLE_CHECK_BOX, automatic);
    return box && checked(box.p);
  };
  const Deadline turning;
  ASSERT_TRUE(waited(window.p, turning, "automatic sync turned on", [&] {
    return on() || (activate(window.p, ATSPI_ROLE_CHECK_BOX, automatic) && eventually(turning.within(SETTLE), on));
  }));

  step("close the window to the status icon");
  ASSERT_TRUE(window_shown(window)) << outline(window.p);
  ASSERT_TRUE(pressed(window.p, Deadline(), "Hide Drovane", [&] { return !window_shown(window); }));
  pid_t ended = -1;
  ASSERT_NO_FATAL_FAILURE(end_the_page(ended));
  hook(skill_use("use-hidden", "deploy"));
  const auto ids = recorded_event_ids();
  ASSERT_TRUE(ids && !ids->empty());
  const std::string recorded = ids->back();

  step("a cloud tick of the page loaded while hidden shares the event recorded after the end");
  // The page ticks every 30 s from its load.
  ASSERT_TRUE(waited(window.p, Deadline(2 * STEP_LIMIT), "the event uploaded",
                     [&] { return !running() || service.receipts(recorded) > 0; }))
      << log();
  ASSERT_TRUE(running());
  EXPECT_FALSE(window_shown(window));
  const auto pages = page_processes(app->pid());
  EXPECT_TRUE(pages.size() == 1 && pages.front() != ended);

  step("a second launch brings the window back");
  std::vector<std::string> env = accessible_environment(data, scratch / "second");
  fs::create_directories(scratch / "second");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = DROVANE_EXECUTABLE;
  char* argv[] = {exe.data(), nullptr};
  pid_t second = -1;
  ASSERT_EQ(::posix_spawn(&second, argv[0], nullptr, nullptr, argv, envp.data()), 0);
  int status = -1;
  ASSERT_TRUE(eventually(Deadline(), [&] { return ::waitpid(second, &status, WNOHANG) == second; }))
      << "the second launch did not end";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(waited(window.p, Deadline(), "the window shown with the project's timeline",
                     [&] { return !running() || (window_shown(window) && entries(window.p) == 3); }));
  ASSERT_TRUE(running());
}

}  // namespace
