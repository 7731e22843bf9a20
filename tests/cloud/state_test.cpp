// The project's cloud state file, the status the page sees, and the lookup of a project's cloud context.
#include <sys/stat.h>
#include <unistd.h>

#include "claude_adapter/adapter.hpp"
#include "cloud_fixture.hpp"
#include "skill_monitor/cloud/consent.hpp"
#include "skill_monitor/cloud/history.hpp"
#include "skill_monitor/cloud/sync.hpp"
#include "skill_monitor/private_store.hpp"
#include "skill_monitor_testing/forgetting.hpp"

namespace cloud_test {
namespace {

using test_support::slurp;
using test_support::spit;

// Refusals about the content or readability of private state share this single text, so the tests
// compare against it rather than against the cause.
constexpr std::string_view GENERIC = "Could not access private local monitoring data";

// The six required keys and nothing else.
json minimal() {
  // The optional fields are left out on purpose, so reads of this document show which fields take
  // defaults.
  return {{"enabled", true}, {"gameId", "g"}, {"remoteProjectId", "r"}, {"fingerprint", "f"},
          {"acknowledged", json::array()}, {"needsConsent", false}};
}

// Approves a project at construction, so each test has a project directory whose state file it can
// overwrite.
class StateFile : public CloudFixture {
 protected:
  StateFile() : id(approve()) {}
  // Writes the bytes verbatim to the state file and parses them through cloud::mapping, so each
  // case starts from exactly what it wrote.
  sm::Result<cloud::Mapping> read(const std::string& bytes) {
    spit(state_file(id), bytes);
    return cloud::mapping(dir(id));
  }
  std::string id;
};

// The six keys alone read back as a default Mapping with only four fields set, so acknowledged and
// needsConsent must be present even though their values here match the defaults. Removing any one
// of the six is refused with the generic text.
TEST_F(StateFile, MissingKeysTakeTheirDefaultsOnlyWhereTheyHaveOne) {
  const auto defaults = read(minimal().dump());
  ASSERT_TRUE(defaults) << message(defaults);
  cloud::Mapping expected;
  expected.enabled = true;
  expected.gameId = "g";
  expected.remoteProjectId = "r";
  expected.fingerprint = "f";
  EXPECT_EQ(*defaults, expected);

  for (const char* key : {"enabled", "gameId", "remoteProjectId", "fingerprint", "acknowledged", "needsConsent"}) {
    json doc = minimal();
    doc.erase(key);
    const auto r = read(doc.dump());
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error().message, GENERIC) << key;
  }
}

TEST_F(StateFile, EachFieldRefusesAValueOfAnotherType) {
  struct Case {
    const char* key;
    json value;
    bool accepted;
  };
  const Case cases[] = {
      {"nextAttempt", json::parse("9223372036854775807"), true},
      {"nextAttempt", json::parse("-9223372036854775808"), true},
      {"nextAttempt", json::parse("9223372036854775808"), false},
      {"nextAttempt", json::parse("1.0"), false},
      {"failures", json::parse("4294967295"), true},
      {"failures", json::parse("4294967296"), false},
      {"failures", json::parse("-1"), false},
      {"lastSync", nullptr, true},
      {"lastSync", json::parse("1e3"), false},
      {"reason", nullptr, true},
      {"reason", 5, false},
      {"automatic", nullptr, false},
      {"rateVersion", nullptr, false},
      {"enabled", "true", false},
      {"gameId", nullptr, false},
      {"acknowledged", json::array({"a", 1}), false},
      {"acknowledged", json::object(), false},
  };
  for (const auto& c : cases) {
    json doc = minimal();
    doc[c.key] = c.value;
    const auto r = read(doc.dump());
    EXPECT_EQ(r.has_value(), c.accepted) << c.key << " = " << c.value.dump() << ": " << message(r);
    // Checked only when a refusal was expected and happened, so a case that wrongly succeeds is
    // reported once by the line above.
    if (!c.accepted && !r) {
      EXPECT_EQ(r.error().message, GENERIC);
    }
  }
}

// A thirteen-element array is accepted as well as the object. Its values follow the same order as
// the keys that save_mapping writes. Twelve values, trailing text, two documents, a duplicate key,
// a three-byte prefix before the object, empty input and null are all refused.
TEST_F(StateFile, TextFormsOfTheRecord) {
  const std::string full_array =
      R"([true,true,true,"r1",5,2,"g","r","f",["a","b"],7,true,"why"])";
  struct Case {
    std::string bytes;
    bool accepted;
  };
  const Case cases[] = {
      {full_array, true},
      {" \n" + full_array + "\t\n", true},
      {R"([true,true,true,"r1",5,2,"g","r","f",["a"],7,true])", false},  // twelve values
      {full_array + "x", false},
      {full_array + full_array, false},
      {R"({"enabled":true,"enabled":false,"gameId":"g","remoteProjectId":"r","fingerprint":"f","acknowledged":[],"needsConsent":false})",
       false},
      {"\xEF\xBB\xBF" + minimal().dump(), false},
      {"", false},
      {"null", false},
  };
  for (const auto& c : cases) {
    const auto r = read(c.bytes);
    EXPECT_EQ(r.has_value(), c.accepted) << c.bytes << ": " << message(r);
    if (!c.accepted && !r) {
      EXPECT_EQ(r.error().message, GENERIC) << c.bytes;
    }
  }
  // Checks the positions in the array: the fifth value is nextAttempt, the sixth failures, the
  // tenth acknowledged, the eleventh lastSync and the thirteenth reason.
  const auto arrayed = read(full_array);
  ASSERT_TRUE(arrayed);
  EXPECT_EQ(arrayed->nextAttempt, 5);
  EXPECT_EQ(arrayed->failures, 2u);
  EXPECT_EQ(arrayed->acknowledged, (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(arrayed->lastSync, 7);
  EXPECT_EQ(arrayed->reason, "why");
}

// acknowledged is a set, so ["x","x","y"] yields two entries. The unknown key is tolerated on read
// but not carried in the Mapping, so saving rewrites the file without it.
TEST_F(StateFile, RepeatedIdsCountOnceAndUnknownKeysAreDroppedByTheNextSave) {
  json doc = minimal();
  doc["acknowledged"] = {"x", "x", "y"};
  doc["extra"] = {{"deep", 1}};
  const auto r = read(doc.dump());
  ASSERT_TRUE(r) << message(r);
  EXPECT_EQ(r->acknowledged.size(), 2u);
  ASSERT_TRUE(cloud::save_mapping(dir(id), *r));
  EXPECT_EQ(slurp(state_file(id)).find("extra"), std::string::npos);
}

// The save writes compact JSON in a fixed field order, with unset texts written as "" and lastSync
// and reason as values. It reads back equal to the Mapping that was saved.
TEST_F(StateFile, SavedCompactlyInFieldOrderAndPrivate) {
  cloud::Mapping m;
  m.enabled = true;
  m.rateVersion = "r1";
  m.nextAttempt = -3;
  m.failures = 4;
  m.gameId = "g";
  m.acknowledged = {"e1"};
  m.lastSync = 9;
  m.reason = "paused";
  ASSERT_TRUE(cloud::save_mapping(dir(id), m));
  EXPECT_EQ(slurp(state_file(id)),
            R"({"enabled":true,"automatic":false,"allowBalance":false,"rateVersion":"r1","nextAttempt":-3,)"
            R"("failures":4,"gameId":"g","remoteProjectId":"","fingerprint":"","acknowledged":["e1"],)"
            R"("lastSync":9,"needsConsent":false,"reason":"paused"})");
  // Owner read and write only.
  EXPECT_EQ(test_support::mode_of(state_file(id)), 0600u);
  const auto back = cloud::mapping(dir(id));
  ASSERT_TRUE(back) << message(back);
  EXPECT_EQ(*back, m);

  m.reason = std::string("\xff");  // not UTF-8: cannot be encoded, and the file stays as it was
  const auto bad = cloud::save_mapping(dir(id), m);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, GENERIC);
  // The failed save left the earlier file in place, so its reason still reads back as "paused".
  EXPECT_EQ(cloud::mapping(dir(id)).value().reason, "paused");
}

// The cap is measured on the file's bytes, padding included. The body padded with spaces to
// exactly STATE_MAX_BYTES passes, and one more byte fails with the limit text rather than the
// generic one.
TEST_F(StateFile, SizeCapCountsBytesOfTheFile) {
  const std::string body = minimal().dump();
  const std::string at_cap = body + std::string(cloud::STATE_MAX_BYTES - body.size(), ' ');
  EXPECT_TRUE(read(at_cap)) << message(read(at_cap));
  const auto over = read(at_cap + " ");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "Cloud state exceeds limit");
}

// Each case creates something at the state file's path, reads, then removes it before the next
// case. A symlink to a valid file is refused rather than followed. A dangling symlink reads like
// no file at all. A directory and a FIFO are refused as unsafe.
TEST_F(StateFile, WhatStandsAtThePathDecidesBetweenDefaultAndRefusal) {
  const fs::path file = state_file(id);
  const fs::path real = dir(id) / "real.json";
  spit(real, minimal().dump());

  ASSERT_EQ(::symlink(real.c_str(), file.c_str()), 0);
  auto linked = cloud::mapping(dir(id));
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message, "Unsafe file path");
  fs::remove(file);

