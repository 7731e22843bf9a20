/*
 * Drives monitor_feed and monitor_feed_text against a temporary data folder that holds real event
 * stores, retry spools and hand-off folders. The Feed fixture approves the project alpha and polls
 * it. Each test seeds the store, spool, hand-off folder or discovery folders, polls once or more,
 * and compares the snapshot's events, summaries, retry counts, diagnostics, skills and plugins
 * with what was seeded. Wherever a snapshot is taken, its dump must equal to_json().dump(), which
 * keeps the two serialisations in step. FeedText checks that a reused text answer always matches a
 * full read made right after it, and it reads the feed_reuse counters to show how much was reused.
 */
#include "skill_monitor/feed.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>

#include "history_fixture.hpp"
#include "skill_monitor/hand_off.hpp"
#include "skill_monitor/history.hpp"
#include "telemetry_core/sqlite.hpp"

namespace {

using namespace history_test;
using nlohmann::json;
namespace text = skill_monitor::text;

// Smallest skill file: front matter between two --- fences that holds only a name, so discovery
// lists the skill under that name.
std::string skill_text(const std::string& name) { return "---\nname: " + name + "\n---\n"; }

// Creates the parent folders first, so one call can plant a file several levels deep under a
// folder that does not exist yet.
void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  skill_monitor_test::spit(p, bytes);
}

class Feed : public Projects {
 protected:
  // id is set by approving tmp/work/alpha, so each Feed test starts with one approved project that
  // has an empty history.
  Feed() : id(approve("alpha")) {}

  // A failed feed is recorded as a test failure with its message, and an empty FeedSnapshot is
  // returned so the caller's checks fail instead of dereferencing an error.
  sm::FeedSnapshot poll() {
    auto snapshot = sm::monitor_feed(app, id);
    EXPECT_TRUE(snapshot) << message(snapshot);
    return snapshot ? *snapshot : sm::FeedSnapshot{};
  }

  std::string id;
};

// With nothing seeded every list is empty and every count is zero, and the keys, including those
// of the nested retry object, come in byte order.
TEST_F(Feed, EmptyProjectAnswersEmptyListsInByteOrderOfKeys) {
  const auto snapshot = poll();
  EXPECT_EQ(snapshot.dump(),
            R"({"diagnostics":[],"events":[],"evicted":0,"paused":false,"plugins":[],)"
            R"("retry":{"dropped":0,"expired":0,"queued":0,"replayed":0},"skills":[],"summaries":[]})");
  EXPECT_EQ(snapshot.dump(), snapshot.to_json().dump());
}

TEST_F(Feed, EventsComeOldestFirstAsComposedValuesWithOneSummaryEach) {
  using tc::Activity;
  using tc::ActivityKind;
  // Receipt times are out of recording order: event 3 at NOW - 2500 is older than event 2 at NOW -
  // 2000. Oldest first therefore gives 1, 3, 2, 4.
  const std::vector<tc::Event> recorded = {
      event(1, NOW - 3000, Activity::of(ActivityKind::Invoked)),
      event(2, NOW - 2000, Activity::outcome_reported(tc::Outcome::Failed, 3, 1)),
      event(3, NOW - 2500, Activity::stage_reported(tc::Stage::Checking)),
      event(4, NOW - 1000, Activity::of(ActivityKind::SessionEnded)),
  };
  for (const auto& e : recorded) record(id, e);

  const auto snapshot = poll();
  const std::vector<tc::Event> oldest_first = {recorded[0], recorded[2], recorded[1], recorded[3]};
  EXPECT_EQ(snapshot.events, oldest_first);
  ASSERT_EQ(snapshot.summaries.size(), snapshot.events.size());
  // The parsed dump is checked index by index, so event i's JSON and its summary sit at the same
  // position in both arrays.
  const json value = json::parse(snapshot.dump());
  for (std::size_t i = 0; i < oldest_first.size(); ++i) {
    EXPECT_EQ(snapshot.summaries[i], oldest_first[i].summary());
    EXPECT_EQ(value.at("events").at(i), oldest_first[i].to_json());
    EXPECT_EQ(value.at("summaries").at(i), oldest_first[i].summary());
  }
  EXPECT_EQ(snapshot.dump(), snapshot.to_json().dump());
}

