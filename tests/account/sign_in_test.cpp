// The sign-in commands against the loopback service and a real gnome-keyring-daemon: device sign-in,
// the API key, the summary, disconnecting and the dashboard, and what is never sent.
#include <gtest/gtest.h>

#include "account/sign_in.hpp"
#include "fake_service.hpp"
#include "platform/credential_store.hpp"
#include "platform_testing/keyring.hpp"

namespace account {
namespace {

using nlohmann::json;

// A result's error text, or a marker that it succeeded: never the error of a success.
template <class R>
std::string failure(const R& result) {
  // Converts the error to std::string so that errors of string_view or string type compare alike
  // against the expected texts.
  return result ? std::string("(succeeded)") : std::string(result.error());
}

// A result's value as JSON text, or its error: never the value of a failure.
std::string shown(const Result<json>& result) { return result ? result->dump() : "error: " + result.error(); }

class SignIn : public ::testing::Test {
 protected:
  SignIn() {
    // The tested code's own store, opened on the account the build defines, while the helpers
    // below open the "connection" account directly.
    env.store = platform::secret_service_store("io.tollerwick.drovane", std::string(STORE_ACCOUNT));
    // Records every address instead of launching a browser, and reports success or failure as
    // browser_works says at call time.
    env.open_browser = [this](const std::string& address) {
      opened.push_back(address);
      return browser_works;
    };
    // The keyring lives as long as the test binary: an item an earlier case saved must not be read here.
    auto item = platform::secret_service_store("io.tollerwick.drovane", "connection");
    // Removing in the constructor gives each case an empty keyring; NotFound is accepted because
    // usually nothing was left behind.
    auto removed = item->remove();
    EXPECT_TRUE(removed || removed.error() == platform::CredentialFailure::NotFound);
  }

  // The item as another process of the session sees it.
  std::optional<json> stored() const {
    auto other = platform::secret_service_store("io.tollerwick.drovane", "connection");
    auto text = other->read();
    if (!text) return std::nullopt;
    // json::parse throws on text that is not JSON, so this helper is only used where the saved
    // item is valid JSON.
    return json::parse(*text);
  }

  // Writes a record straight into the keyring, past save_connection's checks, so the tests can see
  // how reads handle records it would refuse.
  void store_raw(const json& record) const {
    ASSERT_TRUE(platform::secret_service_store("io.tollerwick.drovane", "connection")->write(record.dump()));
  }

  // A key-mode connection that also carries provider and MCP keys, which the save test expects to
  // be dropped; base and dashboard end in a slash that the saved record lacks.
  Config key_connection() const {
    Config c;
    c.base = service.origin() + "/";
    c.dashboard = "https://dash.example.com/";
    c.mode = "key";
    c.token = "tvk_live_typed-key";
    c.providerKey = "provider secret";
    c.mcpKey = "mcp secret";
    c.model = "model-x";
    return c;
  }

  fake::FakeService service;
  AccountEnv env;
  std::vector<std::string> opened;
  bool browser_works = true;
  const std::string dashboard = "http://localhost:9";
};

TEST_F(SignIn, ADeviceSignInIsSavedAtOnceAndPolledUntilActive) {
  service.next_sign_in("tvk_live_device-1", "AB12-cd34");
  auto started = begin_login(env, service.origin() + "/", dashboard + "/");
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->dump(), R"({"browserOpened":true,"code":"AB12-cd34","expiresIn":600})");
  EXPECT_EQ(opened, std::vector<std::string>{dashboard + "/settings/desktop?code=AB12-cd34"});
  // The start is the first request the service sees, since nothing was sent before begin_login.
  const auto start = service.requests().at(0);
  EXPECT_EQ(start.method, "POST");
  EXPECT_EQ(start.path, DEVICE_PATH);
  EXPECT_EQ(start.body, "{}");
  EXPECT_EQ(start.header("Content-Type"), "application/json");
  // The start carries no bearer token: the token is only known once the service answers.
  EXPECT_FALSE(start.header("Authorization"));

