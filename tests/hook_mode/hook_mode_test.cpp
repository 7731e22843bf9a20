#include <sqlite3.h>
#include <sys/file.h>
#include <sys/resource.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "hook_fixture.hpp"
#include "skill_monitor/hand_off.hpp"
#include "skill_monitor/hook_mode.hpp"

namespace {

using namespace hook_mode_test;
using namespace std::chrono_literals;
using telemetry_core::Evidence;

class HookMode : public ::testing::Test {
 protected:
  MonitoredProject project;
};

// Holds SQLite's exclusive lock on the store, as a long write of another process would.
class StoreHold {
 public:
  explicit StoreHold(const fs::path& file) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      throw std::runtime_error("db");
    }
    if (sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) throw std::runtime_error("lock");
  }
  ~StoreHold() {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }

 private:
  sqlite3* db_ = nullptr;
};

// Holds an exclusive flock on a file, releasing it from another thread after `hold`.
class FlockHold {
 public:
  FlockHold(const fs::path& file, std::chrono::milliseconds hold) {
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0 || ::flock(fd_, LOCK_EX | LOCK_NB) != 0) throw std::runtime_error("flock");
    releaser_ = std::thread([this, hold] {
      std::this_thread::sleep_for(hold);
      ::close(fd_);
    });
  }
  ~FlockHold() { releaser_.join(); }

 private:
  int fd_ = -1;
  std::thread releaser_;
};

TEST_F(HookMode, RecordsEveryKindOnceAndSilently) {
  const std::int64_t before = sm::now();
  const struct {
    std::string flag;
    std::string payload;
  } runs[] = {
      {"--skill-hook", project.hook_payload("SessionStart")},
      {"--skill-hook", project.hook_payload("PreToolUse", "Skill", "use-1")},
      {"--skill-hook", project.hook_payload("PostToolUse", "Skill", "use-1")},
      {"--skill-hook", project.hook_payload("PostToolUseFailure", "Skill", "use-2")},
      {"--skill-report", project.report_payload({{"type", "stage"}, {"stage", "checking"}})},
      {"--skill-report",
       project.report_payload({{"type", "outcome"}, {"outcome", "failed"}, {"checks_passed", 3}, {"checks_failed", 1}},
                              "r-2")},
      {"--skill-hook", project.hook_payload("SessionEnd")},
      // Delivered twice: the same event id, so still one row.
      {"--skill-hook", project.hook_payload("PreToolUse", "Skill", "use-1")},
  };
  for (const auto& r : runs) {
    const Ran ran = project.hook(r.payload, r.flag);
    expect_silent_success(ran);
    EXPECT_EQ(ran.unread, 0u) << r.payload;
  }
  const auto events = project.stored();
  EXPECT_EQ(types_of(events),
            (std::vector<std::string>{"session_started", "invoked", "instructions_loaded", "invocation_failed",
                                      "stage_reported", "outcome_reported", "session_ended"}));
  ASSERT_EQ(events.size(), 7u);
  for (const auto& e : events) {
    EXPECT_EQ(e.project_id, events[0].project_id);
    EXPECT_EQ(e.session_id, events[0].session_id);
    EXPECT_EQ(e.source_version, "unknown");
    EXPECT_GE(e.received_ms, before);
    EXPECT_LE(e.received_ms, sm::now());
  }
  // The report names the Skill call by its tool use id, so it lands on that call's invocation.
  EXPECT_EQ(events[4].invocation_id, events[1].invocation_id);
  EXPECT_EQ(events[4].evidence, Evidence::Reported);
  EXPECT_EQ(events[1].evidence, Evidence::Observed);
  EXPECT_EQ(events[5].activity, telemetry_core::Activity::outcome_reported(telemetry_core::Outcome::Failed, 3, 1));
  EXPECT_EQ(project.queued().events.size(), 0u);
}

