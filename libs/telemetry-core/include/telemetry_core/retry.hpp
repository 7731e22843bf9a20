// The retry spool: a private on-disk queue of events the store could not take, replayed into it later.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fd.hpp"
#include "telemetry_core/error.hpp"
#include "telemetry_core/event.hpp"

namespace telemetry_core {
class Store;
}

namespace telemetry_core::retry {

inline constexpr std::size_t MAX_ENTRIES_LIMIT = 1024;
inline constexpr std::size_t MAX_JOURNAL_BYTES = 4'194'304;

inline constexpr std::string_view LOCK_FILE = "lock";
inline constexpr std::string_view JOURNAL_FILE = "queue.json";
inline constexpr std::string_view NEXT_FILE = "queue.next";

// The detail of the Io error (code EWOULDBLOCK) given when another operation holds the spool's lock.
inline constexpr std::string_view BUSY_TEXT = "retry spool busy";

struct RetryStats {
  std::uint64_t queued = 0;
  std::uint64_t dropped = 0;
  std::uint64_t replayed = 0;
  std::uint64_t expired = 0;

  bool operator==(const RetryStats&) const = default;
};

// The content of "queue.json": queued events oldest first, and the counters.
struct Journal {
  std::vector<Event> events;
  RetryStats stats;
};

// Reads journal text; zero bytes is the empty journal. Refuses (Json) any key other than the declared ones, a
// repeated or missing key and mistyped values. Does not validate the events or count them.
std::expected<Journal, Error> read_journal(std::string_view text);

// The compact text of a journal, keys in declared order, no trailing newline.
std::string journal_record(const Journal& journal);

// The counters as a composed JSON object of unsigned integers (the feed's "retry").
nlohmann::json retry_stats_value(const RetryStats& stats);

// Whether an error is the busy lock, which a caller may retry after a short pause.
bool is_busy(const Error& error);

// Appends one event to the store the way Store::append does: true for a new row, false for a known id.
using AppendFn = std::function<std::expected<bool, Error>(const Event&, std::int64_t now)>;

// Appends events in order the way Store::append_all does: how many, from the first, are durably stored.
using AppendAllFn = std::function<std::expected<std::size_t, Error>(std::span<const Event>, std::int64_t now)>;

class RetrySpool {
 public:
  // Checks the limits and creates (mode 0700) and checks the directory; opens no file.
  static std::expected<RetrySpool, Error> open(std::filesystem::path dir, std::size_t max_entries,
                                               std::int64_t expiry_ms);

  // True when added; false when the id is already queued or the queue is full (then "dropped" grows).
  std::expected<bool, Error> enqueue(const Event& event) const;

  // Moves queued events into the store, oldest first, stopping at the first append that fails; events older
  // than the expiry are removed. An event leaves the queue only once the store holds it durably. Returns the
  // counters as written. Into a Store the whole queue goes in one transaction (one flush instead of one per
  // event); a replay repeated after a crash is harmless because the store keeps one row per event id.
  std::expected<RetryStats, Error> replay(Store& store, std::int64_t now) const;
  std::expected<RetryStats, Error> replay(const AppendAllFn& append_all, std::int64_t now) const;
  std::expected<RetryStats, Error> replay(const AppendFn& append, std::int64_t now) const;

  // Empties the queue and resets every counter, also over a journal that cannot be read.
  std::expected<void, Error> purge() const;

  const std::filesystem::path& dir() const { return dir_; }
  std::size_t max_entries() const { return max_entries_; }
  std::int64_t expiry_ms() const { return expiry_ms_; }

 private:
  RetrySpool(std::filesystem::path dir, std::size_t max_entries, std::int64_t expiry_ms)
      : dir_(std::move(dir)), max_entries_(max_entries), expiry_ms_(expiry_ms) {}

  std::filesystem::path dir_;
  std::size_t max_entries_;
  std::int64_t expiry_ms_;
};

}  // namespace telemetry_core::retry
