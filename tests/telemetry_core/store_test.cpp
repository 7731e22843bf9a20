/*
 * Tests Store, the SQLite-backed event store. Open checks the cap and retention limits, and that
 * the file and its journal companions are private regular files. Append and append_all insert
 * events; they prune rows older than now less retention and evict beyond the cap, non-terminal,
 * older and earlier rows first, into a persistent evicted counter. Events, export_jsonl and purge
 * read or clear the store. Helpers open a second plain connection to inspect or damage the file,
 * and LockHolder forks a process that holds an SQLite lock so the busy paths can be timed.
 */
#include "telemetry_core/store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <optional>
#include <vector>

#include "store_fixture.hpp"
#include "telemetry_core/sqlite.hpp"

namespace {

namespace fs = std::filesystem;
using namespace telemetry_core;
using store_test::event;
using store_test::hex_id;
using store_test::TempDir;

// The default cap, a week in milliseconds as the default retention, and a fixed `now` in
// milliseconds that event times are placed around.
constexpr std::uint64_t CAP = 10'000;
constexpr std::int64_t WEEK = 604'800'000;
constexpr std::int64_t NOW = 1'700'000'000'000;

// Shows the error kind as its integer value, then the detail, for failure messages.
std::string describe(const Error& e) { return std::to_string(static_cast<int>(e.kind)) + " " + e.detail; }

// Opens with a 10,000 cap and a week of retention unless a test gives others.
Store open_store(const fs::path& path, std::uint64_t cap = CAP, std::int64_t retention = WEEK) {
  auto store = Store::open(path, cap, retention);
  if (!store) ADD_FAILURE() << describe(store.error());
  return std::move(*store);
}

// A second, plain connection on the same file, as another process would have.
sqlite::Connection raw(const fs::path& path) {
  // ADD_FAILURE records the problem without leaving the helper.
  auto c = sqlite::Connection::open(path.string());
  if (!c) ADD_FAILURE() << describe(c.error());
  return std::move(*c);
}

// ASSERT_TRUE here only returns from sql, not from the calling test.
void sql(const fs::path& path, const std::string& text) {
  auto c = raw(path);
  auto done = c.exec(text);
  ASSERT_TRUE(done) << describe(done.error());
}

// Returns the first column of the query's first row as an int64.
std::int64_t scalar(const fs::path& path, const std::string& query) {
  auto c = raw(path);
  auto s = c.prepare(query);
  if (!s) ADD_FAILURE() << describe(s.error());
  auto row = s->step();
  if (!row || !*row) ADD_FAILURE() << "no row for " << query;
  return s->column_int64(0);
}

std::vector<std::string> ids(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.event_id);
  return out;
}

// Maps event numbers to the ids the fixture gives those events through hex_id.
std::vector<std::string> ids_of(std::initializer_list<std::uint64_t> numbers) {
  std::vector<std::string> out;
  for (auto n : numbers) out.push_back(hex_id(n));
  return out;
}

TEST(StoreOpen, RefusesLimitsOutsideTheirRangesAndTouchesNothing) {
  struct Case {
    std::uint64_t cap;
    std::int64_t retention;
    bool ok;
  };
  // Cap must lie in 1 to 1,000,000 and retention must be positive.
  const Case cases[] = {
      {0, WEEK, false}, {1'000'001, WEEK, false}, {CAP, 0, false}, {CAP, -1, false},
      {1, WEEK, true},  {1'000'000, 1, true},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    auto store = Store::open(tmp / "events.sqlite", c.cap, c.retention);
    EXPECT_EQ(store.has_value(), c.ok) << c.cap << " " << c.retention;
    if (!c.ok) {
      EXPECT_EQ(store.error().kind, Error::Kind::Invalid);
      // symlink_status catches even a dangling link, so nothing at all may appear.
      EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "events.sqlite")));
    }
  }
}

