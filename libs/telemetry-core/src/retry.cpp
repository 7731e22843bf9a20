/*
 * Keeps events awaiting delivery in a private spool directory, as one JSON journal of events plus
 * four counters. Each public operation opens the directory, takes an exclusive non-blocking lock
 * on the lock file, loads and validates the whole journal, changes it in memory and writes it back
 * through a fresh "queue.next" file. A second caller that finds the lock held gets a busy error
 * instead of waiting. Enqueue adds an event unless its id is already spooled or the spool is full.
 * Replay counts out expired events, hands the rest to an append callback and keeps whatever it did
 * not take.
 */
#include "telemetry_core/retry.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <limits>
#include <utility>

#include "support/dirfd.hpp"
#include "support/files.hpp"
#include "support/posix.hpp"
#include "support/strict_json.hpp"
#include "support/try.hpp"
#include "telemetry_core/store.hpp"

namespace telemetry_core::retry {
namespace {

using nlohmann::json;

constexpr std::string_view EVENTS_KEY = "events";
constexpr std::string_view STATS_KEY = "stats";
// Order matters: read_journal pairs these names with the RetryStats fields by position.
constexpr std::string_view STAT_KEYS[] = {"queued", "dropped", "replayed", "expired"};

Error io_error(const std::error_code& ec, std::string what) { return Error::io(ec.value(), std::move(what)); }

// is_busy recognises this error by its Io kind and Busy cause, not by the errno.
Error busy() { return Error::busy_io(EWOULDBLOCK, std::string(BUSY_TEXT)); }

// True only when no group or other permission bits are set: 0600 and 0700 pass, 0640 fails.
bool private_mode(mode_t mode) { return (mode & 0077) == 0; }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Clamps at the maximum instead of wrapping: max-1 plus 1 gives max, and max plus 1 stays max.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_sub_overflow(a, b, &out)) {
    // Overflow below happens only when b is positive: INT64_MIN+5 minus 10 gives INT64_MIN, so the
    // expiry cutoff never wraps to a huge value.
    return b > 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return out;
}

// The spool file check: refused before opening when it is visibly unsafe, and again on the open descriptor
// because the name can change between the two looks.
std::expected<support::UniqueFd, Error> open_spool_file(int dirfd, const std::string& name) {
  struct stat st {};
  // When the look fails, usually because the file is missing, the open below creates it with mode
  // 0600.
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(st.st_mode) || !private_mode(st.st_mode)) return std::unexpected(Error::unsafe_path());
  }
  // O_NONBLOCK keeps a file swapped for a FIFO after the look from stalling the open.
  auto fd = support::posix::open_nofollow_at(dirfd, name, O_RDWR | O_CREAT | O_NONBLOCK, 0600);
  if (!fd) {
    // ELOOP from a no-follow open means the name is a symbolic link.
    if (fd.error().value() == ELOOP) return std::unexpected(Error::unsafe_path());
    return std::unexpected(io_error(fd.error(), "open " + name));
  }
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(Error::io(errno, "fstat " + name));
  // The descriptor check is the binding one: it covers a file swapped in after fstatat and a file
  // just created.
  if (!S_ISREG(st.st_mode) || !private_mode(st.st_mode)) return std::unexpected(Error::unsafe_path());
  return std::move(*fd);
}

std::expected<support::UniqueFd, Error> open_dir(const std::filesystem::path& dir) {
  if (support::files::has_nul(dir.native())) return std::unexpected(Error::io(EINVAL, "path holds a NUL byte"));
  auto fd = support::files::open_directory(dir.native());
  if (!fd) {
    const int e = fd.error().value();
    // A link or a non-directory where the spool folder should be counts as an unsafe path, not an
    // I/O failure.
    if (e == ELOOP || e == ENOTDIR) return std::unexpected(Error::unsafe_path());
    return std::unexpected(io_error(fd.error(), "open spool directory"));
  }
  return std::move(*fd);
}

std::expected<support::UniqueFd, Error> take_lock(int dirfd) {
  DROVANE_TRY(fd, open_spool_file(dirfd, std::string(LOCK_FILE)));
  // LOCK_NB makes a concurrent holder fail at once with busy; the lock lasts as long as the
  // returned descriptor.
  if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) return std::unexpected(busy());
  return std::move(*fd);
}

