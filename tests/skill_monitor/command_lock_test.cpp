#include "skill_monitor/command_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "skill_monitor_testing/fake_app_handle.hpp"
#include "skill_monitor/projects.hpp"
#include "temp_dir.hpp"

namespace {

namespace sm = skill_monitor;
using skill_monitor_test::in_child;
using skill_monitor_test::TempDir;

TEST(MonitorPoisonableMutex, BreaksOnlyWhenAHolderEndsAbnormally) {
  sm::PoisonableMutex m;
  {
    auto g = m.lock();
    ASSERT_TRUE(g);
  }
  EXPECT_FALSE(m.broken());
  EXPECT_TRUE(m.lock());  // an ordinary release leaves it usable

  try {
    auto g = m.lock();
    ASSERT_TRUE(g);
    throw std::runtime_error("fault mid-way");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(m.broken());
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(m.lock());  // for good, and each taker released it again

  // A guard taken while another exception is already in flight is not blamed for it.
  sm::PoisonableMutex n;
  struct TakesInDestructor {
    sm::PoisonableMutex& m;
    ~TakesInDestructor() { (void)m.lock(); }
  };
  try {
    TakesInDestructor t{n};
    throw 1;
  } catch (int) {
  }
  EXPECT_FALSE(n.broken());
}

TEST(MonitorPoisonableMutex, GuardedValueAndExplicitPoison) {
  sm::Guarded<std::vector<int>> list;
  {
    auto a = list.lock();
    ASSERT_TRUE(a);
    (*a)->push_back(7);
  }
  {
    auto a = list.lock();
    ASSERT_TRUE(a);
    EXPECT_EQ((**a).size(), 1u);
    a->poison();
  }
  EXPECT_FALSE(list.lock());

  // Blocks other threads while held.
  sm::PoisonableMutex m;
  auto g = m.lock();
  std::atomic<bool> taken = false;
  std::thread other([&] { taken = m.lock().has_value(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(taken);
  { auto release = std::move(*g); }
  other.join();
  EXPECT_TRUE(taken);
}

// LOCK is process-wide, so it is broken in a child process only.
TEST(MonitorCommandLock, AFailedHolderBreaksEveryLaterCommand) {
  TempDir tmp;
  const int rc = in_child([&] {
    sm::FakeAppHandle app(tmp / "data");
    if (!sm::monitor_status(app)) return 1;
    auto thrown = sm::locked([]() -> sm::Result<int> { throw std::runtime_error("internal fault"); });
    if (thrown || thrown.error().message != sm::text::GENERIC) return 2;
    if (sm::take_lock()) return 3;
    auto status = sm::monitor_status(app);
    if (status || status.error().message != sm::text::GENERIC) return 4;
    app.folder_answers.push_back(sm::DialogAnswer::chosen(tmp.path()));
    if (sm::monitor_pick_project(app)) return 5;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST(MonitorCommandLock, AnErrorResultDoesNotBreakIt) {
  TempDir tmp;
  const int rc = in_child([&] {
    auto failed = sm::locked([]() -> sm::Result<int> { return sm::fail(sm::text::NOT_APPROVED); });
    if (failed || failed.error().message != sm::text::NOT_APPROVED) return 1;
    return sm::take_lock() ? 0 : 2;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
