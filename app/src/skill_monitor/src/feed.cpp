#include "skill_monitor/feed.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "skill_monitor/command_lock.hpp"
#include "skill_monitor/hand_off.hpp"
#include "skill_monitor/journal_files.hpp"
#include "skill_monitor/private_store.hpp"
#include "support/fd.hpp"
#include "support/files.hpp"
#include "support/json_text.hpp"
#include "support/try.hpp"

namespace skill_monitor {
namespace {

namespace fs = std::filesystem;
namespace registry = skill_registry;
using nlohmann::json;
using support::json::append_quoted;
using telemetry_core::Event;

registry::DiscoveryOptions options_for(registry::InstallationSource source) {
  registry::DiscoveryOptions options;
  options.ns = std::nullopt;
  options.max_entries = DISCOVERY_MAX_ENTRIES;
  options.max_bytes = DISCOVERY_MAX_BYTES;
  options.source = source;
  return options;
}

void take_report(const registry::DiscoveryReport& report, ApprovedDiscovery& out) {
  for (const auto& skill : report.skills) out.skills.push_back(skill.metadata);
  for (auto d : report.diagnostics) out.diagnostics.emplace_back(registry::diagnostic_name(d));
  if (!report.conflicts.empty()) out.diagnostics.emplace_back(diagnostic::CONFLICTING_SKILL_NAMES);
}

void discover_folder(const fs::path& folder, registry::InstallationSource source, ApprovedDiscovery& out) {
  auto report = registry::discover(folder, options_for(source));
  if (!report) {
    out.diagnostics.emplace_back(diagnostic::DISCOVERY_UNAVAILABLE);
    return;
  }
  take_report(*report, out);
}

}  // namespace

ApprovedDiscovery discover_approved(const Project& project) {
  ApprovedDiscovery out;
  const fs::path skills_dir = project.path / PROJECT_SKILLS_DIR;
  if (support::files::status_follow(skills_dir.native())) {
    discover_folder(skills_dir, registry::InstallationSource::project, out);
  }
  if (project.plugin_root) {
    const fs::path& extra = *project.plugin_root;
    if (!support::files::status_nofollow((extra / PLUGIN_MARKER).native())) {
      discover_folder(extra, registry::InstallationSource::other_local, out);
    } else if (auto plugin = registry::plugin::discover_plugin(extra, options_for(registry::InstallationSource::plugin));
               !plugin) {
      out.diagnostics.emplace_back(diagnostic::PLUGIN_MANIFEST_UNAVAILABLE);
    } else {
      out.plugins.push_back(plugin->metadata);
      take_report(plugin->report, out);
    }
  }
  return out;
}

json FeedSnapshot::to_json() const {
  json events_value = json::array();
  for (const Event& e : events) events_value.push_back(e.to_json());
  json out = json::object();
  out["diagnostics"] = diagnostics;
  out["events"] = std::move(events_value);
  out["evicted"] = evicted;
  out["paused"] = paused;
  out["plugins"] = registry::plugin::plugin_metadata_value(plugins);
  out["retry"] = telemetry_core::retry::retry_stats_value(retry);
  out["skills"] = registry::skill_metadata_values(skills);
  out["summaries"] = summaries;
  return out;
}

namespace {

// A JSON array of `items`, each written by `write`.
void append_array(std::string& out, const auto& items, const auto& write) {
  out += '[';
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ',';
    first = false;
    write(out, item);
  }
  out += ']';
}

// Everything of the answer but its two large arrays.
struct Parts {
  const std::vector<std::string>& diagnostics;
  std::uint64_t evicted;
  bool paused;
  const std::vector<registry::plugin::PluginMetadata>& plugins;
  const telemetry_core::retry::RetryStats& retry;
  const std::vector<registry::SkillMetadata>& skills;
};

// Room left at the end of the answer for the few bytes the bridge's envelope adds around it, so that wrapping
// an answer of megabytes moves it within its buffer instead of copying it into a new one.
constexpr std::size_t ENVELOPE_ROOM = 32;

// The answer's one layout, the two large arrays written in place by `events` and `summaries`, which add
// about `arrays_size` bytes.
std::string compose(const Parts& p, std::size_t arrays_size, const auto& events, const auto& summaries) {
  std::string out;
  out.reserve(512 + arrays_size + ENVELOPE_ROOM);
  out += "{\"diagnostics\":";
  out += json(p.diagnostics).dump();
  out += ",\"events\":";
  events(out);
  out += ",\"evicted\":" + std::to_string(p.evicted);
  out += p.paused ? ",\"paused\":true" : ",\"paused\":false";
  out += ",\"plugins\":";
  out += registry::plugin::plugin_metadata_value(p.plugins).dump();
  out += ",\"retry\":";
  out += telemetry_core::retry::retry_stats_value(p.retry).dump();
  out += ",\"skills\":";
  out += registry::skill_metadata_values(p.skills).dump();
  out += ",\"summaries\":";
  summaries(out);
  out += '}';
  return out;
}

}  // namespace

