// Times hook runs of the real executable against a static no-op process and one durable SQLite commit,
// interleaved round by round so that drift on the machine hits every case alike.
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "skill_monitor/hand_off.hpp"
#include "skill_monitor/journal_files.hpp"
#include "skill_monitor/private_store.hpp"
#include "skill_monitor/projects.hpp"
#include "skill_monitor/uuid.hpp"
#include "telemetry_core/store.hpp"

// Each child process gets this environment unchanged.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace sm = skill_monitor;
using nlohmann::json;

// One timed command: its argument list, its standard input, an untimed setup step, and the timings
// collected from its runs.
struct Case {
  std::string name;
  std::vector<std::string> args;
  fs::path input;                  // standard input; /dev/null when empty
  std::function<void()> prepare;   // untimed, before every run
  // One entry per timed run, in milliseconds.
  std::vector<double> ms;
};

// Subtracting seconds and nanoseconds separately lets a negative nanosecond part borrow. For
// example, {1 s, 900,000,000 ns} to {2 s, 100,000,000 ns} gives 1000 − 800 = 200 ms.
double since_ms(const timespec& a, const timespec& b) {
  return (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6;
}

// The time covers spawning, the whole run and reaping the child. Standard input is opened from the
// case's file in the child.
double run_once(const Case& c) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string input = c.input.empty() ? "/dev/null" : c.input.string();
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(), O_RDONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  timespec start{}, end{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so args[0] must be a path to the executable.
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) std::exit(1);
  int status = 0;
  waitpid(pid, &status, 0);
  clock_gettime(CLOCK_MONOTONIC, &end);
  posix_spawn_file_actions_destroy(&actions);
  // A signal or any non-zero exit stops the whole benchmark, so a failing hook never yields a
  // timing.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s: exit status %d\n", c.name.c_str(), status);
    std::exit(1);
  }
  return since_ms(start, end);
}

// Copies and flushes, so that the timed run does not pay for writing back the copy.
void durable_copy(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  // Only the owner may read and write the copy.
  fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write);
  // Flushing both the file and its folder puts the data and its folder entry on disk before the
  // timed run.
  for (const fs::path& p : {to, to.parent_path()}) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    ::fsync(fd);
    ::close(fd);
  }
}

// Interpolates linearly between ranks. With five samples, q = 0.9 gives at = 3.6, which is v[3] +
// 0.6 × (v[4] − v[3]). q = 0.5 lands on v[2] exactly.
double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  const double at = q * static_cast<double>(v.size() - 1);
  const auto lo = static_cast<std::size_t>(at);
  const auto hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (at - static_cast<double>(lo));
}

