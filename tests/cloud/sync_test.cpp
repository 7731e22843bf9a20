// The sync pass against the loopback service's cloud: what is sent and in what form, the upload window, the
// acknowledgement rules, the statuses that withdraw consent, and an account replaced mid-upload.
#include <gtest/gtest.h>

#include "sharing_fixture.hpp"
#include "skill_monitor/cloud/sync.hpp"
#include "skill_monitor/hand_off.hpp"
#include "skill_monitor/private_store.hpp"

namespace cloud_test {
namespace {

// Each pass calls the sync command for one shared project and returns its JSON, which holds the
// status and the four counters.
class SyncPass : public SharingFixture {
 protected:
  sm::Result<json> sync(const Shared& p) { return cloud::monitor_cloud_sync(env, p.id); }
};

// Drops the status so that only the four counters are compared.
json counts(const json& result) {
  json out = result;
  out.erase("status");
  return out;
}

json counts(std::size_t accepted, std::size_t excluded, std::size_t pending, std::size_t rejected) {
  return {{"accepted", accepted}, {"excluded", excluded}, {"pending", pending}, {"rejected", rejected}};
}

// With two stale acknowledgements and no events, the pass sends no request and drops both
// acknowledgements, because no acknowledgement is kept for an event the store no longer holds.
// lastSync stays unset because nothing was uploaded.
TEST_F(SyncPass, AnEmptyStoreSendsNothingAndForgetsEveryAcknowledgement) {
  const Shared p = sharing();
  change(p, [](cloud::Mapping& m) { m.acknowledged = {hex_id('e', 1), hex_id('e', 2)}; });
  auto r = sync(p);
  ASSERT_TRUE(r) << message(r);
  EXPECT_EQ(counts(*r), counts(0, 0, 0, 0));
  EXPECT_EQ((*r)["status"], cloud::status(state_of(p)));
  EXPECT_TRUE(state_of(p).acknowledged.empty());
  EXPECT_FALSE(state_of(p).lastSync);
  EXPECT_TRUE(uploads().empty());
}

TEST_F(SyncPass, WithSharingOffNothingIsReplayedOrSent) {
  const Shared p = sharing();
  record(p, 0, 1);
  // The queued event would raise the store to two events if the pass replayed it.
  ASSERT_TRUE(sm::spool(p.dir)->enqueue(event_of(p.remote, 1, NOW - 10)));
  change(p, [](cloud::Mapping& m) { m.enabled = false; });
  EXPECT_EQ(message(sync(p)), cloud::text::DISABLED);
  EXPECT_EQ(sm::store(p.dir)->events(NOW)->size(), 1u);
  EXPECT_TRUE(service.requests().empty());
}

// 250 events go at most 100 per pass, oldest first. The counters read 100 accepted with 150
// pending, then 100 with 50, then 50 with 0, and the fourth pass sends nothing. That makes three
// uploads with no event sent twice.
TEST_F(SyncPass, SendsTheOldestHundredPerPassUntilNothingIsPending) {
  const Shared p = sharing();
  const auto events = record(p, 0, 250);
  std::vector<json> results;
  for (int pass = 0; pass < 4; ++pass) {
    auto r = sync(p);
    ASSERT_TRUE(r) << message(r);
    results.push_back(counts(*r));
  }
  EXPECT_EQ(results, (std::vector<json>{counts(100, 0, 150, 0), counts(100, 0, 50, 0), counts(50, 0, 0, 0),
                                        counts(0, 0, 0, 0)}));
  EXPECT_EQ(uploads().size(), 3u);
  EXPECT_TRUE(service.sent_twice().empty());
  auto remote = service.stored(std::string(GAME), p.remote);
  ASSERT_EQ(remote.size(), 250u);
  // record gives ascending received_ms, so the remote order must equal the recording order.
  for (std::size_t i = 0; i < remote.size(); ++i) EXPECT_EQ(remote[i]["event_id"], events[i].event_id);
  EXPECT_EQ(state_of(p).acknowledged.size(), 250u);
  EXPECT_EQ(state_of(p).lastSync, NOW);
}

// The body is compact JSON whose top-level keys come in sorted order: allowBalance, events,
// projectId, rateVersion. Each event is serialised by its own to_json.
TEST_F(SyncPass, TheBodyCarriesEveryEventKeyInByteOrderWithAbsentValuesAsNull) {
  const Shared p = sharing();
  change(p, [](cloud::Mapping& m) { m.allowBalance = true; });
  Event session = event_of(p.remote, 7, NOW - 5);
  session.activity = telemetry_core::Activity::of(telemetry_core::ActivityKind::SessionStarted);
  session.invocation_id.reset();
  session.skill.reset();
  Event outcome = event_of(p.remote, 8, NOW - 4);
  outcome.activity = telemetry_core::Activity::outcome_reported(telemetry_core::Outcome::Passed, 3, 1);
  outcome.evidence = telemetry_core::Evidence::Reported;
  ASSERT_TRUE(sm::store(p.dir)->append_all(std::vector<Event>{session, outcome}, NOW));

  ASSERT_TRUE(sync(p));
  ASSERT_EQ(uploads().size(), 1u);
  const fake::Recorded sent = uploads()[0];
  const json expected = {{"allowBalance", true},
                         {"events", {session.to_json(), outcome.to_json()}},
                         {"projectId", p.remote},
                         {"rateVersion", RATE}};
  EXPECT_EQ(sent.body, expected.dump());
  // An absent optional field is written as null rather than left out.
  EXPECT_NE(sent.body.find(R"("invocation_id":null)"), std::string::npos);
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(sent.header("Authorization"), "Bearer " + std::string(TOKEN));
}

struct WindowCase {
  std::string name;
  std::int64_t received_offset_ms;  // from NOW
  bool sent;
};

// The window runs from 270000 ms ahead of NOW, inclusive, down to less than 604770000 ms behind,
// which is a week less 30 s. So 604769999 ms behind is sent and 604770000 ms is not. An event of
// another project is neither sent nor counted as excluded.
TEST_F(SyncPass, OnlyEventsInsideTheUploadWindowLeave) {
  constexpr std::int64_t WEEK = 604'800'000;
  const std::vector<WindowCase> cases = {
      {"five minutes ahead", 300'000, false},
      {"four minutes ahead", 240'000, true},
      {"at the ahead bound", 270'000, true},
      {"just past the ahead bound", 270'001, false},
      {"a week less 20 s ago", -(WEEK - 20'000), false},
      {"a week less 40 s ago", -(WEEK - 40'000), true},
      {"at the behind bound", -604'770'000, false},
      {"just inside the behind bound", -604'769'999, true},
  };
  const Shared p = sharing();
  std::vector<Event> events;
  for (std::size_t i = 0; i < cases.size(); ++i) events.push_back(event_of(p.remote, i, NOW + cases[i].received_offset_ms));
  Event foreign = event_of(hex_id('f', 1), 99, NOW - 10);  // another project's: neither sent nor counted
  events.push_back(foreign);
  ASSERT_TRUE(sm::store(p.dir)->append_all(events, NOW));

  auto r = sync(p);
  ASSERT_TRUE(r) << message(r);
  std::size_t outside = 0;
  // Four of the eight cases fall outside the window, so the expected counters are 4 accepted and 4
  // excluded.
  for (const auto& c : cases) outside += c.sent ? 0 : 1;
  EXPECT_EQ(counts(*r), counts(cases.size() - outside, outside, 0, 0));
  const auto acknowledged = state_of(p).acknowledged;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(acknowledged.contains(events[i].event_id), cases[i].sent) << cases[i].name;
  }
  EXPECT_EQ(service.receipts(foreign.event_id), 0u);
}

// The service rejects the last 40 of 100 events, so the first pass gives 60 accepted, 40 pending
// and 40 rejected. The second pass resends only those 40: event 0 arrives once and event 99 twice.
TEST_F(SyncPass, RejectedEventsStayPendingAndGoAgain) {
  const Shared p = sharing();
  const auto events = record(p, 0, 100);
  for (std::size_t i = 60; i < 100; ++i) service.reject(events[i].event_id);
  auto first = sync(p);
  ASSERT_TRUE(first) << message(first);
  EXPECT_EQ(counts(*first), counts(60, 0, 40, 40));
  EXPECT_EQ(state_of(p).acknowledged.size(), 60u);

  auto second = sync(p);
  ASSERT_TRUE(second);
  EXPECT_EQ(counts(*second), counts(0, 0, 40, 40));
  EXPECT_EQ(service.receipts(events[0].event_id), 1u);
  EXPECT_EQ(service.receipts(events[99].event_id), 2u);
}

struct AnswerCase {
  std::string name;
  json answer;  // "$0" and "$1" stand for the first two ids of the batch
  std::optional<std::string> error;
};

// Replaces the placeholders in the dumped text, so marks inside arrays become real ids. The batch
// must hold at least two events.
json with_ids(const json& answer, const std::vector<Event>& batch) {
  std::string text = answer.dump();
  for (const auto& [mark, id] : {std::pair{std::string("$0"), batch[0].event_id}, {std::string("$1"), batch[1].event_id}}) {
    // The search restarts from the beginning after each replacement and still ends, because hex
    // ids contain no '$'.
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) text.replace(at, 2, id);
  }
  return json::parse(text);
}

// A refused answer leaves no acknowledgement and no lastSync, and sharing stays enabled. A valid
// answer may list only some ids and carry unknown keys. Each case shares a project named from its
// first letter and its index, so every case starts from a fresh state.
TEST_F(SyncPass, AnAcknowledgementIsRecordedOnlyWhenAllOfItMatchesTheBatch) {
  const std::string MISMATCH(cloud::text::ACKNOWLEDGEMENT_MISMATCH);
  const std::vector<AnswerCase> cases = {
      {"both empty", {{"acceptedEventIds", json::array()}, {"rejectedEventIds", json::array()}}, std::nullopt},
      {"partial", {{"acceptedEventIds", {"$0"}}, {"rejectedEventIds", json::array()}, {"extra", 1}}, std::nullopt},
      {"id twice in one array", {{"acceptedEventIds", {"$0", "$0"}}, {"rejectedEventIds", json::array()}}, MISMATCH},
      {"id in both arrays", {{"acceptedEventIds", {"$0"}}, {"rejectedEventIds", {"$0"}}}, MISMATCH},
      {"id outside the batch", {{"acceptedEventIds", {"$0", hex_id('9', 9)}}, {"rejectedEventIds", json::array()}},
       MISMATCH},
      {"number for an id", {{"acceptedEventIds", {"$0"}}, {"rejectedEventIds", {5}}},
       std::string(cloud::text::INVALID_ACKNOWLEDGEMENT)},
      {"no rejections", {{"acceptedEventIds", {"$0"}}}, std::string(cloud::text::MISSING_REJECTIONS)},
      {"rejections not an array", {{"acceptedEventIds", {"$0"}}, {"rejectedEventIds", "$1"}},
       std::string(cloud::text::MISSING_REJECTIONS)},
      {"no acceptances", {{"rejectedEventIds", json::array()}}, std::string(cloud::text::MISSING_ACKNOWLEDGEMENTS)},
      {"an array answer", json::array({"$0"}), std::string(cloud::text::MISSING_ACKNOWLEDGEMENTS)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Shared p = sharing(c.name.substr(0, 1) + std::to_string(&c - cases.data()));
    const auto events = record(p, 0, 2);
    const json answer = with_ids(c.answer, events);
    service.on("POST", game_path(), fake::Reply{200, answer.dump()});
    auto r = sync(p);
    const cloud::Mapping after = state_of(p);
    if (c.error) {
      EXPECT_EQ(message(r), *c.error);
      EXPECT_TRUE(after.acknowledged.empty());
      EXPECT_FALSE(after.lastSync);
      EXPECT_TRUE(after.enabled);
      // Nothing of a refused answer is taken in, not even in memory.
      cloud::Mapping direct;
      EXPECT_EQ(message(cloud::acknowledge(direct, events, answer)), *c.error);
      EXPECT_TRUE(direct.acknowledged.empty());
    } else {
      ASSERT_TRUE(r) << message(r);
      const std::size_t accepted = c.answer["acceptedEventIds"].size();
      // For example, "partial" accepts one of two events, which gives 1 accepted and 1 pending.
      EXPECT_EQ(counts(*r), counts(accepted, 0, 2 - accepted, 0));
      EXPECT_EQ(after.acknowledged.size(), accepted);
      EXPECT_EQ(after.lastSync, NOW);
    }
  }
}

struct StatusCase {
  int status;
  bool withdraws;
};

// 401, 403, 404 and 409 withdraw consent: sharing is turned off, needsConsent is set and the
// reason is replaced. 402, 429 and 503 keep sharing on and keep the earlier reason. In no case is
// anything acknowledged or lastSync set.
TEST_F(SyncPass, AccessRefusalsWithdrawConsentAndOtherFailuresDoNot) {
  const std::vector<StatusCase> cases = {{401, true},  {403, true},  {404, true}, {409, true},
                                         {402, false}, {429, false}, {503, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const Shared p = sharing("s" + std::to_string(c.status));
    record(p, 0, 3);
    change(p, [](cloud::Mapping& m) { m.reason = "earlier"; });
    service.fail("POST", c.status);
    auto r = sync(p);
    // Clears the forced failure so the next case's requests are answered normally.
    service.fail("POST", 0);
    EXPECT_EQ(message(r), service::status_text(c.status));
    const cloud::Mapping after = state_of(p);
    EXPECT_EQ(after.enabled, !c.withdraws);
    EXPECT_EQ(after.needsConsent, c.withdraws);
    EXPECT_EQ(after.reason, c.withdraws ? std::string(cloud::text::ACCESS_CHANGED_REASON) : "earlier");
    EXPECT_TRUE(after.acknowledged.empty());
    EXPECT_FALSE(after.lastSync);
  }
}

// The hook saves another account's connection between sending and crediting. The pass then returns
// CHANGED, withdraws consent and records no acknowledgement.
TEST_F(SyncPass, AnAccountReplacedDuringTheUploadIsNotCredited) {
  const Shared p = sharing();
  record(p, 0, 5);
  service.before_upload([&] { connect("tvk_live_another-account"); });
  EXPECT_EQ(message(sync(p)), cloud::text::CHANGED);
  const cloud::Mapping after = state_of(p);
  EXPECT_FALSE(after.enabled);
  EXPECT_TRUE(after.needsConsent);
  EXPECT_EQ(after.reason, std::string(cloud::text::CHANGED_REASON));
  EXPECT_TRUE(after.acknowledged.empty());
  EXPECT_EQ(stored_remotely(p), 5u);  // the service took them; this pass just does not count them
}

// After the purge, only the event still in the store stays acknowledged, and the three earlier ids
// are dropped.
TEST_F(SyncPass, ClearingTheLocalHistoryEmptiesTheAcknowledgedSet) {
  const Shared p = sharing();
  record(p, 0, 3);
  ASSERT_TRUE(sync(p));
  ASSERT_EQ(state_of(p).acknowledged.size(), 3u);
  ASSERT_TRUE(sm::store(p.dir)->purge());
  record(p, 10, 1);
  auto r = sync(p);
  ASSERT_TRUE(r) << message(r);
  EXPECT_EQ(state_of(p).acknowledged, (std::set<std::string>{hex_id('e', 10)}));
}

// While the spool lock is held, the pass still succeeds and sends only the stored event. After
// release, the next pass replays the queued event and sends it, so two events end up acknowledged.
TEST_F(SyncPass, QueuedEventsJoinThePassAndABusyQueueOnlySkipsItsReplay) {
  const Shared p = sharing();
  record(p, 0, 1);
  auto queue = sm::spool(p.dir);
  ASSERT_TRUE(queue);
  ASSERT_TRUE(queue->enqueue(event_of(p.remote, 1, NOW - 10)));
  {
    auto held = sm::exclusive_lock(p.dir / sm::SPOOL_DIR / "lock");
    ASSERT_TRUE(held);
    auto r = sync(p);
    ASSERT_TRUE(r) << message(r);
    EXPECT_EQ((*r)["accepted"], 1);
  }
  auto r = sync(p);
  ASSERT_TRUE(r) << message(r);
  EXPECT_EQ((*r)["accepted"], 1);
  EXPECT_EQ(state_of(p).acknowledged.size(), 2u);
}

// Handed-off events join the pass even while the spool lock is held. Both events are accepted, and
// no hand-off is left waiting.
TEST_F(SyncPass, EventsHandedOffByHookRunsJoinThePassEvenWithTheQueueBusy) {
  const Shared p = sharing();
  record(p, 0, 1);
  ASSERT_TRUE(sm::hand_off(p.dir, event_of(p.remote, 1, NOW - 10)));
  ASSERT_TRUE(sm::spool(p.dir));
  auto held = sm::exclusive_lock(p.dir / sm::SPOOL_DIR / "lock");
  ASSERT_TRUE(held);
  auto r = sync(p);
  ASSERT_TRUE(r) << message(r);
  EXPECT_EQ(counts(*r), counts(2, 0, 0, 0));
  EXPECT_FALSE(sm::hand_offs_waiting(p.dir));
}

}  // namespace
}  // namespace cloud_test
