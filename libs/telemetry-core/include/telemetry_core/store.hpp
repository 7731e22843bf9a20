// A project's recorded events in one SQLite file, bounded by a retention window and a row cap that evicts
// terminal events last.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "telemetry_core/error.hpp"
#include "telemetry_core/event.hpp"
#include "telemetry_core/sqlite.hpp"

namespace telemetry_core {

class Store {
 public:
  static constexpr std::uint64_t MAX_EVENTS_LIMIT = 1'000'000;

  // Creates the file (mode 0600) and its schema when missing; an existing file must be a private regular
  // file, never a symbolic link, and anything at its journal paths ("-journal", "-wal", "-shm") a regular
  // file, so that no open can block on a FIFO or a device. A relative path is taken against the current
  // directory.
  static std::expected<Store, Error> open(const std::filesystem::path& path, std::uint64_t max_events,
                                          std::int64_t retention_ms);

  // True when a new row was stored, false when the event id was already there.
  std::expected<bool, Error> append(const Event& event, std::int64_t now_ms);

  // Appends each event as `append` would, all in one transaction, stopping at the first that fails. Returns
  // how many, from the first, are durably stored (known ids included); an error when not even the first is.
  std::expected<std::size_t, Error> append_all(std::span<const Event> events, std::int64_t now_ms);

  // The retained events, oldest first; the expired ones are deleted on the way.
  std::expected<std::vector<Event>, Error> events(std::int64_t now_ms);

  // The rows `events` reads, in its order, as they are stored: each row's number and its record text, valid
  // only during the call. A row number names one row while it lives; a later row may take it again. The
  // first error of `each` ends the walk and is returned.
  using RecordVisitor = std::function<std::expected<void, Error>(std::int64_t row, std::string_view record)>;
  std::expected<void, Error> each_retained(std::int64_t now_ms, const RecordVisitor& each);

  // Rows removed by the cap since the store was created or last purged.
  std::expected<std::uint64_t, Error> evicted();

  std::expected<void, Error> purge();

  // Appends one compact record and a line feed per retained event; nothing is appended on failure.
  std::expected<void, Error> export_jsonl(std::int64_t now_ms, std::string& buffer);

  std::uint64_t max_events() const { return max_events_; }
  std::int64_t retention_ms() const { return retention_ms_; }

 private:
  Store(std::uint64_t max_events, std::int64_t retention_ms, sqlite::Connection connection)
      : max_events_(max_events), retention_ms_(retention_ms), connection_(std::move(connection)) {}

  std::int64_t cutoff(std::int64_t now_ms) const;
  // The statements of appends, prepared once per transaction.
  struct Prepared;
  // The statements of one append, run inside the caller's transaction. `rows` carries the table's row count
  // from one append of a transaction to the next, so that it is counted once per transaction.
  std::expected<bool, Error> append_rows(const Event& event, std::int64_t now_ms, Prepared& prepared,
                                         std::optional<std::uint64_t>& rows);

  std::uint64_t max_events_;
  std::int64_t retention_ms_;
  sqlite::Connection connection_;
};

}  // namespace telemetry_core