TEST(StoreOpen, RefusesPathsThatAreNotPrivateRegularFiles) {
  TempDir tmp;
  const auto target = tmp / "target.sqlite";
  // The target is created first, so the link below points at a real database.
  ASSERT_TRUE(Store::open(target, CAP, WEEK));
  fs::create_symlink(target, tmp / "link");
  fs::create_symlink(tmp / "missing", tmp / "dangling");
  fs::create_directory(tmp / "dir");
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  ::close(::open((tmp / "shared").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  ::chmod((tmp / "shared").c_str(), 0640);
  ::close(::open((tmp / "other").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  ::chmod((tmp / "other").c_str(), 0604);
  ::close(::open((tmp / "plainfile").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));

  struct Case {
    fs::path path;
    Error::Kind kind;
  };
  // Group-readable (0640) and other-readable (0604) files are refused. A path under a plain file
  // or a missing directory is Io, and an embedded NUL fails inside SQLite as Sqlite.
  const Case cases[] = {
      {tmp / "link", Error::Kind::UnsafePath},
      {tmp / "dangling", Error::Kind::UnsafePath},
      {tmp / "dir", Error::Kind::UnsafePath},
      {tmp / "fifo", Error::Kind::UnsafePath},
      {tmp / "shared", Error::Kind::UnsafePath},
      {tmp / "other", Error::Kind::UnsafePath},
      {tmp / "plainfile" / "events.sqlite", Error::Kind::Io},
      {tmp / "no" / "such" / "events.sqlite", Error::Kind::Io},
      {fs::path(std::string((tmp / "nul").string() + std::string(1, '\0') + "x")), Error::Kind::Sqlite},
  };
  for (const auto& c : cases) {
    auto store = Store::open(c.path, CAP, WEEK);
    ASSERT_FALSE(store) << c.path;
    EXPECT_EQ(store.error().kind, c.kind) << c.path;
  }
  // A refused file is never re-permissioned.
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "shared").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// SQLite opens these itself, following links and waiting on a FIFO for a writer that never comes.
TEST(StoreOpen, RefusesAnythingButARegularFileAtItsJournalPaths) {
  // For each companion name, a FIFO, a directory or a link is refused as UnsafePath even though
  // the main file is sound.
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    for (const char* kind : {"fifo", "dir", "link"}) {
      SCOPED_TRACE(std::string(suffix) + " " + kind);
      TempDir tmp;
      const auto path = tmp / "events.sqlite";
      ASSERT_TRUE(Store::open(path, CAP, WEEK));
      const fs::path companion = path.string() + suffix;
      if (std::string_view(kind) == "fifo") {
        ASSERT_EQ(::mkfifo(companion.c_str(), 0600), 0);
      } else if (std::string_view(kind) == "dir") {
        fs::create_directory(companion);
      } else {
        fs::create_symlink(tmp / "elsewhere", companion);
      }
      auto store = Store::open(path, CAP, WEEK);
      ASSERT_FALSE(store);
      EXPECT_EQ(store.error().kind, Error::Kind::UnsafePath);
    }
  }
  // An empty regular journal, as a crash can leave, is SQLite's to handle.
  TempDir tmp;
  const auto path = tmp / "events.sqlite";
  ASSERT_TRUE(Store::open(path, CAP, WEEK));
  ::close(::open((path.string() + "-journal").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  auto store = Store::open(path, CAP, WEEK);
  ASSERT_TRUE(store) << describe(store.error());
  EXPECT_TRUE(store->append(event(1, NOW), NOW));
}

TEST(StoreOpen, RefusesAFileThatIsNotADatabase) {
  TempDir tmp;
  const auto path = tmp / "events.sqlite";
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  const std::string junk(8192, 'x');
  // 8192 bytes of 'x' are no database; the failure comes from SQLite, as Sqlite-kind.
  ASSERT_EQ(::write(fd, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
  ::close(fd);
  auto store = Store::open(path, CAP, WEEK);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().kind, Error::Kind::Sqlite);
}

TEST(StoreOpen, CreatesAPrivateFileWithItsSchemaAndKeepsItOnReopen) {
  TempDir tmp;
  const auto path = tmp / "events.sqlite";
  {
    // With cap 1, the second append evicts the first and raises evicted to 1.
    auto store = open_store(path, 1);
    ASSERT_TRUE(store.append(event(1, NOW), NOW));
    ASSERT_TRUE(store.append(event(2, NOW), NOW));  // evicts 1
  }
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The schema holds the events and stats tables and the events_time object.
  EXPECT_EQ(scalar(path, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('events','stats','events_time')"), 3);
  // No rollback journal is left once the store is gone.
  EXPECT_FALSE(fs::exists(tmp / "events.sqlite-journal"));

  auto again = open_store(path, CAP);
  auto events = again.events(NOW);
  ASSERT_TRUE(events);
  EXPECT_EQ(ids(*events), ids_of({2}));
  // The evicted counter is read back from the file after reopening.
  EXPECT_EQ(again.evicted().value_or(99), 1u);
}

// Only the file itself must not be a link: a data folder reached through a linked home or data directory is
// ordinary, relative names included.
TEST(StoreOpen, OpensAFileWhoseFoldersAreReachedThroughALink) {
  TempDir tmp;
  fs::create_directories(tmp / "real" / "sub");
  fs::create_directory_symlink(tmp / "real", tmp / "linked");
  const auto before = fs::current_path();
  // Relative paths are tested from inside the temporary directory; the old working directory is
  // restored after the loop.
  fs::current_path(tmp.path());
  const fs::path paths[] = {tmp / "linked" / "sub" / "events.sqlite", fs::path("linked") / "relative.sqlite"};
  for (const auto& path : paths) {
    SCOPED_TRACE(path.string());
    {
      auto store = Store::open(path, CAP, WEEK);
      ASSERT_TRUE(store) << describe(store.error());
      ASSERT_EQ(store->append(event(1, NOW), NOW).value_or(false), true);
    }
    auto again = Store::open(path, CAP, WEEK);
    ASSERT_TRUE(again) << describe(again.error());
    EXPECT_EQ(ids(again->events(NOW).value_or(std::vector<Event>{})), ids_of({1}));
  }
  fs::current_path(before);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(tmp / "real" / "sub" / "events.sqlite")));
  // The relative name resolved through the linked folder to a regular file inside `real`.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(tmp / "real" / "relative.sqlite")));

  // The file itself as a link stays refused, also behind a linked folder.
  fs::create_symlink(tmp / "real" / "sub" / "events.sqlite", tmp / "real" / "file-link");
  auto linked = Store::open(tmp / "linked" / "file-link", CAP, WEEK);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind, Error::Kind::UnsafePath);
}

// A relative name that looks like a URI is still a file name: no in-memory database, no options taken from it.
TEST(StoreOpen, TakesARelativeNameAsAFileNotAUri) {
  TempDir tmp;
  const auto before = fs::current_path();
  fs::current_path(tmp.path());
  // The URI-like text names a plain relative file, so the second open sees the event the first
  // stored.
  const std::string name = "file:events.sqlite?mode=memory";
  {
    auto store = open_store(name);
    ASSERT_TRUE(store.append(event(1, NOW), NOW));
  }
  {
    auto store = open_store(name);
    EXPECT_EQ(store.events(NOW).value_or(std::vector<Event>{}).size(), 1u);
  }
  fs::current_path(before);
  EXPECT_TRUE(fs::is_regular_file(tmp / name));
}

TEST(StoreAppend, ReturnsFalseForAnEventIdAlreadyStored) {
  TempDir tmp;
  auto store = open_store(tmp / "events.sqlite");
  EXPECT_EQ(store.append(event(1, NOW), NOW).value_or(false), true);
  // Same id, a later time and a terminal activity: the append returns false and the stored row
  // keeps its first form.
  auto changed = event(1, NOW + 5, true);
  EXPECT_EQ(store.append(changed, NOW).value_or(true), false);
  auto events = store.events(NOW);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ(events->front(), event(1, NOW));  // the first one stays as it was
}

TEST(StoreAppend, RefusesAnInvalidEventBeforeTouchingTheDatabase) {
  TempDir tmp;
  const auto path = tmp / "events.sqlite";
  // Retention 1000 ms, so an append at NOW + 10,000 would prune row 1 if it ran at all.
  auto store = open_store(path, CAP, 1000);
  ASSERT_TRUE(store.append(event(1, NOW), NOW));
  auto bad = event(2, NOW);
  bad.skill = "not a name";
  auto wrong_schema = event(3, NOW);
  wrong_schema.schema_version = 2;
  // A far later now would prune row 1 if anything ran.
  EXPECT_EQ(store.append(bad, NOW + 10'000).error().kind, Error::Kind::Invalid);
  EXPECT_EQ(store.append(wrong_schema, NOW + 10'000).error().kind, Error::Kind::UnsupportedSchema);
  // Row 1 is still there, so neither refused append touched the database.
  EXPECT_EQ(scalar(path, "SELECT COUNT(*) FROM events"), 1);
}

// An event to append: its number, its received time, and whether it is terminal.
struct Stored {
  std::uint64_t n;
  std::int64_t at;
  bool terminal;
};

// One eviction scenario: the cap, the rows stored first, the row added, the ids kept, and the
// evicted count expected.
struct EvictionCase {
  const char* name;
  std::uint64_t cap;
  std::vector<Stored> before;
  Stored added;
  std::vector<std::string> kept;  // in the order `events` returns them
  std::uint64_t evicted;
};

TEST(StoreAppend, EvictsNonTerminalOlderEarlierRowsFirst) {
  // Eviction picks non-terminal rows before terminal ones, then older received times, then earlier
  // inserts. For example, with cap 3 and rows at times 2, 3 and 4, a new row at time 1 is the
  // oldest non-terminal, so it is evicted at once, yet its append still returns true.
  const EvictionCase cases[] = {
      {"oldest non-terminal goes", 3, {{1, 1, false}, {2, 2, false}, {3, 3, false}}, {4, 4, false},
       ids_of({2, 3, 4}), 1},
      {"the new row itself can go", 3, {{1, 2, false}, {2, 3, false}, {3, 4, false}}, {4, 1, false},
       ids_of({1, 2, 3}), 1},
      {"terminal rows are kept longest", 2, {{1, 1, true}, {2, 5, false}}, {3, 6, false}, ids_of({1, 3}), 1},
      {"a new terminal row outlives older ordinary ones", 2, {{1, 1, false}, {2, 2, false}}, {3, 0, true},
       ids_of({3, 2}), 1},
      {"all terminal: the oldest goes", 2, {{1, 1, true}, {2, 2, true}}, {3, 3, true}, ids_of({2, 3}), 1},
      {"equal times: first inserted goes", 2, {{1, 5, false}, {2, 5, false}}, {3, 5, false}, ids_of({2, 3}), 1},
      {"equal times, terminal", 2, {{1, 5, true}, {2, 5, true}}, {3, 5, true}, ids_of({2, 3}), 1},
      {"under the cap nothing goes", 3, {{1, 1, false}}, {2, 2, false}, ids_of({1, 2}), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    // The largest retention, so no row is ever pruned by age and only the cap removes rows.
    auto store = open_store(tmp / "events.sqlite", c.cap, std::numeric_limits<std::int64_t>::max());
    for (const auto& s : c.before) ASSERT_TRUE(store.append(event(s.n, s.at, s.terminal), 10));
    auto added = store.append(event(c.added.n, c.added.at, c.added.terminal), 10);
    ASSERT_TRUE(added) << describe(added.error());
    EXPECT_TRUE(*added);
    auto events = store.events(10);
    ASSERT_TRUE(events);
    // events returns rows by received time; in the terminal case row 3 at time 0 comes before row
    // 2 at time 2.
    EXPECT_EQ(ids(*events), c.kept);
    EXPECT_EQ(store.evicted().value_or(99), c.evicted);
  }
}

TEST(StoreAppend, ALowerCapOnReopenEvictsTheExcessEvenOnADuplicate) {
  TempDir tmp;
  const auto path = tmp / "events.sqlite";
  {
    auto store = open_store(path);
    for (std::uint64_t n = 1; n <= 5; ++n) ASSERT_TRUE(store.append(event(n, NOW + n), NOW));
  }
  // Five rows against a cap now of 2: the duplicate append returns false, yet it still evicts rows
  // 1 to 3, so evicted is 3.
  auto store = open_store(path, 2);
  auto again = store.append(event(5, NOW + 5), NOW);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(ids(store.events(NOW).value()), ids_of({4, 5}));
  EXPECT_EQ(store.evicted().value_or(99), 3u);
}

// Several events in one transaction end exactly as the same appends one by one would, also where the cap,
// the retention window and known ids meet within the batch.
TEST(StoreAppendAll, EndsAsTheSameAppendsOneByOne) {
  const std::vector<Event> before = {event(1, NOW - 10), event(2, NOW - 9, true), event(3, NOW - 8)};
  // The batch mixes older times, a duplicate of row 2, a row one millisecond past retention, and a
  // terminal row, so the cap, the window and known ids meet within it.
  const std::vector<Event> batch = {event(4, NOW - 20),       event(2, NOW - 9, true), event(5, NOW - WEEK - 1),
                                    event(6, NOW - 30, true), event(7, NOW - 5),       event(8, NOW - 40)};
  // Caps of 2, 3 and 4 force eviction at different points, while 100 forces none.
  for (std::uint64_t cap : {2u, 3u, 4u, 100u}) {
    SCOPED_TRACE(cap);
    TempDir tmp;
    auto one_by_one = open_store(tmp / "one.sqlite", cap);
    auto together = open_store(tmp / "all.sqlite", cap);
    for (const auto& e : before) {
      ASSERT_TRUE(one_by_one.append(e, NOW));
      ASSERT_TRUE(together.append(e, NOW));
    }
    for (const auto& e : batch) ASSERT_TRUE(one_by_one.append(e, NOW));
    auto taken = together.append_all(batch, NOW);
    ASSERT_TRUE(taken) << describe(taken.error());
    // The count includes the duplicate and the expired row, so it counts events handled without
    // error, not rows inserted.
    EXPECT_EQ(*taken, batch.size());
    EXPECT_EQ(ids(together.events(NOW).value()), ids(one_by_one.events(NOW).value()));
    EXPECT_EQ(together.evicted().value_or(99), one_by_one.evicted().value_or(98));
    EXPECT_EQ(scalar(tmp / "all.sqlite", "SELECT COUNT(*) FROM events"),
              scalar(tmp / "one.sqlite", "SELECT COUNT(*) FROM events"));
  }
}

TEST(StoreAppendAll, StopsAtTheFirstEventThatFailsAndKeepsThoseBefore) {
  TempDir tmp;
  const auto path = tmp / "events.sqlite";
  auto store = open_store(path);
  ASSERT_TRUE(store.append(event(1, NOW), NOW));
  // The third row is refused by the database itself, after the prune of its own append ran.
  sql(path, "CREATE TRIGGER refuse BEFORE INSERT ON events WHEN NEW.id = '" + hex_id(3) +
                "' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  const std::vector<Event> batch = {event(2, NOW), event(3, NOW), event(4, NOW)};
  auto taken = store.append_all(batch, NOW);
  ASSERT_TRUE(taken) << describe(taken.error());
  // Event 2 is stored, event 3 is refused, and event 4 is never tried. The error is not returned
  // because one event was taken.
  EXPECT_EQ(*taken, 1u);
  EXPECT_EQ(ids(store.events(NOW).value()), ids_of({1, 2}));

  const std::vector<Event> refused_first = {event(3, NOW), event(4, NOW)};
  // When the very first event fails, nothing is taken and the error itself is returned.
  auto none = store.append_all(refused_first, NOW);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, Error::Kind::Sqlite);

  Event invalid = event(5, NOW);
  invalid.skill = "../x";
  const std::vector<Event> with_invalid = {event(4, NOW), invalid, event(6, NOW)};
  // An invalid event stops the batch just as a database refusal does, after event 4.
  auto until_invalid = store.append_all(with_invalid, NOW);
  ASSERT_TRUE(until_invalid);
  EXPECT_EQ(*until_invalid, 1u);
  EXPECT_EQ(ids(store.events(NOW).value()), ids_of({1, 2, 4}));
  // An empty batch takes 0.
  EXPECT_EQ(store.append_all({}, NOW).value_or(99), 0u);
}

TEST(StoreAppendAll, ABusyDatabaseTakesNothing) {
  TempDir tmp;
  const auto path = tmp / "events.sqlite";
  auto store = open_store(path);
  auto other = raw(path);
  // An exclusive lock held by another connection blocks the whole batch.
  ASSERT_TRUE(other.exec("BEGIN EXCLUSIVE"));
  const std::vector<Event> batch = {event(1, NOW), event(2, NOW)};
  auto taken = store.append_all(batch, NOW);
  // The lock is released before the assertions, so the read below is not blocked.
  ASSERT_TRUE(other.exec("ROLLBACK"));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind, Error::Kind::Sqlite);
  EXPECT_TRUE(store.events(NOW).value().empty());
}

TEST(StoreRetention, ExpiredRowsAreStoredButNeverReturned) {
  TempDir tmp;
  const auto path = tmp / "events.sqlite";
  // Cap 3 and a 1000 ms window give a cutoff of NOW-1000.
  auto store = open_store(path, 3, 1000);
  ASSERT_EQ(store.append(event(1, NOW - 1001), NOW).value_or(false), true);  // already before the cutoff
  EXPECT_EQ(scalar(path, "SELECT COUNT(*) FROM events"), 1);
  ASSERT_TRUE(store.append(event(2, NOW - 1000), NOW));  // exactly at the cutoff: kept
  ASSERT_TRUE(store.append(event(3, NOW + 50'000), NOW));  // in the future: sorts last
  // The later appends pruned row 1, so the count is 2 even after three inserts.
  EXPECT_EQ(scalar(path, "SELECT COUNT(*) FROM events"), 2);
  ASSERT_TRUE(store.append(event(4, NOW), NOW));
  // In time order: 2 (NOW-1000), 4 (NOW), 3 (NOW+50,000). Row 1's removal kept the store under the
  // cap.
  EXPECT_EQ(ids(store.events(NOW).value()), ids_of({2, 4, 3}));
  EXPECT_EQ(store.evicted().value_or(99), 0u);  // the window's removals are not counted

  // `events` prunes too, as its own statement.
  EXPECT_EQ(ids(store.events(NOW + 1000).value()), ids_of({4, 3}));
  EXPECT_EQ(scalar(path, "SELECT COUNT(*) FROM events"), 2);
}

TEST(StoreRetention, TheCutoffSaturatesAtTheLowerLimit) {
  TempDir tmp;
  // With the largest retention, `now` less retention falls below the int64 minimum and the cutoff
  // saturates there, so no row is pruned.
  auto store = open_store(tmp / "events.sqlite", CAP, std::numeric_limits<std::int64_t>::max());
  const auto lowest = std::numeric_limits<std::int64_t>::min();
  ASSERT_TRUE(store.append(event(1, 0), lowest));
  ASSERT_TRUE(store.append(event(2, 5), -1));
  EXPECT_EQ(ids(store.events(lowest).value()), ids_of({1, 2}));
}

TEST(StoreRead, ADamagedRowFailsEveryReadUntilPurged) {
  struct Case {
    const char* name;
    std::string body_sql;
    Error::Kind kind;
  };
  auto wrong_schema = event(1, NOW).to_record();
  // 18 is the length of "schema_version":1 with its quotes; only the digit changes.
  wrong_schema.replace(wrong_schema.find("\"schema_version\":1"), 18, "\"schema_version\":2");
  auto bad_skill = event(1, NOW).to_record();
  // 6 is the length of "lint" with its quotes; "a b" is no valid skill name.
  bad_skill.replace(bad_skill.find("\"lint\""), 6, "\"a b\"");
  // The repeated key is built by putting a second schema_version right after the record's opening
  // brace; the blob case stores the valid text with the BLOB type.
  const Case cases[] = {
      {"not json", "'{not json'", Error::Kind::Json},
      {"extra key", "'{\"x\":1}'", Error::Kind::Json},
      {"repeated key", "'" + event(1, NOW).to_record().substr(0, 1) + "\"schema_version\":1," +
                           event(1, NOW).to_record().substr(1) + "'",
       Error::Kind::Json},
      {"wrong schema", "'" + wrong_schema + "'", Error::Kind::UnsupportedSchema},
      {"invalid event", "'" + bad_skill + "'", Error::Kind::Invalid},
      {"a blob", "CAST('" + event(1, NOW).to_record() + "' AS BLOB)", Error::Kind::Sqlite},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const auto path = tmp / "events.sqlite";
    auto store = open_store(path);
    ASSERT_TRUE(store.append(event(1, NOW), NOW));
    ASSERT_TRUE(store.append(event(2, NOW + 1), NOW));
    sql(path, "UPDATE events SET body=" + c.body_sql + " WHERE id='" + hex_id(1) + "'");

    auto read = store.events(NOW);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, c.kind);
    std::string buffer = "kept";
    auto exported = store.export_jsonl(NOW, buffer);
    ASSERT_FALSE(exported);
    EXPECT_EQ(exported.error().kind, c.kind);
    // A failed export adds nothing to the caller's buffer.
    EXPECT_EQ(buffer, "kept");

    ASSERT_TRUE(store.purge());
    // The fallback list is non-empty, so a size of 0 shows that the read succeeded after purge.
    EXPECT_EQ(store.events(NOW).value_or(std::vector<Event>{event(9, 9)}).size(), 0u);
  }
}

TEST(StoreEvicted, ACounterThatIsNotACountIsAnError) {
  // A negative, text, fractional or missing counter row each makes evicted fail as Sqlite.
  for (const char* damage : {"UPDATE stats SET value=-1", "UPDATE stats SET value='x'", "UPDATE stats SET value=1.5",
                             "DELETE FROM stats"}) {
    SCOPED_TRACE(damage);
    TempDir tmp;
    const auto path = tmp / "events.sqlite";
    auto store = open_store(path);
    sql(path, damage);
    auto evicted = store.evicted();
    ASSERT_FALSE(evicted);
    EXPECT_EQ(evicted.error().kind, Error::Kind::Sqlite);
  }
}

TEST(StorePurge, EmptiesResetsAndShrinksTheFile) {
  TempDir tmp;
  const auto empty_path = tmp / "empty.sqlite";
  // A freshly opened store gives the baseline file size.
  open_store(empty_path);
  const auto path = tmp / "events.sqlite";
  auto store = open_store(path, 100);
  // 300 appends against a cap of 100 evict 200.
  for (std::uint64_t n = 1; n <= 300; ++n) ASSERT_TRUE(store.append(event(n, NOW + n), NOW));
  ASSERT_EQ(store.evicted().value_or(0), 200u);
  ASSERT_GT(fs::file_size(path), fs::file_size(empty_path));

  ASSERT_TRUE(store.purge());
  EXPECT_EQ(store.evicted().value_or(99), 0u);
  EXPECT_EQ(scalar(path, "SELECT COUNT(*) FROM events"), 0);
  // After purge the file is back to the size of a fresh store.
  EXPECT_EQ(fs::file_size(path), fs::file_size(empty_path));
  std::string buffer;
  ASSERT_TRUE(store.export_jsonl(NOW, buffer));
  EXPECT_EQ(buffer, "");
  // The schema stays usable.
  EXPECT_EQ(store.append(event(1, NOW), NOW).value_or(false), true);
}

TEST(StoreExport, AppendsOneRecordPerLineOldestFirst) {
  TempDir tmp;
  auto store = open_store(tmp / "events.sqlite");
  auto outcome = event(3, NOW - 5);
  outcome.evidence = Evidence::Reported;
  outcome.activity = Activity::outcome_reported(Outcome::Failed, 3, 1);
  ASSERT_TRUE(store.append(event(1, NOW), NOW));
  ASSERT_TRUE(store.append(event(2, NOW - 10, true), NOW));
  ASSERT_TRUE(store.append(outcome, NOW));
  std::string buffer = "head\n";
  ASSERT_TRUE(store.export_jsonl(NOW, buffer));
  // The rows follow the existing "head\n" in time order: 2 (NOW-10), the outcome (NOW-5), then 1
  // (NOW), one record per line.
  EXPECT_EQ(buffer, "head\n" + event(2, NOW - 10, true).to_record() + "\n" + outcome.to_record() + "\n" +
                        event(1, NOW).to_record() + "\n");
}

// Another process on the same file, holding one of SQLite's locks until told to let go.
class LockHolder {
 public:
  // The child opens its own connection and steps the statement once, then reports 0 on the ready
  // pipe if it succeeded. It holds its lock until the release pipe is written, then resets and
  // rolls back.
  LockHolder(const fs::path& path, const std::string& statements) {
    int ready[2], release[2];
    // O_CLOEXEC keeps the pipe ends out of any program a process might exec.
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      int status = 1;
      {
        auto c = sqlite::Connection::open(path.string());
        if (c) {
          auto s = c->prepare(statements);
          // A statement that returns rows keeps its read lock while it stays stepped.
          if (s && s->step().has_value()) status = 0;
          char byte = static_cast<char>(status);
          if (::write(ready[1], &byte, 1) != 1) status = 1;
          if (::read(release[0], &byte, 1) < 0) status = 1;
          if (s) s->reset();
          // rfind with position 0 tests whether the text starts with BEGIN; only then is there a
          // transaction to roll back.
          if (statements.rfind("BEGIN", 0) == 0) (void)c->exec("ROLLBACK");
        }
      }
      ::_exit(status);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char byte = 1;
    // ok_ holds only when the child sent a 0 byte; a closed pipe or a failure byte leaves it
    // false.
    ok_ = ::read(ready[0], &byte, 1) == 1 && byte == 0;
    ::close(ready[0]);
  }
  ~LockHolder() { let_go(); }
  bool ok() const { return ok_; }
  // Setting release_ to -1 makes let_go idempotent, so the destructor after an explicit call does
  // nothing. waitpid returns only once the child has exited and its lock is gone.
  void let_go() {
    if (release_ < 0) return;
    char byte = 0;
    (void)::write(release_, &byte, 1);
    ::close(release_);
    release_ = -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool ok_ = false;
};

TEST(StoreLocking, ABlockedWriterFailsAfterTheBusyTimeoutAndLeavesNothingBehind) {
  struct Case {
    const char* name;
    const char* held;
  };
  // The writer meets the first lock at its prune, the second (a reader) only at its commit.
  const Case cases[] = {
      {"writer holds the database", "BEGIN EXCLUSIVE"},
      {"reader holds the database", "SELECT id FROM events"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const auto path = tmp / "events.sqlite";
    // Cap 2 and a 1000 ms window, with both rows inside it at NOW.
    auto store = open_store(path, 2, 1000);
    ASSERT_TRUE(store.append(event(1, NOW - 900), NOW));
    ASSERT_TRUE(store.append(event(2, NOW - 800), NOW));
    {
      LockHolder holder(path, c.held);
      ASSERT_TRUE(holder.ok());
      const auto start = std::chrono::steady_clock::now();
      // Would prune row 1 and insert row 3.
      auto appended = store.append(event(3, NOW), NOW + 150);
      const auto waited = std::chrono::steady_clock::now() - start;
      ASSERT_FALSE(appended);
      EXPECT_EQ(appended.error().kind, Error::Kind::Sqlite);
      EXPECT_EQ(appended.error().code, SQLITE_BUSY);
      // Waiting at least 45 ms shows the busy timeout was waited out; under a second shows it was
      // not waited out indefinitely.
      EXPECT_GE(waited, std::chrono::milliseconds(45));
      EXPECT_LT(waited, std::chrono::milliseconds(1000));
    }
    // Neither the prune nor the eviction stuck, and evicted is still 0.
    EXPECT_EQ(ids(store.events(NOW).value()), ids_of({1, 2}));
    EXPECT_EQ(store.evicted().value_or(99), 0u);
    // No transaction was left open on the connection.
    EXPECT_EQ(store.append(event(3, NOW), NOW).value_or(false), true);
    // With cap 2, row 1 is the oldest non-terminal, so it is evicted now.
    EXPECT_EQ(ids(store.events(NOW).value()), ids_of({2, 3}));
  }
}

TEST(StoreLocking, ReadsFailWhileAnotherProcessWrites) {
  TempDir tmp;
  const auto path = tmp / "events.sqlite";
  auto store = open_store(path);
  ASSERT_TRUE(store.append(event(1, NOW), NOW));
  // An exclusive lock blocks reads as well, with SQLITE_BUSY.
  LockHolder holder(path, "BEGIN EXCLUSIVE");
  ASSERT_TRUE(holder.ok());
  auto read = store.events(NOW);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code, SQLITE_BUSY);
  holder.let_go();
  EXPECT_EQ(store.events(NOW).value_or(std::vector<Event>{}).size(), 1u);
}

}  // namespace

namespace {

// Two processes appending at the cap at once: every append is whole, so rows and counter add up exactly.
TEST(StoreLocking, ConcurrentAppendersKeepTheCapAndTheCounterExact) {
  TempDir tmp;
  const auto path = tmp / "events.sqlite";
  // Two writers each append 80 rows against a cap of 40, so 160 rows must leave exactly 120
  // evicted.
  constexpr std::uint64_t cap = 40, each = 80;
  // The schema is created first, so both children open an existing file.
  open_store(path, cap);
  std::vector<pid_t> children;
  for (std::uint64_t writer = 0; writer < 2; ++writer) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Opening writes too (the counter row), so it can meet the other writer's lock.
      auto store = Store::open(path, cap, WEEK);
      while (!store && store.error().code == SQLITE_BUSY) store = Store::open(path, cap, WEEK);
      if (!store) ::_exit(2);
      for (std::uint64_t i = 0; i < each; ++i) {
        const auto n = writer * 1000 + i;
        for (;;) {
          // Every fourth number is terminal: writer 0 has 20 among 0 to 79, and writer 1 has 20
          // among 1000 to 1079.
          auto done = store->append(event(n, NOW + static_cast<std::int64_t>(i), n % 4 == 0), NOW);
          if (done && *done) break;
          // Only a busy error is retried; a false result, meaning a known id, or any other error
          // exits with status 3.
          if (done || done.error().code != SQLITE_BUSY) ::_exit(3);
        }
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child that failed to open or append exits with a nonzero status and fails here.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  auto store = open_store(path, cap);
  auto events = store.events(NOW);
  ASSERT_TRUE(events);
  EXPECT_EQ(events->size(), cap);
  // 2 × 80 − 40 = 120 rows evicted.
  EXPECT_EQ(store.evicted().value_or(0), 2 * each - cap);
  // The survivors are the terminal rows (every fourth of 160 = 40), exactly the cap.
  for (const auto& e : *events) EXPECT_TRUE(e.activity.terminal()) << e.event_id;
}

}  // namespace
