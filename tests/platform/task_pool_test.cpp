// The asynchronous commands' pool: blocked workers never starve a new task up to the ceiling, past it tasks
// wait their turn; a throwing task harms nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/task_pool.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(TaskPool, GrowsWhenEveryWorkerIsBlocked) {
  TaskPool pool(2, 8);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::vector<std::future<void>> blocked;
  for (int i = 0; i < 4; ++i) {
    auto started = std::make_shared<std::promise<void>>();
    blocked.push_back(started->get_future());
    ASSERT_TRUE(pool.spawn([started, gate] {
      started->set_value();
      gate.wait();
    }));
  }
  for (auto& b : blocked) ASSERT_EQ(b.wait_for(5s), std::future_status::ready);
  // Four tasks wait on the gate (think: a dialog, a lock); a fifth still runs at once.
  std::promise<void> ran;
  auto done = ran.get_future();
  ASSERT_TRUE(pool.spawn([&ran] { ran.set_value(); }));
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_GE(pool.workers(), 5u);
  release.set_value();
}

TEST(TaskPool, AThrowingTaskLeavesThePoolWorking) {
  TaskPool pool(1, 1);
  ASSERT_TRUE(pool.spawn([] { throw std::runtime_error("task"); }));
  std::promise<int> later;
  auto value = later.get_future();
  ASSERT_TRUE(pool.spawn([&later] { later.set_value(7); }));
  ASSERT_EQ(value.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(value.get(), 7);
}

// Waits for a condition of the pool, not for a length of time: a loaded machine only makes it slower.
template <class Ready>
bool eventually(Ready ready) {
  for (int i = 0; i < 5000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return ready();
}

TEST(TaskPool, AnIdleWorkerTakesTheNextTask) {
  TaskPool pool(4, 8);
  for (int i = 0; i < 20; ++i) {
    // A worker that has just run a task is idle only once it is back waiting; that is when it is reused.
    ASSERT_TRUE(eventually([&] { return pool.idle() == pool.workers(); }));
    std::promise<void> ran;
    auto done = ran.get_future();
    ASSERT_TRUE(pool.spawn([&ran] { ran.set_value(); }));
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  }
  EXPECT_EQ(pool.workers(), 1u);
}

TEST(TaskPool, PastTheCeilingTasksQueueAndAllRun) {
  TaskPool pool(1, 3);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> finished{0};
  constexpr int TASKS = 12;
  for (int i = 0; i < TASKS; ++i) {
    ASSERT_TRUE(pool.spawn([gate, &finished] {
      gate.wait();
      ++finished;
    }));
  }
  EXPECT_EQ(pool.workers(), 3u);
  release.set_value();
  EXPECT_TRUE(eventually([&] { return finished.load() == TASKS; }));
  EXPECT_LE(pool.workers(), 3u);
}

TEST(TaskPool, ABurstOfQuickTasksNeverPassesTheCeiling) {
  TaskPool pool(2, 4);
  std::atomic<int> finished{0};
  constexpr int TASKS = 500;
  std::size_t most = 0;
  for (int i = 0; i < TASKS; ++i) {
    ASSERT_TRUE(pool.spawn([&finished] { ++finished; }));
    most = std::max(most, pool.workers());
  }
  EXPECT_TRUE(eventually([&] { return finished.load() == TASKS; }));
  EXPECT_LE(most, 4u);
}

// The cloud strand is a pool of one: a task blocked on the network holds up the ones behind it, which
// then run one at a time in the order they came.
TEST(TaskPool, APoolOfOneRunsItsTasksInTurn) {
  TaskPool strand(1, 1);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::promise<void> first_started;
  std::mutex mutex;
  std::vector<int> order;
  ASSERT_TRUE(strand.spawn([&, gate] {
    first_started.set_value();
    gate.wait();
    std::lock_guard lock(mutex);
    order.push_back(0);
  }));
  ASSERT_EQ(first_started.get_future().wait_for(5s), std::future_status::ready);
  std::promise<void> last_ran;
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(strand.spawn([&, i] {
      std::lock_guard lock(mutex);
      order.push_back(i);
      if (i == 3) last_ran.set_value();
    }));
  }
  EXPECT_EQ(strand.workers(), 1u);
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(order.empty());
  }
  release.set_value();
  ASSERT_EQ(last_ran.get_future().wait_for(5s), std::future_status::ready);
  std::lock_guard lock(mutex);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

}  // namespace
}  // namespace platform