TEST_F(HookMode, EarlyExitsLeaveStandardInputUnreadAndRecordNothing) {
  const std::string payload = project.hook_payload("SessionStart");
  const auto other = sm::uuid::random_v4_text();
  ASSERT_TRUE(other);
  const std::string other_id = *other;
  const fs::path fresh = project.base / "fresh-root";
  const struct Case {
    const char* name;
    std::vector<std::string> args;
    std::function<void()> prepare;
    bool journal_may_exist;
  } cases[] = {
      {"two arguments", {DROVANE, "--skill-hook"}, [] {}, false},
      {"three arguments", {DROVANE, "--skill-hook", fresh.string()}, [] {}, false},
      {"five arguments", {DROVANE, "--skill-report", fresh.string(), project.id, "x"}, [] {}, false},
      {"project not listed", {DROVANE, "--skill-hook", project.root.string(), other_id}, [] {}, false},
      {"paused", project.args(), [&] { project.set(true, true); }, false},
      {"hooks not installed", project.args(), [&] { project.set(false, false); }, false},
      {"report while hooks not installed", project.args("--skill-report"), [&] { project.set(false, false); },
       false},
      {"root open to others", project.args(), [&] { fs::permissions(project.root, fs::perms(0755)); }, false},
      {"project folder gone", project.args(), [&] { fs::rename(project.folder, project.base / "moved"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    project.set(false, true);
    fs::permissions(project.root, fs::perms::owner_all);
    if (fs::exists(project.base / "moved")) fs::rename(project.base / "moved", project.folder);
    c.prepare();
    const Ran ran = run(c.args, payload, project.scratch);
    expect_silent_success(ran);
    EXPECT_EQ(ran.unread, payload.size());
    EXPECT_FALSE(fs::exists(fresh));
    EXPECT_EQ(fs::exists(project.dir()), c.journal_may_exist);
    EXPECT_FALSE(fs::exists(project.dir() / sm::STORE_FILE));
  }
}

TEST_F(HookMode, MissingRootIsCreatedPrivateAndTheRunEnds) {
  const fs::path fresh = project.base / "a" / "b" / "skill-monitor";
  const std::string payload = project.hook_payload("SessionStart");
  const Ran ran = run({DROVANE, "--skill-hook", fresh.string(), project.id}, payload, project.scratch);
  expect_silent_success(ran);
  EXPECT_EQ(ran.unread, payload.size());
  ASSERT_TRUE(fs::is_directory(fresh));
  EXPECT_EQ(fs::status(fresh).permissions(), fs::perms::owner_all);
  EXPECT_TRUE(fs::is_empty(fresh));
}

TEST_F(HookMode, PayloadCapIsExactlyTheLimit) {
  std::string at_cap = project.hook_payload("SessionStart");
  at_cap.resize(262'144, ' ');
  expect_silent_success(project.hook(at_cap));
  EXPECT_EQ(project.stored().size(), 1u);

  std::string over = project.hook_payload("SessionEnd");
  over.resize(262'145 + 1000, ' ');
  const Ran ran = project.hook(over);
  expect_silent_success(ran);
  EXPECT_EQ(ran.unread, 1000u);  // the run read one byte past the cap, then stopped reading
  EXPECT_EQ(types_of(project.stored()), std::vector<std::string>{"session_started"});
}

TEST_F(HookMode, PartsNobodyReadsCannotCostTheEvent) {
  // Node writes an emoji cut in half as a lone surrogate escape; numbers may exceed double range.
  json payload = project.hook_json("PostToolUse", "Skill", "use-1");
  std::string text = payload.dump();
  text.pop_back();
  text += R"(,"tool_response":{"output":"half an emoji: \ud83d","bytes":1e400,"rest":[-1e400,"\udc00"]}})";
  expect_silent_success(project.hook(text));
  EXPECT_EQ(types_of(project.stored()), std::vector<std::string>{"instructions_loaded"});
}

TEST_F(HookMode, StoreBusyQueuesAndTheNextRecordingRunReplays) {
  expect_silent_success(project.hook(project.hook_payload("SessionStart")));
  {
    StoreHold busy(project.dir() / sm::STORE_FILE);
    expect_silent_success(project.hook(project.hook_payload("PreToolUse", "Skill", "use-1")));
  }
  EXPECT_EQ(types_of(project.queued().events), std::vector<std::string>{"invoked"});
  EXPECT_EQ(project.stored().size(), 1u);

  // Neither an untracked hook nor a refused payload replays the queue.
  expect_silent_success(project.hook(project.hook_payload("PreToolUse", "Bash", "use-9")));
  expect_silent_success(project.hook("{\"hook_event_name\":\"SessionStart\""));
  EXPECT_EQ(project.queued().events.size(), 1u);

  expect_silent_success(project.hook(project.hook_payload("PostToolUse", "Skill", "use-1")));
  EXPECT_EQ(types_of(project.stored()),
            (std::vector<std::string>{"session_started", "invoked", "instructions_loaded"}));
  const auto journal = project.queued();
  EXPECT_EQ(journal.events.size(), 0u);
  EXPECT_EQ(journal.stats.replayed, 1u);
}

TEST_F(HookMode, UnusableStoreAndQueueStillEndSilently) {
  project.make_dir();
  fs::create_directory(project.dir() / sm::STORE_FILE);
  expect_silent_success(project.hook(project.hook_payload("SessionStart")));
  EXPECT_EQ(types_of(project.queued().events), std::vector<std::string>{"session_started"});

  fs::remove_all(project.dir() / sm::SPOOL_DIR);
  std::ofstream(project.dir() / sm::SPOOL_DIR) << "not a directory";
  const Ran ran = project.hook(project.hook_payload("SessionEnd"));
  expect_silent_success(ran);
  EXPECT_EQ(ran.unread, 0u);
}

TEST_F(HookMode, BusyOperationLockHandsTheEventToTheNextHolder) {
  project.make_dir();
  // The lock outlasts the whole run, so the run cannot take it after all on a slow start: it ends with its
  // event handed off, neither stored nor queued, and the next run that takes the lock stores both in order.
  {
    FlockHold sibling(project.dir() / sm::OPERATION_LOCK_FILE, sm::HOOK_RUN_DEADLINE + 1500ms);
    expect_silent_success(project.hook(project.hook_payload("SessionStart")));
    EXPECT_EQ(project.stored().size(), 0u);
    EXPECT_EQ(project.queued().events.size(), 0u);
    EXPECT_EQ(std::distance(fs::directory_iterator(project.dir() / sm::HAND_OFF_DIR), fs::directory_iterator()), 1);
  }
  expect_silent_success(project.hook(project.hook_payload("SessionEnd")));
  EXPECT_EQ(types_of(project.stored()), (std::vector<std::string>{"session_started", "session_ended"}));
  EXPECT_TRUE(fs::is_empty(project.dir() / sm::HAND_OFF_DIR));
}

TEST_F(HookMode, BusyOperationLockWithAFullHandOffIsWaitedForBriefly) {
  project.make_dir();
  const fs::path folder = project.dir() / sm::HAND_OFF_DIR;
  fill_hand_offs(project.dir(), sm::HAND_OFF_CAP);
  {
    FlockHold sibling(project.dir() / sm::OPERATION_LOCK_FILE, 300ms);
    expect_silent_success(project.hook(project.hook_payload("SessionStart")));
  }
  EXPECT_EQ(project.stored().size(), sm::HAND_OFF_CAP + 1);
  fill_hand_offs(project.dir(), sm::HAND_OFF_CAP, sm::HAND_OFF_CAP);

  // A clear or forget that keeps the lock past the whole run does not hold the run up to its deadline: after
  // its patience the event waits in the queue for the next run.
  const auto start = std::chrono::steady_clock::now();
  {
    FlockHold clearing(project.dir() / sm::OPERATION_LOCK_FILE, sm::HOOK_RUN_DEADLINE + 1500ms);
    expect_silent_success(project.hook(project.hook_payload("SessionEnd")));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);
  }
  EXPECT_EQ(project.stored().size(), sm::HAND_OFF_CAP + 1);
  EXPECT_EQ(types_of(project.queued().events), std::vector<std::string>{"session_ended"});
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()),
            static_cast<std::ptrdiff_t>(sm::HAND_OFF_CAP));
}

TEST_F(HookMode, AFullHandOffThatGetsRoomWhileTheRunWaitsTakesTheEvent) {
  project.make_dir();
  const fs::path folder = project.dir() / sm::HAND_OFF_DIR;
  const std::set<std::string> siblings = fill_hand_offs(project.dir(), sm::HAND_OFF_CAP);
  FlockHold clearing(project.dir() / sm::OPERATION_LOCK_FILE, sm::HOOK_RUN_DEADLINE + 1500ms);
  Child child(project.args(), project.hook_payload("SessionStart"), project.scratch);
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!child.input_read() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(10ms);
  fs::remove(folder / *siblings.begin());
  expect_silent_success(child.finish());
  EXPECT_EQ(project.queued().events.size(), 0u);
  std::set<std::string> added;
  for (const std::string& name : names_in(folder)) {
    if (!siblings.contains(name)) added.insert(name);
  }
  ASSERT_EQ(added.size(), 1u);
  EXPECT_TRUE(added.begin()->ends_with(sm::HAND_OFF_SUFFIX));
}

// A file-size limit for the processes started while it lives, as a full disk meets a writer: a file can be
// made, not a byte written into it.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    if (::getrlimit(RLIMIT_FSIZE, &before_) != 0) throw std::runtime_error("getrlimit");
    const rlimit limit{bytes, before_.rlim_max};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) throw std::runtime_error("setrlimit");
  }
  ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &before_); }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit before_{};
};

