// A bounded CPU load of a test's own, so faults that show only on a busy machine show in the test.
#pragma once

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace window_load {

// Three busy processes per core, each ending by itself after `limit` and all of them when this goes. With
// DROVANE_FAULT_QUIET=1 in the environment there are none, to run the same cases on a quiet machine.
class CpuLoad {
 public:
  explicit CpuLoad(std::chrono::seconds limit) {
    if (const char* quiet = std::getenv("DROVANE_FAULT_QUIET"); quiet && std::string_view(quiet) == "1") return;
    // The cores this process may run on, which a CPU affinity can make fewer than the machine's.
    cpu_set_t usable_cores;
    CPU_ZERO(&usable_cores);
    const long cores = ::sched_getaffinity(0, sizeof usable_cores, &usable_cores) == 0
                           ? std::max(1, CPU_COUNT(&usable_cores))
                           : std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
    for (long i = 0; i < 3 * cores; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        const auto stop = std::chrono::steady_clock::now() + limit;
        volatile unsigned long spin = 0;
        while (std::chrono::steady_clock::now() < stop) {
          for (int k = 0; k < 100000; ++k) spin = spin + 1;
        }
        ::_exit(0);
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  CpuLoad(const CpuLoad&) = delete;
  CpuLoad& operator=(const CpuLoad&) = delete;
  ~CpuLoad() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }

 private:
  std::vector<pid_t> pids_;
};

}  // namespace window_load
