// What replaying a full retry queue into an empty event store costs, against one durable SQLite transaction of
// the same rows measured alongside.
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <type_traits>
#include <vector>

#include "telemetry_core/retry.hpp"
#include "telemetry_core/sqlite.hpp"
#include "telemetry_core/store.hpp"
#include "bench_support.hpp"

namespace {

using namespace bench;

namespace fs = std::filesystem;
using namespace telemetry_core;

// The number of queued events, also handed to the spool as its capacity; the replay must drain
// exactly this many.
constexpr std::size_t QUEUE = 256;
// The cap handed to every store here; the 256 events stay far below it.
constexpr std::uint64_t CAP = 10'000;
constexpr int ROUNDS = 7;

// Event n is stamped NOW - (256 - n): event 0 at 256 before NOW, event 255 at one before, so all
// lie in the past in rising order. Since n < QUEUE, the unsigned subtraction never wraps.
Event make_event(std::uint64_t n) {
  Event e = bench::numbered_event(n, NOW - static_cast<std::int64_t>(QUEUE - n));
  e.invocation_id = std::string(64, 'd');
  e.skill = "review-pull-request";
  // n % 4 == 3 (3, 7, 11, ...) marks 64 of the 256 events as failed invocations, the rest as plain
  // invocations.
  e.activity = Activity::of(n % 4 == 3 ? ActivityKind::InvocationFailed : ActivityKind::Invoked);
  return e;
}


// The rows of a full queue, inserted into a table of the store's shape in one durable transaction.
double baseline(const fs::path& dir, int round, const std::vector<Event>& events) {
  // The round's number in the file name gives each round a fresh file and table.
  auto c = need(sqlite::Connection::open((dir / ("baseline-" + std::to_string(round) + ".sqlite")).string()), "open");
  need(c.exec("PRAGMA journal_mode=DELETE; PRAGMA secure_delete=ON; CREATE TABLE events(id TEXT PRIMARY KEY, "
              "received_ms INTEGER NOT NULL, terminal INTEGER NOT NULL, body TEXT NOT NULL)"),
       "baseline schema");
  // The clock starts after the schema is made, so only the transaction, its prepare and its
  // inserts are timed.
  const auto start = Clock::now();
  auto tx = need(sqlite::Transaction::begin(c), "begin");
  auto insert = need(c.prepare(bench::INSERT_EVENT_ROW), "prepare");
  for (const Event& e : events) bench::insert_event_row(insert, e);
  need(tx.commit(), "commit");
  return since_ms(start);
}

// The store's part of a replay alone: the same events in one append_all.
double append_all_only(const fs::path& dir, int round, const std::vector<Event>& events) {
  // Opening the store happens before the clock starts, as with the baseline's schema.
  auto store = need(Store::open(dir / ("direct-" + std::to_string(round) + ".sqlite"), CAP, WEEK), "store open");
  const auto start = Clock::now();
  const auto taken = need(store.append_all(events, NOW), "append_all");
  const double ms = since_ms(start);
  // A store that took fewer rows would have done less work, so the run stops rather than print a
  // figure for it.
  if (taken != events.size()) {
    std::fprintf(stderr, "retry_bench: the store did not take every event\n");
    std::exit(1);
  }
  return ms;
}

double replay_full_queue(const fs::path& dir, int round, const std::vector<Event>& events) {
  const fs::path spool_dir = dir / ("retry-" + std::to_string(round));
  auto spool = need(retry::RetrySpool::open(spool_dir, QUEUE, WEEK), "spool open");
  // A full queue written as the spool writes it, without 256 flushed enqueues ahead of the measurement.
  {
    retry::Journal journal{events, retry::RetryStats{QUEUE, 0, 0, 0}};
    std::ofstream out(spool_dir / "queue.json", std::ios::binary);
    out << retry::journal_record(journal);
  }
  ::chmod((spool_dir / "queue.json").c_str(), 0600);
  // The file name differs from append_all_only's, so the replay starts on an empty store.
  auto store = need(Store::open(dir / ("events-" + std::to_string(round) + ".sqlite"), CAP, WEEK), "store open");

  const auto start = Clock::now();
  const auto stats = need(spool.replay(store, NOW), "replay");
  const double ms = since_ms(start);
  // Every queued event must be replayed and none left queued, or the time would cover a partial
  // drain.
  if (stats.replayed != QUEUE || stats.queued != 0) {
    std::fprintf(stderr, "retry_bench: the queue did not drain\n");
    std::exit(1);
  }
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = bench::scratch_dir(argc, argv, "retry-bench");

  std::vector<Event> events;
  for (std::uint64_t n = 0; n < QUEUE; ++n) events.push_back(make_event(n));

  std::vector<double> base, direct, replay;
  // Within each round the three measures alternate, so any drift of the machine over the run
  // touches all three alike.
  for (int round = 0; round < ROUNDS; ++round) {
    base.push_back(baseline(dir, round, events));
    direct.push_back(append_all_only(dir, round, events));
    replay.push_back(replay_full_queue(dir, round, events));
  }
  const double b = median(base);
  const double d = median(direct);
  const double r = median(replay);
  std::printf("retry spool, %zu queued events, SQLite %s, in %s, median of %d rounds\n", QUEUE, sqlite3_libversion(),
              dir.c_str(), ROUNDS);
  std::printf("%-34s %9.3f ms\n", "baseline: one durable transaction", b);
  // Each ratio divides by the baseline's median: with b = 2 ms and d = 3 ms the line shows 1.50x.
  std::printf("%-34s %9.3f ms  = %7.2fx baseline\n", "the store's part: one append_all", d, d / b);
  // The per-event figure is the median over 256: a 12.8 ms replay shows 0.050 ms per event.
  std::printf("%-34s %9.3f ms  = %7.2fx baseline  (%.3f ms per event)\n", "replay of a full queue", r, r / b,
              r / static_cast<double>(QUEUE));

  std::error_code ec;
  // The error_code overload keeps a failed cleanup from throwing, so the exit status still
  // reflects the measurements alone.
  fs::remove_all(dir, ec);
  return 0;
}
