// Time of one feed poll of a project at the store's cap with two skill folders of 50 skills each, against
// stepping the same store rows and copying their bodies, measured alternately in the same run; and what of
// a poll is left on the main thread, with a store changed since the last poll and with one unchanged.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "skill_monitor_testing/fake_app_handle.hpp"
#include "skill_monitor/feed.hpp"
#include "skill_monitor/journal_files.hpp"
#include "skill_monitor/private_store.hpp"
#include "skill_monitor/projects.hpp"
#include "telemetry_core/sqlite.hpp"
#include "bench_support.hpp"

namespace {

using namespace bench;

namespace fs = std::filesystem;
namespace sm = skill_monitor;
namespace tc = telemetry_core;

// Filling exactly STORE_CAP rows makes every poll read a store at its cap.
constexpr std::uint64_t EVENTS = sm::STORE_CAP;
constexpr int SKILLS_PER_FOLDER = 50;
// Fifteen rounds per measure feed the medians printed at the end.
constexpr int ROUNDS = 15;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "feed_bench: %s failed\n", what);
  std::exit(1);
}

tc::Event make_event(std::uint64_t n) {
  // Times start one hour before NOW and rise by n milliseconds, so ordering by received_ms matches
  // event order.
  return bench::busy_event(n, NOW - 3'600'000 + static_cast<std::int64_t>(n));
}

void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

void skill_folder(const fs::path& dir, const std::string& prefix) {
  // Each SKILL.md has front matter with the skill's name and version 1.0.i, followed by a
  // 1500-byte body.
  const std::string body(1500, 'x');
  for (int i = 0; i < SKILLS_PER_FOLDER; ++i) {
    const std::string name = prefix + "-skill-" + std::to_string(i);
    write_file(dir / name / "SKILL.md",
               "---\nname: " + name + "\nversion: 1.0." + std::to_string(i) + "\ndescription: bench\n---\n" + body);
  }
}

// The store filled in one transaction in its own row format; appending one by one would take minutes of syncs.
void fill_store(const fs::path& file) {
  auto db = tc::sqlite::Connection::open(file.native(), tc::sqlite::Connection::Access::ReadWrite);
  if (!db || !db->exec("BEGIN")) die("opening the store for filling");
  auto insert = bench::need(db->prepare(bench::INSERT_EVENT_ROW), "preparing the insert");
  // Rows 0 to EVENTS-1 match the bodies main later rebuilds from make_event, so the timings of
  // parsing those bodies concern the stored records.
  for (std::uint64_t n = 0; n < EVENTS; ++n) bench::insert_event_row(insert, make_event(n));
  if (!db->exec("COMMIT")) die("committing");
}

// The floor any feed pays: open the file, step the retained rows in order and copy out their bodies.
std::size_t baseline(const fs::path& file) {
  auto db = tc::sqlite::Connection::open(file.native(), tc::sqlite::Connection::Access::ReadWrite);
  if (!db) die("baseline open");
  // Ties on received_ms fall back to rowid, which is insertion order.
  auto select = db->prepare("SELECT body FROM events WHERE received_ms >= ?1 ORDER BY received_ms,rowid");
  if (!select || !select->bind(1, NOW - sm::STORE_RETENTION_MS)) die("baseline prepare");
  std::vector<std::string> bodies;
  for (;;) {
    auto row = select->step();
    if (!row) die("baseline step");
    // An error ends the run. An empty step result means the rows are exhausted.
    if (!*row) break;
    bodies.emplace_back(*select->column_text(0));
  }
  return bodies.size();
}


}  // namespace

