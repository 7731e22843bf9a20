// The real application read the way assistive technology reads it: events recorded by real hook runs
// reach the page, one recorded while the window is open shows up, "Pause collection" pauses the project on
// disk, a failed hook install is made good once its cause is mended, a managed skill is listed and removed
// from the packages panel, and the account dialog opens and closes by its own button.
#include <fstream>

#include "a11y_support.hpp"
#include "managed_skill.hpp"

namespace {

using PageA11yTest = a11y_test::WindowFixture;
using namespace a11y_test;

TEST_F(PageA11yTest, RecordedEventsReachThePageAndPauseReachesTheDisk) {
  step("record two events by hook runs");
  hook({{"hook_event_name", "SessionStart"}, {"session_id", "s-1"}, {"cwd", folder.string()}});
  hook(skill_use("use-1", "lint"));

  step("start the application");
  RunningApp app(data, scratch);
  Node window;
  ASSERT_NO_FATAL_FAILURE(appear(app, window));
  step("the timeline lists both events");
  ASSERT_TRUE(waited(window.p, Deadline(), "two entries in the timeline", [&] { return entries(window.p) == 2; }));
  EXPECT_TRUE(any_text(window.p, "Skill invoked"));

  // Recorded while the window is open: the page's own polling brings it in.
  step("an event recorded while the window is open shows up");
  hook(skill_use("use-2", "deploy"));
  ASSERT_TRUE(waited(window.p, Deadline(), "three entries in the timeline", [&] { return entries(window.p) == 3; }));
  EXPECT_TRUE(any_text(window.p, "deploy"));

  ASSERT_FALSE(paused_on_disk());
  step("open the project settings");
  const auto pause_shown = [&] { return shows(window.p, ATSPI_ROLE_PUSH_BUTTON, "Pause collection"); };
  ASSERT_TRUE(pressed(window.p, Deadline(), "Project settings", pause_shown));
  step("pause collection");
  const auto paused = [&] { return paused_on_disk() && shows(window.p, ATSPI_ROLE_PUSH_BUTTON, "Resume collection"); };
  ASSERT_TRUE(pressed(window.p, Deadline(), "Pause collection", paused)) << "projects.json paused: " << paused_on_disk();
}

// The skill is installed through the backend's own preview and install before the window opens, as an
// earlier session of the app would have left it; the page then lists and removes it.
TEST_F(PageA11yTest, ManagedSkillIsListedAndRemovedFromThePackagesPanel) {
  step("install a skill through the backend");
  ASSERT_NO_FATAL_FAILURE(install_managed_skill(data, id, dir.path() / "downloads", "lint", "1.2.0", "Check the code."));
  const fs::path target = folder / ".claude" / "skills" / "lint";
  ASSERT_TRUE(fs::exists(target / "SKILL.md"));

  step("start the application");
  RunningApp app(data, scratch);
  Node window;
  ASSERT_NO_FATAL_FAILURE(appear(app, window));

  step("open the packages panel");
  ASSERT_TRUE(pressed(window.p, Deadline(), "Manage skills",
                      [&] { return any_text(window.p, "Matches installed package"); }));
  step("ask to remove the skill");
  ASSERT_TRUE(pressed(window.p, Deadline(), "Remove lint",
                      [&] { return shows(window.p, ATSPI_ROLE_PUSH_BUTTON, "Confirm removal"); }));
  step("confirm the removal");
  ASSERT_TRUE(pressed(window.p, Deadline(), "Confirm removal", [&] { return !fs::exists(target); }))
      << "the skill folder is still there";
  step("the panel says no skill is managed");
  EXPECT_TRUE(waited(window.p, Deadline(), "the empty packages text", [&] {
    return any_text(window.p, "No skills installed by Tollerwick in this project yet. Existing skills are still "
                              "discovered in the sidebar.");
  }));
}

// An install uses its preview up even when it fails, so the page asks for a new preview at once: a cause
// that a preview still refuses closes the review with its error, one that it passes leaves the review's
// button able to install.
TEST_F(PageA11yTest, AFailedHookInstallInstallsOnceItsCauseIsMended) {
  const fs::path settings = folder / ".claude" / "settings.local.json";
  const auto managed_entries = [&] {
    std::error_code ec;
    if (!fs::is_regular_file(settings, ec)) return -1;
    std::ifstream in(settings);
    const json value = json::parse(in, nullptr, false);
    if (!value.is_object() || !value.contains("hooks")) return 0;
    int count = 0;
    for (const auto& [event, list] : value["hooks"].items()) {
      for (const auto& entry : list) count += entry.dump().find(id) != std::string::npos ? 1 : 0;
    }
    return count;
  };
  const auto write_settings = [&](const json& value) {
    fs::remove(settings);
    std::ofstream(settings) << value.dump();
  };
  fs::create_directories(settings.parent_path());
  write_settings({{"model", "kept"}});

  step("start the application");
  RunningApp app(data, scratch);
  Node window;
  ASSERT_NO_FATAL_FAILURE(appear(app, window));
  const auto reviewing = [&] { return shows(window.p, ATSPI_ROLE_PUSH_BUTTON, "Install project hooks"); };
  const auto installed_notice = [&] {
    return any_text(window.p, "Project hooks installed. Start a new Claude session in this project to collect drovane.");
  };
  step("open the project settings");
  ASSERT_TRUE(pressed(window.p, Deadline(), "Project settings",
                      [&] { return shows(window.p, ATSPI_ROLE_PUSH_BUTTON, "Review hooks"); }));
  step("review the hooks");
  ASSERT_TRUE(pressed(window.p, Deadline(), "Review hooks", reviewing));

  step("make the settings file a folder, then install: refused, and the review closes");
  fs::remove(settings);
  fs::create_directory(settings);
  ASSERT_TRUE(pressed(window.p, Deadline(), "Install project hooks",
                      [&] { return any_text(window.p, "Unsafe file path") && !reviewing(); }));
  EXPECT_TRUE(fs::is_directory(settings));

  step("mend the settings file, review again and install");
  fs::remove(settings);
  write_settings({{"model", "kept"}});
  ASSERT_TRUE(pressed(window.p, Deadline(), "Review hooks", reviewing));
  ASSERT_TRUE(pressed(window.p, Deadline(), "Install project hooks",
                      [&] { return managed_entries() == 5 && installed_notice() && !reviewing(); }))
      << "managed entries in the settings file: " << managed_entries();

  step("review, then edit the settings file: the install is refused and the review stays");
  ASSERT_TRUE(pressed(window.p, Deadline(), "Review hooks", reviewing));
  {
    std::ifstream in(settings);
    json value = json::parse(in, nullptr, false);
    ASSERT_TRUE(value.is_object());
    value["env"] = json::object();
    write_settings(value);
  }
  ASSERT_TRUE(pressed(window.p, Deadline(), "Install project hooks", [&] {
    return any_text(window.p, "Settings changed after preview; preview again before installing") && reviewing();
  }));

  step("the same button installs");
  ASSERT_TRUE(pressed(window.p, Deadline(), "Install project hooks",
                      [&] { return installed_notice() && !reviewing(); }));
  EXPECT_EQ(managed_entries(), 5);
  std::ifstream in(settings);
  const json after = json::parse(in, nullptr, false);
  EXPECT_EQ(after.value("model", ""), "kept");
  EXPECT_TRUE(after.contains("env"));
}

// The dialog is the page's one modal: the window must expose it, its close button and its first mode by
// the names the page gives them.
TEST_F(PageA11yTest, AccountDialogOpensAndClosesByItsOwnButton) {
  step("start the application");
  RunningApp app(data, scratch);
  Node window;
  ASSERT_NO_FATAL_FAILURE(appear(app, window));
  const auto dialog = [&] { return by_role_and_name(window.p, ATSPI_ROLE_DIALOG, "Drovane account connection"); };
  step("open the account dialog");
  ASSERT_TRUE(pressed(window.p, Deadline(), "Account connection", [&] { return static_cast<bool>(dialog()); }));
  // The keyring of this run is empty, so the dialog settles on the form; its retry button would say the
  // store could not be read.
  step("the dialog settles on its form");
  EXPECT_TRUE(waited(window.p, Deadline(), "the sign-in form or the retry button", [&] {
    return shows(window.p, ATSPI_ROLE_RADIO_BUTTON, "Sign in to Tollerwick") ||
           shows(window.p, ATSPI_ROLE_PUSH_BUTTON, "Retry connection check");
  }));
  step("close the dialog by its own button");
  ASSERT_TRUE(pressed(window.p, Deadline(), "Close account connection", [&] { return !dialog(); }));
}

}  // namespace