std::vector<std::string> temporaries_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& name : names_in(folder)) {
    if (name.ends_with(".tmp")) out.push_back(name);
  }
  return out;
}

// Runs that meet a full disk while a sibling holds the lock keep retrying the hand-off, and runs killed in
// the middle of one leave its temporary file; neither may fill the folder's cap. The next crowd still hands
// off (nothing of it is queued), its holder stores every event and takes the dead temporaries away, and a
// temporary young enough to belong to a run still writing stays.
TEST_F(HookMode, HandOffsFailedOnAFullDiskOrCutShortByAKillLeaveItWorking) {
  const fs::path lock = project.dir() / sm::OPERATION_LOCK_FILE;
  const fs::path folder = project.dir() / sm::HAND_OFF_DIR;
  const struct {
    const char* fault;
    std::function<void()> make;
    std::size_t leftovers;  // temporaries the fault leaves, and the next holder finds
  } faults[] = {
      {"full disk",
       [&] {
         FlockHold sibling(lock, sm::HOOK_RUN_DEADLINE);
         std::vector<std::unique_ptr<Child>> runs;
         {
           const FileSizeLimit full(0);
           for (int i = 0; i < 8; ++i) {
             runs.push_back(std::make_unique<Child>(
                 project.args(), project.hook_payload("PostToolUse", "Skill", "full-" + std::to_string(i)),
                 project.scratch));
           }
         }
         for (auto& run : runs) expect_silent_success(run->finish());
       },
       0},
      {"killed mid-write",
       [&] {
         ASSERT_TRUE(sm::private_dir(folder));
         const auto dead = fs::file_time_type::clock::now() - 10 * sm::HAND_OFF_LEFTOVER_AGE;
         for (std::size_t i = 0; i < sm::HAND_OFF_CAP + 1; ++i) {
           const auto e = sibling_event(i, sm::now());
           const fs::path tmp = folder / (e.event_id + "." + *sm::uuid::random_v4_text() + ".tmp");
           ASSERT_EQ(::close(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)), 0);
           std::ofstream(tmp) << e.to_record().substr(0, 40);
           fs::last_write_time(tmp, dead);
         }
       },
       sm::HAND_OFF_CAP + 1},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.fault);
    project.make_dir();
    expect_silent_success(project.hook(project.hook_payload("SessionStart")));  // the store and queue exist
    f.make();
    ASSERT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(temporaries_in(folder).size(), f.leftovers);
    EXPECT_TRUE(project.queued().events.empty());
    // Made by a run that is still writing: not to be taken from it. Dated ahead, so that it stays young
    // however slowly this test goes.
    const std::string young = sibling_event(999, sm::now()).event_id + "." + *sm::uuid::random_v4_text() + ".tmp";
    ASSERT_EQ(::close(::open((folder / young).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)), 0);
    fs::last_write_time(folder / young, fs::file_time_type::clock::now() + 10min);

    const std::size_t before = project.stored().size();
    constexpr int CROWD = 6;
    {
      FlockHold sibling(lock, sm::HOOK_RUN_DEADLINE + 1500ms);
      std::vector<std::unique_ptr<Child>> crowd;
      for (int i = 0; i < CROWD; ++i) {
        crowd.push_back(std::make_unique<Child>(
            project.args(), project.hook_payload("PostToolUse", "Skill", "crowd-" + std::to_string(i)),
            project.scratch));
      }
      for (auto& run : crowd) expect_silent_success(run->finish());
    }
    expect_silent_success(project.hook(project.hook_payload("SessionEnd")));
    EXPECT_EQ(project.stored().size(), before + CROWD + 1);
    EXPECT_TRUE(project.queued().events.empty());
    EXPECT_EQ(names_in(folder), std::set<std::string>{young});

    std::error_code ec;
    fs::remove_all(project.dir(), ec);
  }
}

