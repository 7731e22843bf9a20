/*
 * Drives the adapter's report entry point with reports a skill sends about its own run. The tests
 * check which stages and outcomes it accepts, how its ids link to the hook events observe records,
 * and which malformed reports it refuses. Unlike hook payloads, a report accepts only its own
 * keys: an extra, repeated or missing key is InvalidInput. Its invocation id is built from the
 * session, invocation_id and any agent_id just as observe builds one from tool_use_id, so a report
 * lands on the invocation of its Skill call; its event id hashes that invocation with report_id.
 */
#include <gtest/gtest.h>

#include <string>

#include "claude_adapter/adapter.hpp"
#include "project_fixture.hpp"

using claude_adapter::AdapterError;
using claude_adapter_test::kind_name;
using telemetry_core::ActivityKind;
using telemetry_core::Evidence;
using telemetry_core::Outcome;
using telemetry_core::Stage;
using Kind = AdapterError::Kind;

namespace {

// Fixed receive time passed to report; every event must carry it back as received_ms.
constexpr std::int64_t NOW = 1'760'000'000'456;

// A report's fields before "result", with the result text appended by each case.
std::string report_with(const std::string& result, const std::string& extra = "") {
  // extra goes in before skill and brings its own trailing comma, so cases can add or repeat keys.
  // cwd is the sub folder, which scope counts as inside the root.
  return R"({"session_id":"s1","cwd":"@ROOT@/sub","invocation_id":"toolu_01AbCdEf","report_id":"r-1",)" + extra +
         R"("skill":"pdf-tools","result":)" + result + "}";
}

class Report : public claude_adapter_test::ProjectTest {};

// Each result object, whatever its key order, maps to the matching Activity. Check counts span the
// full unsigned 32-bit range up to 4294967295, and -0 reads as 0.
TEST_F(Report, StagesAndOutcomesBecomeReportedEvents) {
  struct Case {
    std::string result;
    telemetry_core::Activity activity;
  };
  const Case cases[] = {
      {R"({"type":"stage","stage":"started"})", telemetry_core::Activity::stage_reported(Stage::Started)},
      {R"({"stage":"checking","type":"stage"})", telemetry_core::Activity::stage_reported(Stage::Checking)},
      {R"({"type":"stage","stage":"finished"})", telemetry_core::Activity::stage_reported(Stage::Finished)},
      {R"({"checks_passed":0,"checks_failed":4294967295,"outcome":"failed","type":"outcome"})",
       telemetry_core::Activity::outcome_reported(Outcome::Failed, 0, 4294967295u)},
      {R"({"type":"outcome","outcome":"passed","checks_passed":12,"checks_failed":0})",
       telemetry_core::Activity::outcome_reported(Outcome::Passed, 12, 0)},
      {R"({"type":"outcome","outcome":"unknown","checks_passed":-0,"checks_failed":3})",
       telemetry_core::Activity::outcome_reported(Outcome::Unknown, 0, 3)},
  };
  const std::string sid = session_id("s1");
  const std::string inv = identity.id("invocation", {sid, "toolu_01AbCdEf"});
  for (const auto& c : cases) {
    auto r = adapter->report(fill(report_with(c.result)), NOW);
    ASSERT_TRUE(r.has_value()) << c.result << ": " << kind_name(r.error().kind);
    EXPECT_EQ(r->activity, c.activity) << c.result;
    EXPECT_EQ(r->evidence, Evidence::Reported);
    EXPECT_EQ(r->skill, "pdf-tools");
    EXPECT_EQ(r->session_id, sid);
    EXPECT_EQ(r->invocation_id, inv);
    // Reported events are hashed in the producer-event namespace from the invocation id and
    // report_id, not from the hook name.
    EXPECT_EQ(r->event_id, identity.id("producer-event", {inv, "r-1"}));
    EXPECT_EQ(r->received_ms, NOW);
    EXPECT_TRUE(r->validate().has_value());
  }
}

// For a plain call and an agent call, a report with the same session, tool use id and agent must
// share the hook event's invocation id but get an event id of its own.
TEST_F(Report, LandsOnTheInvocationOfItsSkillCall) {
  const std::string stage = R"({"type":"stage","stage":"checking"})";
  const std::string hook = R"({"session_id":"s1","cwd":"@ROOT@","hook_event_name":"PreToolUse","tool_name":"Skill",)"
                           R"("tool_input":{"skill":"pdf-tools"},"tool_use_id":"toolu_01AbCdEf")";
  for (const std::string agent : {"", R"("agent_id":"a1b2",)"}) {
    SCOPED_TRACE(agent);
    // agent ends with a comma for report_with's use, so the comma is dropped before the text is
    // appended as the hook's last key.
    const std::string hook_text = hook + (agent.empty() ? "" : "," + agent.substr(0, agent.size() - 1)) + "}";
    auto observed = adapter->observe(fill(hook_text), NOW);
    ASSERT_TRUE(observed && observed->has_value());
    auto reported = adapter->report(fill(report_with(stage, agent)), NOW);
    ASSERT_TRUE(reported.has_value());
    EXPECT_EQ(reported->invocation_id, (*observed)->invocation_id);
    EXPECT_NE(reported->event_id, (*observed)->event_id);
    // The same report sent twice is one event; another report id is another.
    EXPECT_EQ(adapter->report(fill(report_with(stage, agent)), NOW)->event_id, reported->event_id);
    auto other = fill(report_with(stage, agent));
    // Only report_id changes, from r-1 to r-2.
    other.replace(other.find("r-1"), 3, "r-2");
    EXPECT_NE(adapter->report(other, NOW)->event_id, reported->event_id);
  }
  // Another agent, or none, is another invocation.
  auto a = adapter->report(fill(report_with(stage, R"("agent_id":"a1b2",)")), NOW);
  auto b = adapter->report(fill(report_with(stage, R"("agent_id":"zz",)")), NOW);
  // A null agent_id counts as absent, so c is the plain invocation and differs from a.
  auto c = adapter->report(fill(report_with(stage, R"("agent_id":null,)")), NOW);
  ASSERT_TRUE(a && b && c);
  EXPECT_NE(a->invocation_id, b->invocation_id);
  EXPECT_NE(a->invocation_id, c->invocation_id);
}

// Every case must be refused with its own kind. A bad name is caught before the folder is
// resolved, while agent_id is checked only after the folder is found to be inside.
TEST_F(Report, RefusesWhatBreaksItsFormat) {
  struct Case {
    std::string payload;
    Kind kind;
  };
  const std::string stage = R"({"type":"stage","stage":"started"})";
  // Builds a passed outcome with both count texts inserted verbatim, so cases can try raw JSON
  // number forms.
  auto outcome = [](const std::string& passed, const std::string& failed) {
    return R"({"type":"outcome","outcome":"passed","checks_passed":)" + passed + R"(,"checks_failed":)" + failed +
           "}";
  };
  // Counts accept only plain integer literals, so 1.0, 1e0, a quoted "1", -1, 4294967296 and a
  // value beyond 64 bits are all refused. Result types and stage names in another letter case, a
  // non-object result and a result key from the other type are refused too.
  const Case cases[] = {
      // Keys of the report and of its result.
      {report_with(stage, R"("extra":1,)"), Kind::InvalidInput},
      {report_with(stage, R"("transcript_path":"/x",)"), Kind::InvalidInput},
      {report_with(stage, R"("report_id":"r-1",)"), Kind::InvalidInput},
      {R"({"session_id":"s1","cwd":"@ROOT@","invocation_id":"t","report_id":"r","skill":"k"})",
       Kind::InvalidInput},
      {R"({"session_id":"s1","cwd":"@ROOT@","report_id":"r","skill":"k","result":)" + stage + "}",
       Kind::InvalidInput},
      {report_with(R"({"type":"stage","stage":"started","note":"x"})"), Kind::InvalidInput},
      {report_with(R"({"type":"stage","stage":"started","outcome":"passed"})"), Kind::InvalidInput},
      {report_with(R"({"type":"stage","type":"stage","stage":"started"})"), Kind::InvalidInput},
      {report_with(R"({"stage":"started"})"), Kind::InvalidInput},
      {report_with(R"({"type":"progress","stage":"started"})"), Kind::InvalidInput},
      {report_with(R"({"type":"Stage","stage":"started"})"), Kind::InvalidInput},
      {report_with(R"({"type":null,"stage":"started"})"), Kind::InvalidInput},
      {report_with(R"({"type":"stage","stage":"Started"})"), Kind::InvalidInput},
      {report_with(R"({"type":"stage","stage":0})"), Kind::InvalidInput},
      {report_with(R"({"type":"outcome","outcome":"passed","checks_passed":1})"), Kind::InvalidInput},
      {report_with(R"("stage")"), Kind::InvalidInput},
      {report_with("null"), Kind::InvalidInput},
      // Nothing may follow the one JSON value, not even behind a NUL byte.
      {report_with(stage) + std::string("\0", 1), Kind::InvalidInput},
      {report_with(stage) + std::string("\0,\"extra\":1}", 12), Kind::InvalidInput},
      // Check counts: JSON integers from 0 to 4,294,967,295.
      {report_with(outcome("-1", "0")), Kind::InvalidInput},
      {report_with(outcome("0", "4294967296")), Kind::InvalidInput},
      {report_with(outcome("1.0", "0")), Kind::InvalidInput},
      {report_with(outcome("1e0", "0")), Kind::InvalidInput},
      {report_with(outcome("\"1\"", "0")), Kind::InvalidInput},
      {report_with(outcome("18446744073709551616", "0")), Kind::InvalidInput},
      // Field rules.
      {R"({"session_id":"s1","cwd":"@ROOT@","invocation_id":"t","report_id":"r 1","skill":"k","result":)" +
           stage + "}",
       Kind::InvalidInput},
      {R"({"session_id":"s1","cwd":"@ROOT@","invocation_id":"t","report_id":"r","skill":"a/b","result":)" +
           stage + "}",
       Kind::InvalidInput},
      {R"({"session_id":"s1","cwd":"@ROOT@","invocation_id":"","report_id":"r","skill":"k","result":)" + stage +
           "}",
       Kind::InvalidInput},
      {R"({"session_id":"s1","cwd":"@ROOT@","invocation_id":")" + std::string(257, 'i') +
           R"(","report_id":"r","skill":"k","result":)" + stage + "}",
       Kind::InvalidInput},
      {R"({"session_id":"","cwd":"@ROOT@","invocation_id":"t","report_id":"r","skill":"k","result":)" + stage +
           "}",
       Kind::InvalidInput},
      {report_with(stage, R"("agent_id":"",)"), Kind::InvalidInput},
      {report_with(stage, R"("agent_id":7,)"), Kind::InvalidInput},
      {R"({"session_id":"s1","cwd":null,"invocation_id":"t","report_id":"r","skill":"k","result":)" + stage + "}",
       Kind::InvalidInput},
      // Folder.
      {R"({"session_id":"s1","cwd":"@BASE@/proj-other","invocation_id":"t","report_id":"r","skill":"k",)"
       R"("result":)" +
           stage + "}",
       Kind::OutsideProject},
      {R"({"session_id":"s1","cwd":"@ROOT@/gone","invocation_id":"t","report_id":"r","skill":"k","result":)" +
           stage + "}",
       Kind::Io},
      // A bad name is refused before the folder is looked at.
      {R"({"session_id":"s1","cwd":"@BASE@/proj-other","invocation_id":"t","report_id":"","skill":"k",)"
       R"("result":)" +
           stage + "}",
       Kind::InvalidInput},
      // An agent id is checked only once the folder is known to be inside.
      {R"({"session_id":"s1","cwd":"@BASE@/proj-other","invocation_id":"t","report_id":"r","skill":"k",)"
       R"("agent_id":"","result":)" +
           stage + "}",
       Kind::OutsideProject},
  };
  for (const auto& c : cases) {
    auto r = adapter->report(fill(c.payload), NOW);
    ASSERT_FALSE(r.has_value()) << c.payload;
    // kind_name makes a mismatch print both kinds by name.
    EXPECT_EQ(kind_name(r.error().kind), kind_name(c.kind)) << c.payload;
  }
}

}  // namespace
