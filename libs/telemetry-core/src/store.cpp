#include "telemetry_core/store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "support/fd.hpp"
#include "support/files.hpp"
#include "support/try.hpp"

namespace telemetry_core {

namespace {

using namespace std::chrono_literals;

constexpr auto BUSY_TIMEOUT = 50ms;

constexpr const char* SCHEMA =
    "PRAGMA journal_mode=DELETE;"
    "PRAGMA secure_delete=ON;"
    "PRAGMA max_page_count=32768;"
    "CREATE TABLE IF NOT EXISTS events(id TEXT PRIMARY KEY, received_ms INTEGER NOT NULL, "
    "terminal INTEGER NOT NULL, body TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS events_time ON events(received_ms);"
    // The cap's victims in eviction order (rowid is every index's last column), so evicting reads a few
    // entries instead of sorting the whole table on each append at the cap.
    "CREATE INDEX IF NOT EXISTS events_eviction ON events(terminal, received_ms);"
    "CREATE TABLE IF NOT EXISTS stats(name TEXT PRIMARY KEY, value INTEGER NOT NULL);"
    "INSERT OR IGNORE INTO stats VALUES('evicted',0);";

constexpr const char* PRUNE = "DELETE FROM events WHERE received_ms < ?1";
constexpr const char* INSERT = "INSERT OR IGNORE INTO events VALUES(?1,?2,?3,?4)";
constexpr const char* COUNT = "SELECT COUNT(*) FROM events";
constexpr const char* EVICT =
    "DELETE FROM events WHERE id IN (SELECT id FROM events ORDER BY terminal ASC, received_ms ASC, rowid ASC "
    "LIMIT ?1)";
constexpr const char* COUNT_EVICTED = "UPDATE stats SET value=value+?1 WHERE name='evicted'";
constexpr const char* SELECT_RETAINED =
    "SELECT rowid,body FROM events WHERE received_ms >= ?1 ORDER BY received_ms,rowid";
constexpr const char* SELECT_EVICTED = "SELECT value FROM stats WHERE name='evicted'";
constexpr const char* STEP_BEGIN = "SAVEPOINT one_event";
constexpr const char* STEP_UNDO = "ROLLBACK TO one_event";
constexpr const char* STEP_END = "RELEASE one_event";
constexpr const char* PURGE = "DELETE FROM events; UPDATE stats SET value=0; VACUUM;";

// Prepares, binds the one integer parameter and runs a statement that returns no rows.
std::expected<void, Error> run_with(sqlite::Connection& connection, const char* sql, std::int64_t value) {
  DROVANE_TRY(statement, connection.prepare(sql));
  DROVANE_CHECK(statement->bind(1, value));
  return statement->run();
}

// The file must be ours alone before SQLite sees it: created here when missing, otherwise a regular file
// closed to group and others. SQLite's own no-follow flag covers a link swapped in after this look.
std::expected<void, Error> check_or_create(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    support::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(Error::io(errno, "cannot create " + path));
    return {};
  }
  if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) return std::unexpected(Error::unsafe_path());
  return {};
}

// SQLite's no-follow flag refuses a link anywhere in the name, not only the file itself, and a data folder
// reached through a linked home or data directory is ordinary: the folders are resolved here, so that only the
// file's own name is left to the no-follow checks.
std::expected<std::string, Error> resolve_folders(const std::filesystem::path& absolute) {
  const auto name = absolute.filename();
  if (name.empty() || name == "." || name == "..") return absolute.native();
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(absolute.parent_path().c_str(), nullptr), &std::free);
  if (!real) return std::unexpected(Error::io(errno, "cannot resolve the folder of " + absolute.native()));
  return (std::filesystem::path(real.get()) / name).native();
}

// SQLite opens these beside the database whenever it needs them, blocking on a FIFO and following a link;
// only a regular file (or nothing) may be there.
std::expected<void, Error> check_companions(const std::string& path) {
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    struct stat st {};
    if (::lstat((path + suffix).c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      return std::unexpected(Error::unsafe_path());
    }
  }
  return {};
}

}  // namespace