// A file at a hand-off name, this user's and private, that holds no event under its own id counts against
// the cap like a hand-off: a holder removes it (nothing can ever import it), and one named with the upper-case
// form of its event's id is imported. So is what a holder that died while removing such files left set aside. However many lie there, the next crowd meets a busy lock and a full
// folder, waits, and hands off once the first holder has cleared it; nobody has to queue.
TEST_F(HookMode, FilesThatHoldNoHandOffNeverKeepTheHandOffOff) {
  const fs::path lock = project.dir() / sm::OPERATION_LOCK_FILE;
  const fs::path folder = project.dir() / sm::HAND_OFF_DIR;
  auto write_at = [&](const std::string& name, const std::string& bytes) {
    const fs::path file = folder / name;
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  };
  auto junk = [&](std::size_t count, const std::function<std::string(std::size_t)>& bytes) {
    ASSERT_TRUE(sm::private_dir(folder));
    for (std::size_t i = 0; i < count; ++i) write_at(sibling_event(i, sm::now()).event_id + ".json", bytes(i));
  };
  auto set_aside = [&](std::size_t count, const std::function<std::string(std::size_t)>& bytes) {
    ASSERT_TRUE(sm::private_dir(folder));
    for (std::size_t i = 0; i < count; ++i) {
      write_at(sibling_event(i, sm::now()).event_id + "." + *sm::uuid::random_v4_text() +
                   std::string(sm::HAND_OFF_ASIDE_SUFFIX),
               bytes(i));
    }
  };
  auto upper = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  };
  const struct {
    const char* what;
    std::function<void()> make;
    std::size_t imported;  // events among the files that the store takes
  } cases[] = {
      {"not a record", [&] { junk(sm::HAND_OFF_CAP, [](std::size_t) { return std::string("{"); }); }, 0},
      {"an event under another id",
       [&] { junk(sm::HAND_OFF_CAP, [](std::size_t i) { return sibling_event(i + 1, sm::now()).to_record(); }); },
       0},
      {"an invalid event",
       [&] {
         junk(sm::HAND_OFF_CAP, [](std::size_t i) {
           auto e = sibling_event(i, sm::now());
           e.received_ms = -1;
           return e.to_record();
         });
       },
       0},
      {"an event under the upper-case form of its id",
       [&] {
         ASSERT_TRUE(sm::private_dir(folder));
         for (std::size_t i = 0; i < sm::HAND_OFF_CAP; ++i) {
           const auto e = sibling_event(i, sm::now());
           write_at(upper(e.event_id) + ".json", e.to_record());
         }
       },
       sm::HAND_OFF_CAP},
      {"junk set aside", [&] { set_aside(sm::HAND_OFF_CAP, [](std::size_t) { return std::string("{"); }); }, 0},
      {"events set aside",
       [&] { set_aside(sm::HAND_OFF_CAP, [](std::size_t i) { return sibling_event(i, sm::now()).to_record(); }); },
       sm::HAND_OFF_CAP},
      {"ten thousand of them", [&] { junk(10'000, [](std::size_t) { return std::string("not json"); }); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
#ifdef __SANITIZE_ADDRESS__
    // Reading ten thousand files in one run takes an instrumented build several times as long as a real
    // one, and the run's deadline is wall time: the plain build is the one whose runs must keep it.
    if (std::string_view(c.what) == "ten thousand of them") continue;
#endif
    project.make_dir();
    expect_silent_success(project.hook(project.hook_payload("SessionStart")));  // the store and queue exist
    c.make();
    const std::size_t before = project.stored().size();
    constexpr int CROWD = 8;
    long long slowest = 0;  // reported, never judged: the machine may be loaded
    {
      // Long enough for every run of the crowd to find the lock busy; each then waits for room.
      FlockHold sibling(lock, 400ms);
      std::vector<std::unique_ptr<Child>> crowd;
      std::vector<std::chrono::steady_clock::time_point> began;
      for (int i = 0; i < CROWD; ++i) {
        began.push_back(std::chrono::steady_clock::now());
        crowd.push_back(std::make_unique<Child>(
            project.args(), project.hook_payload("PostToolUse", "Skill", "crowd-" + std::to_string(i)),
            project.scratch));
      }
      for (int i = 0; i < CROWD; ++i) {
        expect_silent_success(crowd[i]->finish());
        slowest = std::max<long long>(
            slowest,
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began[i]).count());
      }
    }
    expect_silent_success(project.hook(project.hook_payload("SessionEnd")));
    EXPECT_EQ(project.stored().size(), before + c.imported + CROWD + 1);
    EXPECT_TRUE(project.queued().events.empty());
    EXPECT_EQ(names_in(folder), std::set<std::string>{});
    std::printf("%s: slowest of %d runs %lld ms\n", c.what, CROWD, slowest);

    std::error_code ec;
    fs::remove_all(project.dir(), ec);
  }
}

// A hand-off folder open to others is refused for reading as for writing, by a holder and by the feed: what
// lies there is nobody's event to take.
TEST_F(HookMode, AHandOffFolderOpenToOthersIsNotRead) {
  project.make_dir();
  const fs::path folder = project.dir() / sm::HAND_OFF_DIR;
  expect_silent_success(project.hook(project.hook_payload("SessionStart")));
  fill_hand_offs(project.dir(), 3);
  fs::permissions(folder, fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                              fs::perms::others_exec, fs::perm_options::add);
  expect_silent_success(project.hook(project.hook_payload("SessionEnd")));
  {
    auto queue = sm::spool(project.dir());
    auto events = sm::store(project.dir());
    ASSERT_TRUE(queue && events);
    (void)sm::move_into_store(project.dir(), &*queue, *events, nullptr, sm::now());
    EXPECT_FALSE(sm::hand_offs_waiting(project.dir()));
  }
  EXPECT_EQ(types_of(project.stored()), (std::vector<std::string>{"session_started", "session_ended"}));
  EXPECT_EQ(names_in(folder).size(), 3u);
  // Private again, it is read as ever.
  fs::permissions(folder, fs::perms::owner_all);
  expect_silent_success(project.hook(project.hook_payload("PostToolUse", "Skill", "after")));
  EXPECT_EQ(project.stored().size(), 2u + 3u + 1u);
  EXPECT_TRUE(fs::is_empty(folder));
}

// A holder taking away a file that holds no event must not take with it a hand-off renamed over that name
// meanwhile: the event reaches the store in the same commit, also when a newer file takes the name again
// before the arrived one can go back under it. The seams hold the holder between its steps.
TEST_F(HookMode, AHandOffRenamedOverAFileBeingRemovedIsStored) {
  const fs::path folder = project.dir() / sm::HAND_OFF_DIR;
  const auto arriving = sibling_event(7, sm::now());
  const std::string name = arriving.event_id + std::string(sm::HAND_OFF_SUFFIX);
  auto junk_at = [&](const std::string& file) {
    const int fd = ::open((folder / file).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << file;
    ASSERT_EQ(::write(fd, "{", 1), 1);
    ::close(fd);
  };
  struct Reset {
    ~Reset() { sm::hand_off_seams() = {}; }
  } reset;
  const struct {
    const char* what;
    std::function<void()> while_set_aside;
    std::set<std::string> left;  // what the folder holds after the commit
  } cases[] = {
      {"put back under its name", [] {}, {}},
      {"its name taken again meanwhile", [&] { junk_at(name); }, {name}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    project.make_dir();
    expect_silent_success(project.hook(project.hook_payload("SessionStart")));  // the store and queue exist
    ASSERT_TRUE(sm::private_dir(folder));
    junk_at(name);
    int judged = 0;
    int set_aside = 0;
    sm::hand_off_seams().judged_junk = [&](std::string_view junk) {
      if (junk == name && judged++ == 0) {
        ASSERT_TRUE(sm::hand_off(project.dir(), arriving));
      }
    };
    sm::hand_off_seams().set_aside = [&](std::string_view) {
      if (set_aside++ == 0) c.while_set_aside();
    };
    {
      auto queue = sm::spool(project.dir());
      auto events = sm::store(project.dir());
      ASSERT_TRUE(queue && events);
      (void)sm::move_into_store(project.dir(), &*queue, *events, nullptr, sm::now());
    }
    sm::hand_off_seams() = {};
    EXPECT_EQ(judged, 1);
    std::set<std::string> ids;
    for (const auto& e : project.stored()) ids.insert(e.event_id);
    EXPECT_TRUE(ids.contains(arriving.event_id));
    EXPECT_EQ(names_in(folder), c.left);
    // What took the name meanwhile holds no event either, and the next holder takes it away.
    expect_silent_success(project.hook(project.hook_payload("SessionEnd")));
    EXPECT_EQ(names_in(folder), std::set<std::string>{});
    EXPECT_EQ(project.stored().size(), 3u);

    std::error_code ec;
    fs::remove_all(project.dir(), ec);
  }
}

// SQLite removes the rollback journal at the end of a commit without flushing the folder; a holder flushes
// it before deleting the hand-offs that commit took, so a power cut cannot bring the journal back and undo a
// commit whose hand-offs are gone. Seen in the order of the calls the run makes.
TEST_F(HookMode, TheStoreFolderIsFlushedBeforeHandOffsAreDeleted) {
  const std::string strace = "/usr/bin/strace";
  if (!fs::exists(strace)) GTEST_SKIP() << "strace is not installed";
  if (run({strace, "-qq", "-o", "/dev/null", "/bin/true"}, "", project.scratch).status != 0) {
    GTEST_SKIP() << "this machine lets no process be traced";
  }
  project.make_dir();
  expect_silent_success(project.hook(project.hook_payload("SessionStart")));
  const std::set<std::string> handed = fill_hand_offs(project.dir(), 3);
  const fs::path trace = project.scratch / "trace";
  // LeakSanitizer cannot work under a tracer: in the sanitized build the traced run goes without it.
  std::vector<std::string> args{strace, "-f", "-qq", "-y", "-E", "ASAN_OPTIONS=detect_leaks=0", "-e",
                                "trace=fsync,fdatasync,unlink,unlinkat", "-o", trace.string()};
  for (const std::string& a : project.args()) args.push_back(a);
  const Ran ran = run(args, project.hook_payload("SessionEnd"), project.scratch);
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(project.stored().size(), 1u + handed.size() + 1u);

  const std::string dir_fd = "<" + project.dir().string() + ">";
  const std::string journal = (project.dir() / sm::STORE_FILE).string() + "-journal";
  std::vector<std::string> lines;
  {
    std::ifstream in(trace);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  std::ptrdiff_t first_handoff = -1;
  for (std::size_t i = 0; i < lines.size() && first_handoff < 0; ++i) {
    for (const std::string& name : handed) {
      if (lines[i].find("unlinkat(") != std::string::npos && lines[i].find(name) != std::string::npos) {
        first_handoff = static_cast<std::ptrdiff_t>(i);
      }
    }
  }
  ASSERT_GE(first_handoff, 0) << "no hand-off deleted; trace:\n" << slurp(trace);
  std::ptrdiff_t journal_gone = -1;
  std::ptrdiff_t folder_flushed = -1;
  for (std::ptrdiff_t i = 0; i < first_handoff; ++i) {
    const std::string& line = lines[static_cast<std::size_t>(i)];
    if (line.find("unlink(\"" + journal + "\")") != std::string::npos) journal_gone = i;
    if (line.find("fsync(") != std::string::npos && line.find(dir_fd) != std::string::npos &&
        line.find("= 0") != std::string::npos) {
      folder_flushed = i;
    }
  }
  ASSERT_GE(journal_gone, 0) << "no journal deleted before the hand-offs; trace:\n" << slurp(trace);
  EXPECT_GT(folder_flushed, journal_gone) << "trace:\n" << slurp(trace);
}

TEST_F(HookMode, BusySpoolLockIsWaitedForBeforeQueueing) {
  expect_silent_success(project.hook(project.hook_payload("SessionStart")));
  {
    StoreHold busy(project.dir() / sm::STORE_FILE);
    FlockHold feed(project.dir() / sm::SPOOL_DIR / telemetry_core::retry::LOCK_FILE, 300ms);
    expect_silent_success(project.hook(project.hook_payload("SessionEnd")));
  }
  EXPECT_EQ(types_of(project.queued().events), std::vector<std::string>{"session_ended"});
}

TEST_F(HookMode, ProjectPausedWhileWaitingForTheLockRecordsNothing) {
  project.make_dir();
  const std::string payload = project.hook_payload("SessionStart");
  int lock = ::open((project.dir() / sm::OPERATION_LOCK_FILE).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  Child child(project.args(), payload, project.scratch);
  // Once its input is read the run goes on to wait for the lock; a loaded machine may take a while to get
  // it there, and a pause seen before the input was read would prove nothing.
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!child.input_read() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(10ms);
  project.set(true, true);
  ::close(lock);
  const Ran ran = child.finish();
  expect_silent_success(ran);
  EXPECT_EQ(ran.unread, 0u);
  EXPECT_FALSE(fs::exists(project.dir() / sm::STORE_FILE));
}

TEST_F(HookMode, OtherFirstArgumentsAreNoHookRun) {
  // A copy without the desktop module beside it, so that a desktop start ends with its one line.
  const fs::path lone = project.base / "lone" / "drovane";
  fs::create_directories(lone.parent_path());
  fs::copy_file(DROVANE, lone);
  const std::string payload = project.hook_payload("SessionStart");
  const std::string root = project.root.string();
  const std::vector<std::vector<std::string>> lines = {
      {lone},
      {lone, "--Skill-hook", root, project.id},
      {lone, "--skill-hook ", root, project.id},
      {lone, "--skill-reportx", root, project.id},
      {lone, "-skill-hook", root, project.id},
      {lone, project.id, "--skill-hook", root},
  };
  for (const auto& args : lines) {
    SCOPED_TRACE(args.size() > 1 ? args[1] : "(none)");
    const Ran ran = run(args, payload, project.scratch);
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, "The desktop app is not built in this build\n");
    EXPECT_EQ(ran.unread, payload.size());
  }
  const Ran hook = run({lone, "--skill-hook", root, project.id}, payload, project.scratch);
  expect_silent_success(hook);
  EXPECT_EQ(project.stored().size(), 1u);
}

TEST_F(HookMode, HookRunMapsNoDesktopLibrary) {
  const Ran ran = run(project.args(), project.hook_payload("SessionStart"), project.scratch, {"LD_DEBUG=libs"});
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(project.stored().size(), 1u);

  std::vector<std::string> loaded;
  std::istringstream lines(ran.err);
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find("file=");
    if (at == std::string::npos) continue;
    const auto end = line.find_first_of(" \t;", at);
    loaded.push_back(line.substr(at + 5, end == std::string::npos ? std::string::npos : end - at - 5));
  }
  const auto seen = [&](std::string_view part) {
    return std::any_of(loaded.begin(), loaded.end(),
                       [&](const std::string& f) { return f.find(part) != std::string::npos; });
  };
  ASSERT_TRUE(seen("libstdc++")) << ran.err;  // the trace really lists what was loaded
  for (const char* desktop : {"gtk", "gdk", "webkit", "javascriptcore", "libglib", "libgio", "libgobject",
                              "libsecret", "libcurl", "ayatana", "appindicator", "libssl", "libcrypto"}) {
    EXPECT_FALSE(seen(desktop)) << desktop << " was loaded by a hook run";
  }
}

}  // namespace
