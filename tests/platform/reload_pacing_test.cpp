// How long the window waits before loading its page again after the page's process ended.
#include <gtest/gtest.h>

#include <vector>

#include "platform/reload_pacing.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;
using Clock = ReloadPacing::Clock;

// Each end comes `after` the last reload (or the window's first load), and the reload follows its wait.
struct End {
  Clock::duration after;
  std::chrono::milliseconds wait;
};

void expect_waits(const char* what, const std::vector<End>& ends) {
  ReloadPacing pacing;
  Clock::time_point loaded{};
  for (std::size_t i = 0; i < ends.size(); ++i) {
    const Clock::time_point ended = loaded + ends[i].after;
    const std::chrono::milliseconds wait = pacing.ended(ended);
    EXPECT_EQ(wait.count(), ends[i].wait.count()) << what << ", end " << i + 1;
    loaded = ended + wait;
    pacing.reloaded(loaded);
  }
}

TEST(ReloadPacingTest, ReloadsAtOnceAfterALongRunAndBacksOffForAPageThatKeepsEnding) {
  expect_waits("ends in quick succession", {{5s, 0ms},
                                            {200ms, 1000ms},
                                            {200ms, 2000ms},
                                            {200ms, 4000ms},
                                            {200ms, 8000ms},
                                            {200ms, 16000ms},
                                            {200ms, 30000ms},
                                            {200ms, 30000ms}});
  expect_waits("the first end, however soon after the window's first load", {{0ms, 0ms}, {59s, 1000ms}});
  expect_waits("a page that stays up resets the wait", {{1h, 0ms},
                                                        {1s, 1000ms},
                                                        {1s, 2000ms},
                                                        {1s, 4000ms},
                                                        {60s, 0ms},
                                                        {1s, 1000ms},
                                                        {59999ms, 2000ms},
                                                        {10min, 0ms}});
}

// A minute counts from the last reload, not from the end before it: a wait of its own does not count as a
// time the page stayed up.
TEST(ReloadPacingTest, AMinuteCountsFromTheLastReload) {
  ReloadPacing pacing;
  const Clock::time_point start{};
  EXPECT_EQ(pacing.ended(start + 1h).count(), 0);
  pacing.reloaded(start + 1h);
  EXPECT_EQ(pacing.ended(start + 1h + 30s).count(), 1000);
  // Reloaded late (a busy main loop): the page stays up from then on.
  pacing.reloaded(start + 1h + 50s);
  EXPECT_EQ(pacing.ended(start + 1h + 100s).count(), 2000);
  pacing.reloaded(start + 1h + 102s);
  EXPECT_EQ(pacing.ended(start + 1h + 162s).count(), 0);
}

}  // namespace
}  // namespace platform