  // The item is saved before any poll says the token is active, with both trailing slashes
  // stripped and the unused keys kept as empty strings.
  EXPECT_EQ(stored(), json({{"base", service.origin()}, {"dashboard", dashboard}, {"mode", "signin"},
                            {"token", "tvk_live_device-1"}, {"providerKey", ""}, {"mcpKey", ""}, {"model", ""}}));
  auto summary = settings(env);
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(summary->dump(), R"({"base":")" + service.origin() + R"(","connected":true,"dashboard":")" + dashboard +
                                 R"(","mode":"signin","model":""})");

  // A token nobody has set a state for is still pending, so the first poll answers false, not an
  // error.
  EXPECT_EQ(poll_login(env), false);
  service.set_state("tvk_live_device-1", "active");
  EXPECT_EQ(poll_login(env), true);
  service.set_state("tvk_live_device-1", "expired");
  // An expired token also polls as false rather than as an error.
  EXPECT_EQ(poll_login(env), false);
  const auto poll = service.requests().back();
  EXPECT_EQ(poll.method, "GET");
  EXPECT_EQ(poll.header("Authorization"), "Bearer tvk_live_device-1");
}

TEST_F(SignIn, ABadStartAnswerSavesNothing) {
  // Each case pairs one start answer with the error it must give: codes with a space, an
  // out-of-range letter or a non-ASCII letter are invalid, a numeric or absent code counts as
  // missing, and a token without text after the lowercase prefix is invalid. A 500 fails on its
  // status even with a well-formed body.
  const std::vector<std::pair<fake::Reply, std::string>> cases = {
      {{200, R"({"token":"tvk_live_x","code":"12 34"})"}, std::string(text::INVALID_LOGIN_CODE)},
      {{200, R"({"token":"tvk_live_x","code":"ABCG"})"}, std::string(text::INVALID_LOGIN_CODE)},
      {{200, R"({"token":"tvk_live_x","code":"ab\u00e9"})"}, std::string(text::INVALID_LOGIN_CODE)},
      {{200, R"({"token":"tvk_live_x","code":1234})"}, std::string(text::MISSING_LOGIN_CODE)},
      {{200, R"({"token":"tvk_live_x"})"}, std::string(text::MISSING_LOGIN_CODE)},
      {{200, R"({"token":"tvk_live","code":"ab"})"}, std::string(text::INVALID_LOGIN_TOKEN)},
      {{200, R"({"token":"TVK_LIVE_x","code":"ab"})"}, std::string(text::INVALID_LOGIN_TOKEN)},
      {{200, R"({"code":"ab"})"}, std::string(text::INVALID_LOGIN_TOKEN)},
      {{200, R"(["tvk_live_x"])"}, std::string(text::INVALID_LOGIN_TOKEN)},
      {{200, "not json"}, std::string(text::INVALID_LOGIN_RESPONSE)},
      {{500, R"({"token":"tvk_live_x","code":"ab"})"}, service::status_text(500)},
  };
  for (const auto& [reply, expected] : cases) {
    // Each programmed answer replaces the previous one for the same method and path.
    service.on("POST", std::string(DEVICE_PATH), reply);
    auto started = begin_login(env, service.origin(), dashboard);
    ASSERT_FALSE(started) << reply.body;
    EXPECT_EQ(started.error(), expected) << reply.body;
  }
  // Not one of the failed starts saved an item or opened the browser.
  EXPECT_FALSE(stored());
  EXPECT_TRUE(opened.empty());
  EXPECT_EQ(shown(settings(env)), R"({"connected":false})");
}

TEST_F(SignIn, AnEmptyCodeAndAClosedBrowserStillSignIn) {
  // An empty code is accepted; the address is still built from it, ending in "code=".
  service.next_sign_in("tvk_live_device-2", "");
  // A browser that fails to open does not fail the sign-in; it only turns browserOpened false.
  browser_works = false;
  auto started = begin_login(env, service.origin(), dashboard);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->dump(), R"({"browserOpened":false,"code":"","expiresIn":600})");
  EXPECT_EQ(opened, std::vector<std::string>{dashboard + "/settings/desktop?code="});
  const auto saved = stored();
  ASSERT_TRUE(saved) << "no item was saved";
  EXPECT_EQ(saved->at("token"), "tvk_live_device-2");
}

