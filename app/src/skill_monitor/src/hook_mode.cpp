#include "skill_monitor/hook_mode.hpp"

#include <errno.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "claude_adapter/adapter.hpp"
#include "skill_monitor/hand_off.hpp"
#include "skill_monitor/journal_files.hpp"
#include "skill_monitor/private_store.hpp"
#include "skill_monitor/projects.hpp"
#include "support/files.hpp"
#include "telemetry_core/retry.hpp"

namespace skill_monitor {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using telemetry_core::Event;
using telemetry_core::retry::RetrySpool;

// Claude Code runs matching hooks in parallel, so a busy lock usually means a sibling run that ends within
// milliseconds. Giving up at once would lose its event; this budget stays far inside the entries' 5 s. A run
// still without the lock then queues its event for the next run or feed poll to replay, and leaves enough of
// the whole-run deadline for that.
constexpr auto LOCK_PATIENCE = std::chrono::milliseconds(2000);
constexpr auto QUEUE_PATIENCE = HOOK_RUN_DEADLINE - std::chrono::milliseconds(500);
constexpr long LOCK_PAUSE_NS = 2'000'000;
constexpr long LOCK_TICK_NS = 50'000'000;

enum class Kind { Hook, Report };

void pause_briefly() {
  timespec pause{0, LOCK_PAUSE_NS};
  ::nanosleep(&pause, nullptr);
}

bool recordable(const Project& p) { return !p.paused && p.hooks_installed; }

enum class Listing { Recordable, Held, Gone };

// Held: listed but paused or with its hooks off, or the list unreadable just now.
Listing listing(const fs::path& root, std::string_view id) {
  auto state = read_state(root);
  if (!state) return Listing::Held;
  auto found = project(*state, id);
  if (!found) return Listing::Gone;
  return recordable(**found) ? Listing::Recordable : Listing::Held;
}

bool still_recordable(const fs::path& root, std::string_view id) { return listing(root, id) == Listing::Recordable; }

void wake(int) {}

// Sibling runs wait for operation.lock in the kernel's queue rather than by polling it: a crowd that polls
// takes the processor from the one run holding the lock and stretches every wait behind it. A repeating
// timer interrupts the wait, so a tick that lands before the wait begins only costs one period. Each tick
// also tries `stop_waiting` (handing the event off once the folder has room again) and ends the wait busy when
// it succeeds.
Result<support::UniqueFd> patient_operation_lock(const fs::path& dir, Clock::time_point deadline,
                                                 const std::function<bool()>& stop_waiting) {
  auto fd = lock_file(dir / OPERATION_LOCK_FILE);
  if (!fd) return fd;
  if (::flock(fd->get(), LOCK_EX | LOCK_NB) == 0) return fd;
  if (errno != EWOULDBLOCK) return std::unexpected(err());
  struct sigaction on_wake{};
  on_wake.sa_handler = wake;  // no SA_RESTART: the tick must end the wait with EINTR
  ::sigemptyset(&on_wake.sa_mask);
  if (::sigaction(SIGUSR1, &on_wake, nullptr) != 0) return std::unexpected(err());
  sigevent tick{};
  tick.sigev_notify = SIGEV_SIGNAL;
  tick.sigev_signo = SIGUSR1;
  timer_t timer{};
  if (::timer_create(CLOCK_MONOTONIC, &tick, &timer) != 0) return std::unexpected(err());
  itimerspec every{};
  every.it_value.tv_nsec = LOCK_TICK_NS;
  every.it_interval.tv_nsec = LOCK_TICK_NS;
  int locked = -1;
  if (::timer_settime(timer, 0, &every, nullptr) == 0) {
    while ((locked = ::flock(fd->get(), LOCK_EX)) != 0 && errno == EINTR && Clock::now() < deadline &&
           !stop_waiting()) {
    }
  }
  (void)::timer_delete(timer);
  if (locked != 0) return fail(text::BUSY, ErrorKind::Busy);
  return fd;
}

void patient_enqueue(const RetrySpool& spool, const Event& event, Clock::time_point deadline) {
  for (;;) {
    auto queued = spool.enqueue(event);
    if (queued || !telemetry_core::retry::is_busy(queued.error()) || Clock::now() >= deadline) return;
    pause_briefly();
  }
}

// A run that could not get operation.lock may queue an event just after this look; it waits for the next run
// or feed poll. Anything unclear is left to the replay itself.
bool queue_may_hold_events(const fs::path& dir) {
  using namespace telemetry_core::retry;
  const fs::path file = dir / SPOOL_DIR / JOURNAL_FILE;
  auto bytes = support::files::read_regular(file.native(), MAX_JOURNAL_BYTES + 1);
  if (!bytes) return bytes.error() != std::errc::no_such_file_or_directory;
  auto journal = read_journal(*bytes);
  return !journal || !journal->events.empty();
}

std::optional<Event> to_event(const claude_adapter::Adapter& adapter, Kind kind, std::string_view payload,
                              std::int64_t at) {
  if (kind == Kind::Report) {
    auto reported = adapter.report(payload, at);
    if (!reported) return std::nullopt;
    return std::move(*reported);
  }
  auto observed = adapter.observe(payload, at);
  if (!observed) return std::nullopt;
  return std::move(*observed);
}

void run(Kind kind, const fs::path& root, std::string_view id, int input_fd) {
  const Clock::time_point started = Clock::now();
  if (!private_dir(root)) return;
  fs::path project_path;
  {
    auto state = read_state(root);
    if (!state) return;
    auto found = project(*state, id);
    if (!found || !recordable(**found)) return;
    project_path = (*found)->path;
  }
  // Nothing before this point has touched standard input.
  auto dir = journal(root, id);
  if (!dir) return;
  auto key = identity(*dir);
  if (!key) return;
  auto adapter = claude_adapter::Adapter::create(project_path.native(), telemetry_core::Identity(*key),
                                                 std::string(HOOK_SOURCE_VERSION));
  key->fill(0);
  if (!adapter) return;

  auto payload = claude_adapter::bounded_input(input_fd);
  if (!payload) return;

  // The event, and the store and queue where they exist already, are made before the lock, so that it is
  // held only for the checks and the commit: with a crowd of sibling runs waiting, each moment under it is
  // paid by all of them. Creating either stays under the lock, after the checks.
  const std::int64_t at = now();
  const std::optional<Event> event = to_event(*adapter, kind, *payload, at);
  if (!event) return;
  const bool made = support::files::status_nofollow((*dir / STORE_FILE).native()).has_value() &&
                    support::files::status_nofollow((*dir / SPOOL_DIR).native()).has_value();
  Result<RetrySpool> queue = std::unexpected(err());
  Result<telemetry_core::Store> events = std::unexpected(err());
  if (made) {
    queue = spool(*dir);
    events = store(*dir);
  }

  const Clock::time_point queue_deadline = started + QUEUE_PATIENCE;
  bool handed = false;
  auto lock = project_operation_lock(*dir);
  if (!lock && lock.error().kind != ErrorKind::Busy) return;
  if (!still_recordable(root, id)) return;
  if (!lock) {
    // A sibling holds the lock and every holder moves what was handed off into its own commit, so the run
    // ends once its event is durably handed over instead of waiting for one commit per sibling. Taking the
    // lock when it has come free meanwhile stores what a holder that looked too early left behind.
    handed = hand_off(*dir, *event).has_value();
    if (handed) {
      lock = project_operation_lock(*dir);
    } else {
      // The folder was full: a holder empties it at its next commit.
      lock = patient_operation_lock(*dir, std::min(Clock::now() + LOCK_PATIENCE, queue_deadline),
                                    [&] { return handed = hand_off(*dir, *event).has_value(); });
      if (!handed && !lock && lock.error().kind != ErrorKind::Busy) return;
    }
    // Paused meanwhile: what was handed off waits like a queued event, nothing more is moved. Forgotten: a
    // forget removes hand-offs once more after dropping the project from the list, so whichever of the two
    // looks last takes this one away.
    const Listing now_listed = listing(root, id);
    if (handed && now_listed == Listing::Gone) withdraw_hand_off(*dir, *event);
    if (now_listed != Listing::Recordable || (handed && !lock)) return;
  }

  if (!queue) queue = spool(*dir);
  if (!lock) {
    // Siblings kept the lock past its budget: the spool takes the event with its own lock, and the next
    // holder of operation.lock replays it.
    if (queue) patient_enqueue(*queue, *event, queue_deadline);
    return;
  }
  if (!events) events = store(*dir);
  const Event* own = handed ? nullptr : &*event;
  if (events) {
    // With siblings' events waiting, the commit grows with them and may outlast this run's deadline; made
    // durable on its own first, this run's event survives a run ended mid-commit.
    if (own != nullptr && hand_offs_waiting(*dir) && hand_off(*dir, *event)) own = nullptr;
    // Replaying an empty queue would rewrite and flush an empty journal on every run.
    const bool replay = queue && queue_may_hold_events(*dir);
    const Moved moved = move_into_store(*dir, queue ? &*queue : nullptr, *events, own, at, replay);
    if (own != nullptr && !moved.own_stored && queue) patient_enqueue(*queue, *event, queue_deadline);
  } else if (queue && own != nullptr) {
    patient_enqueue(*queue, *event, queue_deadline);
  }
}

[[noreturn]] void end_run(int) { ::_exit(0); }

}  // namespace

