// Replay into the real event store, including a store held busy by another connection.
#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "retry_fixture.hpp"
#include "telemetry_core/retry.hpp"
#include "telemetry_core/store.hpp"

namespace {

using telemetry_core::Event;
using telemetry_core::Store;
using telemetry_core::retry::RetrySpool;
using telemetry_core::retry::RetryStats;
using retry_test::event;

// One week in milliseconds (7 × 86,400,000), used both as the spool's expiry and as the store's
// retention.
constexpr std::int64_t WEEK_MS = 604'800'000;
// A fixed time, so events stamped at or just before NOW are inside the week on both sides.
constexpr std::int64_t NOW = 2'000'000'000;

std::vector<std::string> ids_of(const std::vector<Event>& events) {
  std::vector<std::string> ids;
  for (const Event& e : events) ids.push_back(e.event_id);
  return ids;
}

// Events 1 to 3 queued beside a fresh store, the store's file open to another connection.
struct QueuedBesideStore {
  retry_test::TempDir tmp;
  std::string db_path = (tmp / "events.sqlite").string();
  // Both opens are kept as expected values, so queue_three can assert them before any use.
  std::expected<RetrySpool, telemetry_core::Error> spool = RetrySpool::open(tmp / "retry", 256, WEEK_MS);
  std::expected<Store, telemetry_core::Error> store = Store::open(db_path, 10'000, WEEK_MS);

  // An ASSERT inside this helper only returns from the helper, which is why callers wrap it in
  // ASSERT_NO_FATAL_FAILURE.
  void queue_three() {
    ASSERT_TRUE(spool && store);
    for (int n = 1; n <= 3; ++n) ASSERT_EQ(spool->enqueue(event(n, NOW)), true);
  }
  // Opens a second read-write connection on the store's file, apart from the Store's own, so a
  // test can lock or change the database behind it; the caller closes it.
  sqlite3* other() {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    return db;
  }
};

TEST(RetryIntoStore, MovesQueuedEventsInOrderAndCountsKnownIdsAsReplayed) {
  retry_test::TempDir tmp;
  auto spool = RetrySpool::open(tmp / "retry", 256, WEEK_MS);
  auto store = Store::open(tmp / "events.sqlite", 10'000, WEEK_MS);
  ASSERT_TRUE(spool && store);
  // Event 2 is already stored, so its replay meets a known id, yet it still counts as replayed:
  // the stats end at {queued 0, dropped 0, replayed 3, expired 0}.
  ASSERT_EQ(store->append(event(2, NOW - 8), NOW), true);
  // Received times are NOW-9, NOW-8 and NOW-7, so the store's time order matches 1, 2, 3.
  for (int n = 1; n <= 3; ++n) ASSERT_EQ(spool->enqueue(event(n, NOW - 10 + n)), true);

  ASSERT_EQ(spool->replay(*store, NOW), (RetryStats{0, 0, 3, 0}));
  auto stored = store->events(NOW);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(ids_of(*stored), (std::vector{event(1).event_id, event(2).event_id, event(3).event_id}));
  // The queue is now empty, so nothing is appended; the same stats come back because the counters
  // are read from the journal.
  ASSERT_EQ(spool->replay(*store, NOW), (RetryStats{0, 0, 3, 0})) << "counters persist, nothing moves twice";
}

TEST(RetryIntoStore, ABusyStoreLeavesTheQueueWhole) {
  QueuedBesideStore q;
  ASSERT_NO_FATAL_FAILURE(q.queue_three());
  auto& [tmp, db_path, spool, store] = q;
  sqlite3* other = q.other();
  ASSERT_NE(other, nullptr);
  // BEGIN IMMEDIATE takes the write lock on the other connection, so the store cannot write during
  // the replay that follows.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto busy = spool->replay(*store, NOW);
  // The lock is released before the assertions, so the second replay below can succeed.
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);

  ASSERT_TRUE(busy.has_value()) << "the store's failure is not the replay's";
  // All three stay queued and none count as replayed, because the replay stops at the first append
  // that fails.
  EXPECT_EQ(*busy, (RetryStats{3, 0, 0, 0}));
  ASSERT_EQ(spool->replay(*store, NOW), (RetryStats{0, 0, 3, 0}));
  auto stored = store->events(NOW);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->size(), 3u);
}

TEST(RetryIntoStore, AnEventTheStoreRefusesStaysQueuedWithThoseAfterIt) {
  QueuedBesideStore q;
  ASSERT_NO_FATAL_FAILURE(q.queue_three());
  auto& [tmp, db_path, spool, store] = q;
  sqlite3* other = q.other();
  ASSERT_NE(other, nullptr);
  // The trigger aborts only the insert of event 2. Event 1 is stored, event 2 fails, and event 3
  // is never tried, which leaves {2, 0, 1, 0}.
  const std::string trigger = "CREATE TRIGGER refuse BEFORE INSERT ON events WHEN NEW.id = '" + event(2).event_id +
                              "' BEGIN SELECT RAISE(ABORT, 'refused'); END;";
  ASSERT_EQ(sqlite3_exec(other, trigger.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);

  ASSERT_EQ(spool->replay(*store, NOW), (RetryStats{2, 0, 1, 0}));
  auto stored = store->events(NOW);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(ids_of(*stored), std::vector{event(1).event_id});
}

}  // namespace