// Counts the rows the store returns for the present moment; a store that fails to open counts as
// 0.
std::size_t rows(const fs::path& dir) {
  auto s = sm::store(dir);
  if (!s) return 0;
  auto e = s->events(sm::now());
  return e ? e->size() : 0;
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "setup check failed: %s\n", what);
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // There are 200 timed rounds unless the first argument gives another count.
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  const char* tmp = std::getenv("TMPDIR");
  // Uses TMPDIR when set, otherwise /var/tmp.
  std::string pattern = std::string(tmp != nullptr ? tmp : "/var/tmp") + "/drovane-hook-bench-XXXXXX";
  check(::mkdtemp(pattern.data()) != nullptr, "temporary directory");
  // Paths handed to the hook are canonical, with symbolic links resolved.
  const fs::path base = fs::canonical(pattern);
  const fs::path root = base / "skill-monitor";
  const fs::path folder = base / "proj";
  fs::create_directories(folder);
  check(bool(sm::private_dir(root)), "root");

  // unlisted is never saved to projects.json, so case (d) runs against a project that is not
  // approved.
  const std::string id = *sm::uuid::random_v4_text();
  const std::string unlisted = *sm::uuid::random_v4_text();
  sm::State state;
  sm::Project p;
  p.id = id;
  p.name = "proj";
  p.path = folder;
  p.hooks_installed = true;
  state.projects.push_back(p);
  check(bool(sm::save(root, state)), "projects.json");
  auto dir = sm::journal(root, id);
  check(dir && sm::identity(*dir), "private directory and key");
  check(bool(sm::store(*dir)) && bool(sm::spool(*dir)), "store and spool");
  const fs::path store_file = *dir / sm::STORE_FILE;
  const fs::path empty_copy = base / "empty.sqlite";
  // A snapshot of the freshly made store, taken before any event, is restored before cases (a) and
  // (e).
  durable_copy(store_file, empty_copy);

  // 10,000 rows through the store itself, on a memory file system where its flushes cost nothing.
  const fs::path full_copy = base / "full.sqlite";
  {
    std::string shm_pattern = "/dev/shm/drovane-hook-bench-XXXXXX";
    // If /dev/shm cannot take a folder, filling falls back to a folder on disk under base.
    const bool in_memory = ::mkdtemp(shm_pattern.data()) != nullptr;
    const fs::path fill_dir = in_memory ? fs::path(shm_pattern) : base / "fill";
    fs::create_directories(fill_dir);
    {
    // The inner scope closes the store before its file is copied.
    auto s = telemetry_core::Store::open(fill_dir / "events.sqlite", sm::STORE_CAP, sm::STORE_RETENTION_MS);
    check(bool(s), "fill store");
    const std::int64_t now = sm::now();
    telemetry_core::Event e;
    e.project_id = std::string(64, 'a');
    e.session_id = std::string(64, 'b');
    e.source_version = "unknown";
    for (std::size_t i = 0; i < sm::STORE_CAP; ++i) {
      char hex[65];
      // Prints i as 64 hex digits, so each event id is distinct; 255 ends in "0ff".
      std::snprintf(hex, sizeof hex, "%064zx", i);
      e.event_id = hex;
      e.received_ms = now - 3'600'000 + static_cast<std::int64_t>(i);
      // Even rows are session starts and odd rows are session ends.
      e.activity = telemetry_core::Activity::of(i % 2 ? telemetry_core::ActivityKind::SessionEnded
                                                      : telemetry_core::ActivityKind::SessionStarted);
      check(bool(s->append(e, now)), "fill append");
    }
    }
    durable_copy(fill_dir / "events.sqlite", full_copy);
    fs::remove_all(fill_dir);
  }

  const fs::path ref_db = base / "reference.sqlite";
  {
    sqlite3* db = nullptr;
    check(sqlite3_open(ref_db.c_str(), &db) == SQLITE_OK, "reference db");
    // The reference database uses journal mode DELETE and one keyed table, and
    // REFERENCE_EXECUTABLE commits into it.
    sqlite3_exec(db, "PRAGMA journal_mode=DELETE; CREATE TABLE t(id TEXT PRIMARY KEY, body TEXT);", nullptr,
                 nullptr, nullptr);
    sqlite3_close(db);
    fs::permissions(ref_db, fs::perms::owner_read | fs::perms::owner_write);
  }

  const fs::path session_start = base / "session-start.json";
  const fs::path bash_use = base / "bash.json";
  std::ofstream(session_start) << json{{"hook_event_name", "SessionStart"}, {"session_id", "bench"},
                                       {"cwd", folder.string()}, {"source", "startup"}}
                                      .dump();
  std::ofstream(bash_use) << json{{"hook_event_name", "PreToolUse"}, {"session_id", "bench"}, {"cwd", folder.string()},
                                  {"tool_name", "Bash"}, {"tool_use_id", "t-1"}, {"tool_input", {{"command", "ls"}}}}
                                 .dump();

  const std::string drovane = DROVANE_EXECUTABLE;
  // The order of these cases is fixed: the checks and ratios below pick them by index, from 0 (the
  // no-op) to 7 (case (e)).
  std::vector<Case> cases;
  cases.push_back({"static no-op process", {NOOP_EXECUTABLE}, {}, [] {}, {}});
  cases.push_back({"no-op loading drovane's libraries", {NOOP_LINKED_EXECUTABLE}, {}, [] {}, {}});
  cases.push_back({"reference: one durable SQLite commit", {REFERENCE_EXECUTABLE, ref_db.string()}, {}, [] {}, {}});
  cases.push_back({"(a) SessionStart, empty queue, empty store", {drovane, "--skill-hook", root.string(), id},
                   session_start, [&] { durable_copy(empty_copy, store_file); }, {}});
  cases.push_back({"(b) SessionStart into a store at the cap", {drovane, "--skill-hook", root.string(), id},
                   session_start, [&] { durable_copy(full_copy, store_file); }, {}});
  cases.push_back({"(c) PreToolUse of a non-Skill tool", {drovane, "--skill-hook", root.string(), id}, bash_use,
                   [] {}, {}});
  cases.push_back({"(d) project not approved", {drovane, "--skill-hook", root.string(), unlisted}, session_start,
                   [] {}, {}});
  // What a holder pays for the siblings' events it takes: their commit, the flush of the store's folder
  // before their files go, and the files' removal.
  constexpr std::size_t SIBLINGS = 8;
  // Case (e) appears only in the timing table; it has no ratio below.
  cases.push_back({"(e) SessionStart taking 8 hand-offs", {drovane, "--skill-hook", root.string(), id}, session_start,
                   [&] {
                     // Restores the empty store, then leaves SIBLINGS hand-offs with ids 0 to 7 in
                     // the project's folder for the timed run to take.
                     durable_copy(empty_copy, store_file);
                     telemetry_core::Event e;
                     e.project_id = std::string(64, 'a');
                     e.session_id = std::string(64, 'b');
                     e.source_version = "unknown";
                     e.received_ms = sm::now();
                     e.activity = telemetry_core::Activity::of(telemetry_core::ActivityKind::SessionStarted);
                     for (std::size_t i = 0; i < SIBLINGS; ++i) {
                       char hex[65];
                       std::snprintf(hex, sizeof hex, "%064zx", i);
                       e.event_id = hex;
                       check(bool(sm::hand_off(*dir, e)), "(e) hand-off");
                     }
                   },
                   {}});

  // The runs must do what their names say.
  Case& a = cases[3];
  // These references stay valid because nothing is added to the vector after this point.
  Case& b = cases[4];
  a.prepare();
  run_once(a);
  // One SessionStart into the empty store must leave exactly one row.
  check(rows(*dir) == 1, "(a) records one event");
  cases[7].prepare();
  run_once(cases[7]);
  // The run's own event plus the eight taken hand-offs give SIBLINGS + 1 rows, with none left
  // waiting.
  check(rows(*dir) == SIBLINGS + 1 && !sm::hand_offs_waiting(*dir), "(e) takes every hand-off");
  b.prepare();
  run_once(b);
  {
    auto s = sm::store(*dir);
    // Adding one event to a full store must keep the count at STORE_CAP and report exactly one
    // eviction.
    check(s && rows(*dir) == sm::STORE_CAP && s->evicted() && *s->evicted() == 1, "(b) evicts one row at the cap");
  }

  // Five untimed rounds of every case come before any timing.
  for (int warm = 0; warm < 5; ++warm) {
    for (auto& c : cases) {
      c.prepare();
      run_once(c);
    }
  }
  for (int r = 0; r < rounds; ++r) {
    for (auto& c : cases) {
      c.prepare();
      c.ms.push_back(run_once(c));
    }
  }

  std::printf("hook runs, %d interleaved rounds (milliseconds: median, 10th-90th percentile)\n", rounds);
  std::vector<double> medians;
  for (const auto& c : cases) {
    medians.push_back(percentile(c.ms, 0.5));
    std::printf("  %-44s %7.2f  [%6.2f - %6.2f]\n", c.name.c_str(), medians.back(), percentile(c.ms, 0.1),
                percentile(c.ms, 0.9));
  }
  // Index 0 is the static no-op and index 2 is the SQLite reference.
  const double noop = medians[0];
  const double reference = medians[2];
  const struct {
    const char* what;
    double ratio;
    // The largest ratio accepted. A 0 only prints the ratio, as a floor, with no verdict.
    double wanted;
  } ratios[] = {
      {"(a) / reference", medians[3] / reference, 1.5},
      {"(b) / reference", medians[4] / reference, 2.0},
      {"(c) / no-op", medians[5] / noop, 2.0},
      {"(d) / no-op", medians[6] / noop, 2.0},
      {"linked no-op / no-op", medians[1] / noop, 0},
  };
  for (const auto& r : ratios) {
    if (r.wanted > 0) {
      std::printf("  %-22s %5.2fx  (wanted within %.1fx: %s)\n", r.what, r.ratio, r.wanted,
                  r.ratio <= r.wanted ? "yes" : "NO");
    } else {
      std::printf("  %-22s %5.2fx  (the floor of any run of drovane)\n", r.what, r.ratio);
    }
  }
  // ratios[0] is (a) divided by the reference.
  std::printf("headline (a) / reference: %.2fx\n", ratios[0].ratio);

  // Cleanup errors go into ec rather than ending the run with an exception.
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
