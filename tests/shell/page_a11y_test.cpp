// The real application read the way assistive technology reads it: events recorded by real hook runs
// reach the page, one recorded while the window is open shows up, "Pause collection" pauses the project on
// disk, a managed skill is listed and removed from the packages panel, and the account dialog opens and
// closes by its own button.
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