// Whether a leftover "queue.next" is there, refused when it is not a private regular file.
std::expected<bool, Error> check_leftover_next(int dirfd) {
  struct stat st {};
  // Any failure to look, not only ENOENT, is taken as no leftover.
  if (::fstatat(dirfd, std::string(NEXT_FILE).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISREG(st.st_mode) || !private_mode(st.st_mode)) return std::unexpected(Error::unsafe_path());
  return true;
}

std::expected<Journal, Error> load_journal(int dirfd) {
  DROVANE_TRY(fd, open_spool_file(dirfd, std::string(JOURNAL_FILE)));
  auto bytes = support::files::read_capped(fd->get(), MAX_JOURNAL_BYTES);
  if (!bytes) {
    // An oversized journal is reported as invalid data rather than as an I/O error.
    if (bytes.error() == std::errc::file_too_large) return std::unexpected(Error::invalid());
    return std::unexpected(io_error(bytes.error(), "read queue.json"));
  }
  // A freshly created, empty journal file reads as no events and all counters zero.
  DROVANE_TRY(journal, read_journal(*bytes));
  // The same cap that RetrySpool::open enforces on max_entries, so a journal written by this code
  // always fits.
  if (journal->events.size() > MAX_ENTRIES_LIMIT) return std::unexpected(Error::invalid());
  for (const Event& e : journal->events) {
    DROVANE_CHECK(e.validate());
  }
  // Checked now as well as at the write, so that an unsafe "queue.next" stops a replay before the store has
  // taken events that the journal could then not give up.
  DROVANE_CHECK(check_leftover_next(dirfd));
  return journal;
}

std::expected<void, Error> store_journal(int dirfd, Journal& journal) {
  // "queued" is always recomputed from the event count, so a stored value can never drift from the
  // list.
  journal.stats.queued = journal.events.size();
  const std::string bytes = journal_record(journal);
  // Refusing here keeps load_journal from ever meeting a journal over its read cap.
  if (bytes.size() > MAX_JOURNAL_BYTES) return std::unexpected(Error::invalid());
  const std::string next(NEXT_FILE);
  // A leftover from a write that failed before its rename is checked like every spool file, then replaced by a
  // fresh file: the next journal is never written through an existing inode.
  DROVANE_TRY(leftover, check_leftover_next(dirfd));
  // ENOENT is tolerated because the leftover may vanish between the look and the removal.
  if (*leftover && ::unlinkat(dirfd, next.c_str(), 0) != 0 && errno != ENOENT) {
    return std::unexpected(Error::io(errno, "remove queue.next"));
  }
  // The bytes go to the next-file name and then replace queue.json, so a reader sees either the
  // old or the new journal, never a partial one.
  auto done = support::posix::replace_at(dirfd, next, std::string(JOURNAL_FILE), bytes, 0600);
  if (!done) {
    if (done.error().value() == ELOOP) return std::unexpected(Error::unsafe_path());
    return std::unexpected(io_error(done.error(), "write queue.json"));
  }
  return {};
}

// Holds the spool's lock for the whole of one operation; the lock goes with the descriptor.
struct Locked {
  // Directory descriptor that every *at call of one operation resolves names against.
  support::UniqueFd dir;
  // Holds the flock; closing it ends the operation's exclusive hold.
  support::UniqueFd lock;
};

std::expected<Locked, Error> lock_spool(const std::filesystem::path& dir) {
  DROVANE_TRY(dirfd, open_dir(dir));
  DROVANE_TRY(lock, take_lock(dirfd->get()));
  return Locked{std::move(*dirfd), std::move(*lock)};
}

std::expected<std::uint64_t, Error> read_counter(const json& value) {
  // Rejects negative, fractional and non-numeric counters.
  if (!value.is_number_unsigned()) return std::unexpected(Error::json("counter must be an unsigned integer"));
  return value.get<std::uint64_t>();
}

}  // namespace