bool hook_run_requested(int argc, char** argv) {
  if (argv == nullptr || argc < 2 || argv[1] == nullptr) return false;
  const std::string_view flag = argv[1];
  return flag == HOOK_FLAG || flag == REPORT_FLAG;
}

void bound_hook_process() {
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const rlimit no_core{0, 0};
  (void)::setrlimit(RLIMIT_CORE, &no_core);
  (void)::signal(SIGXFSZ, SIG_IGN);
  struct sigaction on_deadline {};
  on_deadline.sa_handler = end_run;
  ::sigemptyset(&on_deadline.sa_mask);
  (void)::sigaction(SIGALRM, &on_deadline, nullptr);
  using std::chrono::duration_cast;
  using std::chrono::microseconds;
  using std::chrono::seconds;
  const auto whole = duration_cast<seconds>(HOOK_RUN_DEADLINE);
  itimerval timer{};
  timer.it_value.tv_sec = static_cast<time_t>(whole.count());
  timer.it_value.tv_usec = static_cast<suseconds_t>(duration_cast<microseconds>(HOOK_RUN_DEADLINE - whole).count());
  (void)::setitimer(ITIMER_REAL, &timer, nullptr);
}

bool handle_hook(std::span<const std::string> args, int input_fd) {
  if (args.size() < 2) return false;
  Kind kind;
  if (args[1] == HOOK_FLAG) {
    kind = Kind::Hook;
  } else if (args[1] == REPORT_FLAG) {
    kind = Kind::Report;
  } else {
    return false;
  }
  if (args.size() != 4) return true;
  try {
    run(kind, fs::path(args[2]), args[3], input_fd);
  } catch (...) {
    // A hook run reports nothing, whatever went wrong inside it.
  }
  return true;
}

bool handle_hook(int argc, char** argv) {
  if (!hook_run_requested(argc, argv)) return false;
  try {
    const std::vector<std::string> args(argv, argv + argc);
    return handle_hook(args, STDIN_FILENO);
  } catch (...) {
    return true;
  }
}

}  // namespace skill_monitor
