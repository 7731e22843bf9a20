// What one append and one full read of the event store cost, against plain SQLite work measured alongside.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <type_traits>
#include <string>
#include <vector>

#include "telemetry_core/sqlite.hpp"
#include "telemetry_core/store.hpp"
#include "bench_support.hpp"

namespace {

using namespace bench;

namespace fs = std::filesystem;
using namespace telemetry_core;

// Fill writes exactly this many rows, so the store starts full and each later append has to make
// room.
constexpr std::uint64_t CAP = 10'000;
// The sample count of each append figure, and the number of evictions append_at_cap demands.
constexpr int COMMITS = 60;
constexpr int READS = 15;

// Every third event closes its session, the rest are skill invocations, as in a busy project.
Event make_event(std::uint64_t n, std::int64_t at) {
  Event e = bench::numbered_event(n, at);
  if (n % 3 == 0) {
    e.activity = Activity::of(ActivityKind::SessionEnded);
  } else {
    e.invocation_id = std::string(64, 'd');
    e.skill = "review-pull-request";
    e.activity = Activity::of(ActivityKind::Invoked);
  }
  return e;
}

struct Figure {
  double median_ms;
  double mean_ms;
};

// The samples are taken by value, so sorting leaves the caller's vector alone. The median is
// element size/2: index 30 of 60, the upper of the two middle samples, and index 7 of 15, the
// exact middle.
Figure summarize(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  double sum = 0;
  for (double s : samples) sum += s;
  return {samples[samples.size() / 2], sum / static_cast<double>(samples.size())};
}

// One durable commit of one small row, with the store's journal mode and the library's default full sync.
Figure baseline_commit(const fs::path& dir) {
  auto c = need(sqlite::Connection::open((dir / "baseline.sqlite").string()), "baseline open");
  need(c.exec("PRAGMA journal_mode=DELETE; PRAGMA secure_delete=ON; CREATE TABLE t(id TEXT PRIMARY KEY, body TEXT)"),
       "baseline schema");
  // Every baseline row carries the same body, an event's record, built once outside the timed
  // loop.
  const std::string body = make_event(1, NOW).to_record();
  // The sync level is read once and printed, so the output names the setting behind the commit
  // times; SQLite's 2 is FULL.
  auto sync = need(c.prepare("PRAGMA synchronous"), "pragma");
  if (need(sync.step(), "pragma")) std::printf("journal DELETE, synchronous %lld (2 = FULL)\n",
                                             static_cast<long long>(sync.column_int64(0)));
  std::vector<double> samples;
  for (int i = 0; i < COMMITS; ++i) {
    // Each sample spans begin, prepare, binds, insert and commit: one whole transaction.
    const auto start = Clock::now();
    auto tx = need(sqlite::Transaction::begin(c), "baseline begin");
    auto insert = need(c.prepare("INSERT INTO t VALUES(?1,?2)"), "baseline prepare");
    // hex_id(i) gives each commit its own key, since a repeated primary key would make the insert
    // fail.
    need(insert.bind(1, std::string_view(hex_id(static_cast<std::uint64_t>(i)))), "bind");
    need(insert.bind(2, std::string_view(body)), "bind");
    need(insert.run(), "baseline insert");
    need(tx.commit(), "baseline commit");
    samples.push_back(since_ms(start));
  }
  return summarize(samples);
}

Figure append_empty(const fs::path& dir) {
  std::vector<double> samples;
  for (int i = 0; i < COMMITS; ++i) {
    // A new file per sample puts every timed append into an empty store; opening stays outside the
    // clock.
    auto store = need(Store::open(dir / ("empty-" + std::to_string(i) + ".sqlite"), CAP, WEEK), "open empty");
    const auto event = make_event(1, NOW);
    const auto start = Clock::now();
    need(store.append(event, NOW), "append empty");
    samples.push_back(since_ms(start));
  }
  return summarize(samples);
}

// Fills the store to its cap in one transaction, with rows spread over the retention window.
void fill(const fs::path& path) {
  // The store is opened here only for its schema; the returned store is a temporary and closes at
  // the end of this statement, before the raw connection writes.
  need(Store::open(path, CAP, WEEK), "open full");
  auto c = need(sqlite::Connection::open(path.string()), "fill open");
  auto tx = need(sqlite::Transaction::begin(c), "fill begin");
  auto insert = need(c.prepare(bench::INSERT_EVENT_ROW), "fill prepare");
  for (std::uint64_t n = 0; n < CAP; ++n) {
    // Row 0 is stamped NOW - WEEK/2, and each later row is 1000 after the one before, so received
    // times rise with n.
    bench::insert_event_row(insert, make_event(n, NOW - WEEK / 2 + static_cast<std::int64_t>(n) * 1000));
  }
  need(tx.commit(), "fill commit");
}

Figure append_at_cap(const fs::path& path) {
  auto store = need(Store::open(path, CAP, WEEK), "open full");
  std::vector<double> samples;
  for (int i = 0; i < COMMITS; ++i) {
    // Numbers start at CAP, past fill's 0 to 9,999, and times at NOW + i, so every new event is
    // newer than all filled rows.
    const auto n = CAP + static_cast<std::uint64_t>(i);
    const auto event = make_event(n, NOW + i);
    const auto start = Clock::now();
    need(store.append(event, NOW), "append at cap");
    samples.push_back(since_ms(start));
  }
  // Sixty appends to a full store must have evicted exactly sixty rows; any other count means the
  // cap was not held.
  if (need(store.evicted(), "evicted") != static_cast<std::uint64_t>(COMMITS)) {
    std::fprintf(stderr, "store_bench: the cap did not hold\n");
    std::exit(1);
  }
  return summarize(samples);
}

Figure events_at_cap(const fs::path& path, std::size_t& count) {
  auto store = need(Store::open(path, CAP, WEEK), "open full");
  std::vector<double> samples;
  for (int i = 0; i < READS; ++i) {
    const auto start = Clock::now();
    auto events = need(store.events(NOW), "events");
    samples.push_back(since_ms(start));
    // count keeps the size of the last read, which main prints.
    count = events.size();
  }
  return summarize(samples);
}

// The same rows in the same order, stepped and their bodies copied, and nothing else.
Figure baseline_read(const fs::path& path) {
  auto c = need(sqlite::Connection::open(path.string()), "read open");
  std::vector<double> samples;
  for (int i = 0; i < READS; ++i) {
    const auto start = Clock::now();
    // The prepare is timed, as the baseline commit times its own. rowid breaks ties between equal
    // received times, so the order is fixed.
    auto select =
        need(c.prepare("SELECT body FROM events WHERE received_ms >= ?1 ORDER BY received_ms,rowid"), "prepare");
    need(select.bind(1, NOW - WEEK), "bind");
    std::vector<std::string> bodies;
    while (need(select.step(), "step")) bodies.emplace_back(select.column_text(0).value_or(""));
    samples.push_back(since_ms(start));
  }
  return summarize(samples);
}

void line(const char* name, Figure f, Figure base, const char* base_name) {
  // The ratio divides by the base's median, so each baseline line compares with itself and shows
  // 1.00x.
  std::printf("%-26s median %8.3f ms  mean %8.3f ms  = %6.2fx %s\n", name, f.median_ms, f.mean_ms,
              f.median_ms / base.median_ms, base_name);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = bench::scratch_dir(argc, argv, "store-bench");

  std::printf("event store, cap %llu, SQLite %s, in %s\n", static_cast<unsigned long long>(CAP), sqlite3_libversion(),
              dir.c_str());
  const Figure commit = baseline_commit(dir);
  const Figure empty = append_empty(dir);
  const auto full = dir / "full.sqlite";
  // The full file is appended to and then read, so both reads see the cap after the sixty appends.
  fill(full);
  const Figure at_cap = append_at_cap(full);
  std::size_t count = 0;
  const Figure read = events_at_cap(full, count);
  // The plain read runs last, on the same file and rows that events_at_cap just read.
  const Figure plain_read = baseline_read(full);

  line("baseline durable commit", commit, commit, "commit");
  line("append, empty store", empty, commit, "commit");
  line("append, store at cap", at_cap, commit, "commit");
  line("baseline step+copy rows", plain_read, plain_read, "step+copy");
  line("events at cap", read, plain_read, "step+copy");
  std::printf("events returned at cap: %zu\n", count);

  std::error_code ec;
  // Cleanup errors land in ec and are ignored, so a leftover file never turns a finished run into
  // a failure.
  fs::remove_all(dir, ec);
  return 0;
}
