// Shared history: paging through the service's cloud, the strict reading of its events, remote deletion
// with its two saved states, and the guard that keeps a sharing project from being forgotten.
#include <gtest/gtest.h>

#include "sharing_fixture.hpp"
#include "skill_monitor/cloud/history.hpp"
#include "skill_monitor/cloud/service.hpp"
#include "skill_monitor/cloud/removal.hpp"
#include "skill_monitor/cloud/sync.hpp"
#include "skill_monitor_testing/forgetting.hpp"

namespace cloud_test {
namespace {

class History : public SharingFixture {
 protected:
  // Returns one history page for a shared project, starting at cursor when one is given.
  sm::Result<json> page(const Shared& p, std::optional<std::string> cursor = std::nullopt) {
    return cloud::monitor_cloud_history(env, p.id, cursor);
  }

  // Keeps only GET requests to the game's base path, which leaves out the capabilities read and
  // the uploads.
  std::vector<fake::Recorded> history_requests() const {
    std::vector<fake::Recorded> out;
    for (auto& r : service.requests()) {
      if (r.method == "GET" && r.path == game_path()) out.push_back(r);
    }
    return out;
  }

  // The service answers the next history read with this body.
  void answer(const json& body) { service.on("GET", game_path(), fake::Reply{200, body.dump()}); }
};

// 250 events are recorded and synced. The loop follows nextCursor until it is null, and pages come
// back as 100, 100 and 50, in recording order and equal to each event's JSON. The first request
// carries projectId and limit=100, and the next one adds the cursor returned by the page before.
TEST_F(History, PagesThroughWhatWasSharedOldestFirst) {
  const Shared p = sharing();
  const auto events = record(p, 0, 250);
  for (int pass = 0; pass < 3; ++pass) ASSERT_TRUE(cloud::monitor_cloud_sync(env, p.id));

  std::vector<json> seen;
  std::vector<std::string> cursors;
  std::vector<std::size_t> sizes;
  // At most five pages are read, so an answer that never ends its cursor chain cannot loop the
  // test.
  for (int n = 0; n < 5; ++n) {
    auto r = page(p, cursors.empty() ? std::nullopt : std::optional(cursors.back()));
    ASSERT_TRUE(r) << message(r);
    EXPECT_EQ((*r)["enabled"], true);
    sizes.push_back((*r)["events"].size());
    for (const auto& e : (*r)["events"]) seen.push_back(e);
    if ((*r)["nextCursor"].is_null()) break;
    cursors.push_back((*r)["nextCursor"].get<std::string>());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50}));
  ASSERT_EQ(seen.size(), events.size());
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(seen[i], events[i].to_json());

  const auto sent = history_requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].target, game_path() + "?projectId=" + p.remote + "&limit=100");
  EXPECT_EQ(sent[1].target, game_path() + "?projectId=" + p.remote + "&limit=100&cursor=" + cursors[0]);
  EXPECT_EQ(sent[1].header("Authorization"), "Bearer " + std::string(TOKEN));
}

// A cursor of 513 characters, an empty cursor, or one containing "=", "/" or a space is refused
// without a request. A 512-character cursor and "Az09_-" are sent unchanged as the last query
// parameter.
TEST_F(History, ACursorIsCheckedAfterTheGateAndBeforeAnythingIsSent) {
  const std::string INVALID(cloud::text::INVALID_CURSOR);
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {std::string(513, 'a'), INVALID},
      {"", INVALID},
      {"abc=", INVALID},
      {"a/b", INVALID},
      {"a b", INVALID},
      {std::string(512, 'z'), std::nullopt},
      {"Az09_-", std::nullopt},
  };
  const Shared p = sharing();
  answer({{"events", json::array()}});
  for (const auto& [cursor, error] : cases) {
    // Only the first 20 characters name the case, which keeps the traces of the long cursors
    // short.
    SCOPED_TRACE(cursor.substr(0, 20));
    const std::size_t before = history_requests().size();
    auto r = page(p, cursor);
    if (error) {
      EXPECT_EQ(message(r), *error);
      EXPECT_EQ(history_requests().size(), before);
    } else {
      ASSERT_TRUE(r) << message(r);
      ASSERT_EQ(history_requests().size(), before + 1);
      EXPECT_TRUE(history_requests().back().target.ends_with("&limit=100&cursor=" + cursor));
    }
  }
  // With sharing off the gate speaks first, whatever the cursor.
  change(p, [](cloud::Mapping& m) { m.enabled = false; });
  EXPECT_EQ(message(page(p, "a/b")), cloud::text::DISABLED);
}

