// The bounds of the window tests' waits and the steps a run goes through: one wall-time bound per wait
// inside one budget per process, and the step printed as it starts and named when a wait gives up.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace window_wait {

using Clock = std::chrono::steady_clock;

// Every wait of a window test has one bound, counted in wall time including the calls it makes, and all
// of a process's waits end within WAIT_BUDGET of its start, well inside the test runner's 300 s: a run
// that is too slow fails with the step it waited for and what it saw, never by being killed.
inline const Clock::time_point PROCESS_START = Clock::now();
inline constexpr auto WAIT_BUDGET = std::chrono::seconds(235);
// A step is given this long, or what is left of the budget.
inline constexpr auto STEP_LIMIT = std::chrono::seconds(60);
// A call into the bus that never returns (the one kind of wait no bound above can end) stops the process
// here, naming the step it was in.
inline constexpr auto WATCHDOG_LIMIT = std::chrono::seconds(280);

inline Clock::time_point budget_end() { return PROCESS_START + WAIT_BUDGET; }

inline double seconds_since_start() {
  return std::chrono::duration<double>(Clock::now() - PROCESS_START).count();
}

// The bound of one wait. Helpers that wait take the bound of the step that calls them and never start one
// of their own, so nested waits cannot multiply.
class Deadline {
 public:
  explicit Deadline(Clock::duration limit = STEP_LIMIT) : end_(std::min(Clock::now() + limit, budget_end())) {}
  bool passed() const { return Clock::now() >= end_; }
  // A shorter bound inside this one, to pace a retry; never past this one.
  Deadline within(Clock::duration limit) const { return Deadline(std::min(Clock::now() + limit, end_), 0); }
  Clock::time_point end() const { return end_; }

 private:
  Deadline(Clock::time_point end, int) : end_(end) {}
  Clock::time_point end_;
};

// The step a case is at: printed as it starts, so a log shows where a run stopped, and named by the
// watchdog.
inline std::mutex& step_mutex() {
  static std::mutex m;
  return m;
}
inline std::string& current_step() {
  static std::string s;
  return s;
}
// The step, for a failure message written on another thread than the one that set it.
inline std::string step_now() {
  std::lock_guard lock(step_mutex());
  return current_step();
}
// Every step of this process with the time it started, to name the step an outside event happened in.
inline std::vector<std::pair<Clock::time_point, std::string>>& step_history() {
  static std::vector<std::pair<Clock::time_point, std::string>> h;
  return h;
}
// The step that was running at `when`.
inline std::string step_at(Clock::time_point when) {
  std::lock_guard lock(step_mutex());
  std::string at = "before the first step";
  for (const auto& [started, what] : step_history()) {
    if (started > when) break;
    at = what;
  }
  return at;
}
inline void step(const std::string& what) {
  {
    std::lock_guard lock(step_mutex());
    current_step() = what;
    step_history().emplace_back(Clock::now(), what);
  }
  std::printf("[%6.1f s] %s\n", seconds_since_start(), what.c_str());
  std::fflush(stdout);
}

// Started once per process: when a call has kept the process past WATCHDOG_LIMIT, the process ends with
// the step it was in, before the test runner's timeout would end it without a word.
inline void start_watchdog() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::thread([] {
      std::this_thread::sleep_until(PROCESS_START + WATCHDOG_LIMIT);
      const std::string at = step_now();
      std::fprintf(stderr, "\nwatchdog: a call into the bus or the window has not returned; the process ends "
                           "after %lld s in step: %s\n",
                   static_cast<long long>(WATCHDOG_LIMIT.count()), at.c_str());
      std::fflush(stdout);
      std::fflush(stderr);
      std::_Exit(1);
    }).detach();
  });
}

}  // namespace window_wait