std::expected<Store, Error> Store::open(const std::filesystem::path& path, std::uint64_t max_events,
                                        std::int64_t retention_ms) {
  if (max_events < 1 || max_events > MAX_EVENTS_LIMIT || retention_ms <= 0) {
    return std::unexpected(Error::invalid());
  }
  if (support::files::has_nul(path.native())) {
    return std::unexpected(Error::sqlite(SQLITE_CANTOPEN, "path holds a NUL byte"));
  }
  std::error_code ec;
  const auto absolute_path = std::filesystem::absolute(path, ec);
  if (ec) return std::unexpected(Error::io(ec.value(), "cannot resolve the current directory"));
  DROVANE_TRY(resolved, resolve_folders(absolute_path));
  const std::string& absolute = *resolved;

  DROVANE_CHECK(check_or_create(absolute));
  DROVANE_CHECK(check_companions(absolute));

  DROVANE_TRY(connection, sqlite::Connection::open(absolute));
  DROVANE_CHECK(connection->busy_timeout(BUSY_TIMEOUT));
  DROVANE_CHECK(connection->exec(SCHEMA));
  return Store(max_events, retention_ms, std::move(*connection));
}

std::int64_t Store::cutoff(std::int64_t now_ms) const {
  std::int64_t out = 0;
  // retention_ms_ is positive, so only the lower limit can be crossed.
  if (__builtin_sub_overflow(now_ms, retention_ms_, &out)) return std::numeric_limits<std::int64_t>::min();
  return out;
}

struct Store::Prepared {
  std::optional<sqlite::Statement> prune, insert, count, evict, count_evicted, step_begin, step_undo, step_end;
};

namespace {

// The statement of a slot, prepared on first use and ready to run again afterwards.
std::expected<sqlite::Statement*, Error> slot(sqlite::Connection& connection, std::optional<sqlite::Statement>& s,
                                              const char* sql) {
  if (s) {
    s->reset();
  } else {
    DROVANE_TRY(prepared, connection.prepare(sql));
    s.emplace(std::move(*prepared));
  }
  return &*s;
}

std::expected<void, Error> run_slot(sqlite::Connection& connection, std::optional<sqlite::Statement>& s,
                                    const char* sql) {
  DROVANE_TRY(statement, slot(connection, s, sql));
  return (*statement)->run();
}

std::expected<void, Error> run_slot_with(sqlite::Connection& connection, std::optional<sqlite::Statement>& s,
                                         const char* sql, std::int64_t value) {
  DROVANE_TRY(statement, slot(connection, s, sql));
  DROVANE_CHECK((*statement)->bind(1, value));
  return (*statement)->run();
}

}  // namespace

std::expected<bool, Error> Store::append(const Event& event, std::int64_t now_ms) {
  DROVANE_CHECK(event.validate());
  DROVANE_TRY(transaction, sqlite::Transaction::begin(connection_));
  Prepared prepared;
  std::optional<std::uint64_t> rows;
  // On failure the transaction's destructor undoes the prune too.
  DROVANE_TRY(inserted, append_rows(event, now_ms, prepared, rows));
  DROVANE_CHECK(transaction->commit());
  return inserted;
}

std::expected<std::size_t, Error> Store::append_all(std::span<const Event> events, std::int64_t now_ms) {
  std::size_t valid = 0;
  while (valid < events.size() && events[valid].validate()) ++valid;
  if (valid == 0) {
    if (events.empty()) return 0;
    return std::unexpected(std::move(events[0].validate().error()));
  }
  DROVANE_TRY(transaction, sqlite::Transaction::begin(connection_));
  Prepared prepared;
  std::optional<std::uint64_t> rows;
  std::size_t taken = 0;
  std::optional<Error> first_failure;
  for (; taken < valid; ++taken) {
    // Each event in a savepoint of its own, so that one that fails half-way leaves nothing behind.
    if (auto begun = run_slot(connection_, prepared.step_begin, STEP_BEGIN); !begun) {
      first_failure = std::move(begun.error());
      break;
    }
    auto inserted = append_rows(events[taken], now_ms, prepared, rows);
    if (!inserted) {
      first_failure = std::move(inserted.error());
      (void)run_slot(connection_, prepared.step_undo, STEP_UNDO);
      (void)run_slot(connection_, prepared.step_end, STEP_END);
      break;
    }
    DROVANE_CHECK(run_slot(connection_, prepared.step_end, STEP_END));
  }
  // Some failures (a full disk, an I/O error) make SQLite roll the whole transaction back by itself.
  if (taken == 0 || !connection_.in_transaction()) {
    return std::unexpected(first_failure ? std::move(*first_failure) : Error::sqlite(SQLITE_ABORT, "rolled back"));
  }
  DROVANE_CHECK(transaction->commit());
  return taken;
}

