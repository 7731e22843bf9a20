// What the open window costs per feed poll in the real WebKitGTK window, summed over the app and its WebKit
// processes: CPU and page faults per poll, and the longest time the main loop was late for a heartbeat while
// an accessibility client listens. Four cases, each against the first: a project of 10 events with nothing
// new, the same project with one new event every poll, a project at the store's cap with nothing new, and
// the cap with one new event every poll (also against the small project's changed poll). Each is measured
// once the page has settled; what the page costs until then (its first paint after a reload) is a line of
// its own.
#include <atspi/atspi.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/main_loop.hpp"
#include "platform_testing/page.hpp"
#include "shell/desktop.hpp"
#include "skill_monitor/feed.hpp"
#include "skill_monitor/private_store.hpp"
#include "skill_monitor/projects.hpp"
#include "skill_monitor_testing/fake_app_handle.hpp"
#include "telemetry_core/store.hpp"
#include "bench_support.hpp"
#include "process_files.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace sm = skill_monitor;
namespace tc = telemetry_core;
using namespace tollerwick_drovane;

constexpr int POLLS = 20;
constexpr int POLL_MS = 1500;
// Settled: CPU per poll over SETTLE_POLLS polls has stopped falling (by more than SETTLE_FALL) from the
// window before. A page that never settles is measured after the last window and said so.
constexpr int SETTLE_POLLS = 3;
constexpr double SETTLE_FALL = 0.9;
constexpr int SETTLE_WINDOWS = 12;
constexpr auto FIRST_PAINT = std::chrono::seconds(6);
constexpr auto HEARTBEAT = std::chrono::milliseconds(5);

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "window_bench: %s failed\n", what);
  std::exit(1);
}

// A screen reader's first step: listen to everything the desktop's applications announce.
int a11y_client() {
  atspi_init();
  auto* listener = atspi_event_listener_new_simple([](const AtspiEvent*) {}, nullptr);
  for (const char* kind : {"object:", "window:", "focus:"}) atspi_event_listener_register(listener, kind, nullptr);
  atspi_event_main();
  return 0;
}

tc::Event make_event(std::uint64_t n, std::int64_t at) { return bench::busy_event(n, at); }

struct Project {
  std::string id;
  fs::path store;
};

Project approve(const fs::path& app_dir, const fs::path& folder, std::uint64_t first, std::uint64_t count) {
  sm::FakeAppHandle app(app_dir);
  fs::create_directories(folder);
  app.folder_answers.push_back(sm::DialogAnswer::chosen(folder));
  auto state = sm::monitor_pick_project(app);
  if (!state) die("approving a project");
  Project p{(*state)["selectedProjectId"], {}};
  auto dir = sm::journal(*sm::base(app), p.id);
  if (!dir) die("the project's folder");
  p.store = *dir / sm::STORE_FILE;
  auto store = tc::Store::open(p.store, sm::STORE_CAP, sm::STORE_RETENTION_MS);
  if (!store) die("opening a store");
  const std::int64_t now = app.now();
  std::vector<tc::Event> events;
  for (std::uint64_t n = 0; n < count; ++n) events.push_back(make_event(first + n, now - 3'600'000 + n));
  if (store->append_all(events, now).value_or(0) != count) die("filling a store");
  return p;
}

// A file of /proc, empty once its process is gone.
std::string slurp(const fs::path& p) { return process_files::read(p).value_or(""); }

// Fields of /proc/<pid>/stat after the command's closing parenthesis, numbered as proc(5) numbers them.
std::vector<std::string> stat_fields(const fs::path& p) {
  const std::string text = slurp(p);
  const auto close = text.rfind(')');
  std::vector<std::string> out = {"", "", ""};
  if (close == std::string::npos) return out;
  std::istringstream rest(text.substr(close + 2));
  for (std::string f; rest >> f;) out.push_back(f);
  return out;
}

struct Usage {
  double cpu_ms = 0;
  double faults = 0;
  std::map<std::string, double> cpu_by_process;  // by command name
  std::map<std::string, double> cpu_by_thread;    // WebKit's threads, by process and thread name
};

// Thread names without their numbers, so a pool's threads count as one.
std::string thread_kind(std::string name) {
  while (!name.empty() && (std::isdigit(static_cast<unsigned char>(name.back())) || name.back() == '-')) {
    name.pop_back();
  }
  return name;
}

