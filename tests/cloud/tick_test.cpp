// The automatic tick on a test clock: which project is due and chosen, and how its schedule and back-off
// move after the pass.
#include <gtest/gtest.h>

#include "sharing_fixture.hpp"
#include "skill_monitor/cloud/sync.hpp"

namespace cloud_test {
namespace {

class Tick : public SharingFixture {
 protected:
  // Runs one automatic pass over the fixture's environment and returns its JSON reply or the
  // error.
  sm::Result<json> tick() { return cloud::monitor_cloud_tick(env); }

  // Sharing and automatic sync on, due at `next_attempt`.
  Shared automatic(const std::string& name, std::int64_t next_attempt) {
    // The true flag turns automatic sync on, which the plain sharing(name) call in the first test
    // leaves off.
    Shared p = sharing(name, true);
    // Overwriting nextAttempt lets each test choose when the tick finds the project due; 0 makes
    // it due at once.
    change(p, [&](cloud::Mapping& m) { m.nextAttempt = next_attempt; });
    return p;
  }
};

// None of the four projects is due: plain has no sharing state, manual is not automatic, later is
// due 1000 ms after NOW, and paused is due but paused. So the reply is only {"synced": false}, no
// state changes and no request is sent.
TEST_F(Tick, NothingDueAnswersSyncedFalseAndWritesNothing) {
  const std::string plain = approve("plain");
  const Shared manual = sharing("manual");  // sharing on, automatic off
  const Shared later = automatic("later", NOW + 1'000);
  const Shared paused = automatic("paused", 0);
  ASSERT_TRUE(sm::monitor_set_paused(app, paused.id, true));
  // The exact bytes are kept so the check after the tick proves the file was not rewritten, not
  // just that its values still match.
  const std::string before = test_support::slurp(manual.dir / cloud::STATE_FILE);

  auto r = tick();
  ASSERT_TRUE(r) << message(r);
  EXPECT_EQ(*r, (json{{"synced", false}}));
  EXPECT_FALSE(fs::exists(state_file(plain)));
  EXPECT_EQ(test_support::slurp(manual.dir / cloud::STATE_FILE), before);
  EXPECT_EQ(state_of(later).nextAttempt, NOW + 1'000);
  EXPECT_TRUE(service.requests().empty());

  // A paused project still syncs by hand.
  EXPECT_TRUE(cloud::monitor_cloud_sync(env, paused.id));
}

// b and c share nextAttempt 500, so the order between them falls back to the order they were made
// in. Each synced project moves to NOW + 30000, past the unchanged clock, so the fourth tick finds
// nothing due.
TEST_F(Tick, TheEarliestDueProjectGoesFirstAndTiesKeepListOrder) {
  const Shared a = automatic("a", 1'000);
  const Shared b = automatic("b", 500);
  const Shared c = automatic("c", 500);
  std::vector<std::string> order;
  for (int i = 0; i < 4; ++i) {
    auto r = tick();
    ASSERT_TRUE(r) << message(r);
    if (!(*r)["synced"].get<bool>()) {
      order.push_back("-");
      continue;
    }
    order.push_back((*r)["projectId"] == a.id ? "a" : (*r)["projectId"] == b.id ? "b" : "c");
    EXPECT_EQ((*r)["status"]["nextAttempt"], NOW + 30'000);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"b", "c", "a", "-"}));
}

// Each 503 doubles the delay from 60 s until it reaches the 900 s bound: the fifth failure would
// give 60000 × 16 = 960000, which is capped to 900000. The failure count stops at 6.
TEST_F(Tick, FailuresBackOffToABoundAndSuccessResetsTheSchedule) {
  const Shared p = automatic("p", 0);
  // One waiting event gives each pass a batch to POST, which the injected 503 can then fail.
  record(p, 0, 1);
  service.fail("POST", 503);
  const std::vector<std::int64_t> delays = {60'000, 120'000, 240'000, 480'000, 900'000, 900'000, 900'000};
  std::int64_t now = NOW;
  for (std::size_t i = 0; i < delays.size(); ++i) {
    SCOPED_TRACE(i + 1);
    app.clock = now;
    auto r = tick();
    ASSERT_TRUE(r) << message(r);
    EXPECT_EQ((*r)["synced"], false);
    const cloud::Mapping m = state_of(p);
    EXPECT_EQ(m.failures, std::min<std::uint32_t>(i + 1, 6));
    EXPECT_EQ(m.nextAttempt, now + delays[i]);
    EXPECT_EQ(m.reason, std::string(cloud::text::SYNC_DELAYED));
    EXPECT_TRUE(m.enabled);
    // Not due again a second before its time.
    app.clock = m.nextAttempt - 1'000;
    auto early = tick();
    ASSERT_TRUE(early) << message(early);
    EXPECT_EQ(*early, (json{{"synced", false}}));
    // The next round starts at the scheduled moment, so each expected delay is measured from when
    // the failing pass actually ran.
    now = m.nextAttempt;
  }

  // Lifting the injected failure lets the next POST through, so this pass succeeds.
  service.fail("POST", 0);
  app.clock = now;
  auto r = tick();
  ASSERT_TRUE(r) << message(r);
  EXPECT_EQ((*r)["synced"], true);
  const cloud::Mapping m = state_of(p);
  EXPECT_EQ(m.failures, 0u);
  EXPECT_EQ(m.nextAttempt, now + 30'000);
  EXPECT_FALSE(m.reason);
  EXPECT_EQ(m.acknowledged.size(), 1u);
}

// A 401 still names the project in the reply. It counts one failure, stores the access reason and
// turns automatic sync off, so an hour later the tick finds nothing due.
TEST_F(Tick, AWithdrawnConsentKeepsItsReasonAndLeavesTheDueList) {
  const Shared p = automatic("p", 0);
  record(p, 0, 1);
  service.fail("POST", 401);
  auto r = tick();
  ASSERT_TRUE(r) << message(r);
  EXPECT_EQ((*r)["synced"], false);
  EXPECT_EQ((*r)["projectId"], p.id);
  const cloud::Mapping m = state_of(p);
  EXPECT_EQ(m.failures, 1u);
  EXPECT_EQ(m.reason, std::string(cloud::text::ACCESS_CHANGED_REASON));
  EXPECT_FALSE(m.enabled);
  app.clock = NOW + 3'600'000;
  auto later = tick();
  ASSERT_TRUE(later) << message(later);
  EXPECT_EQ(*later, (json{{"synced", false}}));
}

// With three of five events rejected, the reply says synced, yet failures becomes 1 and the next
// attempt moves to the first back-off step of 60 s. The earlier reason is kept, and the reply's
// status matches the stored mapping.
TEST_F(Tick, RejectionsCountAsSyncedButStillBackOff) {
  const Shared p = automatic("p", 0);
  const auto events = record(p, 0, 5);
  for (int i = 0; i < 3; ++i) service.reject(events[i].event_id);
  change(p, [](cloud::Mapping& m) { m.reason = "earlier"; });
  auto r = tick();
  ASSERT_TRUE(r) << message(r);
  EXPECT_EQ((*r)["synced"], true);
  const cloud::Mapping m = state_of(p);
  EXPECT_EQ(m.failures, 1u);
  EXPECT_EQ(m.nextAttempt, NOW + 60'000);
  EXPECT_EQ(m.reason, "earlier");
  EXPECT_EQ((*r)["status"], cloud::status(m));
}

// With no recorded event the batch is empty. It still clears the four earlier failures and the
// reason, and the reply has exactly three keys.
TEST_F(Tick, AnEmptyBatchIsASuccess) {
  const Shared p = automatic("p", 0);
  change(p, [](cloud::Mapping& m) {
    m.failures = 4;
    m.reason = "Sync delayed";
  });
  auto r = tick();
  ASSERT_TRUE(r) << message(r);
  EXPECT_EQ(*r, (json{{"projectId", p.id}, {"status", cloud::status(state_of(p))}, {"synced", true}}));
  EXPECT_EQ(state_of(p).failures, 0u);
  EXPECT_FALSE(state_of(p).reason);
}

// "{" cannot be parsed. Broken would be chosen first (0 < 100), so answering with fine shows the
// tick skips it instead of failing.
TEST_F(Tick, AProjectWhoseStateCannotBeReadIsSkipped) {
  const Shared broken = automatic("broken", 0);
  const Shared fine = automatic("fine", 100);
  test_support::spit(broken.dir / cloud::STATE_FILE, "{");
  auto r = tick();
  ASSERT_TRUE(r) << message(r);
  EXPECT_EQ((*r)["projectId"], fine.id);
}

}  // namespace
}  // namespace cloud_test
