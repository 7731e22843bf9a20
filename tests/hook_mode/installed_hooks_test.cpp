// The whole road as a user meets it: approve a folder, install the hooks, then let a shell run the exact
// command lines from the project's settings file with the payloads Claude Code sends.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "hook_fixture.hpp"
#include "skill_monitor_testing/fake_app_handle.hpp"
#include "skill_monitor/feed.hpp"
#include "skill_monitor/history.hpp"
#include "skill_monitor/hook_setup.hpp"

namespace {

using namespace hook_mode_test;

// Runs one command line through /bin/sh with the payload on standard input.
Ran shell(const std::string& line, const std::string& payload, const fs::path& scratch) {
  return run({"/bin/sh", "-c", line}, payload, scratch);
}

class InstalledHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "drovane-installed-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // Blanks, a quote and a dollar sign in the folders reach the hook mode unchanged through the quoting.
    base = fs::canonical(pattern) / "it's $HOME here";
    folder = base / "my project";
    scratch = base / "scratch";
    fs::create_directories(folder);
    fs::create_directories(scratch);
    app.emplace(base / "data");
    app->executable = DROVANE;
    app->folder_answers.push_back(sm::DialogAnswer::chosen(folder));
    auto added = sm::monitor_pick_project(*app);
    ASSERT_TRUE(added.has_value()) << added.error().message;
    id = (*added)["selectedProjectId"].get<std::string>();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(base.parent_path(), ec);
  }

  json settings() const { return json::parse(slurp(folder / ".claude" / "settings.local.json")); }

  std::vector<telemetry_core::Event> stored() const {
    auto feed = sm::monitor_feed(*app, id);
    EXPECT_TRUE(feed.has_value());
    return feed ? feed->events : std::vector<telemetry_core::Event>{};
  }

  std::optional<sm::FakeAppHandle> app;
  fs::path base, folder, scratch;
  std::string id;
};

TEST_F(InstalledHooks, CommandLinesFromTheSettingsFileRecordEvents) {
  auto preview = sm::monitor_hook_preview(*app, id);
  ASSERT_TRUE(preview.has_value()) << preview.error().message;
  auto installed = sm::monitor_install_hooks(*app, id);
  ASSERT_TRUE(installed.has_value()) << installed.error().message;

  const json hooks = settings()["hooks"];
  const std::string line = hooks["SessionStart"][0]["hooks"][0]["command"].get<std::string>();
  EXPECT_EQ(line, (*preview)["command"].get<std::string>());
  for (const char* name : {"PreToolUse", "PostToolUse", "PostToolUseFailure"}) {
    EXPECT_EQ(hooks[name][0]["matcher"], "Skill") << name;
    EXPECT_EQ(hooks[name][0]["hooks"][0]["command"], line) << name;
  }

  const std::string cwd = folder.string();
  const json common = {{"session_id", "abc-123"}, {"transcript_path", "/tmp/t.jsonl"}, {"cwd", cwd}};
  auto payload = [&](json extra) {
    json p = common;
    p.update(extra);
    return p.dump();
  };
  const std::string payloads[] = {
      payload({{"hook_event_name", "SessionStart"}, {"source", "startup"}}),
      payload({{"hook_event_name", "PreToolUse"}, {"tool_name", "Skill"}, {"tool_use_id", "toolu_1"},
               {"tool_input", {{"skill", "lint"}}}}),
      payload({{"hook_event_name", "PreToolUse"}, {"tool_name", "Bash"}, {"tool_use_id", "toolu_2"},
               {"tool_input", {{"command", "ls"}}}}),
      payload({{"hook_event_name", "PostToolUse"}, {"tool_name", "Skill"}, {"tool_use_id", "toolu_1"},
               {"tool_input", {{"skill", "lint"}}}, {"tool_response", {{"success", true}}}}),
      payload({{"hook_event_name", "SessionEnd"}, {"reason", "exit"}}),
  };
  for (const auto& p : payloads) {
    expect_silent_success(shell(line, p, scratch));
  }

  // A skill's own report, through the report command line and an input example the app offers.
  auto report = sm::monitor_report_preview(*app, id);
  ASSERT_TRUE(report.has_value()) << report.error().message;
  json example = (*report)["inputExample"];
  example["cwd"] = cwd;
  example["session_id"] = "abc-123";
  Ran reported = shell((*report)["command"].get<std::string>(), example.dump(), scratch);
  EXPECT_EQ(reported.status, 0);
  EXPECT_EQ(reported.err, "");

  auto events = stored();
  std::vector<std::string> kinds;
  for (const auto& e : events) kinds.emplace_back(telemetry_core::type_text(e.activity.kind));
  EXPECT_EQ(kinds, (std::vector<std::string>{"session_started", "invoked", "instructions_loaded",
                                             "session_ended", "outcome_reported"}));

  // After removal the same line still runs, and records nothing.
  ASSERT_TRUE(sm::monitor_uninstall_hooks(*app, id).has_value());
  EXPECT_TRUE(settings()["hooks"]["SessionStart"].empty());
  Ran after = shell(line, payloads[0], scratch);
  EXPECT_EQ(after.status, 0);
  EXPECT_EQ(stored().size(), events.size());
}

}  // namespace
