// The loopback service's own cloud, checked directly, so that the cloud suites can trust what it counts.
#include <gtest/gtest.h>

#include <httplib.h>

#include "fake_service.hpp"

namespace {

using nlohmann::json;

// The fixture configures the service with this token, and call sends it unless told otherwise.
const std::string TOKEN = "tvk_live_cloud-token";
const std::string GAME = "game-1";

// A minimal event: an id, plus the project the service checks against the batch's projectId.
json event(const std::string& id, const std::string& project = "p1") {
  return {{"event_id", id}, {"project_id", project}};
}

// Every field the upload route requires is present, and rateVersion is taken from the default
// capabilities, so it matches unless a test changes it.
json batch(std::vector<json> events, const std::string& project = "p1") {
  return {{"allowBalance", false}, {"events", std::move(events)}, {"projectId", project},
          {"rateVersion", fake::default_capabilities()["rateVersion"]}};
}

class FakeCloud : public ::testing::Test {
 protected:
  // The client targets the service's own port, and the token is set before any test makes a call.
  FakeCloud() : client_("127.0.0.1", service_.port()) { service_.set_token(TOKEN); }

  std::pair<int, json> call(const std::string& method, const std::string& target, const json& body = nullptr,
                            const std::string& token = TOKEN) {
    httplib::Headers headers{{"Authorization", "Bearer " + token}};
    httplib::Result r = method == "GET"    ? client_.Get(target.c_str(), headers)
                        : method == "POST" ? client_.Post(target.c_str(), headers, body.dump(), "application/json")
                                           : client_.Delete(target.c_str(), headers);
    if (!r) return {0, nullptr};
    return {r->status, json::parse(r->body, nullptr, false)};
  }

  fake::FakeService service_;
  httplib::Client client_;
  // GAME's route for uploads, history and deletion.
  const std::string at_ = fake::game_path(GAME);
};

// Each cloud route refuses another token with 401 and accepts the configured one. An upload with
// an empty token is refused too and stores nothing.
TEST_F(FakeCloud, EveryCloudRouteWantsTheConfiguredToken) {
  for (const std::string& target : {std::string(fake::GAMES_PATH), at_ + "/capabilities", at_ + "?projectId=p1"}) {
    EXPECT_EQ(call("GET", target, nullptr, "tvk_live_other").first, 401) << target;
    EXPECT_EQ(call("GET", target).first, 200) << target;
  }
  EXPECT_EQ(call("POST", at_, batch({event("a")}), "").first, 401);
  EXPECT_TRUE(service_.stored(GAME, "p1").empty());
}

TEST_F(FakeCloud, UploadAcknowledgesOnceStoresOnceAndCountsEveryReceipt) {
  // "r" is refused by the service, so it lands in rejectedEventIds and is never stored, while "a"
  // and "b" are accepted and stored in order.
  service_.reject("r");
  auto [status, answer] = call("POST", at_, batch({event("a"), event("r"), event("b")}));
  ASSERT_EQ(status, 200);
  EXPECT_EQ(answer, (json{{"acceptedEventIds", {"a", "b"}}, {"rejectedEventIds", {"r"}}}));

  // A resent id is accepted again, as a real service must when its first answer was lost.
  std::tie(status, answer) = call("POST", at_, batch({event("a"), event("c")}));
  EXPECT_EQ(answer["acceptedEventIds"], (json{"a", "c"}));
  std::vector<std::string> ids;
  for (const auto& e : service_.stored(GAME, "p1")) ids.push_back(e["event_id"]);
  // The resent "a" is stored once, yet its receipt count is 2, which makes it the only id sent
  // twice.
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(service_.receipts("a"), 2u);
  EXPECT_EQ(service_.sent_twice(), std::vector<std::string>{"a"});
}

TEST_F(FakeCloud, RefusedBatchesStoreNothing) {
  json other_rate = batch({event("a")});
  other_rate["rateVersion"] = "rate-old";
  json over = batch({});
  // 5001 events, one over the default maxBatchEvents of 5000.
  for (int i = 0; i < 5001; ++i) over["events"].push_back(event("e" + std::to_string(i)));
  // A rate mismatch gives 409. A foreign-project event, a body missing fields, and an oversized
  // batch each give 400. Because all checks come before storing, p1 stays empty.
  const std::vector<std::pair<json, int>> cases = {
      {other_rate, 409},
      {batch({event("a", "p2")}), 400},  // an event of another project
      {json{{"events", json::array()}}, 400},
      {over, 400},
  };
  for (const auto& [body, expected] : cases) {
    EXPECT_EQ(call("POST", at_, body).first, expected) << body.dump().substr(0, 80);
  }
  EXPECT_TRUE(service_.stored(GAME, "p1").empty());
  // The forced 503 covers every POST until fail with status 0 clears it.
  service_.fail("POST", 503);
  EXPECT_EQ(call("POST", at_, batch({event("a")})).first, 503);
  service_.fail("POST", 0);
  EXPECT_EQ(call("POST", at_, batch({event("a")})).first, 200);
}

TEST_F(FakeCloud, HistoryPagesOldestFirstAndDeletionCounts) {
  // Five p1 events are seeded, plus one p2 event that must never show up in p1's pages or be
  // deleted with them.
  std::vector<json> events;
  for (int i = 0; i < 5; ++i) events.push_back(event("e" + std::to_string(i)));
  service_.seed(GAME, "p1", events);
  service_.seed(GAME, "p2", {event("x", "p2")});

  std::vector<std::string> seen;
  std::string target = at_ + "?projectId=p1&limit=2";
  // With limit 2 the pages are e0-e1, e2-e3, then e4 with a null nextCursor. The cap of ten pages
  // stops the loop if the cursor never ends.
  for (int page = 0; page < 10; ++page) {
    auto [status, answer] = call("GET", target);
    ASSERT_EQ(status, 200);
    for (const auto& e : answer["events"]) seen.push_back(e["event_id"]);
    if (answer["nextCursor"].is_null()) break;
    target = at_ + "?projectId=p1&limit=2&cursor=" + answer["nextCursor"].get<std::string>();
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"e0", "e1", "e2", "e3", "e4"}));
  // A cursor without the "after-" prefix is refused.
  EXPECT_EQ(call("GET", at_ + "?projectId=p1&cursor=bogus").first, 400);

  // The first delete reports five events, the second finds none, and p2's table is left alone.
  EXPECT_EQ(call("DELETE", at_ + "?projectId=p1").second, (json{{"deleted", 5}}));
  EXPECT_EQ(call("DELETE", at_ + "?projectId=p1").second, (json{{"deleted", 0}}));
  EXPECT_EQ(service_.stored(GAME, "p2").size(), 1u);
}

TEST_F(FakeCloud, ProgrammedAnswersStillWin) {
  // A programmed reply for the exact method and path beats the built-in cloud, and
  // set_capabilities changes another game's document without programming a reply.
  service_.on("GET", at_ + "/capabilities", fake::Reply{200, R"({"enabled":false})"});
  EXPECT_EQ(call("GET", at_ + "/capabilities").second, (json{{"enabled", false}}));
  service_.set_capabilities("g2", json{{"enabled", true}});
  EXPECT_EQ(call("GET", fake::game_path("g2") + "/capabilities").second, (json{{"enabled", true}}));
}

}  // namespace
