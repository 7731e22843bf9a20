/*
 * Exercises the retry spool. RetrySpool::open checks the entry and expiry limits and the
 * directory. Then enqueue, replay and purge each lock a lock file, and read and rewrite a JSON
 * journal, queue.json, that holds the queued events and four counters. Replay passes the events in
 * queue order to an append callback, keeps the one that failed and all after it, and expires old
 * events either way. A journal that cannot be read blocks enqueue and replay, and is left as it
 * is, until purge resets it. FakeStore stands in for the store's append.
 */
#include "telemetry_core/retry.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "retry_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using telemetry_core::Error;
using telemetry_core::Event;
using telemetry_core::retry::Journal;
using telemetry_core::retry::RetrySpool;
using telemetry_core::retry::RetryStats;
using retry_test::event;
using retry_test::mode_of;
using retry_test::slurp;
using retry_test::spit;
using Kind = Error::Kind;

// One day in milliseconds, open_spool's default expiry.
constexpr std::int64_t DAY_MS = 86'400'000;

class SpoolTest : public ::testing::Test {
 protected:
  // Opens the fixture's spool directory; the defaults are 256 entries and a one-day expiry.
  RetrySpool open_spool(std::size_t max_entries = 256, std::int64_t expiry_ms = DAY_MS) {
    auto spool = RetrySpool::open(dir, max_entries, expiry_ms);
    EXPECT_TRUE(spool.has_value());
    return *spool;
  }

  // Parses queue.json straight from disk rather than through the spool, so tests see exactly what
  // was written. A parse failure is reported, and an empty Journal is returned.
  Journal journal() {
    auto j = telemetry_core::retry::read_journal(slurp(dir / "queue.json"));
    EXPECT_TRUE(j.has_value());
    return j.value_or(Journal{});
  }

  // The ids in journal order, which is the order replay tries them in.
  std::vector<std::string> queued_ids() {
    std::vector<std::string> ids;
    for (const Event& e : journal().events) ids.push_back(e.event_id);
    return ids;
  }

  retry_test::TempDir tmp;
  // A "retry" directory under the temporary one; open creates it.
  fs::path dir = tmp / "retry";
};

// An append that succeeds except on the listed calls (counted from 1), remembering what it was handed.
struct FakeStore {
  // failing_calls holds 1-based call numbers that return an error, so {2} makes only the second
  // append fail.
  explicit FakeStore(std::vector<int> failing = {}) : failing_calls(std::move(failing)) {}

  std::vector<int> failing_calls;
  std::vector<std::string> seen;
  std::vector<std::int64_t> nows;

  // The lambda captures `this`, so the FakeStore must outlive every use of the returned function.
  // Each call records the id and `now` before deciding, so a failing call still shows up in
  // `seen`.
  telemetry_core::retry::AppendFn fn() {
    return [this](const Event& e, std::int64_t now) -> std::expected<bool, Error> {
      seen.push_back(e.event_id);
      nows.push_back(now);
      for (int n : failing_calls) {
        if (n == static_cast<int>(seen.size())) return std::unexpected(Error::sqlite(5, "database is locked"));
      }
      return true;
    };
  }
};

TEST(RetrySpoolOpen, ChecksLimits) {
  struct Case {
    std::size_t entries;
    std::int64_t expiry;
    bool ok;
  };
  // Entry limits 0 and 1025 are refused and 1024 is accepted, so entries run from 1 to 1024.
  // Expiry must be positive and may be as large as the int64 maximum.
  const Case cases[] = {{0, 1000, false},  {1025, 1000, false}, {1, 0, false},
                        {1, -1, false},    {1024, 1, true},     {1, std::numeric_limits<std::int64_t>::max(), true}};
  for (const Case& c : cases) {
    retry_test::TempDir tmp;
    auto spool = RetrySpool::open(tmp / "retry", c.entries, c.expiry);
    EXPECT_EQ(spool.has_value(), c.ok) << c.entries << " " << c.expiry;
    if (!c.ok) {
      EXPECT_EQ(spool.error().kind, Kind::Invalid);
      // A refused limit leaves no directory behind.
      EXPECT_FALSE(fs::exists(tmp / "retry")) << "limits are checked before the directory is touched";
    }
  }
}

