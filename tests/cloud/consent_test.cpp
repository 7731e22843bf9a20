// Enabling, disabling and automatic sync: the capabilities consent is given on, the account it binds to,
// and what each command keeps of the earlier state.
#include "cloud_fixture.hpp"
#include "skill_monitor/cloud/consent.hpp"
#include "skill_monitor/cloud/service.hpp"

namespace cloud_test {
namespace {

using test_support::slurp;
using test_support::spit;

// The exact text the cases below expect whenever enabling refuses a capabilities document, and
// also when the requested rate differs from the offered one, so any change to its wording fails
// them.
constexpr std::string_view NOT_ENABLED = "Cloud drovane is not enabled on this server yet";

// The fixture's store that hands out a different connection from its second read on, as a sign-in in
// another window would while enabling waits for the service.
class SwitchingStore : public platform::CredentialStore {
 public:
  // read hands out first only on its very first call, because reads_ is 0 then and is incremented
  // after the test; every later call returns later, so a command that reads the store twice sees
  // two different connections.
  SwitchingStore(std::string first, std::string later) : first_(std::move(first)), later_(std::move(later)) {}
  std::expected<std::string, platform::CredentialFailure> read() override { return reads_++ == 0 ? first_ : later_; }
  // Writes and removes report success and keep nothing, so whatever is written never changes what
  // read returns.
  std::expected<void, platform::CredentialFailure> write(std::string_view) override { return {}; }
  std::expected<void, platform::CredentialFailure> remove() override { return {}; }

 private:
  std::string first_, later_;
  // Counts the calls to read; it starts at 0, which is what selects first_ once.
  int reads_ = 0;
};

// Each test starts with one approved project, the default capabilities offered for GAME, and no
// cloud state file.
class Consent : public CloudFixture {
 protected:
  Consent() : id(approve()) { offer(capabilities()); }

  // On failure the message is checked for the token, so every refused case in these tests also
  // shows the secret never reaches user-visible text.
  sm::Result<json> enable(std::string_view game = GAME, std::string_view rate = "r1", bool balance = false) {
    auto r = cloud::monitor_cloud_enable(env, id, game, rate, balance);
    if (!r) {
      EXPECT_EQ(r.error().message.find(TOKEN), std::string::npos) << r.error().message;
    }
    return r;
  }
  // value() throws if mapping reports an error, so call this only where the expected outcome is a
  // readable state.
  cloud::Mapping state() { return cloud::mapping(dir(id)).value(); }

