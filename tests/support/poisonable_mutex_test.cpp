// The poisonable mutex: what breaks it and what does not, the guarded value, and that it excludes.
#include "support/poisonable_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

TEST(MonitorPoisonableMutex, BreaksOnlyWhenAHolderEndsAbnormally) {
  support::PoisonableMutex m;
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
  support::PoisonableMutex n;
  struct TakesInDestructor {
    support::PoisonableMutex& m;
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
  support::Guarded<std::vector<int>> list;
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
  support::PoisonableMutex m;
  auto g = m.lock();
  std::atomic<bool> taken = false;
  std::thread other([&] { taken = m.lock().has_value(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(taken);
  { auto release = std::move(*g); }
  other.join();
  EXPECT_TRUE(taken);
}

}  // namespace