std::expected<bool, Error> Store::append_rows(const Event& event, std::int64_t now_ms, Prepared& prepared,
                                              std::optional<std::uint64_t>& rows) {
  DROVANE_CHECK(run_slot_with(connection_, prepared.prune, PRUNE, cutoff(now_ms)));
  const auto pruned_rows = static_cast<std::uint64_t>(connection_.changes());

  DROVANE_TRY(insert, slot(connection_, prepared.insert, INSERT));
  const std::string record = event.to_record();
  for (auto bound : {(*insert)->bind(1, std::string_view(event.event_id)), (*insert)->bind(2, event.received_ms),
                     (*insert)->bind(3, std::int64_t{event.activity.terminal() ? 1 : 0}),
                     (*insert)->bind(4, std::string_view(record))}) {
    if (!bound) return std::unexpected(std::move(bound.error()));
  }
  DROVANE_CHECK((*insert)->run());
  const bool inserted = connection_.changes() > 0;

  if (rows) {
    *rows = *rows - std::min(*rows, pruned_rows) + (inserted ? 1 : 0);
  } else {
    DROVANE_TRY(count, slot(connection_, prepared.count, COUNT));
    DROVANE_TRY(row, (*count)->step());
    if (!*row) return std::unexpected(Error::sqlite(SQLITE_MISMATCH, "no row count"));
    rows = static_cast<std::uint64_t>((*count)->column_int64(0));
  }

  if (*rows > max_events_) {
    const auto excess = static_cast<std::int64_t>(*rows - max_events_);
    DROVANE_CHECK(run_slot_with(connection_, prepared.evict, EVICT, excess));
    DROVANE_CHECK(run_slot_with(connection_, prepared.count_evicted, COUNT_EVICTED, excess));
    *rows = max_events_;
  }
  return inserted;
}

std::expected<void, Error> Store::each_retained(std::int64_t now_ms, const RecordVisitor& each) {
  const std::int64_t from = cutoff(now_ms);
  DROVANE_CHECK(run_with(connection_, PRUNE, from));

  DROVANE_TRY(select, connection_.prepare(SELECT_RETAINED));
  DROVANE_CHECK(select->bind(1, from));
  for (;;) {
    DROVANE_TRY(row, select->step());
    if (!*row) return {};
    auto body = select->column_text(1);
    if (!body) return std::unexpected(Error::sqlite(SQLITE_MISMATCH, "event body is not text"));
    DROVANE_CHECK(each(select->column_int64(0), *body));
  }
}

std::expected<std::vector<Event>, Error> Store::events(std::int64_t now_ms) {
  std::vector<Event> out;
  const auto read = [&out](std::int64_t, std::string_view record) -> std::expected<void, Error> {
    DROVANE_TRY(event, Event::from_record(record));
    DROVANE_CHECK(event->validate());
    out.push_back(std::move(*event));
    return {};
  };
  DROVANE_CHECK(each_retained(now_ms, read));
  return out;
}

std::expected<std::uint64_t, Error> Store::evicted() {
  DROVANE_TRY(select, connection_.prepare(SELECT_EVICTED));
  DROVANE_TRY(row, select->step());
  if (!*row) return std::unexpected(Error::sqlite(SQLITE_NOTFOUND, "eviction counter missing"));
  if (select->column_type(0) != SQLITE_INTEGER || select->column_int64(0) < 0) {
    return std::unexpected(Error::sqlite(SQLITE_MISMATCH, "eviction counter is not a count"));
  }
  return static_cast<std::uint64_t>(select->column_int64(0));
}

std::expected<void, Error> Store::purge() { return connection_.exec(PURGE); }

std::expected<void, Error> Store::export_jsonl(std::int64_t now_ms, std::string& buffer) {
  DROVANE_TRY(retained, events(now_ms));
  for (const auto& event : *retained) {
    buffer += event.to_record();
    buffer += '\n';
  }
  return {};
}

}  // namespace telemetry_core