  ASSERT_EQ(::symlink((dir(id) / "nowhere").c_str(), file.c_str()), 0);
  // Unlike the link on the previous step, this one points at nothing, so the result is the default
  // state.
  auto dangling = cloud::mapping(dir(id));
  ASSERT_TRUE(dangling) << message(dangling);
  EXPECT_EQ(*dangling, cloud::Mapping{});
  fs::remove(file);

  fs::create_directory(file);
  auto directory = cloud::mapping(dir(id));
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message, "Unsafe file path");
  fs::remove(file);

  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  auto fifo = cloud::mapping(dir(id));
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message, "Unsafe file path");
  fs::remove(file);

  // A state that cannot be examined is no "never shared": it must not read as the default.
  ASSERT_EQ(::symlink("loop", (dir(id) / "loop").c_str()), 0);
  // Relative targets resolve inside the project directory, so the state file points to "loop",
  // which points to itself and never ends. This gives the generic text, not the unsafe-path one.
  ASSERT_EQ(::symlink("loop", file.c_str()), 0);
  auto looped = cloud::mapping(dir(id));
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().message, GENERIC);
}

// gameId and remoteProjectId show null when empty, and rateVersion stays "". lastSync and reason
// are null only when unset: an explicitly empty reason is shown as "".
TEST(CloudStatus, ShowsEmptyTextsAsNullExceptTheRateVersion) {
  EXPECT_EQ(cloud::status(cloud::Mapping{}),
            json::parse(R"({"allowBalance":false,"automatic":false,"enabled":false,"gameId":null,"lastSync":null,
              "needsConsent":false,"nextAttempt":0,"rateVersion":"","reason":null,"remoteProjectId":null})"));
  cloud::Mapping m;
  m.gameId = "g";
  m.remoteProjectId = "r";
  m.lastSync = 12;
  m.reason = "";
  m.fingerprint = "secret-ish";
  m.acknowledged = {"a"};
  m.failures = 3;
  const json s = cloud::status(m);
  // Ten keys, so fingerprint, acknowledged and failures never reach the status even when set.
  EXPECT_EQ(s.size(), 10u);
  EXPECT_EQ(s["gameId"], "g");
  EXPECT_EQ(s["remoteProjectId"], "r");
  EXPECT_EQ(s["lastSync"], 12);
  EXPECT_EQ(s["reason"], "");
}

