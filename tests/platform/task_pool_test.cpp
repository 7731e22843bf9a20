// The asynchronous commands' pool: blocked workers never starve a new task; a throwing task harms nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>

#include "platform/task_pool.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(TaskPool, GrowsWhenEveryWorkerIsBlocked) {
  TaskPool pool(2);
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
  TaskPool pool(1);
  ASSERT_TRUE(pool.spawn([] { throw std::runtime_error("task"); }));
  std::promise<int> later;
  auto value = later.get_future();
  ASSERT_TRUE(pool.spawn([&later] { later.set_value(7); }));
  ASSERT_EQ(value.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(value.get(), 7);
}

TEST(TaskPool, IdleWorkersAreReused) {
  TaskPool pool(4);
  for (int i = 0; i < 20; ++i) {
    std::promise<void> ran;
    auto done = ran.get_future();
    ASSERT_TRUE(pool.spawn([&ran] { ran.set_value(); }));
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  }
  EXPECT_LE(pool.workers(), 4u);
}

}  // namespace
}  // namespace platform