TEST_F(Feed, AnEventPastTheRetentionIsNeitherShownNorKept) {
  // Both rows are appended as of eight days back, so the store takes them. At the feed's clock
  // NOW, event 1 is eight days old and past the retention, while event 2 is one day old and stays.
  record(id, event(1, NOW - 8 * DAY_MS), NOW - 8 * DAY_MS);
  record(id, event(2, NOW - DAY_MS), NOW - 8 * DAY_MS);
  const auto snapshot = poll();
  ASSERT_EQ(snapshot.events.size(), 1u);
  EXPECT_EQ(snapshot.events[0].event_id, hex_id(2));
  // The raw read-only count shows that the expired row was deleted from the table, not only left
  // out of the answer.
  auto raw = tc::sqlite::Connection::open((dir(id) / "events.sqlite").native(), tc::sqlite::Connection::Access::ReadOnly);
  ASSERT_TRUE(raw);
  auto count = raw->prepare("SELECT COUNT(*) FROM events");
  ASSERT_TRUE(count && count->step());
  EXPECT_EQ(count->column_int64(0), 1);
}

TEST_F(Feed, QueuedEventsReachTheStoreWithinOnePoll) {
  // Nothing is recorded directly: one poll replays both queued events into the store and reports
  // replayed 2 with an empty queue.
  queue(id, event(7, NOW - 500));
  queue(id, event(8, NOW - 400));
  const auto snapshot = poll();
  EXPECT_TRUE(snapshot.diagnostics.empty());
  ASSERT_EQ(snapshot.events.size(), 2u);
  EXPECT_EQ(snapshot.events[1].event_id, hex_id(8));
  EXPECT_EQ(snapshot.retry, (tc::retry::RetryStats{.queued = 0, .dropped = 0, .replayed = 2, .expired = 0}));
  EXPECT_EQ(stored(id).size(), 2u);
}

// What hook runs handed off while a sibling held the lock goes in with the queue, the queue's events first,
// each file once its event is stored; a file at a hand-off name that is no event under its own name is
// removed, anything else is left alone; with the spool busy the handed-off events still go, and a repeated
// move of one already stored is harmless.
TEST_F(Feed, HandedOffEventsReachTheStoreWithinOnePoll) {
  // Receipt times put event 8 first, then 9, then 7, so the expected store order follows the times
  // and not the order of the calls.
  queue(id, event(7, NOW - 100));
  ASSERT_TRUE(sm::hand_off(dir(id), event(8, NOW - 500)));
  ASSERT_TRUE(sm::hand_off(dir(id), event(9, NOW - 300)));
  const fs::path folder = dir(id) / sm::HAND_OFF_DIR;
  // The file named after event 11 holds event 10's record, and the file named after event 12 holds
  // no event. The .tmp file has no hand-off name and is the only entry expected to remain.
  tc::Event renamed = event(10, NOW - 200);
  write(folder / (hex_id(11) + ".json"), renamed.to_record());
  write(folder / (hex_id(12) + ".json"), "{\"not\":\"an event\"}");
  write(folder / "identity.0a1b.tmp", "");
  const auto snapshot = poll();
  EXPECT_TRUE(snapshot.diagnostics.empty());
  // replayed counts only the queued event 7. The handed-off events reach the store without being
  // counted as replays.
  EXPECT_EQ(snapshot.retry.replayed, 1u);
  std::vector<std::string> ids;
  for (const auto& e : stored(id)) ids.push_back(e.event_id);
  EXPECT_EQ(ids, (std::vector<std::string>{hex_id(8), hex_id(9), hex_id(7)}));
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder)) left.insert(entry.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"identity.0a1b.tmp"}));

  // Second round: event 8 is handed off again although it is already stored, event 13 is new, and
  // another holder keeps the spool lock during the poll.
  ASSERT_TRUE(sm::hand_off(dir(id), event(8, NOW - 500)));
  ASSERT_TRUE(sm::hand_off(dir(id), event(13, NOW - 50)));
  {
    const HeldLock other_replay(dir(id) / "retry/lock");
    (void)poll();
  }
  // Four rows are 8, 9 and 7 from the first poll plus 13. The repeated 8 adds no row, and its file
  // is still gone.
  EXPECT_EQ(stored(id).size(), 4u);
  EXPECT_EQ(stored(id).back().event_id, hex_id(13));
  EXPECT_FALSE(fs::exists(folder / (hex_id(8) + ".json")));
}