std::expected<Journal, Error> read_journal(std::string_view text) {
  Journal journal;
  // Empty text is the state of a new spool, not an error.
  if (text.empty()) return journal;
  auto parsed = support::json::parse(text);
  if (!parsed) return std::unexpected(Error::json(parsed.error().detail));
  const json& root = *parsed;
  // Exactly two keys: anything extra is refused rather than silently dropped on the next write.
  if (!root.is_object() || root.size() != 2 || !root.contains(EVENTS_KEY) || !root.contains(STATS_KEY)) {
    return std::unexpected(Error::json("journal must hold exactly \"events\" and \"stats\""));
  }
  const json& events = root.at(EVENTS_KEY);
  const json& stats = root.at(STATS_KEY);
  if (!events.is_array()) return std::unexpected(Error::json("\"events\" must be an array"));
  // The size check together with the lookups below means any unknown counter name fails as a
  // missing one.
  if (!stats.is_object() || stats.size() != std::size(STAT_KEYS)) {
    return std::unexpected(Error::json("\"stats\" must hold exactly the four counters"));
  }
  std::uint64_t* fields[] = {&journal.stats.queued, &journal.stats.dropped, &journal.stats.replayed,
                             &journal.stats.expired};
  for (std::size_t i = 0; i < std::size(STAT_KEYS); ++i) {
    if (!stats.contains(STAT_KEYS[i])) return std::unexpected(Error::json("missing counter"));
    DROVANE_TRY(v, read_counter(stats.at(STAT_KEYS[i])));
    *fields[i] = *v;
  }
  journal.events.reserve(events.size());
  for (const json& item : events) {
    auto e = Event::from_json(item);
    if (!e) return std::unexpected(Error::json(e.error().detail));
    journal.events.push_back(std::move(*e));
  }
  return journal;
}

// Builds the JSON by hand in a fixed key order; an empty journal with zero counters gives
// {"events":[],"stats":{"queued":0,"dropped":0,"replayed":0,"expired":0}}.
std::string journal_record(const Journal& journal) {
  std::string out = "{\"events\":[";
  bool first = true;
  for (const Event& e : journal.events) {
    if (!first) out += ',';
    first = false;
    out += e.to_record();
  }
  const RetryStats& s = journal.stats;
  out += "],\"stats\":{\"queued\":" + std::to_string(s.queued) + ",\"dropped\":" + std::to_string(s.dropped) +
         ",\"replayed\":" + std::to_string(s.replayed) + ",\"expired\":" + std::to_string(s.expired) + "}}";
  return out;
}

json retry_stats_value(const RetryStats& stats) {
  json out = json::object();
  out["queued"] = stats.queued;
  out["dropped"] = stats.dropped;
  out["replayed"] = stats.replayed;
  out["expired"] = stats.expired;
  return out;
}

bool is_busy(const Error& error) {
  return error.kind == Error::Kind::Io && error.cause == Error::Cause::Busy;
}

std::expected<RetrySpool, Error> RetrySpool::open(std::filesystem::path dir, std::size_t max_entries,
                                                  std::int64_t expiry_ms) {
  // max_entries must lie in 1..MAX_ENTRIES_LIMIT and expiry must be positive, so the replay cutoff
  // always lies before now.
  if (max_entries < 1 || max_entries > MAX_ENTRIES_LIMIT || expiry_ms <= 0) {
    return std::unexpected(Error::invalid());
  }
  if (support::files::has_nul(dir.native())) return std::unexpected(Error::io(EINVAL, "path holds a NUL byte"));
  // Made and looked at relative to the one folder it belongs in, so both see the same folder.
  const std::filesystem::path spool = dir.has_filename() ? dir : dir.parent_path();
  // A bare name such as "spool" is made in the current directory.
  const std::filesystem::path parent = spool.has_parent_path() ? spool.parent_path() : std::filesystem::path(".");
  const std::string name = spool.filename().native();
  auto folder = support::files::open_directory(parent.native());
  if (!folder) return std::unexpected(Error::io(folder.error().value(), "create spool directory"));
  // EEXIST is accepted; the existing entry must then pass the same type and mode check as a new
  // one.
  if (auto made = support::dirfd::make_dir(folder->get(), name, 0700); !made && made.error().value() != EEXIST) {
    return std::unexpected(Error::io(made.error().value(), "create spool directory"));
  }
  auto st = support::files::status_at(folder->get(), name);
  if (!st) return std::unexpected(Error::io(st.error().value(), "look at spool directory"));
  // A folder open to group or others is refused even when it was not made here.
  if (!S_ISDIR(st->st_mode) || !private_mode(st->st_mode)) return std::unexpected(Error::unsafe_path());
  return RetrySpool(std::move(dir), max_entries, expiry_ms);
}