std::string FeedSnapshot::dump() const {
  return compose({diagnostics, evicted, paused, plugins, retry, skills}, events.size() * 560 + summaries.size() * 48,
                 [this](std::string& out) {
                   append_array(out, events, [](std::string& o, const Event& e) { e.append_composed(o); });
                 },
                 [this](std::string& out) { append_array(out, summaries, append_quoted); });
}

namespace {

// What a poll reads under LOCK: the project as listed now, its open store and this poll's replay.
struct Opened {
  Project project;
  fs::path dir;
  telemetry_core::Store store;
  std::vector<std::string> diagnostics;
  telemetry_core::retry::RetryStats retry;
};

Result<Opened> open_poll(const AppHandle& app, std::string_view project_id) {
  return locked([&]() -> Result<Opened> {
    DROVANE_TRY(found, project_store(app, project_id));

    Opened opened{found->folder.listed.project(), found->folder.dir, std::move(found->store), {}, {}};
    // A hook run or a sync pass holding the spool's lock only costs this poll its replay.
    bool replayed = false;
    if (auto queue = spool(opened.dir)) {
      if (auto stats = move_into_store(opened.dir, &*queue, opened.store, nullptr, app.now()).retry) {
        opened.retry = *stats;
        replayed = true;
      }
    }
    if (!replayed) opened.diagnostics.emplace_back(diagnostic::RETRY_UNAVAILABLE);
    return opened;
  });
}

struct Rows {
  std::vector<Event> events;
  std::vector<std::string> summaries;
  std::uint64_t evicted = 0;
};

// Outside LOCK: SQLite keeps these reads apart from any writer, and the project may be forgotten meanwhile
// without harm, since its files are only read (or pruned) through the descriptor already open.
Result<Rows> read_rows(telemetry_core::Store& events_store, std::int64_t now_ms) {
  Rows rows;
  auto retained = patiently([&] { return events_store.events(now_ms); });
  if (!retained) return std::unexpected(err(retained.error()));
  rows.events = std::move(*retained);
  rows.summaries.reserve(rows.events.size());
  for (const Event& e : rows.events) rows.summaries.push_back(e.summary());
  auto evicted = patiently([&] { return events_store.evicted(); });
  if (!evicted) return std::unexpected(err(evicted.error()));
  rows.evicted = *evicted;
  return rows;
}

// One commit of one store file. SQLite's header counter changes with every commit in the store's
// rollback-journal mode, also twice within one tick of the file clock; the file's identity, size and times
// also catch a file replaced or rewritten by other means.
struct StoreKey {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  std::uint32_t counter = 0;