// Only a plain file that this user made private is a hand-off. Whatever else stands in the folder under a
// hand-off's name, with a valid event behind it and as many as the cap, is neither moved into the store nor
// counted against the cap, nor read where it could block; it stays for clearing, which removes it without
// following it.
TEST_F(Feed, WhatIsNoPrivateHandOffOfThisUserIsNeitherImportedNorCounted) {
  const fs::path folder = dir(id) / sm::HAND_OFF_DIR;
  const fs::path outside = tmp / "outside";
  // Each kind plants HAND_OFF_CAP entries under valid hand-off names holding real events, so only
  // what the entry is can explain why it is skipped.
  const struct {
    const char* what;
    std::function<void(const fs::path& at, const tc::Event& e)> plant;
  } kinds[] = {
      {"a file open to others", [](const fs::path& at, const tc::Event& e) {
         write(at, e.to_record());
         fs::permissions(at, static_cast<fs::perms>(0644));
       }},
      {"a file open to all", [](const fs::path& at, const tc::Event& e) {
         write(at, e.to_record());
         fs::permissions(at, static_cast<fs::perms>(0666));
       }},
      {"a file of another owner", [](const fs::path& at, const tc::Event& e) {
         write(at, e.to_record());
         fs::permissions(at, static_cast<fs::perms>(0600));
         // Another owner is made by adding 4242 to the effective uid. chown to it succeeds only
         // for root, which is why the loop skips this kind otherwise.
         ASSERT_EQ(::chown(at.c_str(), ::geteuid() + 4242, ::getegid()), 0);
       }},
      {"a link to an event file", [&](const fs::path& at, const tc::Event& e) {
         write(outside / at.filename(), e.to_record());
         fs::permissions(outside / at.filename(), static_cast<fs::perms>(0600));
         fs::create_symlink(outside / at.filename(), at);
       }},
      {"a second name of an event file", [&](const fs::path& at, const tc::Event& e) {
         write(outside / at.filename(), e.to_record());
         fs::permissions(outside / at.filename(), static_cast<fs::perms>(0600));
         // The name in the folder is itself a regular 0600 file of this user. Only its second name
         // outside the folder sets it apart.
         fs::create_hard_link(outside / at.filename(), at);
       }},
      {"a FIFO", [](const fs::path& at, const tc::Event&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"a folder", [](const fs::path& at, const tc::Event& e) {
         fs::create_directory(at);
         write(at / "inside", e.to_record());
       }},
  };
  // n keeps counting across kinds and rounds, so every planted event and every own event has a
  // fresh id.
  std::uint64_t n = 100;
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.what);
    if (std::string_view(kind.what) == "a file of another owner" && ::geteuid() != 0) continue;  // needs chown
    fs::remove_all(outside);
    fs::create_directories(outside);
    // The folder must exist before planting. It is made private so that the planted entries, and
    // not the folder, are what differ from a real hand-off.
    ASSERT_TRUE(sm::private_dir(folder));
    std::set<std::string> planted;
    // Filling the folder up to the cap shows that planted entries are not counted, since the real
    // hand-off of own still succeeds and is stored.
    for (std::size_t i = 0; i < sm::HAND_OFF_CAP; ++i, ++n) {
      const tc::Event e = event(n, NOW - 100);
      planted.insert(e.event_id + ".json");
      kind.plant(folder / (e.event_id + ".json"), e);
    }
    const std::size_t before = stored(id).size();
    const tc::Event own = event(n++, NOW - 50);
    ASSERT_TRUE(sm::hand_off(dir(id), own));
    (void)poll();
    const auto after = stored(id);
    // Exactly one new row: own was imported and none of the planted events were.
    ASSERT_EQ(after.size(), before + 1);
    EXPECT_EQ(after.back().event_id, own.event_id);
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder)) left.insert(entry.path().filename());
    // Every planted entry is still there after the poll, and own's file is gone.
    EXPECT_EQ(left, planted);

    // The files outside are counted before clearing. An unchanged count shows that clearing
    // removed the links and the folder entries without touching their targets.
    const auto outside_files = std::distance(fs::directory_iterator(outside), fs::directory_iterator());
    ASSERT_TRUE(sm::monitor_clear_history(app, id));
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), outside_files);
  }
}