// Each address is checked before anything is sent: plain HTTP to a non-loopback host is refused
// for both base and dashboard, and a base without a scheme is not an address at all.
TEST_F(SignIn, RefusedOriginsSendNothing) {
  for (const auto& [base, dash, expected] : std::vector<std::tuple<std::string, std::string, std::string_view>>{
           {"http://service.example", dashboard, service::text::USE_HTTPS},
           {service.origin(), "http://dash.example", service::text::USE_HTTPS},
           {"service.example", dashboard, service::text::INVALID_SERVER_URL}}) {
    auto started = begin_login(env, base, dash);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), expected);
  }
  EXPECT_TRUE(service.requests().empty());
}

// Only the exact string "active" counts; a boolean, another case, a missing key or an array read
// as not yet active, and only text that is not JSON is an error.
TEST_F(SignIn, PollReadsOnlyTheStringActive) {
  store_raw({{"base", service.origin()}, {"dashboard", dashboard}, {"mode", "signin"},
             {"token", "tvk_live_p"}, {"providerKey", ""}, {"mcpKey", ""}, {"model", ""}});
  const std::vector<std::pair<std::string, Result<bool>>> cases = {
      {R"({"status":"active"})", true},
      {R"({"status":"pending"})", false},
      {R"({"status":true})", false},
      {R"({"status":"ACTIVE"})", false},
      {R"({})", false},
      {R"(["active"])", false},
      {"not json", std::unexpected(std::string(text::INVALID_LOGIN_RESPONSE))},
  };
  for (const auto& [body, expected] : cases) {
    service.on("GET", std::string(DEVICE_PATH), {200, body});
    EXPECT_EQ(poll_login(env), expected) << body;
  }
}

// Both records bypass save_connection's checks, so the poll itself must check the origin and the
// token before sending.
TEST_F(SignIn, APollNeverSendsTheTokenWhereItMustNotGo) {
  // Saved by another process: a plain-HTTP origin elsewhere, and a token that would split its header.
  json record = {{"base", "http://service.example"}, {"dashboard", dashboard}, {"mode", "signin"},
                 {"token", "tvk_live_p"}, {"providerKey", ""}, {"mcpKey", ""}, {"model", ""}};
  store_raw(record);
  EXPECT_EQ(failure(poll_login(env)), service::text::USE_HTTPS);
  record["base"] = service.origin();
  record["token"] = "tvk_live_p\r\nX-Injected: 1";
  store_raw(record);
  // The token with a line break is refused locally with CONNECTION_FAILED; the empty request list
  // below shows neither poll reached the service.
  EXPECT_EQ(failure(poll_login(env)), service::text::CONNECTION_FAILED);
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(SignIn, PollWithNothingSavedAsksToConnect) {
  EXPECT_EQ(failure(poll_login(env)), text::NOT_CONNECTED);
  EXPECT_EQ(failure(open_dashboard(env)), text::NOT_CONNECTED);
  EXPECT_TRUE(service.requests().empty());
}

// Saving a key checks nothing with the service: no request is sent, the provider and MCP keys are
// saved empty, and the summary shows mode and model but no trace of the token.
TEST_F(SignIn, AnApiKeyIsSavedWithoutItsOtherKeys) {
  ASSERT_TRUE(save_connection(env, key_connection()));
  EXPECT_EQ(stored(), json({{"base", service.origin()}, {"dashboard", "https://dash.example.com"}, {"mode", "key"},
                            {"token", "tvk_live_typed-key"}, {"providerKey", ""}, {"mcpKey", ""},
                            {"model", "model-x"}}));
  auto summary = settings(env);
  ASSERT_TRUE(summary);
  EXPECT_EQ((*summary)["mode"], "key");
  EXPECT_EQ((*summary)["model"], "model-x");
  EXPECT_FALSE(summary->contains("token"));
  EXPECT_EQ(summary->dump().find("tvk_live"), std::string::npos);
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(SignIn, AnApiKeyThatBreaksARuleIsNotSaved) {
  // Copies the valid key connection and applies one change, so each case breaks exactly one rule.
  const auto with = [&](auto change) {
    Config c = key_connection();
    change(c);
    return c;
  };
  // The fourth case is also in signin mode yet fails with USE_HTTPS, so the dashboard's scheme is
  // checked before the mode.
  const std::vector<std::pair<Config, std::string_view>> cases = {
      {with([](Config& c) { c.mode = "signin"; }), text::CREDENTIALS_REQUIRED},
      {with([](Config& c) { c.mode = "byok"; }), text::CREDENTIALS_REQUIRED},
      {with([](Config& c) { c.token = "tvk_live"; }), text::CREDENTIALS_REQUIRED},
      {with([](Config& c) { c.dashboard = "http://dash.example"; c.mode = "signin"; }), service::text::USE_HTTPS},
      {with([](Config& c) { c.base = "nope"; }), service::text::INVALID_SERVER_URL},
  };
  for (const auto& [connection, expected] : cases) {
    auto saved = save_connection(env, connection);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), expected);
  }
  EXPECT_FALSE(stored());
}