  bool operator==(const StoreKey&) const = default;
};

constexpr std::size_t SQLITE_HEADER = 100;
constexpr std::size_t COUNTER_AT = 24;

std::int64_t nanos(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// None when the file cannot vouch for its content: a commit or a rollback is in progress (its journal
// exists), or the header is not a database's. Read after the store was opened, before the rows are.
std::optional<StoreKey> store_key(const fs::path& dir) {
  const fs::path file = dir / STORE_FILE;
  support::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::array<unsigned char, SQLITE_HEADER> header{};
  if (::pread(fd.get(), header.data(), header.size(), 0) != static_cast<ssize_t>(header.size())) return std::nullopt;
  static constexpr std::string_view MAGIC("SQLite format 3\0", 16);
  if (std::string_view(reinterpret_cast<const char*>(header.data()), MAGIC.size()) != MAGIC) return std::nullopt;
  // Looked at after the header: a writer's pages reach the file only while its journal exists.
  struct stat journal_st {};
  const fs::path journal_file = file.native() + "-journal";
  if (::lstat(journal_file.c_str(), &journal_st) == 0 || errno != ENOENT) return std::nullopt;
  StoreKey key;
  key.dev = st.st_dev;
  key.ino = st.st_ino;
  key.size = st.st_size;
  key.mtime_ns = nanos(st.st_mtim);
  key.ctime_ns = nanos(st.st_ctim);
  for (std::size_t i = 0; i < 4; ++i) key.counter = (key.counter << 8) | header[COUNTER_AT + i];
  return key;
}

// One stored row as the answer prints it, beside its number and the record it was read from: a row whose
// number and record are unchanged prints the same, so a changed store costs a poll only the rows new to it.
struct PrintedRow {
  std::int64_t row = 0;
  std::string record;
  std::string event;    // composed
  std::string summary;  // quoted
  std::int64_t received_ms = 0;
};

// The rows of one poll of one store file, in the answer's order.
struct PrintedRows {
  std::vector<PrintedRow> rows;
  std::uint64_t evicted = 0;
  std::size_t bytes = 0;  // of the two arrays printed
};

struct Remembered {
  fs::path file;
  std::optional<StoreKey> key;   // none: the file could not vouch for its content, so only rows are reused
  std::int64_t valid_until = 0;  // the last clock reading at which every printed event is still retained
  PrintedRows rows;
};

std::mutex REMEMBERED_MUTEX;
std::optional<Remembered> REMEMBERED;
std::atomic<std::uint64_t> COMPOSED{0};
std::atomic<std::uint64_t> REUSED{0};
std::atomic<std::uint64_t> ROWS_PRINTED{0};

// What the last poll of `file` printed, taken out for this poll to use and give back (`remember`); a poll
// running beside it meanwhile finds nothing and reads its rows afresh.
std::optional<Remembered> recall(const fs::path& file) {
  std::lock_guard lock(REMEMBERED_MUTEX);
  if (!REMEMBERED || REMEMBERED->file != file) return std::nullopt;
  std::optional<Remembered> out = std::move(REMEMBERED);
  REMEMBERED.reset();
  return out;
}

void remember(Remembered next) {
  std::lock_guard lock(REMEMBERED_MUTEX);
  REMEMBERED = std::move(next);
}

// The rows of the last poll, found by row number. The walk meets them in the same order as last time, less
// the ones gone and with new ones in between, so each is looked for a few places after the last one found
// before the whole of them is indexed.
class KnownRows {
 public:
  explicit KnownRows(std::vector<PrintedRow> rows) : rows_(std::move(rows)), taken_(rows_.size(), false) {}

  std::size_t size() const { return rows_.size(); }

  // The row numbered `row` with exactly `record`, moved out; none if it is not one of them.
  std::optional<PrintedRow> take(std::int64_t row, std::string_view record) {
    std::optional<std::size_t> at;
    for (std::size_t i = next_; i < rows_.size() && i < next_ + LOOK_AHEAD; ++i) {
      if (!taken_[i] && rows_[i].row == row) {
        at = i;
        break;
      }
    }
    if (!at) {
      if (!indexed_) {
        indexed_ = true;
        index_.reserve(rows_.size());
        for (std::size_t i = 0; i < rows_.size(); ++i) {
          if (!taken_[i]) index_.emplace(rows_[i].row, i);
        }
      }
      if (auto it = index_.find(row); it != index_.end()) at = it->second;
    }
    if (!at || taken_[*at] || rows_[*at].record != record) return std::nullopt;
    taken_[*at] = true;
    next_ = *at + 1;
    return std::move(rows_[*at]);
  }

  // Gives back rows taken by a walk that has to start again.
  void give_back(std::vector<PrintedRow>& rows) {
    for (PrintedRow& r : rows) {
      rows_.push_back(std::move(r));
      taken_.push_back(false);
    }
    rows.clear();
    index_.clear();
    indexed_ = false;
    next_ = 0;
  }

 private:
  static constexpr std::size_t LOOK_AHEAD = 8;
  std::vector<PrintedRow> rows_;
  std::vector<bool> taken_;
  std::unordered_map<std::int64_t, std::size_t> index_;  // built once a row is not where it is looked for
  bool indexed_ = false;
  std::size_t next_ = 0;
};

// The retained rows printed, each read afresh only when `known` does not hold its row number with the same
// record. Fails as `Store::events` does, for a row it would refuse.
Result<PrintedRows> print_rows(telemetry_core::Store& events_store, std::int64_t now_ms, PrintedRows last) {
  KnownRows known(std::move(last.rows));
  PrintedRows out;
  out.rows.reserve(known.size() + 16);
  const auto place = [&out](PrintedRow printed) {
    out.bytes += printed.event.size() + printed.summary.size() + 2;
    out.rows.push_back(std::move(printed));
  };
  const auto visit = [&](std::int64_t row, std::string_view record) -> std::expected<void, telemetry_core::Error> {
    if (auto same = known.take(row, record)) {
      place(std::move(*same));
      return {};
    }
    DROVANE_TRY(event, Event::from_record(record));
    DROVANE_CHECK(event->validate());
    PrintedRow printed;
    printed.row = row;
    printed.record = std::string(record);
    event->append_composed(printed.event);
    append_quoted(printed.summary, event->summary());
    printed.received_ms = event->received_ms;
    place(std::move(printed));
    ++ROWS_PRINTED;
    return {};
  };
  auto walked = patiently([&]() -> std::expected<void, telemetry_core::Error> {
    // A walk cut short by a busy store starts again with what it had moved over.
    known.give_back(out.rows);
    out.bytes = 4;
    return events_store.each_retained(now_ms, visit);
  });
  if (!walked) return std::unexpected(err(walked.error()));
  auto evicted = patiently([&] { return events_store.evicted(); });
  if (!evicted) return std::unexpected(err(evicted.error()));
  out.evicted = *evicted;
  return out;
}

// Rows come oldest first, so the first to pass the retention is the first one.
std::int64_t retained_until(const PrintedRows& rows) {
  if (rows.rows.empty()) return std::numeric_limits<std::int64_t>::max();
  std::int64_t out = 0;
  if (__builtin_add_overflow(rows.rows.front().received_ms, STORE_RETENTION_MS, &out)) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return out;
}

void take_discovery(const Project& project, std::vector<std::string>& diagnostics, ApprovedDiscovery& found) {
  found = discover_approved(project);
  for (auto& name : found.diagnostics) diagnostics.push_back(std::move(name));
}

}  // namespace

Result<FeedSnapshot> monitor_feed(const AppHandle& app, std::string_view project_id) {
  return contained([&]() -> Result<FeedSnapshot> {
    DROVANE_TRY(opened, open_poll(app, project_id));
    DROVANE_TRY(rows, read_rows(opened->store, app.now()));

    FeedSnapshot snapshot;
    snapshot.diagnostics = std::move(opened->diagnostics);
    ApprovedDiscovery found;
    take_discovery(opened->project, snapshot.diagnostics, found);
    snapshot.events = std::move(rows->events);
    snapshot.evicted = rows->evicted;
    snapshot.paused = opened->project.paused;
    snapshot.plugins = std::move(found.plugins);
    snapshot.retry = opened->retry;
    snapshot.skills = std::move(found.skills);
    snapshot.summaries = std::move(rows->summaries);
    return snapshot;
  });
}

Result<std::string> monitor_feed_text(const AppHandle& app, std::string_view project_id) {
  return contained([&]() -> Result<std::string> {
    DROVANE_TRY(opened, open_poll(app, project_id));
    const fs::path file = opened->dir / STORE_FILE;
    // Taken before the rows: a commit landing in between only makes the next poll read them again.
    const std::optional<StoreKey> key = store_key(opened->dir);
    const std::int64_t now_ms = app.now();
    std::optional<Remembered> last = recall(file);
    Remembered now{file, key, 0, {}};
    if (last && key && last->key == key && now_ms <= last->valid_until) {
      now.rows = std::move(last->rows);
      ++REUSED;
    } else {
      DROVANE_TRY(rows, print_rows(opened->store, now_ms, last ? std::move(last->rows) : PrintedRows{}));
      now.rows = std::move(*rows);
      ++COMPOSED;
    }
    now.valid_until = retained_until(now.rows);

    std::vector<std::string> diagnostics = std::move(opened->diagnostics);
    ApprovedDiscovery found;
    take_discovery(opened->project, diagnostics, found);
    const PrintedRows& rows = now.rows;
    std::string answer = compose(
        {diagnostics, rows.evicted, opened->project.paused, found.plugins, opened->retry, found.skills}, rows.bytes,
        [&rows](std::string& out) {
          append_array(out, rows.rows, [](std::string& o, const PrintedRow& r) { o += r.event; });
        },
        [&rows](std::string& out) {
          append_array(out, rows.rows, [](std::string& o, const PrintedRow& r) { o += r.summary; });
        });
    remember(std::move(now));
    return answer;
  });
}

FeedReuse feed_reuse() { return {COMPOSED.load(), REUSED.load(), ROWS_PRINTED.load()}; }

}  // namespace skill_monitor