// The answer must be an object with an events array. An extra key in an event, or missing or
// non-array events, give the invalid-events text. More than 100 events, another project's event,
// or an event failing validation give the scope-mismatch text. A missing cursor becomes null, a
// numeric cursor passes through, and extra top-level keys such as total are dropped.
TEST_F(History, TheAnswerIsReadStrictly) {
  const std::string SCOPE(cloud::text::SCOPE_MISMATCH);
  const std::string INVALID(cloud::text::INVALID_EVENTS);
  const Shared p = sharing();
  const json mine = event_of(p.remote, 1, NOW).to_json();
  json extra_key = mine;
  extra_key["note"] = "x";
  json invalid = mine;
  invalid["event_id"] = "not-hex";
  json many = json::array();
  // 101 events is one more than the page limit of 100 the request asks for.
  for (int i = 0; i < 101; ++i) many.push_back(event_of(p.remote, i, NOW).to_json());

  struct Case {
    std::string name;
    json body;
    sm::Result<json> expected;
  };
  const std::vector<Case> cases = {
      {"101 events", {{"events", many}}, std::unexpected(sm::Error(SCOPE))},
      {"another project's event", {{"events", {mine, event_of(hex_id('f', 2), 2, NOW).to_json()}}},
       std::unexpected(sm::Error(SCOPE))},
      {"an event that fails validation", {{"events", {invalid}}}, std::unexpected(sm::Error(SCOPE))},
      {"an extra key", {{"events", {extra_key}}}, std::unexpected(sm::Error(INVALID))},
      {"no events", {{"nextCursor", nullptr}}, std::unexpected(sm::Error(INVALID))},
      {"events not an array", {{"events", mine}}, std::unexpected(sm::Error(INVALID))},
      {"not an object", json::array({mine}), std::unexpected(sm::Error(INVALID))},
      {"no cursor", {{"events", {mine}}, {"total", 1}},
       json{{"enabled", true}, {"events", {mine}}, {"nextCursor", nullptr}}},
      {"numeric cursor", {{"events", json::array()}, {"nextCursor", 7}},
       json{{"enabled", true}, {"events", json::array()}, {"nextCursor", 7}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.body);
    EXPECT_EQ(page(p), c.expected);
  }
  // None of the malformed answers pauses sharing.
  EXPECT_TRUE(state_of(p).enabled);
}

// A 404 on a history read returns the status text and withdraws consent with the access-changed
// reason.
TEST_F(History, ANotFoundAnswerWithdrawsConsent) {
  const Shared p = sharing();
  service.fail("GET", 404);
  EXPECT_EQ(message(page(p)), service::status_text(404));
  EXPECT_FALSE(state_of(p).enabled);
  EXPECT_TRUE(state_of(p).needsConsent);
  EXPECT_EQ(state_of(p).reason, std::string(cloud::text::ACCESS_CHANGED_REASON));
}

class Deletion : public SharingFixture {
 protected:
  sm::Result<json> remove(const Shared& p) { return cloud::monitor_cloud_delete(env, p.id); }
  // Counts every DELETE request sent so far.
  std::size_t deletions() const {
    std::size_t n = 0;
    for (auto& r : service.requests()) n += r.method == "DELETE" ? 1 : 0;
    return n;
  }
};

// Deletion works with sharing switched off, even though history is then refused. The reply's count
// is returned and nothing stays stored remotely. The acknowledged list is cleared and a
// history-deleted reason is saved, while the game, fingerprint and lastSync are kept and automatic
// ends off.
TEST_F(Deletion, WorksWithSharingOffAndEmptiesWhatWasAcknowledged) {
  const Shared p = sharing();
  record(p, 0, 42);
  ASSERT_TRUE(cloud::monitor_cloud_sync(env, p.id));
  change(p, [](cloud::Mapping& m) { m.enabled = false; });
  EXPECT_EQ(message(cloud::monitor_cloud_history(env, p.id, std::nullopt)), cloud::text::DISABLED);

  auto r = remove(p);
  ASSERT_TRUE(r) << message(r);
  EXPECT_EQ(*r, (json{{"deleted", 42}}));
  EXPECT_EQ(stored_remotely(p), 0u);
  const cloud::Mapping m = state_of(p);
  EXPECT_FALSE(m.enabled);
  EXPECT_FALSE(m.automatic);
  EXPECT_TRUE(m.acknowledged.empty());
  EXPECT_EQ(m.reason, std::string(cloud::text::HISTORY_DELETED));
  EXPECT_EQ(m.lastSync, NOW);
  EXPECT_EQ(m.gameId, GAME);
  EXPECT_FALSE(m.fingerprint.empty());
  // The DELETE names only the remote project in its query.
  EXPECT_EQ(service.requests().back().target, game_path() + "?projectId=" + p.remote);
}

// One project has its state reset to a blank mapping and the other was consented under the old
// key. After switching keys, both get the reconnect text, their state files stay byte-identical,
// and no DELETE is sent.
TEST_F(Deletion, OnlyTheConsentingAccountMayDeleteAndARefusalTouchesNothing) {
  const Shared never = sharing("never");
  change(never, [](cloud::Mapping& m) { m = cloud::Mapping{}; });
  const Shared rekeyed = sharing("rekeyed");
  const std::string never_before = test_support::slurp(never.dir / cloud::STATE_FILE);
  const std::string rekeyed_before = test_support::slurp(rekeyed.dir / cloud::STATE_FILE);
  connect("tvk_live_a-new-key");
  EXPECT_EQ(message(remove(never)), cloud::text::RECONNECT_FOR_HISTORY);
  EXPECT_EQ(message(remove(rekeyed)), cloud::text::RECONNECT_FOR_HISTORY);
  EXPECT_EQ(test_support::slurp(never.dir / cloud::STATE_FILE), never_before);
  EXPECT_EQ(test_support::slurp(rekeyed.dir / cloud::STATE_FILE), rekeyed_before);
  EXPECT_EQ(deletions(), 0u);
}

// For each unconfirmed deletion (a reply cut short, a 503, or a count that is negative, text or
// 5.0), the project stays off with a deletion-requested reason and keeps its acknowledged event.
// needsConsent stays false, since none of these is an access refusal.
TEST_F(Deletion, SharingStaysOffWhenTheDeletionIsNotConfirmed) {
  struct Case {
    std::string name;
    std::function<void()> program;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"answer cut short", [&] { service.on("DELETE", game_path(), fake::Reply{200, R"({"deleted":1})", {}, 3}); },
       std::string(cloud::text::RESPONSE_INTERRUPTED)},
      {"server error", [&] { service.on("DELETE", game_path(), fake::Reply{503, "{}"}); }, service::status_text(503)},
      {"negative count", [&] { service.on("DELETE", game_path(), fake::Reply{200, R"({"deleted":-1})"}); },
       std::string(cloud::text::INVALID_DELETION)},
      {"count as text", [&] { service.on("DELETE", game_path(), fake::Reply{200, R"({"deleted":"5"})"}); },
       std::string(cloud::text::INVALID_DELETION)},
      {"fractional count", [&] { service.on("DELETE", game_path(), fake::Reply{200, R"({"deleted":5.0})"}); },
       std::string(cloud::text::INVALID_DELETION)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own project, named p0, p1 and so on from its index, so state does not
    // carry over between cases.
    const Shared p = sharing("p" + std::to_string(&c - cases.data()), true);
    change(p, [](cloud::Mapping& m) { m.acknowledged = {hex_id('e', 1)}; });
    c.program();
    EXPECT_EQ(message(remove(p)), c.error);
    const cloud::Mapping m = state_of(p);
    EXPECT_FALSE(m.enabled);
    EXPECT_FALSE(m.automatic);
    EXPECT_FALSE(m.needsConsent);
    EXPECT_EQ(m.reason, std::string(cloud::text::DELETION_REQUESTED));
    EXPECT_EQ(m.acknowledged.size(), 1u);
  }
}

// A 403 on the delete request sets needsConsent and the access-changed reason, just as on a
// history read.
TEST_F(Deletion, AnAccessRefusalOfTheDeletionAlsoWithdrawsConsent) {
  const Shared p = sharing();
  service.fail("DELETE", 403);
  EXPECT_EQ(message(remove(p)), service::status_text(403));
  EXPECT_TRUE(state_of(p).needsConsent);
  EXPECT_EQ(state_of(p).reason, std::string(cloud::text::ACCESS_CHANGED_REASON));
}

class Forgetting : public SharingFixture {
 protected:
  // Removes a project with cloud::removal_guard and no managed skills.
  sm::Result<json> forget(const std::string& id) {
    return cloud::monitor_remove_project(app, id, cloud::removal_guard, sm::no_managed_skills);
  }
};

// The connection points at a closed port, yet forgetting a sharing project is refused with the
// disable-first text and the project stays listed. After disabling, the project disappears from
// the status, its cloud state file stays on disk, and no request was ever sent.
TEST_F(Forgetting, ASharingProjectIsKeptEvenWhenTheServiceIsOutOfReach) {
  const Shared p = sharing();
  connect(std::string(TOKEN), "key", "http://127.0.0.1:" + std::to_string(fake::closed_port()));
  EXPECT_EQ(message(forget(p.id)), cloud::text::DISABLE_BEFORE_FORGET);
  EXPECT_TRUE(sm::monitor_status(app)->dump().find(p.id) != std::string::npos);

  ASSERT_TRUE(cloud::monitor_cloud_disable(env, p.id));
  auto r = forget(p.id);
  ASSERT_TRUE(r) << message(r);
  EXPECT_EQ(r->dump().find(p.id), std::string::npos);
  EXPECT_TRUE(fs::exists(p.dir / cloud::STATE_FILE));
  EXPECT_TRUE(service.requests().empty());
}

// An oversized state file (2,000,001 bytes here) blocks forgetting even with sharing off. An
// unapproved id gets the not-approved text.
TEST_F(Forgetting, AnUnreadableCloudStateBlocksIt) {
  const Shared p = sharing();
  change(p, [](cloud::Mapping& m) { m.enabled = false; });
  test_support::spit(p.dir / cloud::STATE_FILE, std::string(2'000'001, ' '));
  EXPECT_EQ(message(forget(p.id)), cloud::text::STATE_TOO_LARGE);
  EXPECT_EQ(message(forget("00000000-0000-4000-8000-000000000000")), sm::text::NOT_APPROVED);
}

}  // namespace
}  // namespace cloud_test
