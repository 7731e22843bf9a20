// The game list and the rate quote the page shows before consent: passed through untouched, refused for
// connections cloud sharing cannot use, and never touching a project's cloud state.
#include "account/games.hpp"
#include "cloud_fixture.hpp"
#include "skill_monitor/cloud/consent.hpp"
#include "skill_monitor/cloud/service.hpp"

namespace cloud_test {
namespace {

using test_support::slurp;

// The refusal text the cloud commands give for connections cloud sharing cannot use.
constexpr std::string_view DESKTOP_REQUIRED = "Connect a Tollerwick desktop account to set up cloud sync";

// Both ways of listing games are reduced to their JSON text or their error message, so one
// expected string checks the cloud command and the plain account listing together.
class Games : public CloudFixture {
 protected:
  void list(fake::Reply reply) { service.on("GET", "/api/v1/desktop/games", std::move(reply)); }
  std::string cloud_games() {
    auto r = cloud::monitor_cloud_games(env);
    return r ? r->dump() : r.error().message;
  }
  std::string plain_games() {
    auto r = account::games(&store);
    return r ? r->dump() : r.error();
  }
};

// Any parseable JSON answer is returned exactly as sent, whether an object with extra keys or a
// bare array. An unparseable body, an empty body, a duplicated key and the reply with a fourth
// field set all give one invalid-response text. A 401 gives the shared HTTP status text.
TEST_F(Games, AnswersPassThroughAsTheyCame) {
  struct Case {
    fake::Reply reply;
    std::string answer;
  };
  const Case cases[] = {
      {{200, R"({"games":[{"gameId":"g1","name":"One"}],"more":1})"}, R"({"games":[{"gameId":"g1","name":"One"}],"more":1})"},
      {{200, R"([{"id":"g2"}])"}, R"([{"id":"g2"}])"},
      {{200, "not json"}, "Invalid games response"},
      {{200, ""}, "Invalid games response"},
      {{200, R"({"games":[],"games":[]})"}, "Invalid games response"},
      {{200, R"({"games":[]})", {}, 4}, "Invalid games response"},
      {{401, "{}"}, "Server returned HTTP 401. Check connection, permissions and balance."},
  };
  // Both listings are asked for every reply, so they must agree on each answer, including the
  // error texts.
  for (const auto& c : cases) {
    list(c.reply);
    EXPECT_EQ(cloud_games(), c.answer) << c.reply.body;
    EXPECT_EQ(plain_games(), c.answer) << c.reply.body;
  }
  const auto sent = service.requests();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + std::string(TOKEN));
}

// With a byok connection the plain listing answers an empty games list, while the cloud command
// refuses. A connection whose token does not match is refused as well. The request count of zero
// shows that none of these contact the service. With no connection at all, both listings and the
// quote share one error text.
TEST_F(Games, ConnectionsCloudSharingCannotUse) {
  list({200, R"({"games":[{"gameId":"g1"}]})"});
  connect(std::string(TOKEN), "byok");
  EXPECT_EQ(plain_games(), R"({"games":[]})");
  EXPECT_EQ(cloud_games(), DESKTOP_REQUIRED);
  connect("sk-not-ours");
  EXPECT_EQ(cloud_games(), DESKTOP_REQUIRED);
  EXPECT_EQ(service.requests().size(), 0u);

  store.item.reset();
  EXPECT_EQ(plain_games(), "Connect your tavik first");
  EXPECT_EQ(cloud_games(), "Connect your tavik first");
  EXPECT_EQ(cloud::monitor_cloud_quote(env, GAME).error().message, "Connect your tavik first");
}

class Quote : public CloudFixture {
 protected:
  // Any failure is also checked for the token, so no quote error may reveal it.
  sm::Result<json> quote(std::string_view game = GAME) {
    auto r = cloud::monitor_cloud_quote(env, game);
    if (!r) {
      EXPECT_EQ(r.error().message.find(TOKEN), std::string::npos);
    }
    return r;
  }
};

// The quote returns the capabilities document unchanged, even one that enabling would refuse. It
// makes exactly one request to the capabilities path, carrying the saved token.
TEST_F(Quote, ReturnsTheCapabilitiesDocumentUnchecked) {
  json document = capabilities();
  document["enabled"] = false;  // checking is the enable command's; the page shows what the service says
  document["note"] = "x";
  offer(document);
  const auto got = quote();
  ASSERT_TRUE(got) << message(got);
  EXPECT_EQ(*got, document);
  const auto sent = service.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, game_path() + "/capabilities");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + std::string(TOKEN));
}

// A project is enabled first so that a state file exists, and every quote failure must leave it
// byte-identical. A 101-character id and an id with a slash are refused before any request. An
// oversized answer and a 403 each keep their own text.
TEST_F(Quote, FailuresKeepTheirTextsAndNoProjectStateChanges) {
  const std::string id = approve();
  offer(capabilities());
  ASSERT_TRUE(cloud::monitor_cloud_enable(env, id, GAME, "r1", false));
  const std::string before = slurp(state_file(id));
  const std::size_t sent = service.requests().size();

  EXPECT_EQ(quote(std::string(101, 'a')).error().message, "Invalid game ID");
  EXPECT_EQ(quote("a/b").error().message, "Invalid game ID");
  EXPECT_EQ(service.requests().size(), sent);

  service.on("GET", game_path() + "/capabilities", {200, std::string(cloud::RESPONSE_MAX_BYTES + 1, ' ')});
  EXPECT_EQ(quote().error().message, "Cloud response exceeds limit");
  service.on("GET", game_path() + "/capabilities", {403, "{}"});
  EXPECT_EQ(quote().error().message, "Server returned HTTP 403. Check connection, permissions and balance.");
  EXPECT_EQ(slurp(state_file(id)), before);
}

}  // namespace
}  // namespace cloud_test
