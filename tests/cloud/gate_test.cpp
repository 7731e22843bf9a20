// The account fingerprint, the gate every upload and history read passes, and the withdrawal of consent
// on an access refusal.
#include <sys/stat.h>

#include "cloud_fixture.hpp"
#include "skill_monitor/cloud/consent.hpp"
#include "skill_monitor/private_store.hpp"

namespace cloud_test {
namespace {

using test_support::slurp;
using test_support::spit;

// Every test here works on one freshly approved project.
class Gate : public CloudFixture {
 protected:
  Gate() : id(approve()) {}

  // A state that passes the gate with the fixture's connection.
  cloud::Mapping consented() {
    cloud::Mapping m;
    m.enabled = true;
    m.automatic = true;
    m.rateVersion = "r1";
    m.gameId = std::string(GAME);
    m.fingerprint = cloud::fingerprint(dir(id), saved()).value();
    m.acknowledged = {"e1"};
    return m;
  }

  std::string id;
};

// The fingerprint is 64 lowercase hex characters and stays the same on repeated calls. It changes
// with the project directory, the token or the origin, but not with the model field.
TEST_F(Gate, FingerprintDependsOnProjectOriginAndToken) {
  const std::string other = approve("other");
  const auto here = cloud::fingerprint(dir(id), saved());
  ASSERT_TRUE(here) << message(here);
  EXPECT_EQ(here->size(), 64u);
  EXPECT_EQ(here->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(cloud::fingerprint(dir(id), saved()).value(), *here);
  EXPECT_NE(cloud::fingerprint(dir(other), saved()).value(), *here);
  auto c = saved();
  c.token += "x";
  EXPECT_NE(cloud::fingerprint(dir(id), c).value(), *here);
  c = saved();
  c.base = "https://api.example.com";
  EXPECT_NE(cloud::fingerprint(dir(id), c).value(), *here);
  c = saved();
  c.model = "other";  // only the origin and the token name the account
  EXPECT_EQ(cloud::fingerprint(dir(id), c).value(), *here);
}

// The cases follow the gate's order: disabled first even with no connection, then no connection,
// byok ahead of an empty rate, then the rate, then the fingerprint. A disabled project is refused
// without saving. Every later refusal pauses the project (enabled off, needsConsent on, a
// case-specific reason) both in the caller's mapping and on disk.
TEST_F(Gate, RefusalsInOrderAndWhatEachSaves) {
  struct Case {
    const char* name;
    std::function<void(cloud::Mapping&)> arrange;
    std::string error;
    std::optional<std::string> saved_reason;  // none: nothing saved
  };
  const std::string reconnect = "Reconnect your desktop account and consent again";
  const std::string changed = "Connection changed; choose a game and consent again";
  const Case cases[] = {
      {"disabled, even with no connection", [&](cloud::Mapping& m) { m.enabled = false; store.item.reset(); },
       "Cloud sync is disabled; enable it explicitly first", std::nullopt},
      {"no connection", [&](cloud::Mapping&) { store.item.reset(); }, "Connect your tavik first", reconnect},
      {"byok before an empty rate", [&](cloud::Mapping& m) { connect(std::string(TOKEN), "byok"); m.rateVersion = ""; },
       "Connect a Tollerwick desktop account to set up cloud sync", reconnect},
      {"empty rate", [&](cloud::Mapping& m) { m.rateVersion = ""; }, "Cloud rate consent is required",
       "Accept the current drovane event rate before syncing"},
      {"new key, same account", [&](cloud::Mapping&) { connect(std::string(TOKEN) + "2"); },
       "Connection changed; cloud sync paused until you consent again", changed},
      {"empty fingerprint", [&](cloud::Mapping& m) { m.fingerprint = ""; },
       "Connection changed; cloud sync paused until you consent again", changed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the file lets the "nothing saved" case be checked by the file's absence.
    fs::remove(state_file(id));
    connect();
    cloud::Mapping state = consented();
    // A prior reason is set so each pausing case shows the saved reason replaces it.
    state.reason = "earlier";
    c.arrange(state);
    // before is taken after arrange, so the expected pause is built on the case's own edits.
    const cloud::Mapping before = state;
    const auto got = cloud::active_connection(env, dir(id), state);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.error);
    if (!c.saved_reason) {
      EXPECT_EQ(state, before);
      EXPECT_FALSE(fs::exists(state_file(id)));
      continue;
    }
    cloud::Mapping expected = before;
    expected.enabled = false;
    expected.needsConsent = true;
    expected.reason = c.saved_reason;
    EXPECT_EQ(state, expected);
    EXPECT_EQ(cloud::mapping(dir(id)).value(), expected);
  }
}

// A passing gate returns the stored connection, leaves the mapping equal to consented(), and
// writes no state file.
TEST_F(Gate, PassesTheStoredConnectionAndSavesNothing) {
  cloud::Mapping state = consented();
  const auto got = cloud::active_connection(env, dir(id), state);
  ASSERT_TRUE(got) << message(got);
  EXPECT_EQ(got->token, TOKEN);
  EXPECT_EQ(state, consented());
  EXPECT_FALSE(fs::exists(state_file(id)));

  // Reconnecting with the same token does not resume a paused project: only enabling does.
  store.item.reset();
  // This refusal turns enabled off in the caller's mapping, which is why the next call with the
  // same token stops at the disabled check.
  ASSERT_FALSE(cloud::active_connection(env, dir(id), state));
  connect();
  EXPECT_EQ(cloud::active_connection(env, dir(id), state).error().message,
            "Cloud sync is disabled; enable it explicitly first");
}

// Loosening the key file to 0644 makes the gate fail with an unsafe-permissions error while
// leaving the mapping as it was. The mode is then restored so the next step reaches the save.
TEST_F(Gate, AnUnreadableKeyChangesNothingAndAFailedSaveIsWhatComesBack) {
  cloud::Mapping state = consented();
  ::chmod((dir(id) / sm::KEY_FILE).c_str(), 0644);
  const cloud::Mapping before = state;
  auto got = cloud::active_connection(env, dir(id), state);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "Unsafe key permissions");
  EXPECT_EQ(state, before);
  ::chmod((dir(id) / sm::KEY_FILE).c_str(), 0600);

  // A directory at the state file's path makes the save of the no-connection pause fail. The
  // save's own error is returned, even though the caller's mapping already holds the pause.
  fs::create_directory(state_file(id));
  store.item.reset();
  got = cloud::active_connection(env, dir(id), state);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "Unsafe file path");
  EXPECT_FALSE(state.enabled);  // the caller's copy keeps the pause
  EXPECT_TRUE(state.needsConsent);
}

// Statuses 401, 403, 404 and 409 withdraw consent and save it. Every other status listed, 0
// included, leaves both the mapping and the disk untouched. auth_failure reports success in all of
// these cases.
TEST_F(Gate, OnlyAccessRefusalsWithdrawConsent) {
  struct Case {
    long status;  // 0: no answer, or an answer that could not be used
    bool withdraws;
  };
  const Case cases[] = {
      {401, true},  {403, true},  {404, true},  {409, true},  {402, false},
      {429, false}, {503, false}, {400, false}, {200, false}, {0, false},
  };
  for (const auto& c : cases) {
    fs::remove(state_file(id));
    cloud::Mapping state = consented();
    ASSERT_TRUE(cloud::auth_failure(dir(id), state, c.status)) << c.status;
    EXPECT_EQ(fs::exists(state_file(id)), c.withdraws) << c.status;
    EXPECT_EQ(!state.enabled, c.withdraws) << c.status;
    if (!c.withdraws) continue;
    EXPECT_TRUE(state.needsConsent);
    EXPECT_EQ(state.reason, "Cloud access or pricing changed. Review the destination and consent again");
    EXPECT_TRUE(state.automatic);  // the gate's and this withdrawal's only changes are the three fields
    // Repeating the withdrawal on an already-withdrawn state writes the same bytes, so it is
    // idempotent.
    const std::string first = slurp(state_file(id));
    ASSERT_TRUE(cloud::auth_failure(dir(id), state, c.status));
    EXPECT_EQ(slurp(state_file(id)), first);
  }
}

}  // namespace
}  // namespace cloud_test