// Returns true only when the event was added. A duplicate id returns false without counting; a
// full spool returns false and bumps "dropped". The journal is rewritten in every case.
std::expected<bool, Error> RetrySpool::enqueue(const Event& event) const {
  DROVANE_CHECK(event.validate());
  DROVANE_TRY(locked, lock_spool(dir_));
  DROVANE_TRY(journal, load_journal(locked->dir.get()));

  bool added = false;
  bool known = false;
  for (const Event& e : journal->events) known = known || e.event_id == event.event_id;
  if (!known) {
    if (journal->events.size() < max_entries_) {
      journal->events.push_back(event);
      added = true;
    } else {
      journal->stats.dropped = saturating_add(journal->stats.dropped, 1);
    }
  }
  DROVANE_CHECK(store_journal(locked->dir.get(), *journal));
  return added;
}

std::expected<RetryStats, Error> RetrySpool::replay(Store& store, std::int64_t now) const {
  // Hands the whole batch to the store, which reports how many leading events it took.
  return replay(AppendAllFn([&store](std::span<const Event> events, std::int64_t at) {
                  return store.append_all(events, at);
                }),
                now);
}

std::expected<RetryStats, Error> RetrySpool::replay(const AppendFn& append, std::int64_t now) const {
  return replay(AppendAllFn([&append](std::span<const Event> events, std::int64_t at)
                                -> std::expected<std::size_t, Error> {
                  // Appends one at a time and stops at the first failure: a failure on the first
                  // event is returned as the error, a later one as the count taken so far.
                  std::size_t taken = 0;
                  for (const Event& e : events) {
                    auto appended = append(e, at);
                    if (!appended) {
                      if (taken == 0) return std::unexpected(std::move(appended.error()));
                      return taken;
                    }
                    ++taken;
                  }
                  return taken;
                }),
                now);
}

std::expected<RetryStats, Error> RetrySpool::replay(const AppendAllFn& append_all, std::int64_t now) const {
  DROVANE_TRY(locked, lock_spool(dir_));
  DROVANE_TRY(journal, load_journal(locked->dir.get()));

  // With now=10000 and expiry 3000 the cutoff is 7000: an event received at 6999 expires, one at
  // 7000 is offered again.
  const std::int64_t cutoff = saturating_sub(now, expiry_ms_);
  std::vector<Event> due;
  // Events are moved out; the journal's list is replaced wholesale at the end, so the moved-from
  // entries are never written.
  for (Event& e : journal->events) {
    if (e.received_ms < cutoff) {
      journal->stats.expired = saturating_add(journal->stats.expired, 1);
    } else {
      due.push_back(std::move(e));
    }
  }
  // The store's reason for a failure is the caller's to find out; what it did not take waits for the next pass.
  std::size_t taken = 0;
  if (!due.empty()) {
    auto appended = append_all(due, now);
    // The min bounds a callback that reports more than it was given; a failed call counts as zero
    // taken.
    if (appended) taken = std::min(*appended, due.size());
  }
  journal->stats.replayed = saturating_add(journal->stats.replayed, taken);
  // Taken events are assumed to be a prefix: with 5 due and 2 taken, the last 3 stay spooled in
  // their order.
  due.erase(due.begin(), due.begin() + static_cast<std::ptrdiff_t>(taken));
  journal->events = std::move(due);
  DROVANE_CHECK(store_journal(locked->dir.get(), *journal));
  // The counters as just written, with "queued" equal to the events still spooled.
  return journal->stats;
}

std::expected<void, Error> RetrySpool::purge() const {
  DROVANE_TRY(locked, lock_spool(dir_));
  // Opening the journal first refuses an unsafe journal file before it is replaced, and creates it
  // when it is missing.
  DROVANE_TRY(journal_fd, open_spool_file(locked->dir.get(), std::string(JOURNAL_FILE)));
  Journal empty;
  return store_journal(locked->dir.get(), empty);
}

}  // namespace telemetry_core::retry
