// How cloud sharing reaches the service: the saved connection it accepts, a game's address, and one
// bounded exchange read as JSON.
#include "service/client.hpp"
#include "sharing_fixture.hpp"
#include "skill_monitor/cloud/consent.hpp"
#include "skill_monitor/cloud/history.hpp"
#include "skill_monitor/cloud/service.hpp"
#include "skill_monitor/cloud/sync.hpp"

namespace cloud_test {
namespace {

// Expected refusal text shared by the one refused mode and by the tokens below that lack the exact
// lower-case prefix.
constexpr std::string_view DESKTOP_REQUIRED = "Connect a Tollerwick desktop account to set up cloud sync";

class CloudConnection : public CloudFixture {};

// Each case saves a fresh connection before reading it back, so no case depends on the one before.
// An unknown mode such as "something-else" is accepted and only "byok" is refused. The token
// prefix is matched exactly and case-sensitively: "tvk_live_" with nothing after it passes, while
// the form without the underscore and the upper-case form fail.
TEST_F(CloudConnection, AcceptsDesktopConnectionsOnly) {
  struct Case {
    std::string token, mode, base;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {std::string(TOKEN), "key", "", ""},
      {std::string(TOKEN), "signin", "", ""},
      {std::string(TOKEN), "something-else", "", ""},
      {std::string(TOKEN), "byok", "", std::string(DESKTOP_REQUIRED)},
      {"tvk_live_", "key", "", ""},
      {"tvk_live", "key", "", std::string(DESKTOP_REQUIRED)},
      {"TVK_LIVE_abc", "key", "", std::string(DESKTOP_REQUIRED)},
      {std::string(TOKEN), "key", "http://example.com", "Use an HTTPS server origin, or localhost for development"},
      {std::string(TOKEN), "key", "no scheme", "Invalid server URL"},
      {std::string(TOKEN), "key", "https://api.example.com/", ""},
  };
  for (const auto& c : cases) {
    connect(c.token, c.mode, c.base);
    const auto got = cloud::connection(&store);
    if (c.error.empty()) {
      // An empty base in a case means no origin was saved, and the read connection then reports
      // the loopback service's own origin.
      ASSERT_TRUE(got) << c.mode << " " << c.base << ": " << message(got);
      // Returned as stored: the origin is not normalised.
      EXPECT_EQ(got->base, c.base.empty() ? service.origin() : c.base);
    } else {
      // All three inputs are printed because several token and mode cases share the same refusal
      // text.
      ASSERT_FALSE(got) << c.token << " " << c.mode << " " << c.base;
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

// Four store states give four distinct texts: no saved item, no store at all, an item whose base
// has the wrong type, and a store that faults on read.
TEST_F(CloudConnection, StoreFailuresKeepTheirTexts) {
  store.item.reset();
  EXPECT_EQ(cloud::connection(&store).error().message, "Connect your tavik first");
  EXPECT_EQ(cloud::connection(nullptr).error().message, "Credential store unavailable");
  // Valid JSON whose base is a number rather than a string, so it fails as a connection, not as
  // JSON.
  store.item = "{\"base\":1}";
  EXPECT_EQ(cloud::connection(&store).error().message, "Saved connection is invalid");
  // Reconnects first so that only the read fault, not a missing item, can explain the error that
  // follows.
  connect();
  store.read_fault = fake::FakeStore::Fault::Locked;
  EXPECT_EQ(cloud::connection(&store).error().message,
            "Credential store unavailable. Unlock your device and allow Keychain access, then try again.");
}

// Accepted ids are up to 100 characters from letters, digits, underscore and hyphen. A
// 101-character id, an empty one, and ids with a dot, slash, space or a non-ASCII letter are
// refused. Every refused id gives "Invalid game ID" even with an ftp origin, which shows the id is
// checked first. Only a valid id ("g") lets the origin error surface.
TEST(GameAddress, GameIdRuleComesBeforeTheOrigin) {
  const account::Config good{"https://api.example.com/", "", "key", std::string(TOKEN), "", "", ""};
  const account::Config bad_origin{"ftp://x", "", "key", std::string(TOKEN), "", "", ""};
  struct Case {
    std::string game;
    bool ok;
  };
  const Case cases[] = {
      {std::string(100, 'a'), true}, {"Az09_-", true},  {std::string(101, 'a'), false}, {"", false},
      {"a.b", false},                {"a/b", false},    {"a b", false},                 {"\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    const auto got = cloud::url(good, c.game);
    ASSERT_EQ(got.has_value(), c.ok) << c.game;
    if (c.ok) {
      // The origin ends in a slash, and the expected address contains no doubled slash before
      // "api".
      EXPECT_EQ(*got, "https://api.example.com/api/v1/desktop/games/" + c.game + "/drovane");
    } else {
      EXPECT_EQ(got.error().message, "Invalid game ID");
      EXPECT_EQ(cloud::url(bad_origin, c.game).error().message, "Invalid game ID") << c.game;
    }
  }
  EXPECT_EQ(cloud::url(bad_origin, "g").error().message,
            "Use an HTTPS server origin, or localhost for development");
}

class CloudResponse : public CloudFixture {
 protected:
  // Saves a connection with the given token, then builds a real client and the game address from
  // that saved connection, and runs one authorised GET through cloud::response. EXPECT is used
  // instead of ASSERT because ASSERT cannot be used in a helper that returns a value.
  sm::Result<json> ask(std::string token = std::string(TOKEN)) {
    connect(token);
    auto http = service::client();
    EXPECT_TRUE(http);
    auto address = cloud::url(saved(), GAME);
    EXPECT_TRUE(address);
    return cloud::response(**http, service::authorized("GET", *address, saved().token));
  }
  // Registers the canned reply the loopback service gives to a GET of the game's path.
  void answer(fake::Reply reply) { service.on("GET", game_path(), std::move(reply)); }
};

// The cap counts body bytes. A JSON string of cap-2 x's plus its two quotes is exactly cap bytes
// and parses, but one trailing space pushes it over the limit. Whitespace around a single value
// under the cap is fine. An empty body, two values or a duplicate key are invalid.
TEST_F(CloudResponse, BodySizeAndShape) {
  const std::size_t cap = cloud::RESPONSE_MAX_BYTES;
  const std::string at_cap = "\"" + std::string(cap - 2, 'x') + "\"";
  struct Case {
    fake::Reply reply;
    std::string error;  // empty: parsed
  };
  const Case cases[] = {
      {{200, at_cap}, ""},
      {{200, " [1] \n"}, ""},
      {{200, at_cap + " "}, "Cloud response exceeds limit"},
      {{200, ""}, "Invalid cloud response"},
      {{200, "[1] [2]"}, "Invalid cloud response"},
      {{200, R"({"a":1,"a":2})"}, "Invalid cloud response"},
      {{200, R"({"a":1})", {}, 3}, "Cloud response interrupted"},
      {{302, "{}", {{"Location", "/elsewhere"}}},
       "Server returned HTTP 302. Check connection, permissions and balance."},
      {{403, "{}"}, "Server returned HTTP 403. Check connection, permissions and balance."},
  };
  // The 302 carries a Location header, yet it is reported as an HTTP status rather than followed.
  for (const auto& c : cases) {
    answer(c.reply);
    const auto got = ask();
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.reply.status << " " << c.reply.body.size() << ": " << message(got);
    } else {
      ASSERT_FALSE(got) << c.reply.body.substr(0, 40);
      EXPECT_EQ(got.error().message, c.error);
      // Every refusal text is also checked to hold no trace of the bearer token.
      EXPECT_EQ(got.error().message.find(TOKEN), std::string::npos);
    }
  }
}

// The first exchange shows the header is built from the saved token. The second saves a token
// carrying a newline and an extra header line. That request must fail before it is sent, so the
// service still has exactly one recorded request, and the caller gets only the generic
// connection-failure text.
TEST_F(CloudResponse, SendsTheBearerTokenAndATokenThatCannotFormTheHeaderNeverLeaves) {
  answer({200, "{}"});
  ASSERT_TRUE(ask());
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.requests()[0].header("Authorization"), "Bearer " + std::string(TOKEN));

  const auto broken = ask(std::string(TOKEN) + "\nX-Injected: 1");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message,
            "Connection failed. The request may have run; do not resend a paid request blindly.");
  EXPECT_EQ(service.requests().size(), 1u);
}

class CloudCalls : public SharingFixture {};

// The service is owed exactly the headers it was told about: the bearer token, and the body's type on an
// upload. (Curl's own "Accept: */*" belongs to the transport, as any client's would.)
TEST_F(CloudCalls, CarryNoHeaderOfTheirOwnChoosing) {
  const Shared p = sharing();
  // One stored event, so the sync call has something to upload; an empty store sends no request at
  // all.
  record(p, 0, 1);
  ASSERT_TRUE(cloud::monitor_cloud_games(env));
  ASSERT_TRUE(cloud::monitor_cloud_quote(env, GAME));
  ASSERT_TRUE(cloud::monitor_cloud_sync(env, p.id));
  ASSERT_TRUE(cloud::monitor_cloud_history(env, p.id, std::nullopt));
  ASSERT_TRUE(cloud::monitor_cloud_delete(env, p.id));
  ASSERT_TRUE(cloud::monitor_cloud_enable(env, p.id, std::string(GAME), std::string(RATE), false));
  const auto sent = service.requests();
  // The six commands together send six requests.
  ASSERT_EQ(sent.size(), 6u);
  for (const auto& r : sent) {
    SCOPED_TRACE(r.method + " " + r.target);
    EXPECT_EQ(r.header("Authorization"), "Bearer " + std::string(TOKEN));
    EXPECT_EQ(r.header("Accept").value_or("*/*"), "*/*");
    // Content-Type must appear on every POST and on no other method.
    EXPECT_EQ(r.header("Content-Type"), r.method == "POST" ? std::optional<std::string>("application/json")
                                                            : std::nullopt);
  }
}

}  // namespace
}  // namespace cloud_test