TEST(RetrySpoolOpen, CreatesAPrivateDirectoryAndRefusesUnsafeOnes) {
  retry_test::TempDir tmp;
  auto made = RetrySpool::open(tmp / "fresh", 256, DAY_MS);
  ASSERT_TRUE(made.has_value());
  // A created directory is private to its owner.
  EXPECT_EQ(mode_of(tmp / "fresh"), 0700);
  EXPECT_EQ(made->dir(), tmp / "fresh");
  EXPECT_TRUE(fs::is_empty(tmp / "fresh")) << "open creates no file";
  EXPECT_TRUE(RetrySpool::open(tmp / "fresh", 256, DAY_MS).has_value()) << "an existing private directory";

  // A group-readable directory, a link to a good directory, and a plain file are each refused as
  // UnsafePath, not repaired.
  fs::create_directory(tmp / "shared");
  ::chmod((tmp / "shared").c_str(), 0750);
  fs::create_directory_symlink(tmp / "fresh", tmp / "link");
  spit(tmp / "file", "");

  struct Case {
    std::string path;
    Kind kind;
  };
  // A missing parent directory is an Io failure, so open does not create parents; a path with an
  // embedded NUL byte also fails as Io.
  const Case cases[] = {
      {(tmp / "shared").string(), Kind::UnsafePath},
      {(tmp / "link").string(), Kind::UnsafePath},
      {(tmp / "file").string(), Kind::UnsafePath},
      {(tmp / "missing" / "retry").string(), Kind::Io},
      {(tmp / "fresh").string() + std::string(1, '\0') + "x", Kind::Io},
  };
  for (const Case& c : cases) {
    auto spool = RetrySpool::open(c.path, 256, DAY_MS);
    ASSERT_FALSE(spool.has_value()) << c.path;
    EXPECT_EQ(spool.error().kind, c.kind) << c.path;
  }
  EXPECT_EQ(mode_of(tmp / "shared"), 0750) << "nothing is re-permissioned";
}

TEST_F(SpoolTest, FirstEnqueueWritesOnePrivateJournal) {
  RetrySpool spool = open_spool();
  const Event e = event(1);
  ASSERT_EQ(spool.enqueue(e), true);
  // The lock file appears on the first enqueue with mode 0600 and stays empty; only its lock
  // matters.
  EXPECT_EQ(mode_of(dir / "lock"), 0600);
  EXPECT_EQ(mode_of(dir / "queue.json"), 0600);
  EXPECT_EQ(slurp(dir / "lock"), "");
  // No queue.next is left once the enqueue has returned.
  EXPECT_FALSE(fs::exists(dir / "queue.next"));
  // The journal holds the events as their to_record text, then the counters in the order queued,
  // dropped, replayed, expired.
  EXPECT_EQ(slurp(dir / "queue.json"), "{\"events\":[" + e.to_record() +
                                           "],\"stats\":{\"queued\":1,\"dropped\":0,\"replayed\":0,\"expired\":0}}");
}

TEST_F(SpoolTest, EnqueueRefusesDuplicatesAndCountsDropsWhenFull) {
  // Capacity 2. Event 1 is queued; a second event 1 returns false and changes no counter; event 2
  // is queued; event 3 finds the queue full, returns false and raises dropped to 1; event 1 again
  // returns false without a drop, so duplicates are checked before capacity.
  RetrySpool spool = open_spool(2);
  EXPECT_EQ(spool.enqueue(event(1)), true);
  EXPECT_EQ(spool.enqueue(event(1)), false);
  EXPECT_EQ(journal().stats, (RetryStats{1, 0, 0, 0})) << "a duplicate moves no counter";
  EXPECT_EQ(spool.enqueue(event(2)), true);
  EXPECT_EQ(spool.enqueue(event(3)), false);
  EXPECT_EQ(spool.enqueue(event(1)), false) << "a queued id is a duplicate even when full";
  EXPECT_EQ(journal().stats, (RetryStats{2, 1, 0, 0}));
  EXPECT_EQ(queued_ids(), (std::vector{event(1).event_id, event(2).event_id}));
}