  std::string id;
};

// Only the first two edits are accepted: extra keys and a maxBatchEvents above 100 are tolerated.
// Every other edit is refused. The values 1.0, 1e0, 7.0 and 100.0 parse as JSON floats and are
// refused where an integer is wanted, and batch 99 is refused. The rate must match byte for byte,
// so "R1" and "r1 " fail against "r1".
TEST_F(Consent, CapabilitiesMustOfferExactlyTheTermsConsentedTo) {
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
    std::string rate = "r1";
    bool accepted = false;
  };
  const Case cases[] = {
      {"as offered", [](json&) {}, "r1", true},
      {"extra keys and a larger batch", [](json& d) { d["maxBatchEvents"] = 5000; d["price"] = {{"x", 1}}; }, "r1", true},
      {"schema 1.0", [](json& d) { d["schemaVersion"] = json::parse("1.0"); }},
      {"schema 1e0", [](json& d) { d["schemaVersion"] = json::parse("1e0"); }},
      {"schema 2", [](json& d) { d["schemaVersion"] = 2; }},
      {"retention as text", [](json& d) { d["retentionDays"] = "7"; }},
      {"retention 7.0", [](json& d) { d["retentionDays"] = 7.0; }},
      {"units 1e3", [](json& d) { d["eventUnitsPerRecord"] = json::parse("1e3"); }},
      {"batch 99", [](json& d) { d["maxBatchEvents"] = 99; }},
      {"batch negative", [](json& d) { d["maxBatchEvents"] = -100; }},
      {"batch 100.0", [](json& d) { d["maxBatchEvents"] = 100.0; }},
      {"no enabled", [](json& d) { d.erase("enabled"); }},
      {"enabled as text", [](json& d) { d["enabled"] = "true"; }},
      {"enabled false", [](json& d) { d["enabled"] = false; }},
      {"no rate", [](json& d) { d.erase("rateVersion"); }},
      {"rate in other case", [](json&) {}, "R1"},
      {"rate with a trailing blank", [](json&) {}, "r1 "},
      {"not an object", [](json& d) { d = json::array({capabilities()}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An accepted case leaves a state file behind, so removing it first is what lets each refused
    // case check that nothing was written.
    fs::remove(state_file(id));
    json document = capabilities();
    c.edit(document);
    offer(document);
    const auto got = enable(GAME, c.rate);
    ASSERT_EQ(got.has_value(), c.accepted) << message(got);
    if (!c.accepted) {
      EXPECT_EQ(got.error().message, NOT_ENABLED);
      EXPECT_FALSE(fs::exists(state_file(id)));
    }
  }
}

// The seeded mapping has automatic on, four failures, a retry time, a consent flag and a reason.
// Enabling must reset each of these while setting the rate, game, remote project and fingerprint.
TEST_F(Consent, EnablingBindsTheAccountGameAndProject) {
  cloud::Mapping earlier;
  earlier.automatic = true;
  earlier.failures = 4;
  earlier.nextAttempt = 99;
  earlier.needsConsent = true;
  earlier.reason = "paused";
  ASSERT_TRUE(cloud::save_mapping(dir(id), earlier));

  const auto got = enable(GAME, "r1", true);
  ASSERT_TRUE(got) << message(got);
  const auto ctx = cloud::context(app, id).value();
  const cloud::Mapping m = state();
  EXPECT_TRUE(m.enabled);
  EXPECT_FALSE(m.automatic);
  EXPECT_TRUE(m.allowBalance);
  EXPECT_EQ(m.rateVersion, "r1");
  EXPECT_EQ(m.nextAttempt, 0);
  EXPECT_EQ(m.failures, 0u);
  EXPECT_EQ(m.gameId, GAME);
  EXPECT_EQ(m.remoteProjectId, ctx.remote_project_id);
  // The recorded fingerprint equals the one computed from the project directory and the saved
  // connection; the gate later compares against this same value.
  EXPECT_EQ(m.fingerprint, cloud::fingerprint(dir(id), saved()).value());
  EXPECT_FALSE(m.needsConsent);
  EXPECT_EQ(m.reason, std::nullopt);
  EXPECT_EQ(*got, cloud::status(m));
  // Only the fingerprint is persisted; the token must not appear anywhere in the state file.
  EXPECT_EQ(slurp(state_file(id)).find(TOKEN), std::string::npos);

  // Enabling makes exactly one request, the capabilities read, and sends the saved token as a
  // bearer header.
  const auto sent = service.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].path, game_path() + "/capabilities");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + std::string(TOKEN));
}

// Each case enables, fakes progress (two acknowledged events, lastSync 42, automatic on), changes
// something, then enables again. Progress survives only when the game and connection match. In
// every case automatic comes back off.
TEST_F(Consent, ProgressSurvivesOnlyAConsentToTheSameGameAccountAndProject) {
  struct Case {
    const char* name;
    std::function<void()> between;
    std::string game;
    bool kept;
  };
  const Case cases[] = {
      {"same again", [] {}, std::string(GAME), true},
      {"another game", [this] { offer(capabilities(), "game_2"); }, "game_2", false},
      {"a new key", [this] { connect(std::string(TOKEN) + "-new"); }, std::string(GAME), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This restores the default token, because the "a new key" case leaves a different one in the
    // store.
    connect();
    ASSERT_TRUE(enable());
    cloud::Mapping m = state();
    m.acknowledged = {"e1", "e2"};
    m.lastSync = 42;
    m.automatic = true;
    ASSERT_TRUE(cloud::save_mapping(dir(id), m));
    c.between();
    ASSERT_TRUE(enable(c.game));
    const cloud::Mapping after = state();
    EXPECT_FALSE(after.automatic);
    EXPECT_EQ(after.acknowledged.size(), c.kept ? 2u : 0u);
    EXPECT_EQ(after.lastSync, c.kept ? std::optional<std::int64_t>(42) : std::nullopt);
  }
}

// The state file snapshot taken after a successful enable is the baseline that every failing case
// must leave byte-identical. The requests column separates the checks made before any request (an
// id with a slash, no connection, a byok connection) from those that cost one request (the 403
// refusal and the oversized answer).
TEST_F(Consent, FailuresBeforeTheSaveLeaveTheStateAsItWas) {
  ASSERT_TRUE(enable());
  const std::string before = slurp(state_file(id));
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string game;
    std::string error;
    std::size_t requests;
  };
  const Case cases[] = {
      {"refused by the service", [this] { service.on("GET", game_path() + "/capabilities", {403, "{}"}); },
       std::string(GAME), "Server returned HTTP 403. Check connection, permissions and balance.", 1},
      {"bad game id", [] {}, "a/b", "Invalid game ID", 0},
      {"no connection", [this] { store.item.reset(); }, std::string(GAME), "Connect your tavik first", 0},
      {"byok", [this] { connect(std::string(TOKEN), "byok"); }, std::string(GAME),
       "Connect a Tollerwick desktop account to set up cloud sync", 0},
      {"oversized answer",
       [this] { service.on("GET", game_path() + "/capabilities", {200, std::string(cloud::RESPONSE_MAX_BYTES + 1, ' ')}); },
       std::string(GAME), "Cloud response exceeds limit", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier cases removed the connection or replaced the capabilities route, so both are reset
    // each time.
    connect();
    offer(capabilities());
    c.arrange();
    // Counting from here isolates each case from the requests of earlier iterations.
    const std::size_t sent = service.requests().size();
    const auto got = enable(c.game);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.error);
    EXPECT_EQ(service.requests().size() - sent, c.requests);
    EXPECT_EQ(slurp(state_file(id)), before);
  }
  // An id that approve never returned is refused as not approved. This call goes straight to the
  // command, so the token check in enable is not applied.
  EXPECT_EQ(cloud::monitor_cloud_enable(env, "00000000-0000-4000-8000-000000000000", GAME, "r1", false)
                .error()
                .message,
            "Project is not approved");
}

// The first read yields the saved connection and later reads yield a different token. Enabling
// therefore must read the store more than once, and it refuses rather than bind consent to a
// connection that changed. No state file is written.
TEST_F(Consent, AConnectionChangedWhileAskingTheServiceIsRefused) {
  const account::Config first = saved();
  account::Config later = first;
  later.token = std::string(TOKEN) + "-other";
  SwitchingStore switching(account::stored_text(first), account::stored_text(later));
  // switching is a local, and env points at it until the test ends.
  env.store = &switching;
  const auto got = enable();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "Connection changed during setup; start setup again");
  EXPECT_FALSE(fs::exists(state_file(id)));
}