class Context : public CloudFixture {};

TEST_F(Context, StatusOfANeverSharedProjectCreatesNoFile) {
  const std::string id = approve();
  // Reading status must not write anything.
  const auto s = cloud::monitor_cloud_status(env, id);
  ASSERT_TRUE(s) << message(s);
  EXPECT_EQ(*s, cloud::status(cloud::Mapping{}));
  // symlink_status also catches a dangling link, which plain exists would miss.
  EXPECT_FALSE(fs::exists(fs::symlink_status(state_file(id))));
}

// Every command that names a project, with a state that would let it through otherwise.
std::vector<std::pair<const char*, std::function<sm::Result<json>(const std::string&)>>> project_commands(
    const cloud::CloudEnv& env) {
  // Each lambda captures env by reference, so the list is only usable while env lives, which holds
  // within the calling test.
  return {
      {"status", [&env](const std::string& id) { return cloud::monitor_cloud_status(env, id); }},
      {"enable", [&env](const std::string& id) { return cloud::monitor_cloud_enable(env, id, GAME, "r1", false); }},
      {"disable", [&env](const std::string& id) { return cloud::monitor_cloud_disable(env, id); }},
      {"set automatic", [&env](const std::string& id) { return cloud::monitor_cloud_set_automatic(env, id, false); }},
      {"sync", [&env](const std::string& id) { return cloud::monitor_cloud_sync(env, id); }},
      {"history", [&env](const std::string& id) { return cloud::monitor_cloud_history(env, id, std::nullopt); }},
      {"delete", [&env](const std::string& id) { return cloud::monitor_cloud_delete(env, id); }},
  };
}

