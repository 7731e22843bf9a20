// How answers cross the page's bridge, as text: the cases the bridge script is tested over too, the request's
// instance name, the threshold, and that the embedded script is the bridge's file.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "shell/answer_memory.hpp"

namespace tollerwick_drovane {
namespace {

using nlohmann::ordered_json;

// Reads the whole file in binary mode, so the comparisons below see its bytes exactly as written,
// line endings included.
std::string slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The envelope a step answers with, as the dispatch writes it: compact, keys in the order given.
std::string envelope_of(const ordered_json& step) {
  // A failing step's envelope carries the step's own error value; ordered_json keeps "ok" ahead of
  // "error" as the dispatch writes them.
  if (step.contains("error")) return ordered_json{{"ok", false}, {"error", step["error"]}}.dump();
  // Built by concatenation so the success envelope is exactly `{"ok":true,"value":` plus the
  // compact dump of the value, with no reordering.
  return R"({"ok":true,"value":)" + step["value"].dump() + "}";
}

std::string expected_crossing(const ordered_json& step, const std::string& envelope) {
  std::string form = step["crossed"];
  // A trailing '$' in a case's "crossed" form stands for the whole envelope: the form "#1:$" with
  // envelope E is expected to cross as "#1:" followed by E.
  if (form.ends_with('$')) form.replace(form.size() - 1, 1, envelope);
  return form;
}

TEST(AnswerMemory, CrossesEveryCaseTheBridgeIsTestedOver) {
  const auto doc = ordered_json::parse(slurp(DROVANE_CROSSING_CASES));
  ASSERT_FALSE(doc["cases"].empty());
  for (const auto& c : doc["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    // Each case gets a fresh memory built with the threshold from the cases file, so no case sees
    // what an earlier one held.
    AnswerMemory memory(doc["rememberedFrom"].get<std::size_t>());
    int n = 0;
    for (const auto& step : c["steps"]) {
      SCOPED_TRACE("step " + std::to_string(++n));
      // A committed step only tells the memory the page committed; it produces no crossing and
      // nothing to compare.
      if (step.value("committed", false)) {
        memory.page_committed();
        continue;
      }
      const std::string envelope = envelope_of(step);
      // Steps name no page or command unless they need to, defaulting to "a1" and "monitor_feed";
      // an answer counts as reusable only when its step has no error.
      const auto crossed = memory.crossing(step.value("page", std::string("a1")),
                                           step.value("command", std::string("monitor_feed")),
                                           !step.contains("error"), envelope);
      // Every step that is not a commit must put something across the bridge.
      ASSERT_TRUE(crossed);
      EXPECT_EQ(*crossed, expected_crossing(step, envelope));
    }
  }
}

TEST(AnswerMemory, RemembersOnlyLargeAnswersToANamedInstanceAndCommand) {
  // The wrapper adds 22 characters, so small is REMEMBERED_FROM - 8 long and stays under the
  // threshold, while large is REMEMBERED_FROM + 22 long.
  const std::string small = R"({"ok":true,"value":")" + std::string(REMEMBERED_FROM - 30, 'x') + R"("})";
  const std::string large = R"({"ok":true,"value":")" + std::string(REMEMBERED_FROM, 'x') + R"("})";
  ASSERT_LT(small.size(), REMEMBERED_FROM);
  AnswerMemory memory;
  const auto crossing = [&](const std::string& instance, const std::string& command, bool reusable,
                            const std::string& envelope) -> std::string {
    const auto crossed = memory.crossing(instance, command, reusable, envelope);
    return crossed ? *crossed : "(nothing crosses)";
  };
  // A short answer crosses unchanged every time, so repeating it below changes nothing.
  EXPECT_EQ(crossing("a1", "monitor_feed", true, small), small);
  EXPECT_EQ(crossing("a1", "monitor_feed", true, small), small);
  // The first large answer crosses tagged "#1:" ahead of its full text; the identical repeat then
  // crosses as the short reference "@1".
  EXPECT_EQ(crossing("a1", "monitor_feed", true, large), "#1:" + large);
  EXPECT_EQ(crossing("a1", "monitor_feed", true, large), "@1");
  // Without an instance or a command nothing can be held, and what is held stays.
  EXPECT_EQ(crossing("", "monitor_feed", true, large), large);
  // An empty command is treated like an empty instance: the answer crosses whole and nothing is
  // held for it.
  EXPECT_EQ(crossing("a1", "", true, large), large);
  // The answer held under "a1" and "monitor_feed" survives the unheld crossings in between.
  EXPECT_EQ(crossing("a1", "monitor_feed", true, large), "@1");
  // A failure is never held, however long.
  EXPECT_EQ(crossing("a1", "monitor_export_history", false, large), large);
}

TEST(BridgeRequest, TakesTheInstanceNameOnlyWhenItIsTheBridgesForm) {
  const std::string body = R"({"cmd":"monitor_status","args":{}})";
  const struct {
    std::string message;
    std::string instance;
    std::string body;
  } cases[] = {
      {"0af9\n" + body, "0af9", body},
      {std::string(32, 'f') + "\n" + body, std::string(32, 'f'), body},
      {std::string(33, 'f') + "\n" + body, "", std::string(33, 'f') + "\n" + body},
      {"\n" + body, "", "\n" + body},
      {"0AF9\n" + body, "", "0AF9\n" + body},
      {"0a f9\n" + body, "", "0a f9\n" + body},
      {body, "", body},
      {"", "", ""},
  };
  // A name crosses only when it is lowercase like "0af9" or 32 'f's before the first newline; 33
  // characters, an empty name, uppercase, a space or no newline leave the instance empty and the
  // body the whole message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const BridgeRequest r = read_bridge_request(c.message);
    EXPECT_EQ(r.instance, c.instance);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST(BridgeScript, IsTheBridgeFileAsWritten) {
  // Compared byte for byte with the file at DROVANE_BRIDGE_SCRIPT.
  EXPECT_EQ(bridge_script(), slurp(DROVANE_BRIDGE_SCRIPT));
}

}  // namespace
}  // namespace tollerwick_drovane
