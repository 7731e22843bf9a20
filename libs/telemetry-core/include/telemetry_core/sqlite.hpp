// A thin owning layer over the SQLite C API: connection, prepared statement with numbered parameters, and a
// transaction that rolls back unless committed.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "telemetry_core/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace telemetry_core::sqlite {

class Statement;

class Connection {
 public:
  enum class Access { ReadWriteCreate, ReadWrite, ReadOnly };

  // Only an absolute path is taken: the system library is built to read names beginning with "file:" as
  // URIs whatever the flags say, and no absolute path can begin that way. The file itself must not be a
  // symbolic link. A connection is used by one thread at a time (SQLite's per-connection mutex is off).
  static std::expected<Connection, Error> open(std::string_view path, Access access = Access::ReadWriteCreate);

  std::expected<void, Error> busy_timeout(std::chrono::milliseconds timeout);

  // Runs a batch of statements that take no parameters, stopping at the first failure.
  std::expected<void, Error> exec(const std::string& sql);

  std::expected<Statement, Error> prepare(std::string_view sql);

  // Rows changed by the most recent INSERT, UPDATE or DELETE of this connection.
  std::int64_t changes() const;

  // Whether a transaction is open: SQLite ends one by itself after some failures.
  bool in_transaction() const;

  // The Sqlite error for a result code, with the connection's message.
  Error error(int rc) const;

  sqlite3* handle() const { return db_.get(); }

 private:
  struct Close {
    void operator()(sqlite3* db) const noexcept;
  };
  explicit Connection(sqlite3* db) : db_(db) {}
  std::unique_ptr<sqlite3, Close> db_;
};

class Statement {
 public:
  // Parameters are numbered from 1, as ?1, ?2, ... in the text.
  std::expected<void, Error> bind(int index, std::int64_t value);
  std::expected<void, Error> bind(int index, std::string_view text);

  // True when a row is ready to be read, false when the statement has finished.
  std::expected<bool, Error> step();

  // Steps to the end, for statements that return no rows worth reading.
  std::expected<void, Error> run();

  // Makes the statement ready to run again; the bindings are cleared.
  void reset();

  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL of the current row's column.
  int column_type(int column) const;
  std::int64_t column_int64(int column) const;
  // The column's text, only when it is stored as text; valid until the next step or reset.
  std::optional<std::string_view> column_text(int column) const;

 private:
  friend class Connection;
  struct Finalize {
    void operator()(sqlite3_stmt* stmt) const noexcept;
  };
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  std::expected<void, Error> checked(int rc);
  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, Finalize> stmt_;
};

class Transaction {
 public:
  enum class Mode { Deferred, Immediate, Exclusive };

  static std::expected<Transaction, Error> begin(Connection& connection, Mode mode = Mode::Deferred);

  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  // A failed commit leaves the transaction open; the destructor then rolls it back.
  std::expected<void, Error> commit();

 private:
  explicit Transaction(Connection& connection) : connection_(&connection) {}
  Connection* connection_;
  bool open_ = true;
};

}  // namespace telemetry_core::sqlite
