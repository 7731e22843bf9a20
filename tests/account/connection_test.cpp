// The connection record's readers and writer, the store's failure texts, and the credential lock.
#include <gtest/gtest.h>

#include <memory>

#include "account/connection.hpp"
#include "account/sign_in.hpp"
#include "fake_store.hpp"
#include "test_support.hpp"

namespace account {
namespace {

using nlohmann::json;
using Fault = fake::FakeStore::Fault;

// A result's error text, or a marker that it succeeded: never the error of a success.
template <class R>
std::string failure(const R& result) {
  // A success turns into a marker text rather than an empty string, so a comparison against an
  // expected failure text fails visibly instead of passing by accident.
  return result ? std::string("(succeeded)") : std::string(result.error());
}

// The writer's exact form: test 60 expects persist to reproduce this text byte for byte, so the
// key order and spacing here are what persist emits.
const std::string VALID =
    R"({"base":"https://api.example.com","dashboard":"https://dash.example.com","mode":"key",)"
    R"("token":"tvk_live_abc","providerKey":"","mcpKey":"","model":"m"})";

TEST(ConnectionRecord, StoredTextsFollowTheReadingRules) {
  // Each stored text is paired with whether config should read it. Surrounding whitespace, the
  // seven-element array form and an extra key are accepted. A missing "model", a non-string mode,
  // a wrong-case key, a duplicated key, six or eight array elements, a non-string element,
  // trailing text, two records, a bare string and empty text are refused.
  const std::vector<std::pair<std::string, bool>> cases = {
      {VALID, true},
      {"  \n" + VALID + " \t\n", true},
      {R"(["https://a.example","https://d.example","signin","tvk_live_x","","",""])", true},
      {VALID.substr(0, VALID.size() - 1) + R"(,"extra":5})", true},
      {R"({"base":"b","dashboard":"d","mode":"key","token":"t","providerKey":"","mcpKey":""})", false},
      {R"({"base":"b","dashboard":"d","mode":1,"token":"t","providerKey":"","mcpKey":"","model":""})", false},
      {R"({"Base":"b","dashboard":"d","mode":"key","token":"t","providerKey":"","mcpKey":"","model":""})", false},
      {R"({"base":"b","base":"c","dashboard":"d","mode":"key","token":"t","providerKey":"","mcpKey":"","model":""})",
       false},
      {R"(["a","b","c","d","e","f"])", false},
      {R"(["a","b","c","d","e","f","g","h"])", false},
      {R"(["a","b","c","d","e","f",7])", false},
      {VALID + "x", false},
      {VALID + VALID, false},
      {"\"text\"", false},
      {"", false},
  };
  for (const auto& [stored, readable] : cases) {
    // A fresh store for each case, so no case sees another case's item.
    fake::FakeStore store;
    store.item = stored;
    auto read = config(&store);
    if (readable) {
      EXPECT_TRUE(read) << stored;
    } else {
      // Asserted before error() is read, so error() is only called on a failed result, and every
      // refusal must carry INVALID_SAVED rather than some other text.
      ASSERT_FALSE(read) << stored;
      EXPECT_EQ(read.error(), text::INVALID_SAVED) << stored;
    }
  }
}

// The reader accepts the extra key. Writing that record back gives exactly VALID, so the extra key
// is dropped and the seven keys come out in VALID's order.
TEST(ConnectionRecord, WritingKeepsTheSevenKeysInOrderAndDropsOthers) {
  fake::FakeStore store;
  store.item = VALID.substr(0, VALID.size() - 1) + R"(,"extra":5})";
  auto read = config(&store);
  ASSERT_TRUE(read);
  ASSERT_TRUE(persist(&store, *read));
  EXPECT_EQ(*store.item, VALID);
}

// Refusal texts must not echo their input. Neither a bare token string nor an object that lacks
// providerKey may have the token appear in its error, and the missing field is named by its key
// alone.
TEST(ConnectionRecord, ArgumentRefusalsNameNoValue) {
  auto refused = config_from_json(json("tvk_live_secret"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().find("tvk_live_secret"), std::string::npos);
  auto missing = config_from_json(json::parse(R"({"base":"b","dashboard":"d","mode":"key","token":"tvk_live_s"})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `providerKey`");
  EXPECT_EQ(missing.error().find("tvk_live_s"), std::string::npos);
}

// Only the nine-byte prefix "tvk_live_" is checked, and the check is case-sensitive. Anything may
// follow it, while the eight-byte "tvk_live", an upper-case prefix and empty text are refused.
TEST(ConnectionRecord, TheTokenRuleLooksAtTheFirstNineBytesOnly) {
  EXPECT_TRUE(token_ok("tvk_live_"));
  EXPECT_TRUE(token_ok("tvk_live_anything at all"));
  EXPECT_FALSE(token_ok("tvk_live"));
  EXPECT_FALSE(token_ok("TVK_live_abc"));
  EXPECT_FALSE(token_ok(""));
}

TEST(ConnectionStore, EveryFailureHasItsText) {
  struct Case {
    Fault read, write, remove;
    bool saved;
    std::string config_text, persist_text, remove_text;
  };
  // Each row sets one fault on read, write and remove. With no fault and nothing saved, config
  // says NOT_CONNECTED, remove fails with REMOVE_FAILED and persist succeeds, shown by the empty
  // expected text. Unavailable maps to STORE_UNAVAILABLE for all three. Locked gives a separate
  // read, save and remove text.
  const std::vector<Case> cases = {
      {Fault::None, Fault::None, Fault::None, false, std::string(text::NOT_CONNECTED), "",
       std::string(text::REMOVE_FAILED)},
      {Fault::Unavailable, Fault::Unavailable, Fault::Unavailable, true, std::string(text::STORE_UNAVAILABLE),
       std::string(text::STORE_UNAVAILABLE), std::string(text::STORE_UNAVAILABLE)},
      {Fault::Locked, Fault::Locked, Fault::Locked, true, std::string(text::READ_FAILED),
       std::string(text::SAVE_FAILED), std::string(text::REMOVE_FAILED)},
  };
  for (const auto& c : cases) {
    fake::FakeStore store;
    if (c.saved) store.item = VALID;
    store.read_fault = c.read;
    store.write_fault = c.write;
    store.remove_fault = c.remove;
    auto read = config(&store);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.config_text);
    auto removed = remove_connection(&store);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), c.remove_text);
    auto written = persist(&store, Config{});
    // A successful write is compared as an empty string, matching the empty persist text of the
    // fault-free row.
    EXPECT_EQ(written ? std::string() : written.error(), c.persist_text);
  }
  // A null store reads as unavailable for all three operations, never as not connected.
  EXPECT_EQ(failure(config(nullptr)), text::STORE_UNAVAILABLE);
  EXPECT_EQ(failure(persist(nullptr, Config{})), text::STORE_UNAVAILABLE);
  EXPECT_EQ(failure(remove_connection(nullptr)), text::STORE_UNAVAILABLE);
}

// The commands over a store that fails: a locked or refused store never reads as "not connected".
TEST(ConnectionStore, ALockedStoreIsNeverANotConnectedOne) {
  // The store is shared with the environment, so the test can change its faults after env is
  // built. The opener always reports success.
  auto store = std::make_shared<fake::FakeStore>();
  store->item = VALID;
  store->read_fault = Fault::Locked;
  AccountEnv env{store, [](const std::string&) { return true; }};
  // A locked read makes settings, poll_login and open_dashboard all report READ_FAILED, even
  // though a valid record is saved.
  EXPECT_EQ(failure(settings(env)), text::READ_FAILED);
  EXPECT_EQ(failure(poll_login(env)), text::READ_FAILED);
  EXPECT_EQ(failure(open_dashboard(env)), text::READ_FAILED);
  store->read_fault = Fault::Unavailable;
  EXPECT_EQ(failure(settings(env)), text::STORE_UNAVAILABLE);
  // None of the failed reads touched the saved record.
  EXPECT_EQ(store->item, VALID);
}

// The lock is the process's: it is broken in a child, so no other test meets it broken.
TEST(CredentialLock, AStepThatThrowsBreaksItForEveryLaterStep) {
  auto store = std::make_shared<fake::FakeStore>();
  store->item = VALID;
  AccountEnv env{store, [](const std::string&) { return true; }};
  Config c;
  c.base = "https://api.example.com";
  c.dashboard = "https://dash.example.com";
  c.mode = "key";
  c.token = "tvk_live_new";
  // Each return code names the check that failed, and 0 means every check held. A throwing read
  // gives STEP_UNFINISHED. After that, even with the fault cleared, settings, disconnect and
  // save_connection all give LOCK_BROKEN, and the store is neither written nor changed.
  const int status = test_support::in_child([&] {
    store->read_fault = Fault::Throws;
    if (failure(settings(env)) != text::STEP_UNFINISHED) return 1;
    store->read_fault = Fault::None;
    if (failure(settings(env)) != text::LOCK_BROKEN) return 2;
    if (failure(disconnect(env)) != text::LOCK_BROKEN) return 3;
    if (failure(save_connection(env, c)) != text::LOCK_BROKEN) return 4;
    return store->item == VALID && store->writes == 0 ? 0 : 5;
  });
  // The child's result is the only thing the parent checks, so the broken lock stays inside the
  // child.
  EXPECT_EQ(status, 0);
}

TEST(CredentialLock, AnErrorResultLeavesItWhole) {
  auto store = std::make_shared<fake::FakeStore>();
  store->read_fault = Fault::Locked;
  AccountEnv env{store, [](const std::string&) { return true; }};
  // A locked read returns an error result without breaking the lock. Once the fault is cleared,
  // settings reads the empty store as {"connected": false}.
  EXPECT_EQ(failure(settings(env)), text::READ_FAILED);
  store->read_fault = Fault::None;
  EXPECT_EQ(settings(env), json({{"connected", false}}));
}

// The opener is outside code: its throw is a failed opening, not a step that ended abnormally.
TEST(CredentialLock, AThrowingOpenerIsAFailureToOpen) {
  auto store = std::make_shared<fake::FakeStore>();
  store->item = VALID;
  // The opener throws instead of returning false, and open_dashboard still reports
  // OPEN_BROWSER_FAILED.
  AccountEnv env{store, [](const std::string&) -> bool { throw std::runtime_error("opener"); }};
  EXPECT_EQ(failure(open_dashboard(env)), text::OPEN_BROWSER_FAILED);
}

}  // namespace
}  // namespace account