// While the spool lock is held, the poll still shows the stored event, reports RetryUnavailable
// and zero retry counts. The next poll replays the queued event, so the cost is one poll's replay.
TEST_F(Feed, ABusySpoolCostsOnlyThisPollsReplay) {
  record(id, event(1, NOW - 100));
  queue(id, event(2, NOW - 50));
  {
    const HeldLock hook_run(dir(id) / "retry/lock");
    const auto snapshot = poll();
    EXPECT_EQ(snapshot.diagnostics, std::vector<std::string>{"RetryUnavailable"});
    EXPECT_EQ(snapshot.retry, tc::retry::RetryStats{});
    ASSERT_EQ(snapshot.events.size(), 1u);
  }
  const auto later = poll();
  EXPECT_TRUE(later.diagnostics.empty());
  EXPECT_EQ(later.events.size(), 2u);
  EXPECT_EQ(later.retry.replayed, 1u);
}

TEST_F(Feed, AnUnreadableJournalShowsAsRetryUnavailableAndIsLeftAlone) {
  record(id, event(1, NOW - 100));
  fs::create_directories(dir(id) / "retry");
  // The duplicated events key makes the journal unreadable to the spool. The poll still answers
  // from the store, and the file is left byte for byte.
  const std::string damaged = R"({"events":[],"events":[]})";
  skill_monitor_test::spit(dir(id) / "retry/queue.json", damaged);
  const auto snapshot = poll();
  EXPECT_EQ(snapshot.diagnostics, std::vector<std::string>{"RetryUnavailable"});
  EXPECT_EQ(snapshot.events.size(), 1u);
  EXPECT_EQ(skill_monitor_test::slurp(dir(id) / "retry/queue.json"), damaged);
}

TEST_F(Feed, ADamagedStoreRowFailsThePollWithTheGenericTextAndStaysInTheStore) {
  record(id, event(1, NOW - 100));
  {
    auto raw = tc::sqlite::Connection::open((dir(id) / "events.sqlite").native(), tc::sqlite::Connection::Access::ReadWrite);
    ASSERT_TRUE(raw);
    // Appends a row whose body is cut-off JSON. The whole poll then fails with the generic text,
    // and the row is neither dropped nor repaired, so two rows remain.
    ASSERT_TRUE(raw->exec("INSERT INTO events VALUES('x'," + std::to_string(NOW - 50) + ",0,'{\"schema_version\":1')"));
  }
  auto snapshot = sm::monitor_feed(app, id);
  ASSERT_FALSE(snapshot);
  EXPECT_EQ(snapshot.error().message, text::GENERIC);
  auto raw = tc::sqlite::Connection::open((dir(id) / "events.sqlite").native(), tc::sqlite::Connection::Access::ReadOnly);
  auto count = raw->prepare("SELECT COUNT(*) FROM events");
  ASSERT_TRUE(count && count->step());
  EXPECT_EQ(count->column_int64(0), 2);
}

TEST_F(Feed, APausedProjectStillShowsItsEvents) {
  record(id, event(1, NOW - 100));
  // Pausing is a flag in the saved project list. The feed reports it and still reads the store.
  change(id, [](sm::Project& p) { p.paused = true; });
  const auto snapshot = poll();
  EXPECT_TRUE(snapshot.paused);
  EXPECT_EQ(snapshot.events.size(), 1u);
}

TEST_F(Feed, UnknownProjectIsNotApproved) {
  // An id with one extra character is not in the project list.
  auto snapshot = sm::monitor_feed(app, id + "0");
  ASSERT_FALSE(snapshot);
  EXPECT_EQ(snapshot.error().message, text::NOT_APPROVED);
}

TEST_F(Feed, EvictionsAreCounted) {
  // Opening the store first makes sure events.sqlite exists before the raw UPDATE writes the
  // evicted counter.
  auto s = sm::store(dir(id));
  ASSERT_TRUE(s);
  // The cap is the store's; reaching it is the store suite's concern, the count passing through is ours.
  auto raw = tc::sqlite::Connection::open((dir(id) / "events.sqlite").native(), tc::sqlite::Connection::Access::ReadWrite);
  ASSERT_TRUE(raw && raw->exec("UPDATE stats SET value=17 WHERE name='evicted'"));
  EXPECT_EQ(poll().evicted, 17u);
}

// Discovery: what each shape of the two folders yields, and in which order the diagnostics come.
struct DiscoveryCase {
  const char* name;
  std::function<void(const fs::path& project, const fs::path& extra)> build;
  // When set, the project's plugin_root is pointed at the extra folder, which is then scanned as a
  // second discovery root.
  bool with_extra;
  std::vector<std::string> skills;  // "source:name"
  // Number of plugins the feed is expected to list.
  std::size_t plugins;
  // Expected diagnostic names, in the order the feed gives them.
  std::vector<std::string> diagnostics;
};