int main() {
  // Unlike scratch_dir, this always uses the system temporary folder and takes no argument.
  std::string pattern = (fs::temp_directory_path() / "feed-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp");
  const fs::path tmp = pattern;

  sm::FakeAppHandle app(tmp / "data");
  // A fixed clock makes the app's now match the NOW that the rows' times were set against.
  app.clock = NOW;
  fs::create_directories(tmp / "project");
  // The queued answer is taken by the folder dialog that monitor_pick_project opens. With an empty
  // queue that dialog would read as cancelled.
  app.folder_answers.push_back(sm::DialogAnswer::chosen(tmp / "project"));
  auto state = sm::monitor_pick_project(app);
  if (!state) die("approving the project");
  const std::string id = (*state)["selectedProjectId"];
  // Two folders of SKILLS_PER_FOLDER each make 100 skills for discovery to find.
  skill_folder(tmp / "project/.claude/skills", "project");
  skill_folder(tmp / "extra", "extra");
  // The second answer feeds the dialog of monitor_pick_plugin_root, which adds the extra folder to
  // the project.
  app.folder_answers.push_back(sm::DialogAnswer::chosen(tmp / "extra"));
  if (!sm::monitor_pick_plugin_root(app, id)) die("choosing the extra folder");

  // The store is filled only after the project is approved, at the path its journal uses.
  const fs::path store_file = tmp / "data/skill-monitor" / id / sm::STORE_FILE;
  fill_store(store_file);

  // The listed project is what discover_approved is timed on below.
  auto listed = sm::read_state(tmp / "data/skill-monitor");
  if (!listed || listed->projects.empty()) die("reading the list");
  const sm::Project project = listed->projects.front();

  std::vector<std::string> bodies;
  // These are the same records the store holds, rebuilt in memory so that parsing can be timed
  // without any reads.
  for (std::uint64_t n = 0; n < EVENTS; ++n) bodies.push_back(make_event(n).to_record());

  std::vector<double> feed, feed_dump, base, parts_json, read_events, discovery, reading, printing;
  std::vector<double> text_changed, text_unchanged, handover;
  // Appended events continue the numbering past the filled rows, one per round.
  std::uint64_t next_event = EVENTS;
  std::size_t rows = 0, events = 0, skills = 0, bytes = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    auto t0 = Clock::now();
    // Each round runs baseline and feed one after the other, so machine drift affects both alike.
    rows = baseline(store_file);
    base.push_back(since_ms(t0));

    t0 = Clock::now();
    auto snapshot = sm::monitor_feed(app, id);
    feed.push_back(since_ms(t0));
    if (!snapshot) die("monitor_feed");
    events = snapshot->events.size();
    skills = snapshot->skills.size();

    t0 = Clock::now();
    auto again = sm::monitor_feed(app, id);
    if (!again) die("monitor_feed");
    // bytes keeps the size of the printed answer; later checks compare other printers against it.
    bytes = again->dump().size();
    feed_dump.push_back(since_ms(t0));

    t0 = Clock::now();
    {
      // The scope closes this connection before the next measure opens its own.
      auto store = sm::store(store_file.parent_path());
      if (!store || !store->events(NOW)) die("Store::events");
    }
    read_events.push_back(since_ms(t0));

    t0 = Clock::now();
    // Discovery must find as many skills as the feed reported, or the figure is not the same work.
    if (sm::discover_approved(project).skills.size() != skills) die("discover_approved");
    discovery.push_back(since_ms(t0));

    // Where the store's read goes: the strict reader per row, against printing the same records.
    t0 = Clock::now();
    for (const auto& body : bodies) {
      if (!tc::Event::from_record(body)) die("Event::from_record");
    }
    reading.push_back(since_ms(t0));
    t0 = Clock::now();
    std::size_t printed = 0;
    for (const auto& e : snapshot->events) printed += e.to_record().size();
    printing.push_back(since_ms(t0));
    if (printed == 0) die("to_record");

    // The page's poll as it runs now: on a worker, with one hook event since the last poll and with none.
    {
      // One new event changes the store, so the next monitor_feed_text has to compose a fresh
      // answer.
      auto store = sm::store(store_file.parent_path());
      if (!store || !store->append(make_event(next_event++), NOW)) die("appending one event");
    }
    t0 = Clock::now();
    auto changed = sm::monitor_feed_text(app, id);
    text_changed.push_back(since_ms(t0));
    if (!changed) die("monitor_feed_text");
    t0 = Clock::now();
    auto unchanged = sm::monitor_feed_text(app, id);
    text_unchanged.push_back(since_ms(t0));
    // The second poll follows no append, so its text must match the first exactly.
    if (!unchanged || *unchanged != *changed) die("the reused answer differs");
    // All the main thread still does with it: take the finished text over for the page.
    t0 = Clock::now();
    std::string delivered = *unchanged;
    handover.push_back(since_ms(t0));
    // Half the dump() size is a loose floor that catches an empty or cut hand-over.
    if (delivered.size() < bytes / 2) die("hand-over");

    t0 = Clock::now();
    const auto composed = again->to_json().dump();
    parts_json.push_back(since_ms(t0));
    // to_json().dump() must print as many bytes as dump() did for the same snapshot.
    if (composed.size() != bytes) die("the two printers disagree");
  }

  const double b = median(base), f = median(feed), fd = median(feed_dump);
  std::printf("feed_bench: %zu events, %zu skills, answer %zu bytes, median of %d rounds\n", events, skills, bytes,
              ROUNDS);
  std::printf("  baseline (step %zu rows, copy bodies)  %8.2f ms\n", rows, b);
  std::printf("  monitor_feed                           %8.2f ms  %5.2fx baseline\n", f, f / b);
  std::printf("  monitor_feed + dump()                  %8.2f ms  %5.2fx baseline\n", fd, fd / b);
  std::printf("  of which: open + Store::events          %8.2f ms  %5.2fx baseline\n", median(read_events),
              median(read_events) / b);
  std::printf("  of which: discover_approved            %8.2f ms  %5.2fx baseline\n", median(discovery),
              median(discovery) / b);
  std::printf("  Event::from_record x %zu alone        %8.2f ms  %5.2fx baseline\n", bodies.size(),
              median(reading), median(reading) / b);
  std::printf("  Event::to_record x %zu alone          %8.2f ms  %5.2fx baseline\n", bodies.size(),
              median(printing), median(printing) / b);
  std::printf("  to_json().dump() alone (not used)      %8.2f ms  %5.2fx baseline\n", median(parts_json),
              median(parts_json) / b);

  const double tc_ = median(text_changed), tu = median(text_unchanged), h = median(handover);
  // The reuse counters are read once, after every round.
  const auto reuse = sm::feed_reuse();
  std::printf("main thread per poll (before: the whole poll ran there)\n");
  std::printf("  before: monitor_feed + dump()          %8.2f ms  %5.2fx baseline\n", fd, fd / b);
  std::printf("  now, changed or unchanged: hand-over    %8.2f ms  %5.2fx baseline  (a copy of the answer;\n"
              "    WebKit's own taking of the text is not in this figure)\n", h, h / b);
  std::printf("on the worker now\n");
  std::printf("  poll, store changed since the last     %8.2f ms  %5.2fx baseline\n", tc_, tc_ / b);
  std::printf("  poll, store unchanged (reused)         %8.2f ms  %5.2fx baseline\n", tu, tu / b);
  std::printf("  polls composed %llu, reused %llu; rows parsed by the composing polls %llu\n",
              static_cast<unsigned long long>(reuse.composed), static_cast<unsigned long long>(reuse.reused),
              static_cast<unsigned long long>(reuse.rows_printed));

  // The error_code form keeps a failed cleanup from throwing at exit.
  std::error_code ec;
  fs::remove_all(tmp, ec);
  return 0;
}