TEST_F(SignIn, DisconnectRemovesTheItemAndFailsWhenThereIsNone) {
  // Disconnecting with nothing saved is a failure, not a silent success.
  EXPECT_EQ(failure(disconnect(env)), text::REMOVE_FAILED);
  EXPECT_EQ(shown(settings(env)), R"({"connected":false})");
  ASSERT_TRUE(save_connection(env, key_connection()));
  EXPECT_TRUE(disconnect(env));
  EXPECT_FALSE(stored());
  EXPECT_EQ(shown(settings(env)), R"({"connected":false})");
  EXPECT_EQ(failure(disconnect(env)), text::REMOVE_FAILED);
}

TEST_F(SignIn, TheDashboardOpensAtItsDesktopSettings) {
  ASSERT_TRUE(save_connection(env, key_connection()));
  EXPECT_TRUE(open_dashboard(env));
  // The saved dashboard has lost its trailing slash, so the path is joined with exactly one slash.
  EXPECT_EQ(opened, std::vector<std::string>{"https://dash.example.com/settings/desktop"});
  browser_works = false;
  EXPECT_EQ(failure(open_dashboard(env)), text::OPEN_BROWSER_FAILED);
}

// Reading an invalid record reports it and leaves the item in the keyring instead of deleting it.
TEST_F(SignIn, ASavedInvalidRecordStaysAndReadsAsInvalid) {
  ASSERT_TRUE(platform::secret_service_store("io.tollerwick.drovane", "connection")->write(R"({"base":"x"})"));
  EXPECT_EQ(failure(settings(env)), text::INVALID_SAVED);
  EXPECT_EQ(failure(poll_login(env)), text::INVALID_SAVED);
  EXPECT_TRUE(platform::secret_service_store("io.tollerwick.drovane", "connection")->read());
}

TEST_F(SignIn, ALockedKeyringIsNotAMissingConnection) {
  ASSERT_TRUE(save_connection(env, key_connection()));
  ASSERT_TRUE(platform_testing::lock_keyring());
  auto summary = settings(env);
  // The keyring is the whole binary's: it is unlocked again with the password it was started with.
  EXPECT_TRUE(platform_testing::unlock_keyring("drovane-test"));
  ASSERT_FALSE(summary) << summary->dump();
  // A locked keyring reads as READ_FAILED, where a missing item would read as not connected.
  EXPECT_EQ(summary.error(), text::READ_FAILED);
  EXPECT_TRUE(settings(env));
}

}  // namespace
}  // namespace account
