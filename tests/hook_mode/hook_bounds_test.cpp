// A hook run is bounded and leaves nothing behind: it cannot block for ever, dump core with the key, die over
// a file-size limit, or keep the leftovers of a killed first run.
#include <signal.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <thread>

#include "hook_fixture.hpp"
#include "process_files.hpp"
#include "skill_monitor/hook_mode.hpp"

namespace {

using namespace hook_mode_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Far beyond the run's own deadline: only a run that would never end gets here.
constexpr auto HANG_GUARD = 30s;

// Waits for the child, killing it once the guard runs out; a killed child reports status -1.
Ran finish_or_kill(Child& child) {
  const auto until = Clock::now() + HANG_GUARD;
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOHANG | WNOWAIT) != 0) break;
    if (info.si_pid != 0 || Clock::now() >= until) break;
    std::this_thread::sleep_for(20ms);
  }
  if (Clock::now() >= until) ::kill(child.pid(), SIGKILL);
  return child.finish();
}

class HookBounds : public ::testing::Test {
 protected:
  MonitoredProject project;
};

TEST_F(HookBounds, NonRegularFilesAtTheStoreJournalPathsAreRefusedAndTheEventQueued) {
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    SCOPED_TRACE(suffix);
    MonitoredProject p;
    expect_silent_success(p.hook(p.hook_payload("SessionStart")));
    const fs::path companion = p.dir() / (std::string(sm::STORE_FILE) + suffix);
    ASSERT_EQ(::mkfifo(companion.c_str(), 0600), 0);

    Child child(p.args(), p.hook_payload("SessionEnd"), p.scratch);
    const Ran ran = finish_or_kill(child);
    expect_silent_success(ran);
    EXPECT_EQ(types_of(p.queued().events), std::vector<std::string>{"session_ended"});
    fs::remove(companion);
    EXPECT_EQ(types_of(p.stored()), std::vector<std::string>{"session_started"});
  }
}

TEST_F(HookBounds, ARunThatWouldWaitForEverEndsSilentlyAtItsDeadline) {
  // Claude Code never closing standard input leaves the run waiting in its read.
  expect_silent_success(project.hook(project.hook_payload("SessionStart")));
  Child child(project.args(), project.hook_payload("SessionEnd"), project.scratch, {}, true);
  const Ran ran = finish_or_kill(child);
  expect_silent_success(ran);
  EXPECT_EQ(project.stored().size(), 1u);
}

TEST_F(HookBounds, AFileSizeLimitFailsTheWriteAndTheEventIsQueued) {
  expect_silent_success(project.hook(project.hook_payload("SessionStart")));
  const fs::path db = project.dir() / sm::STORE_FILE;

  // Room for the queue's small journal, none for a page of the store's rollback journal.
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit small = before;
  small.rlim_cur = 2048;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::optional<Child> child;
  child.emplace(project.args(), project.hook_payload("PreToolUse", "Skill", "use-1"), project.scratch);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
  const Ran ran = finish_or_kill(*child);

  expect_silent_success(ran);
  EXPECT_EQ(types_of(project.queued().events), std::vector<std::string>{"invoked"});
  EXPECT_FALSE(fs::exists(fs::path(db.string() + "-journal"))) << "no hot journal left behind";
  EXPECT_EQ(integrity(db), "ok");
  EXPECT_EQ(types_of(project.stored()), std::vector<std::string>{"session_started"});

  // Without the limit the next run replays it.
  expect_silent_success(project.hook(project.hook_payload("PostToolUse", "Skill", "use-1")));
  EXPECT_EQ(types_of(project.stored()),
            (std::vector<std::string>{"session_started", "invoked", "instructions_loaded"}));
}

// The limits a running hook process shows to the system.
std::string limits_of(pid_t pid) { return process_files::read(process_files::of(pid, "limits")).value_or(""); }

TEST_F(HookBounds, AHookRunDumpsNoCore) {
  expect_silent_success(project.hook(project.hook_payload("SessionStart")));
  Child child(project.args(), project.hook_payload("SessionEnd"), project.scratch, {}, true);
  bool no_core = false;
  for (const auto until = Clock::now() + 3s; !no_core && Clock::now() < until;) {
    std::istringstream lines(limits_of(child.pid()));
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("Max core file size")) continue;
      std::istringstream fields(line.substr(std::string_view("Max core file size").size()));
      std::string soft, hard;
      fields >> soft >> hard;
      no_core = soft == "0" && hard == "0";
    }
    if (!no_core) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(no_core) << limits_of(child.pid());
  child.close_input();
  expect_silent_success(finish_or_kill(child));
}

TEST(HookProcess, SettingsOfAHookRunTakeHoldInTheProcess) {
  // In a child, so that the deadline and the settings stay out of the test process.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    sm::bound_hook_process();
    int failures = 0;
    if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) failures |= 1;
    rlimit core{};
    if (::getrlimit(RLIMIT_CORE, &core) != 0 || core.rlim_cur != 0 || core.rlim_max != 0) failures |= 2;
    struct sigaction xfsz {};
    if (::sigaction(SIGXFSZ, nullptr, &xfsz) != 0 || xfsz.sa_handler != SIG_IGN) failures |= 4;
    itimerval timer{};
    if (::getitimer(ITIMER_REAL, &timer) != 0 || (timer.it_value.tv_sec == 0 && timer.it_value.tv_usec == 0)) {
      failures |= 8;
    }
    if (failures != 0) ::_exit(failures);
    // The deadline ends the process with status 0, whatever it was doing.
    for (;;) ::pause();
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks, as bits: " << WEXITSTATUS(status);
}

TEST_F(HookBounds, LeftoversOfAKilledKeyPublicationAreRemovedAndNothingElse) {
  const fs::path dir = project.make_dir();
  const std::string uuid = "3f2b8c1e-5d4a-4b6c-9e8f-0a1b2c3d4e5f";
  const std::string leftover = "identity." + uuid + ".tmp";
  const std::string kept[] = {
      "identity.3F2B8C1E-5D4A-4B6C-9E8F-0A1B2C3D4E5F.tmp",  // not how the writer spells a UUID
      "identity.3f2b8c1e-5d4a-1b6c-9e8f-0a1b2c3d4e5f.tmp",  // not version 4
      "identity.3f2b8c1e5d4a4b6c9e8f0a1b2c3d4e5f.tmp",      // not hyphenated
      "identity." + uuid + ".tmp.bak",
      "identity.x.tmp",
      "projects." + uuid + ".tmp",
      "settings-backup-" + uuid + ".json",
  };
  std::ofstream(dir / leftover) << "killed half-way";
  for (const auto& name : kept) std::ofstream(dir / name) << "not ours";
  const std::string linked = "identity.0c6f7d7e-1a2b-4c3d-8e4f-5a6b7c8d9e0f.tmp";
  fs::create_symlink(dir / kept[0], dir / linked);

  // A first run: the key is published, then the dead copy goes.
  expect_silent_success(project.hook(project.hook_payload("SessionStart")));
  EXPECT_TRUE(fs::exists(dir / sm::KEY_FILE));
  EXPECT_FALSE(fs::exists(dir / leftover));
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir / name)) << name;
  EXPECT_TRUE(fs::is_symlink(dir / linked)) << "a link is no leftover of ours";

  // A later run finds another one beside the existing key.
  std::ofstream(dir / leftover) << "killed half-way";
  expect_silent_success(project.hook(project.hook_payload("SessionEnd")));
  EXPECT_FALSE(fs::exists(dir / leftover));
  EXPECT_EQ(project.stored().size(), 2u);
}

}  // namespace