TEST_F(Feed, DiscoveryOfBothFolders) {
  // In the plain extra folder case, lint from both roots is listed without a conflict, because
  // each discovery checks conflicts only among its own skills. Bad_Name is refused for its folder
  // name. A manifest with a duplicated key is refused as a whole, so its skills are not listed
  // either.
  const std::vector<DiscoveryCase> cases = {
      {"nothing", [](const fs::path&, const fs::path&) {}, false, {}, 0, {}},
      {"skills folder is a file",
       [](const fs::path& p, const fs::path&) { write(p / ".claude/skills", "x"); }, false, {}, 0,
       {"DiscoveryUnavailable"}},
      {"project skills and a plain extra folder",
       [](const fs::path& p, const fs::path& x) {
         write(p / ".claude/skills/lint/SKILL.md", skill_text("lint"));
         write(x / "lint/SKILL.md", skill_text("lint"));
         write(x / "Bad_Name/SKILL.md", skill_text("bad"));
       },
       true, {"project:lint", "other_local:lint"}, 0, {"InvalidDirectoryName"}},
      {"a valid plugin",
       [](const fs::path&, const fs::path& x) {
         write(x / ".claude-plugin/plugin.json", R"({"name":"tools","version":"1.0.0"})");
         write(x / "skills/fmt/SKILL.md", skill_text("fmt"));
       },
       true, {"plugin:fmt"}, 1, {}},
      {"a refused plugin manifest",
       [](const fs::path&, const fs::path& x) {
         write(x / ".claude-plugin/plugin.json", R"({"name":"tools","name":"tools"})");
         write(x / "skills/fmt/SKILL.md", skill_text("fmt"));
       },
       true, {}, 0, {"PluginManifestUnavailable"}},
      {"conflicts inside each discovery",
       [](const fs::path& p, const fs::path& x) {
         write(p / ".claude/skills/one/SKILL.md", skill_text("same"));
         write(p / ".claude/skills/two/SKILL.md", skill_text("same"));
         write(x / "three/SKILL.md", skill_text("other"));
         write(x / "four/SKILL.md", skill_text("other"));
       },
       true, {"project:same", "project:same", "other_local:other", "other_local:other"}, 0,
       {"ConflictingSkillNames", "ConflictingSkillNames"}},
      {"extra folder vanished",
       [](const fs::path&, const fs::path& x) { fs::remove_all(x); }, true, {}, 0, {"DiscoveryUnavailable"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own project and folders, named after its index in the table, so nothing
    // carries over between cases.
    const std::string project_id = approve(std::string("case-") + std::to_string(&c - cases.data()));
    const fs::path project = folder(std::string("case-") + std::to_string(&c - cases.data()));
    const fs::path extra = tmp / ("extra-" + std::to_string(&c - cases.data()));
    fs::create_directories(extra);
    // canonical runs before build, so in the vanished case plugin_root points at a folder that
    // build then removes.
    if (c.with_extra) change(project_id, [&](sm::Project& p) { p.plugin_root = fs::canonical(extra); });
    c.build(project, extra);
    // One stored event shows that discovery problems never keep the events from being shown.
    record(project_id, event(1, NOW - 10));

    auto snapshot = sm::monitor_feed(app, project_id);
    ASSERT_TRUE(snapshot) << message(snapshot);
    std::vector<std::string> skills;
    for (const auto& s : snapshot->skills) skills.push_back(std::string(skill_registry::source_name(s.source)) + ":" + s.name);
    EXPECT_EQ(skills, c.skills);
    EXPECT_EQ(snapshot->plugins.size(), c.plugins);
    EXPECT_EQ(snapshot->diagnostics, c.diagnostics);
    EXPECT_EQ(snapshot->events.size(), 1u);
    EXPECT_EQ(snapshot->dump(), snapshot->to_json().dump());
  }
}

// A file stands where the skills folder should be, and the spool lock is held. The retry
// diagnostic comes before the discovery one.
TEST_F(Feed, RetryUnavailableComesBeforeTheDiscoveryNames) {
  write(folder("alpha") / ".claude/skills", "x");
  // The comma expression creates the retry folder before the lock file is opened inside it.
  const HeldLock hook_run((fs::create_directories(dir(id) / "retry"), dir(id) / "retry/lock"));
  EXPECT_EQ(poll().diagnostics, (std::vector<std::string>{"RetryUnavailable", "DiscoveryUnavailable"}));
}

// The page's poll reuses the printed events of an unchanged store; whatever changes, its answer is the one
// a full read gives.
class FeedText : public Feed {
 protected:
  // Same contract as poll, but for the text answer, which is compared as a string.
  std::string text() {
    auto answer = sm::monitor_feed_text(app, id);
    EXPECT_TRUE(answer) << message(answer);
    return answer ? *answer : std::string();
  }

  // The reused answer against a full read made right after it.
  void expect_as_full_read(const std::string& answer) { EXPECT_EQ(answer, poll().dump()); }
};

// The reuse counters are read before and after, and only their differences are checked: two reused
// answers and nothing newly composed.
TEST_F(FeedText, AnUnchangedStoreIsReused) {
  record(id, event(1, NOW - 100));
  const std::string first = text();
  expect_as_full_read(first);
  const auto before = sm::feed_reuse();
  EXPECT_EQ(text(), first);
  EXPECT_EQ(text(), first);
  const auto after = sm::feed_reuse();
  EXPECT_EQ(after.reused - before.reused, 2u);
  EXPECT_EQ(after.composed, before.composed);
}

TEST_F(FeedText, NoChangeIsHiddenByAnEarlierAnswer) {
  const fs::path skills = folder("alpha") / ".claude/skills";
  write(skills / "lint/SKILL.md", skill_text("lint"));
  // Set only by the spool step and reset at the end of each round, so later rounds find the spool
  // free.
  std::optional<HeldLock> hook_run;
  record(id, event(1, NOW - 100));
  struct Change {
    const char* name;
    std::function<void()> make;
    std::function<bool(const json&)> seen;
  };
  auto has_event = [](const json& v, std::uint64_t n) {
    for (const auto& e : v.at("events")) {
      if (e.at("event_id") == hex_id(n)) return true;
    }
    return false;
  };
  // Each change is one that a reused answer could hide. The retention step moves the clock to NOW
  // - 100 + 7 days + 1 ms. Event 1, received at NOW - 100, is then 1 ms past seven days, while
  // event 2, received at NOW - 50, is still within them.
  const std::vector<Change> changes = {
      // Commits that follow each other at once share a tick of the file clock.
      {"a hook run records an event", [&] { record(id, event(2, NOW - 50)); },
       [&](const json& v) { return has_event(v, 2); }},
      {"a queued event is replayed", [&] { queue(id, event(3, NOW - 40)); },
       [&](const json& v) { return has_event(v, 3) && v.at("retry").at("replayed") == 1; }},
      {"a hook run holds the spool",
       [&] {
         fs::create_directories(dir(id) / "retry");
         hook_run.emplace(dir(id) / "retry/lock");
       },
       [](const json& v) { return v.at("diagnostics") == json::array({"RetryUnavailable"}); }},
      {"a skill is added", [&] { write(skills / "fmt/SKILL.md", skill_text("fmt")); },
       [](const json& v) { return v.at("skills").size() == 2; }},
      {"a skill's file is edited in place",
       [&] { write(skills / "lint/SKILL.md", "---\nname: lint\nversion: 2.0.0\n---\n"); },
       [](const json& v) {
         for (const auto& skill : v.at("skills")) {
           if (skill.at("name") == "lint") return skill.at("version") == "2.0.0";
         }
         return false;
       }},
      {"the project is paused", [&] { change(id, [](sm::Project& p) { p.paused = true; }); },
       [](const json& v) { return v.at("paused") == true; }},
      {"the evictions grow",
       [&] {
         // evicted is written straight into the stats table, a change that leaves the events table
         // as it was.
         auto raw = tc::sqlite::Connection::open((dir(id) / "events.sqlite").native(),
                                                 tc::sqlite::Connection::Access::ReadWrite);
         ASSERT_TRUE(raw && raw->exec("UPDATE stats SET value=3 WHERE name='evicted'"));
       },
       [](const json& v) { return v.at("evicted") == 3; }},
      {"the oldest event reaches the retention", [&] { app.clock = NOW - 100 + 7 * DAY_MS + 1; },
       [&](const json& v) { return !has_event(v, 1) && has_event(v, 2); }},
      {"the history is cleared", [&] { ASSERT_TRUE(sm::monitor_clear_history(app, id)); },
       [](const json& v) { return v.at("events").empty(); }},
  };
  // A first answer, so the first round already has an earlier answer that it could reuse.
  text();
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    text();  // remembered as of now
    c.make();
    // The answer right after the change must show the change and must also equal a full read.
    const std::string answer = text();
    const json value = json::parse(answer);
    EXPECT_TRUE(c.seen(value)) << answer.substr(0, 400);
    expect_as_full_read(answer);
    // Frees the spool lock if this round took it.
    hook_run.reset();
  }
}

// Rows are reused by their number and record: whatever a changed store did to them, the answer is a full
// read's, and only rows new to the last poll are parsed.
TEST_F(FeedText, AChangedStoreParsesOnlyTheRowsNewToIt) {
  // Six rows whose receipt times run one millisecond apart, from NOW - 99 up to NOW - 94.
  for (std::uint64_t n = 1; n <= 6; ++n) record(id, event(n, NOW - 100 + static_cast<std::int64_t>(n)));
  const auto raw = [&](const std::string& sql) {
    auto db = tc::sqlite::Connection::open((dir(id) / "events.sqlite").native(),
                                           tc::sqlite::Connection::Access::ReadWrite);
    ASSERT_TRUE(db && db->exec(sql)) << sql;
  };
  // Turns a record into an SQL string literal by doubling each single quote.
  const auto record_of = [](const tc::Event& e) {
    std::string quoted = "'";
    for (char c : e.to_record()) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    return quoted + "'";
  };
  struct Change {
    const char* name;
    std::function<void()> make;
    std::uint64_t printed;  // rows parsed by the poll after the change
  };
  // printed is 0 when a row was only deleted, because every remaining row was parsed before. A
  // rewritten body counts as new although its number is known, since rows are matched by number
  // and record together.
  const std::vector<Change> changes = {
      {"one event is recorded", [&] { record(id, event(7, NOW - 10)); }, 1},
      {"an event older than the rest arrives late", [&] { record(id, event(8, NOW - 500)); }, 1},
      {"a row in the middle goes", [&] { raw("DELETE FROM events WHERE rowid=3"); }, 0},
      {"a row's record is rewritten in place",
       [&] { raw("UPDATE events SET body=" + record_of(event(9, NOW - 97)) + " WHERE rowid=4"); }, 1},
      {"the newest row goes and its number is taken by another event",
       [&] {
         // Deleting the newest row lets the next append take its rowid. The record differs, so the
         // old parse must not be reused.
         raw("DELETE FROM events WHERE rowid=(SELECT MAX(rowid) FROM events)");
         record(id, event(10, NOW - 5));
       },
       1},
      {"the history is cleared and new events take the old numbers",
       [&] {
         // After clearing, the two new events take row numbers the old rows had, and both are
         // parsed.
         ASSERT_TRUE(sm::monitor_clear_history(app, id));
         record(id, event(11, NOW - 4));
         record(id, event(12, NOW - 3));
       },
       2},
  };
  text();
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    text();
    c.make();
    // before is read after the change, so only the parsing done by this poll is counted.
    const auto before = sm::feed_reuse();
    const std::string answer = text();
    EXPECT_EQ(sm::feed_reuse().rows_printed - before.rows_printed, c.printed);
    expect_as_full_read(answer);
  }

  // A remembered row damaged in place fails the poll as a full read does.
  raw("UPDATE events SET body='{\"schema_version\":1' WHERE rowid=(SELECT MIN(rowid) FROM events)");
  auto damaged = sm::monitor_feed_text(app, id);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().message, text::GENERIC);
}

// The store is replaced by a copy with its events deleted, renamed over the original path. The
// next answer must come from the new file.
TEST_F(FeedText, AStoreReplacedByAnotherFileIsReadAgain) {
  record(id, event(1, NOW - 100));
  text();
  const fs::path file = dir(id) / "events.sqlite";
  const fs::path other = dir(id) / "other.sqlite";
  // The copy keeps the schema, so the renamed file is a valid store that happens to hold no
  // events.
  fs::copy_file(file, other);
  {
    auto raw = tc::sqlite::Connection::open(other.native(), tc::sqlite::Connection::Access::ReadWrite);
    ASSERT_TRUE(raw && raw->exec("DELETE FROM events"));
  }
  fs::rename(other, file);
  const std::string answer = text();
  EXPECT_TRUE(json::parse(answer)["events"].empty()) << answer;
  expect_as_full_read(answer);
}

}  // namespace
