// The hand-over to the main loop: work from another thread runs only on the thread that runs the loop.
#include <gtest/gtest.h>

#include <glib.h>

#include <atomic>
#include <thread>

#include "platform/main_loop.hpp"

namespace platform {
namespace {

// After the loop has ended nobody owns the default context; a worker that answers late must not run the
// main thread's work (window, dialog and WebKit calls) on itself.
TEST(MainLoopHandOver, WorkFromAnotherThreadWaitsForTheLoopsThreadEvenWhenNoLoopRuns) {
  std::atomic<int> runs{0};
  std::thread::id ran_on;
  std::thread worker([&] {
    EXPECT_FALSE(on_main_thread());
    run_on_main([&] {
      ran_on = std::this_thread::get_id();
      ++runs;
    });
  });
  const std::thread::id worker_id = worker.get_id();
  worker.join();
  EXPECT_EQ(runs.load(), 0) << (ran_on == worker_id ? "ran on the worker" : "ran elsewhere");

  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(MainLoopHandOver, TheLoopsOwnThreadRunsWorkAtOnce) {
  ASSERT_TRUE(g_main_context_acquire(nullptr));
  EXPECT_TRUE(on_main_thread());
  int runs = 0;
  run_on_main([&] { ++runs; });
  EXPECT_EQ(runs, 1);
  // An exception stays inside the hand-over.
  run_on_main([] { throw 1; });
  g_main_context_release(nullptr);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace platform