// An empty rate is no wildcard: it is refused against an offered "r1" and accepted only when the
// service offers "" itself. Even then the project cannot share. Turning automatic sync on is
// refused, and the gate refuses with a rate-consent error and saves its reason.
TEST_F(Consent, AnEmptyRateIsAcceptedOnlyAsOfferedAndSharesNothing) {
  offer(capabilities("r1"));
  EXPECT_EQ(enable(GAME, "").error().message, NOT_ENABLED);
  offer(capabilities(""));
  ASSERT_TRUE(enable(GAME, ""));
  EXPECT_EQ(cloud::monitor_cloud_set_automatic(env, id, true).error().message,
            "Enable cloud sharing and accept its rate first");
  cloud::Mapping m = state();
  // active_connection takes the mapping by reference, and on this refusal it also saves the pause
  // to disk, which the state() read below shows.
  const auto gate = cloud::active_connection(env, dir(id), m);
  ASSERT_FALSE(gate);
  EXPECT_EQ(gate.error().message, "Cloud rate consent is required");
  EXPECT_EQ(state().reason, "Accept the current drovane event rate before syncing");
}

// The state arranged here has automatic on, a consent flag, a reason and an acknowledged event,
// and then the connection is removed. Disabling must still succeed without sending any request.
TEST_F(Consent, DisablingKeepsEverythingButTheSwitchAndTheReason) {
  ASSERT_TRUE(enable());
  ASSERT_TRUE(cloud::monitor_cloud_set_automatic(env, id, true));
  cloud::Mapping m = state();
  m.needsConsent = true;
  m.reason = "why";
  m.acknowledged = {"e1"};
  ASSERT_TRUE(cloud::save_mapping(dir(id), m));
  store.item.reset();  // no connection is needed to switch sharing off
  const std::size_t sent = service.requests().size();

  const auto got = cloud::monitor_cloud_disable(env, id);
  ASSERT_TRUE(got) << message(got);
  // Because expected is copied from m, any field that disabling changed besides enabled and reason
  // would fail the comparison.
  cloud::Mapping expected = m;
  expected.enabled = false;
  expected.reason.reset();
  EXPECT_EQ(state(), expected);
  EXPECT_EQ(*got, cloud::status(expected));
  EXPECT_EQ(service.requests().size(), sent);
}

// Before enabling, switching automatic on is refused and writes no state file. After enabling,
// each case sets failures to 3 and the app clock, then checks the schedule, with failures reset to
// 0 whether switching on or off.
TEST_F(Consent, AutomaticSyncSchedulesFromTheAppClock) {
  EXPECT_EQ(cloud::monitor_cloud_set_automatic(env, id, true).error().message,
            "Enable cloud sharing and accept its rate first");
  EXPECT_FALSE(fs::exists(state_file(id)));
  ASSERT_TRUE(enable());
  struct Case {
    std::int64_t clock;
    bool automatic;
    std::int64_t next;
  };
  // Next attempt is the clock plus 30000 ms. For example, NOW+5 gives NOW+30005. A clock of -1000
  // gives 30000, not 29000, so a negative clock counts as 0. max-10 plus 30000 would overflow, and
  // the result saturates at the int64 maximum.
  const Case cases[] = {
      {NOW, true, NOW + 30'000},
      {NOW + 5, false, NOW + 30'005},
      {-1'000, true, 30'000},
      {std::numeric_limits<std::int64_t>::max() - 10, true, std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) {
    cloud::Mapping m = state();
    m.failures = 3;
    ASSERT_TRUE(cloud::save_mapping(dir(id), m));
    app.clock = c.clock;
    const auto got = cloud::monitor_cloud_set_automatic(env, id, c.automatic);
    ASSERT_TRUE(got) << message(got);
    EXPECT_EQ(state().automatic, c.automatic);
    EXPECT_EQ(state().nextAttempt, c.next) << c.clock;
    EXPECT_EQ(state().failures, 0u);
  }
  ASSERT_TRUE(cloud::monitor_cloud_disable(env, id));
  EXPECT_TRUE(state().automatic);  // kept; the tick skips a disabled project
  EXPECT_TRUE(cloud::monitor_cloud_set_automatic(env, id, false));  // switching off is always allowed
  EXPECT_FALSE(state().automatic);
}

}  // namespace
}  // namespace cloud_test