void add_threads(Usage& u, pid_t pid, const std::string& process) {
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  static const double TICK_MS = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (pid_t tid : process_files::numbered(tasks)) {
    const auto f = stat_fields(tasks / std::to_string(tid) / "stat");
    if (f.size() <= 15) continue;
    std::string name = slurp(tasks / std::to_string(tid) / "comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    if (tid == pid) name = "main";
    u.cpu_by_thread[process + "/" + thread_kind(name)] += (std::stod(f[14]) + std::stod(f[15])) * TICK_MS;
  }
}

// CPU and faults of one process or thread, its exited threads included.
void add(Usage& u, const fs::path& stat, const std::string& name, double sign) {
  const auto f = stat_fields(stat);
  if (f.size() <= 15) return;
  static const double TICK_MS = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double cpu = (std::stod(f[14]) + std::stod(f[15])) * TICK_MS * sign;
  u.cpu_ms += cpu;
  u.cpu_by_process[name] += cpu;
  u.faults += (std::stod(f[10]) + std::stod(f[12])) * sign;
}

std::string command_name(pid_t pid) {
  std::string name = slurp("/proc/" + std::to_string(pid) + "/comm");
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// This process (but the thread that writes the benchmark's events) and everything it started (but the
// accessibility client): the web and network processes, their sandbox helpers.
Usage usage(pid_t skip_process, pid_t skip_thread) {
  std::set<pid_t> ours = {::getpid()};
  for (bool grew = true; grew;) {
    grew = false;
    for (pid_t pid : process_files::numbered("/proc")) {
      if (ours.contains(pid) || pid == skip_process) continue;
      const auto f = stat_fields("/proc/" + std::to_string(pid) + "/stat");
      if (f.size() > 4 && ours.contains(std::stoi(f[4]))) {
        ours.insert(pid);
        grew = true;
      }
    }
  }
  Usage u;
  for (pid_t pid : ours) {
    const std::string name = pid == ::getpid() ? std::string("app") : command_name(pid);
    add(u, "/proc/" + std::to_string(pid) + "/stat", name, 1);
    if (name.starts_with("WebKitWeb") || pid == ::getpid()) add_threads(u, pid, name);
  }
  if (skip_thread != 0) {
    add(u, "/proc/self/task/" + std::to_string(skip_thread) + "/stat", "app", -1);
  }
  return u;
}

std::uint64_t polls() {
  const auto r = sm::feed_reuse();
  return r.composed + r.reused;
}

struct Figures {
  double cpu_ms = 0;
  double faults = 0;
  double stall_ms = 0;
  std::map<std::string, double> cpu_by_process;
  std::map<std::string, double> cpu_by_thread;
  std::string crossed;
  int windows = 0;  // windows of SETTLE_POLLS polls it took to settle
  bool settled = false;
};

std::atomic<double> LATEST_STALL{0};
std::atomic<bool> BEATING{true};
std::atomic<pid_t> APPENDER{0};
// Which project gets one new event a poll: none, the small one or the cap.
enum class Appending { None, Small, Cap };
std::atomic<Appending> APPENDING{Appending::None};

constexpr auto SCRIPT_ANSWERS_WITHIN = std::chrono::seconds(60);

void evaluate_and_wait(tollerwick_drovane::Desktop& d, const std::string& body, std::string* out = nullptr) {
  const auto answer = platform_testing::evaluate_and_wait(*d.window, body, SCRIPT_ANSWERS_WITHIN);
  if (!answer) die("a script in the page");
  if (out) *out = answer->value_or("?");
}

std::map<std::string, double> per_poll(const std::map<std::string, double>& after,
                                       const std::map<std::string, double>& before, double n) {
  std::map<std::string, double> out;
  for (const auto& [name, ms] : after) {
    const auto was = before.find(name);
    out[name] = (ms - (was == before.end() ? 0 : was->second)) / n;
  }
  return out;
}

// CPU, faults and the longest stall per poll over the next `count` polls.
Figures measure(pid_t client, tollerwick_drovane::Desktop& d, int count) {
  evaluate_and_wait(d, "window.__crossed = {}; return true;");
  const Usage before = usage(client, APPENDER.load());
  const std::uint64_t first = polls();
  LATEST_STALL = 0;
  while (polls() < first + count) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const Usage after = usage(client, APPENDER.load());
  const double n = static_cast<double>(polls() - first);
  Figures out;
  out.cpu_ms = (after.cpu_ms - before.cpu_ms) / n;
  out.faults = (after.faults - before.faults) / n;
  out.stall_ms = LATEST_STALL.load();
  out.cpu_by_process = per_poll(after.cpu_by_process, before.cpu_by_process, n);
  out.cpu_by_thread = per_poll(after.cpu_by_thread, before.cpu_by_thread, n);
  evaluate_and_wait(d, "return window.__crossed;", &out.crossed);
  return out;
}

// Waits until CPU per poll stops falling between two windows, then measures POLLS polls.
Figures settled(pid_t client, tollerwick_drovane::Desktop& d) {
  double last = measure(client, d, SETTLE_POLLS).cpu_ms;
  int windows = 1;
  bool steady = false;
  while (!steady && windows < SETTLE_WINDOWS) {
    const double now = measure(client, d, SETTLE_POLLS).cpu_ms;
    ++windows;
    steady = now >= last * SETTLE_FALL;
    last = now;
  }
  Figures out = measure(client, d, POLLS);
  out.windows = windows;
  out.settled = steady;
  return out;
}

struct FirstPaint {
  double cpu_s = 0;  // app and WebKit, over FIRST_PAINT after the reload was asked for
  std::map<std::string, double> cpu_by_thread;
};

// Reloads the page, which shows the selected project, and sums what it costs over the next FIRST_PAINT.
FirstPaint reload(pid_t client, tollerwick_drovane::Desktop& d) {
  const Usage before = usage(client, APPENDER.load());
  evaluate_and_wait(d, "setTimeout(() => location.reload(), 0); return true;");
  std::this_thread::sleep_for(FIRST_PAINT);
  const Usage after = usage(client, APPENDER.load());
  return {(after.cpu_ms - before.cpu_ms) / 1000.0, per_poll(after.cpu_by_thread, before.cpu_by_thread, 1000.0)};
}

// Counts, in the page, how each feed answer crossed (its first character), so each case shows its mix.
constexpr const char* COUNT_CROSSINGS = R"JS(
  window.__crossed = {};
  const proto = Object.getPrototypeOf(window.webkit.messageHandlers.drovane);
  const original = proto.postMessage;
  proto.postMessage = function (message) {
    const feed = message.includes('"cmd":"monitor_feed"');
    const count = (text) => {
      if (feed) window.__crossed[text[0]] = (window.__crossed[text[0]] || 0) + 1;
    };
    // An answer is the message of a refused reply; a build that answered with a value is counted too, so
    // the benchmark compares the two.
    return original.call(this, message).then(
      (text) => {
        count(text);
        return text;
      },
      (answer) => {
        count(answer.message);
        throw answer;
      });
  };
)JS";

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--a11y-client") == 0) return a11y_client();
  ::unsetenv("NO_AT_BRIDGE");

  std::string pattern = (fs::temp_directory_path() / "window-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp");
  const fs::path tmp = pattern;
  ::setenv("XDG_DATA_HOME", (tmp / "data").c_str(), 1);
  const fs::path app_dir = tmp / "data/io.tollerwick.drovane";
  // The last one approved is the one the page shows first.
  const Project cap = approve(app_dir, tmp / "cap", 0, sm::STORE_CAP);
  const Project small = approve(app_dir, tmp / "small", 20'000'000, 10);

  pid_t client = 0;
  char self[] = "/proc/self/exe";
  char flag[] = "--a11y-client";
  char* client_argv[] = {self, flag, nullptr};
  if (::posix_spawn(&client, self, nullptr, nullptr, client_argv, environ) != 0) die("starting the client");

  platform_testing::PageSettings page;
  page.early_scripts = {COUNT_CROSSINGS};
  platform_testing::use_page_settings(page);
  AppContext context = build_app_context();
  DesktopSeams seams;
  Figures base, small_new, cap_same, cap_new;
  FirstPaint small_paint, cap_paint;
  std::thread controller;
  std::thread heartbeat;
  std::thread appender;
  seams.on_ready = [&](Desktop& d) {
    heartbeat = std::thread([] {
      ::pthread_setname_np(::pthread_self(), "bench-heartbeat");
      while (BEATING) {
        const auto sent = bench::Clock::now();
        platform::run_on_main([sent] {
          const double late = bench::since_ms(sent);
          if (late > LATEST_STALL.load()) LATEST_STALL = late;
        });
        std::this_thread::sleep_for(HEARTBEAT);
      }
    });
    appender = std::thread([&] {
      ::pthread_setname_np(::pthread_self(), "bench-appender");
      APPENDER = static_cast<pid_t>(::gettid());
      auto cap_store = tc::Store::open(cap.store, sm::STORE_CAP, sm::STORE_RETENTION_MS);
      auto small_store = tc::Store::open(small.store, sm::STORE_CAP, sm::STORE_RETENTION_MS);
      if (!cap_store || !small_store) die("opening the projects' stores");
      for (std::uint64_t n = 30'000'000; BEATING; ++n) {
        std::this_thread::sleep_for(std::chrono::milliseconds(POLL_MS));
        const Appending to = APPENDING;
        if (to == Appending::None) continue;
        const std::int64_t now = sm::FakeAppHandle().now();
        auto& store = to == Appending::Cap ? cap_store : small_store;
        if (!store->append(make_event(n, now), now)) die("appending");
      }
    });
    controller = std::thread([&] {
      ::pthread_setname_np(::pthread_self(), "bench-control");
      std::this_thread::sleep_for(std::chrono::seconds(6));  // the page starts, the client attaches
      sm::FakeAppHandle app(app_dir);
      const auto step = [](const char* what) { std::fprintf(stderr, "window_bench: %s\n", what); };
      step("first paint: 10 events");
      small_paint = reload(client, d);
      step("baseline: 10 events, same");
      base = settled(client, d);
      APPENDING = Appending::Small;
      step("10 events, one new event a poll");
      small_new = settled(client, d);
      APPENDING = Appending::None;
      if (!sm::monitor_select_project(app, cap.id)) die("selecting the cap");
      step("first paint: 10,000 events");
      cap_paint = reload(client, d);
      step("cap: 10,000 events, same");
      cap_same = settled(client, d);
      APPENDING = Appending::Cap;
      step("cap: one new event a poll");
      cap_new = settled(client, d);
      APPENDING = Appending::None;
      platform::run_on_main([&d] { d.app->quit(0); });
    });
  };
  const int status = run_desktop(context, seams);
  BEATING = false;
  if (controller.joinable()) controller.join();
  if (heartbeat.joinable()) heartbeat.join();
  if (appender.joinable()) appender.join();
  if (client > 0) {
    ::kill(client, SIGTERM);
    ::waitpid(client, nullptr, 0);
  }
  std::error_code ec;
  fs::remove_all(tmp, ec);
  if (status != 0) die("the window");

  std::printf("window_bench: per feed poll, app and WebKit processes together, accessibility client attached\n");
  std::printf("%-28s %12s %10s %16s %14s\n", "case", "CPU ms/poll", "ratio", "faults/poll", "stall ms max");
  const auto threads = [](const std::map<std::string, double>& by_thread, const char* unit) {
    std::vector<std::pair<double, std::string>> top;
    for (const auto& [name, ms] : by_thread) top.emplace_back(ms, name);
    std::sort(top.rbegin(), top.rend());
    std::printf("%-28s", "");
    for (std::size_t i = 0; i < top.size() && i < 8; ++i) std::printf(" %s %.1f%s", top[i].second.c_str(), top[i].first, unit);
    std::printf("\n");
  };
  // The heartbeat and the thread that reads /proc are this benchmark's own; they cost more while the main
  // loop is busier, so each case is also given without them.
  const auto own = [](const Figures& f) {
    double ms = 0;
    for (const auto& [name, cpu] : f.cpu_by_thread) {
      if (name == "app/bench-heartbeat" || name == "app/bench-control") ms += cpu;
    }
    return f.cpu_ms - ms;
  };
  const auto row = [&](const char* name, const Figures& f, const char* goal) {
    std::printf("%-28s %12.1f %9.2fx %16.0f %14.1f   %s\n", name, f.cpu_ms, f.cpu_ms / base.cpu_ms, f.faults,
                f.stall_ms, goal);
    std::printf("%-28s without the benchmark's threads %.1f ms, %.2fx\n", "", own(f), own(f) / own(base));
    std::printf("%-28s", "");
    for (const auto& [process, ms] : f.cpu_by_process) std::printf(" %s %.1f", process.c_str(), ms);
    std::printf("; feed answers crossed as %s; %s after %d windows of %d polls\n", f.crossed.c_str(),
                f.settled ? "settled" : "NOT SETTLED", f.windows, SETTLE_POLLS);
    threads(f.cpu_by_thread, "");
  };
  row("baseline: 10 events, same", base, "");
  row("10 events, one new a poll", small_new, "");
  row("cap: 10,000 events, same", cap_same, "goal <= 1.5x, stall <= 8 ms");
  row("cap: one new event a poll", cap_new, "goal <= 2x, stall <= 8 ms");
  std::printf("%-28s against 10 events with one new a poll: %.2fx, %.2fx without the benchmark's threads   "
              "goal <= 1.5x\n",
              "", cap_new.cpu_ms / small_new.cpu_ms, own(cap_new) / own(small_new));
  const auto paint = [&](const char* name, const FirstPaint& f, const char* goal) {
    std::printf("%-28s %9.2f CPU-s in the first %llds after a reload, %.2fx   %s\n", name, f.cpu_s,
                static_cast<long long>(FIRST_PAINT.count()), f.cpu_s / small_paint.cpu_s, goal);
    threads(f.cpu_by_thread, "s");
  };
  paint("first paint: 10 events", small_paint, "");
  paint("first paint: 10,000 events", cap_paint, "goal: close to 10 events");
  return 0;
}