// For every command, a forgotten project, an id never approved and a malformed id all fail with
// the same text.
TEST_F(Context, UnknownAndForgottenProjectsAreNotApproved) {
  offer(capabilities());
  const std::string id = approve();
  // The project is approved and then forgotten, so only the removal of its approval can explain
  // the refusals below.
  ASSERT_TRUE(sm::forget_approved(root(), id, sm::no_managed_skills));
  for (const auto& [name, command] : project_commands(env)) {
    for (const std::string& unknown : {id, std::string("00000000-0000-4000-8000-000000000000"), std::string("x")}) {
      const auto s = command(unknown);
      ASSERT_FALSE(s) << name << " " << unknown;
      EXPECT_EQ(s.error().message, "Project is not approved") << name << " " << unknown;
    }
  }
  // The service saw no request, so every command checked the approval before contacting it.
  EXPECT_TRUE(service.requests().empty());
}

// A command that throws half-way answers with the generic text and gives the cloud lock back, so the next
// cloud command runs. In a child, so that a lock that did break would stay there.
TEST_F(Context, ACommandThatThrowsGivesTheCloudLockBack) {
  offer(capabilities());
  const std::string id = approve();
  // The lambda's return value is the child's status: 1 to 4 name the step that failed, and 0 means
  // every step behaved. Reads that throw turn both quote and enable into the generic text. With
  // the fault cleared, status, quote and enable must all succeed.
  const int status = test_support::in_child([&] {
    store.read_fault = fake::FakeStore::Fault::Throws;
    const auto quote = cloud::monitor_cloud_quote(env, GAME);
    if (quote || quote.error().message != GENERIC) return 1;
    const auto refused = cloud::monitor_cloud_enable(env, id, GAME, "r1", false);
    if (refused || refused.error().message != GENERIC) return 2;
    store.read_fault = fake::FakeStore::Fault::None;
    if (!cloud::monitor_cloud_status(env, id) || !cloud::monitor_cloud_quote(env, GAME)) return 3;
    const auto enabled = cloud::monitor_cloud_enable(env, id, GAME, "r1", false);
    return enabled && (*enabled)["enabled"] == true ? 0 : 4;
  });
  EXPECT_EQ(status, 0);
}

// The two projects get different remote ids. Each id matches the project_id that the adapter
// derives from the same identity key and the canonical work folder.
TEST_F(Context, TheRemoteIdIsTheProjectIdTheHookAdapterWrites) {
  const std::string a = approve("a");
  const std::string b = approve("b");
  const auto ca = cloud::context(app, a);
  const auto cb = cloud::context(app, b);
  ASSERT_TRUE(ca && cb) << message(ca) << message(cb);
  EXPECT_EQ(ca->dir, dir(a));
  EXPECT_NE(ca->remote_project_id, cb->remote_project_id);

  auto key = sm::identity(dir(a));
  ASSERT_TRUE(key);
  const fs::path folder = fs::canonical(tmp / "work" / "a");
  auto adapter = claude_adapter::Adapter::create(folder.native(), telemetry_core::Identity(*key), "0.1.0");
  ASSERT_TRUE(adapter);
  auto scope = adapter->scope(folder.native(), "session-1");
  ASSERT_TRUE(scope);
  EXPECT_EQ(ca->remote_project_id, scope->project_id);
}

// A corrupt state yields the generic text, and the status call neither resets nor rewrites the
// file.
TEST_F(Context, AnUnreadableStateIsReturnedAndLeftAsItWas) {
  const std::string id = approve();
  spit(state_file(id), "{broken");
  const auto s = cloud::monitor_cloud_status(env, id);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, GENERIC);
  EXPECT_EQ(slurp(state_file(id)), "{broken");
}

}  // namespace
}  // namespace cloud_test
