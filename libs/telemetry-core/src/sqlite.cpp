/*
 * Wraps the SQLite C API in owning types that report failures as Error values. A Connection owns
 * the database handle and closes it with sqlite3_close_v2; a Statement owns one prepared statement
 * and keeps the connection's raw handle only to read error messages, so it must not outlive its
 * Connection. A Transaction issues BEGIN on a connection and rolls back in its destructor unless
 * commit succeeded.
 */
#include "telemetry_core/sqlite.hpp"

#include <sqlite3.h>

#include <climits>
#include <utility>

#include "support/files.hpp"
#include "support/try.hpp"

namespace telemetry_core::sqlite {

namespace {

// Prefers the connection's last message. rc & 0xff keeps the primary code: SQLITE_IOERR_READ (266)
// becomes SQLITE_IOERR (10).
Error failure(sqlite3* db, int rc) {
  std::string what = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Error::sqlite(rc & 0xff, std::move(what));
}

}  // namespace

void Connection::Close::operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }

std::expected<Connection, Error> Connection::open(std::string_view path, Access access) {
  // Only absolute paths are accepted, so the result never depends on the process's current
  // directory.
  if (path.empty() || path.front() != '/' || support::files::has_nul(path)) {
    return std::unexpected(Error::sqlite(SQLITE_CANTOPEN, "not an absolute path"));
  }
  const std::string name(path);
  const int mode = access == Access::ReadOnly    ? SQLITE_OPEN_READONLY
                   : access == Access::ReadWrite ? SQLITE_OPEN_READWRITE
                                                 : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  // NOFOLLOW refuses a symbolic link for the database name; NOMUTEX means a connection must not be
  // used by two threads at once.
  const int flags = mode | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX;
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  // Wrapped before the result is checked so that a handle returned with an error is still closed,
  // after failure() has read its message.
  Connection connection(db);
  if (rc != SQLITE_OK) return std::unexpected(failure(db, rc));
  if (db == nullptr) return std::unexpected(Error::sqlite(SQLITE_NOMEM, "out of memory"));
  return connection;
}

std::expected<void, Error> Connection::busy_timeout(std::chrono::milliseconds timeout) {
  const auto ms = timeout.count();
  // Durations beyond an int are clamped: 3,000,000,000 ms becomes INT_MAX.
  const int rc = sqlite3_busy_timeout(db_.get(), ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
  if (rc != SQLITE_OK) return std::unexpected(failure(db_.get(), rc));
  return {};
}

std::expected<void, Error> Connection::exec(const std::string& sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    // The message is copied into the Error before sqlite3_free releases it.
    Error error = Error::sqlite(rc & 0xff, message != nullptr ? message : sqlite3_errstr(rc));
    sqlite3_free(message);
    return std::unexpected(std::move(error));
  }
  return {};
}

std::expected<Statement, Error> Connection::prepare(std::string_view sql) {
  // SQLite takes the length as an int, so longer text is refused rather than truncated.
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(Error::sqlite(SQLITE_TOOBIG, "statement too long"));
  }
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  // Wrapped at once so that a statement is finalized on every return path.
  Statement statement(db_.get(), stmt);
  if (rc != SQLITE_OK) return std::unexpected(failure(db_.get(), rc));
  // An empty text or a bare comment compiles to nothing, which no caller means.
  if (stmt == nullptr) return std::unexpected(Error::sqlite(SQLITE_MISUSE, "no statement"));
  return statement;
}

// Rows changed by the most recent INSERT, UPDATE or DELETE on this connection.
std::int64_t Connection::changes() const { return sqlite3_changes64(db_.get()); }

// SQLite leaves autocommit mode exactly while a transaction is open.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_.get()) == 0; }

Error Connection::error(int rc) const { return failure(db_.get(), rc); }

void Statement::Finalize::operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }

std::expected<void, Error> Statement::checked(int rc) {
  if (rc != SQLITE_OK) return std::unexpected(failure(db_, rc));
  return {};
}

std::expected<void, Error> Statement::bind(int index, std::int64_t value) {
  return checked(sqlite3_bind_int64(stmt_.get(), index, value));
}

std::expected<void, Error> Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the view need not outlive the call.
  return checked(sqlite3_bind_text64(stmt_.get(), index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}


std::expected<bool, Error> Statement::step() {
  const int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(failure(db_, rc));
}

// Steps to completion and discards any rows produced.
std::expected<void, Error> Statement::run() {
  for (;;) {
    DROVANE_TRY(row, step());
    if (!*row) return {};
  }
}

void Statement::reset() {
  // Clearing the bindings as well means a reused statement never runs with stale parameters; unset
  // ones are NULL.
  sqlite3_reset(stmt_.get());
  sqlite3_clear_bindings(stmt_.get());
}

int Statement::column_type(int column) const { return sqlite3_column_type(stmt_.get(), column); }

std::int64_t Statement::column_int64(int column) const { return sqlite3_column_int64(stmt_.get(), column); }

// The view points into SQLite's memory and lasts only until the next step, reset or finalize.
std::optional<std::string_view> Statement::column_text(int column) const {
  if (sqlite3_column_type(stmt_.get(), column) != SQLITE_TEXT) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), column));
  if (text == nullptr) return std::nullopt;  // out of memory while converting
  // Length is taken after sqlite3_column_text so it counts the UTF-8 bytes that call produced.
  return std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), column)));
}

std::expected<Transaction, Error> Transaction::begin(Connection& connection, Mode mode) {
  // Any mode other than Immediate or Exclusive begins a deferred transaction.
  const char* sql = mode == Mode::Immediate   ? "BEGIN IMMEDIATE"
                    : mode == Mode::Exclusive ? "BEGIN EXCLUSIVE"
                                              : "BEGIN DEFERRED";
  DROVANE_CHECK(connection.exec(sql));
  return Transaction(connection);
}

// The moved-from transaction is marked closed so its destructor rolls nothing back.
Transaction::Transaction(Transaction&& other) noexcept
    : connection_(other.connection_), open_(std::exchange(other.open_, false)) {}

Transaction::~Transaction() {
  // SQLite may already have rolled back on its own after some errors; then there is nothing left to undo.
  if (open_ && sqlite3_get_autocommit(connection_->handle()) == 0) {
    sqlite3_exec(connection_->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

std::expected<void, Error> Transaction::commit() {
  DROVANE_CHECK(connection_->exec("COMMIT"));
  // Cleared only after COMMIT succeeds, so a failed commit is still rolled back by the destructor.
  open_ = false;
  return {};
}

}  // namespace telemetry_core::sqlite