TEST_F(SpoolTest, EnqueueValidatesBeforeTouchingAnyFile) {
  RetrySpool spool = open_spool();
  Event bad = event(1);
  // A negative received time is Invalid and schema 2 is UnsupportedSchema. Both fail before any
  // file is made, not even the lock file.
  bad.received_ms = -1;
  Event future = event(2);
  future.schema_version = 2;
  EXPECT_EQ(spool.enqueue(bad).error().kind, Kind::Invalid);
  EXPECT_EQ(spool.enqueue(future).error().kind, Kind::UnsupportedSchema);
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(SpoolTest, ReplayStopsAtTheFirstFailedAppendAndKeepsOrder) {
  RetrySpool spool = open_spool();
  for (int n = 1; n <= 3; ++n) ASSERT_EQ(spool.enqueue(event(n)), true);

  // Only the second append fails. Event 1 is replayed, event 2 fails and stays, and event 3 is
  // never tried, so queued is 2 and replayed is 1.
  FakeStore store({2});
  auto stats = spool.replay(store.fn(), 5'000'000);
  ASSERT_TRUE(stats.has_value()) << "a failed append does not fail the replay";
  EXPECT_EQ(*stats, (RetryStats{2, 0, 1, 0}));
  EXPECT_EQ(store.seen, (std::vector{event(1).event_id, event(2).event_id})) << "nothing after a failure is tried";
  // Every append gets the replay's own `now`, unchanged.
  EXPECT_EQ(store.nows, (std::vector<std::int64_t>{5'000'000, 5'000'000}));
  EXPECT_EQ(queued_ids(), (std::vector{event(2).event_id, event(3).event_id}));
  // The counters written to the journal match those returned.
  EXPECT_EQ(journal().stats, *stats);

  FakeStore healthy;
  // The second replay adds 2 to replayed, which gives 3, and empties the queue.
  ASSERT_EQ(spool.replay(healthy.fn(), 5'000'000), (RetryStats{0, 0, 3, 0}));
  EXPECT_EQ(healthy.seen, (std::vector{event(2).event_id, event(3).event_id}));
}

TEST_F(SpoolTest, ReplayExpiresByAgeAlsoAfterAFailure) {
  constexpr std::int64_t NOW = 10'000;
  RetrySpool spool = open_spool(256, 1'000);
  ASSERT_EQ(spool.enqueue(event(1, 9'000)), true);  // exactly expiry_ms old: kept
  ASSERT_EQ(spool.enqueue(event(2, 8'999)), true);  // a millisecond older: expired
  ASSERT_EQ(spool.enqueue(event(3, 9'500)), true);

  FakeStore failing({1});
  // Now 10,000 less expiry 1,000 gives a cutoff of 9,000. Event 1 (9,000) is handed over and
  // fails. Event 2 (8,999) is expired without reaching the store. Event 3 waits behind event 1, so
  // the stats are {2, 0, 0, 1}.
  ASSERT_EQ(spool.replay(failing.fn(), NOW), (RetryStats{2, 0, 0, 1}));
  EXPECT_EQ(failing.seen, (std::vector{event(1).event_id}));
  EXPECT_EQ(queued_ids(), (std::vector{event(1).event_id, event(3).event_id}));

  FakeStore healthy;
  // Events 1 and 3 are replayed; expired stays 1, as the counters carry over.
  ASSERT_EQ(spool.replay(healthy.fn(), NOW), (RetryStats{0, 0, 2, 1}));
}

TEST_F(SpoolTest, ReplayCutoffAndCountersSaturate) {
  // One entry and the largest expiry, so a full queue and the most extreme cutoff can both be
  // reached.
  RetrySpool spool = open_spool(1, std::numeric_limits<std::int64_t>::max());
  ASSERT_EQ(spool.enqueue(event(1, 0)), true);
  FakeStore failing({1});
  // now minus expiry would overflow; saturated, the cutoff is the lowest time and nothing is old enough.
  ASSERT_EQ(spool.replay(failing.fn(), std::numeric_limits<std::int64_t>::min()), (RetryStats{1, 0, 0, 0}));

  Journal j = journal();
  constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
  // Counters are written at the uint64 maximum straight into the journal, to check that later
  // increments saturate rather than wrap.
  j.stats = {1, MAX, MAX, MAX};
  spit(dir / "queue.json", telemetry_core::retry::journal_record(j));
  // The single slot is taken, so event 2 is a drop, and dropped stays at the maximum.
  ASSERT_EQ(spool.enqueue(event(2)), false);
  FakeStore healthy;
  // Event 1 is replayed, so queued falls to 0 while replayed stays at the maximum.
  EXPECT_EQ(spool.replay(healthy.fn(), 0), (RetryStats{0, MAX, MAX, MAX}));
}

TEST_F(SpoolTest, ReplayOfAnEmptyQueueStillWritesTheJournal) {
  RetrySpool spool = open_spool();
  const std::string empty = "{\"events\":[],\"stats\":{\"queued\":0,\"dropped\":0,\"replayed\":0,\"expired\":0}}";
  FakeStore store;
  // With no journal yet, replay still writes queue.json holding the empty journal.
  ASSERT_EQ(spool.replay(store.fn(), 0), RetryStats{});
  EXPECT_EQ(slurp(dir / "queue.json"), empty);

  // A zero-byte journal reads as empty, unlike "{}", which is a Json error below.
  spit(dir / "queue.json", "");
  ASSERT_EQ(spool.replay(store.fn(), 0), RetryStats{}) << "zero bytes is the empty journal";
  EXPECT_EQ(slurp(dir / "queue.json"), empty);
  EXPECT_TRUE(store.seen.empty());
}

TEST_F(SpoolTest, UnreadableJournalBlocksEveryOperationUntilPurge) {
  const std::string stats = "\"stats\":{\"queued\":0,\"dropped\":0,\"replayed\":0,\"expired\":0}";
  Event old = event(7);
  old.received_ms = -5;
  Event future = event(8);
  future.schema_version = 2;
  Journal too_many;
  // 1025 events is one over the 1,024 limit, though the JSON is well formed.
  for (int n = 0; n < 1025; ++n) too_many.events.push_back(event(n));

  struct Case {
    std::string name;
    std::string text;
    Kind kind;
  };
  // 4,194,304 spaces pass the size check and fail only as JSON, while one byte more is Invalid, so
  // size is checked before parsing.
  const Case cases[] = {
      {"empty object", "{}", Kind::Json},
      {"undeclared key", "{\"events\":[]," + stats + ",\"extra\":1}", Kind::Json},
      {"repeated key", "{\"events\":[],\"events\":[]," + stats + "}", Kind::Json},
      {"missing counter", "{\"events\":[],\"stats\":{\"queued\":0,\"dropped\":0,\"replayed\":0}}", Kind::Json},
      {"negative counter", "{\"events\":[],\"stats\":{\"queued\":0,\"dropped\":-1,\"replayed\":0,\"expired\":0}}",
       Kind::Json},
      {"fractional counter", "{\"events\":[],\"stats\":{\"queued\":0,\"dropped\":1.0,\"replayed\":0,\"expired\":0}}",
       Kind::Json},
      {"events not an array", "{\"events\":{}," + stats + "}", Kind::Json},
      {"event with an extra key", "{\"events\":[{\"x\":1}]," + stats + "}", Kind::Json},
      {"truncated", "{\"events\":[", Kind::Json},
      {"event breaking its rules", "{\"events\":[" + event(1).to_record() + "," + old.to_record() + "]," + stats + "}",
       Kind::Invalid},
      {"unsupported schema", "{\"events\":[" + future.to_record() + "]," + stats + "}", Kind::UnsupportedSchema},
      {"over 1,024 events", telemetry_core::retry::journal_record(too_many), Kind::Invalid},
      {"at the size limit", std::string(4'194'304, ' '), Kind::Json},
      {"over the size limit", std::string(4'194'305, ' '), Kind::Invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh directory, so no case inherits the last one's purge.
    fs::remove_all(dir);
    RetrySpool spool = open_spool();
    spit(dir / "queue.json", c.text);
    FakeStore store;
    // Enqueue and replay both report the journal's own fault kind.
    auto added = spool.enqueue(event(99));
    ASSERT_FALSE(added.has_value());
    EXPECT_EQ(added.error().kind, c.kind);
    auto replayed = spool.replay(store.fn(), 0);
    ASSERT_FALSE(replayed.has_value());
    EXPECT_EQ(replayed.error().kind, c.kind);
    EXPECT_TRUE(store.seen.empty()) << "nothing from a bad journal reaches the store";
    EXPECT_EQ(slurp(dir / "queue.json"), c.text) << "never repaired or discarded";

    // Purge succeeds even on an unreadable journal and leaves an empty one with zero counters,
    // after which enqueue works again.
    ASSERT_TRUE(spool.purge().has_value());
    EXPECT_EQ(journal().stats, RetryStats{});
    EXPECT_TRUE(journal().events.empty());
    EXPECT_EQ(spool.enqueue(event(99)), true);
  }
}

TEST_F(SpoolTest, PurgeEmptiesTheQueueAndResetsCounters) {
  // With capacity 1, event 2 is a drop, so there is a nonzero counter for purge to reset.
  RetrySpool spool = open_spool(1);
  ASSERT_EQ(spool.enqueue(event(1)), true);
  ASSERT_EQ(spool.enqueue(event(2)), false);
  ASSERT_TRUE(spool.purge().has_value());
  EXPECT_EQ(journal().stats, RetryStats{});
  EXPECT_TRUE(journal().events.empty());
}

TEST_F(SpoolTest, UnsafeSpoolFilesAreRefusedBeforeAnythingIsReadOrWritten) {
  const fs::path outside = tmp / "outside";
  const std::string outside_text = "precious";
  struct Case {
    std::string name;
    void (*make)(const fs::path& dir, const fs::path& outside);
  };
  // Each case damages a working spool: a link at one of the three names, group or other permission
  // bits on a file, or a directory or FIFO where a file belongs.
  const Case cases[] = {
      {"lock is a link", [](const fs::path& d, const fs::path& o) {
         fs::remove(d / "lock");
         fs::create_symlink(o, d / "lock");
       }},
      {"journal is a link", [](const fs::path& d, const fs::path& o) {
         fs::rename(d / "queue.json", o);
         fs::create_symlink(o, d / "queue.json");
       }},
      {"journal is a dangling link", [](const fs::path& d, const fs::path&) {
         // The good journal is moved aside to `saved`, so it can be compared once the link is in
         // place.
         fs::rename(d / "queue.json", d / "../saved");
         fs::create_symlink(d / "nowhere", d / "queue.json");
       }},
      {"next is a link", [](const fs::path& d, const fs::path& o) { fs::create_symlink(o, d / "queue.next"); }},
      {"lock readable by others", [](const fs::path& d, const fs::path&) { ::chmod((d / "lock").c_str(), 0644); }},
      {"journal readable by the group",
       [](const fs::path& d, const fs::path&) { ::chmod((d / "queue.json").c_str(), 0640); }},
      {"next readable by others", [](const fs::path& d, const fs::path&) { spit(d / "queue.next", "x", 0604); }},
      {"next is a directory", [](const fs::path& d, const fs::path&) { fs::create_directory(d / "queue.next"); }},
      {"journal is a FIFO", [](const fs::path& d, const fs::path&) {
         fs::rename(d / "queue.json", d / "../saved");
         ::mkfifo((d / "queue.json").c_str(), 0600);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears both the spool and any saved journal left by the previous case.
    fs::remove_all(dir);
    fs::remove(tmp / "saved");
    RetrySpool spool = open_spool();
    ASSERT_EQ(spool.enqueue(event(1)), true);
    const std::string before = slurp(dir / "queue.json");
    spit(outside, outside_text);
    c.make(dir, outside);
    const std::string outside_before = slurp(outside);

    FakeStore store;
    auto added = spool.enqueue(event(2));
    ASSERT_FALSE(added.has_value());
    EXPECT_EQ(added.error().kind, Kind::UnsafePath);
    auto replayed = spool.replay(store.fn(), 0);
    ASSERT_FALSE(replayed.has_value());
    EXPECT_EQ(replayed.error().kind, Kind::UnsafePath);
    EXPECT_TRUE(store.seen.empty());
    EXPECT_EQ(slurp(outside), outside_before) << "nothing written through a link";
    // The stored journal is compared only where queue.json is still a regular file; in the link
    // and FIFO cases the original sits in `saved`.
    if (fs::is_regular_file(fs::symlink_status(dir / "queue.json"))) {
      EXPECT_EQ(slurp(dir / "queue.json"), before) << "the stored journal is kept";
    }
    if (fs::exists(tmp / "saved")) {
      EXPECT_EQ(slurp(tmp / "saved"), before);
    }
  }
}

TEST_F(SpoolTest, LeftoverNextJournalIsReplaced) {
  RetrySpool spool = open_spool();
  ASSERT_EQ(spool.enqueue(event(1)), true);
  // A stale queue.next does not block the next enqueue, and it is gone afterwards.
  spit(dir / "queue.next", std::string(10'000, 'x'));
  ASSERT_EQ(spool.enqueue(event(2)), true);
  EXPECT_FALSE(fs::exists(dir / "queue.next"));
  EXPECT_EQ(queued_ids(), (std::vector{event(1).event_id, event(2).event_id}));
}

TEST_F(SpoolTest, TheLockExcludesAnotherProcessAndTheSameProcess) {
  RetrySpool spool = open_spool();
  ASSERT_EQ(spool.enqueue(event(1)), true);
  const std::string before = slurp(dir / "queue.json");

  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  // The child takes an exclusive non-blocking flock on the spool's lock file, reports 'y' if it
  // got it, and holds it until the parent writes to the release pipe.
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open((dir / "lock").c_str(), O_RDWR | O_CLOEXEC);
    const bool locked = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    char c = locked ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');

  // All three operations are timed together to show that none of them waits for the lock.
  const auto start = std::chrono::steady_clock::now();
  FakeStore store;
  auto added = spool.enqueue(event(2));
  auto replayed = spool.replay(store.fn(), 0);
  auto purged = spool.purge();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  (void)!::write(release[1], "x", 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);

  // All three report the same Io error with the detail "retry spool busy", which is_busy
  // recognizes.
  for (const Error* e : {&added.error(), &replayed.error(), &purged.error()}) {
    EXPECT_EQ(e->kind, Kind::Io);
    EXPECT_EQ(e->detail, "retry spool busy");
    EXPECT_TRUE(telemetry_core::retry::is_busy(*e));
  }
  EXPECT_LT(elapsed, std::chrono::seconds(1)) << "a busy lock fails at once";
  EXPECT_EQ(slurp(dir / "queue.json"), before);
  EXPECT_TRUE(store.seen.empty());

  // The replay holds the lock while it appends, so an enqueue from inside the append is refused too.
  std::expected<bool, Error> inner = true;
  auto outer = spool.replay(
      [&](const Event&, std::int64_t) -> std::expected<bool, Error> {
        inner = spool.enqueue(event(3));
        return true;
      },
      0);
  ASSERT_TRUE(outer.has_value());
  ASSERT_FALSE(inner.has_value());
  EXPECT_TRUE(telemetry_core::retry::is_busy(inner.error()));
  // Once the replay has returned, its lock is gone and a plain enqueue succeeds.
  EXPECT_EQ(spool.enqueue(event(3)), true) << "the lock goes with the operation";
}

TEST(RetryStatsValue, HoldsTheFourCountersAsUnsignedIntegers) {
  const nlohmann::json v = telemetry_core::retry::retry_stats_value(RetryStats{1, 2, 3, 4});
  // Keys come out in alphabetical order because nlohmann::json's default object is a sorted map.
  EXPECT_EQ(v.dump(), "{\"dropped\":2,\"expired\":4,\"queued\":1,\"replayed\":3}");
  for (const auto& item : v.items()) EXPECT_TRUE(item.value().is_number_unsigned()) << item.key();
  // is_busy is false for an Io error with another text, and for a sqlite-kind error that carries
  // the busy text.
  EXPECT_FALSE(telemetry_core::retry::is_busy(Error::io(EWOULDBLOCK, "other")));
  EXPECT_FALSE(telemetry_core::retry::is_busy(Error::sqlite(5, "retry spool busy")));
}

// Only the spool's own lock is busy: another failure that happens to carry the same errno and text is not.
TEST(RetrySpoolBusy, IsToldByTheCauseNotByTheText) {
  using telemetry_core::retry::BUSY_TEXT;
  // BUSY_TEXT with the same errno still isn't busy when built by Error::io; only Error::busy_io
  // marks the error busy.
  EXPECT_FALSE(telemetry_core::retry::is_busy(Error::io(EWOULDBLOCK, std::string(BUSY_TEXT))));
  EXPECT_TRUE(telemetry_core::retry::is_busy(Error::busy_io(EWOULDBLOCK, "any text")));
}

}  // namespace
