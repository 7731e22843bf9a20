#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

#include "hook_fixture.hpp"
#include "skill_monitor/hand_off.hpp"

namespace {

using namespace hook_mode_test;

struct Load {
  int writers;
  int runs_per_writer;
};

// What the desktop feed does on every poll: move what waits (the queue, handed-off events) into the store,
// then read the store. The page polls every 1.5 s; this reader polls six times as often.
int feed_reader(const MonitoredProject& project, const fs::path& stop) {
  int reads = 0;
  for (; !fs::exists(stop); std::this_thread::sleep_for(std::chrono::milliseconds(250))) {
    auto queue = sm::spool(project.dir());
    auto events = sm::store(project.dir());
    if (events && queue) (void)sm::move_into_store(project.dir(), &*queue, *events, nullptr, sm::now());
    if (events) {
      auto read = events->events(sm::now());
      if (read) {
        for (const auto& e : *read) {
          if (!e.validate()) return 2;
        }
        ++reads;
      }
    }
  }
  return reads > 0 ? 0 : 3;
}

// Many sibling runs for a long time, and as many parallel runs as Claude Code may start at once.
class HookModeStress : public ::testing::TestWithParam<Load> {};

TEST_P(HookModeStress, ParallelHooksOfOneProjectLoseNoEvent) {
  const int WRITERS = GetParam().writers;
  const int RUNS_PER_WRITER = GetParam().runs_per_writer;
  MonitoredProject project;
  // The store exists before the reader starts, as it does once a project is added.
  ASSERT_TRUE(sm::store(project.make_dir()));
  const fs::path stop = project.scratch / "stop";

  const pid_t reader = ::fork();
  if (reader == 0) ::_exit(feed_reader(project, stop));

  std::atomic<int> failed{0};
  std::atomic<long long> slowest{0};  // reported, never judged: the machine may be loaded
  std::vector<std::thread> writers;
  for (int w = 0; w < WRITERS; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < RUNS_PER_WRITER; ++i) {
        const std::string use = "use-" + std::to_string(w) + "-" + std::to_string(i);
        const auto began = std::chrono::steady_clock::now();
        const Ran ran = project.hook(project.hook_payload("PreToolUse", "Skill", use));
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - began)
                              .count();
        for (auto seen = slowest.load(); took > seen && !slowest.compare_exchange_weak(seen, took);) {
        }
        if (ran.status != 0 || !ran.out.empty() || !ran.err.empty() || ran.unread != 0) ++failed;
      }
    });
  }
  for (auto& t : writers) t.join();
  std::ofstream(stop) << "";
  int status = 0;
  ::waitpid(reader, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "reader status " << status;
  EXPECT_EQ(failed.load(), 0);
  std::printf("%d writers x %d runs: slowest run %lld ms\n", WRITERS, RUNS_PER_WRITER, slowest.load());

  // One last feed pass moves whatever the final runs had to queue or hand off.
  auto queue = sm::spool(project.dir());
  auto events = sm::store(project.dir());
  ASSERT_TRUE(queue && events);
  ASSERT_TRUE(sm::move_into_store(project.dir(), &*queue, *events, nullptr, sm::now()).retry);
  const auto journal = project.queued();
  EXPECT_EQ(journal.events.size(), 0u);
  EXPECT_EQ(journal.stats.dropped, 0u);
  EXPECT_FALSE(fs::exists(project.dir() / sm::HAND_OFF_DIR) && !fs::is_empty(project.dir() / sm::HAND_OFF_DIR));

  const auto stored = project.stored();
  std::set<std::string> ids;
  for (const auto& e : stored) ids.insert(e.event_id);
  EXPECT_EQ(stored.size(), static_cast<std::size_t>(WRITERS * RUNS_PER_WRITER));
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(WRITERS * RUNS_PER_WRITER));
  EXPECT_EQ(integrity(project.dir() / sm::STORE_FILE), "ok");
}

std::string load_name(const ::testing::TestParamInfo<Load>& info) {
  return std::to_string(info.param.writers) + "x" + std::to_string(info.param.runs_per_writer);
}

// Eight long-running writers, and as many runs at once as Claude Code may start: a run that finds the lock
// held hands its event to the holder, so a crowd costs a few shared commits, not one commit per run.
INSTANTIATE_TEST_SUITE_P(Loads, HookModeStress, ::testing::Values(Load{8, 100}, Load{64, 10}), load_name);

}  // namespace
