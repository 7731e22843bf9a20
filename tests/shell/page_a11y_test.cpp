// The real application read the way assistive technology reads it: events recorded by real hook runs
// reach the page, one recorded while the window is open shows up, "Pause collection" pauses the project on
// disk, a managed skill is listed and removed from the packages panel, and the account dialog opens and
// closes by its own button.
#include <fstream>

#include "a11y_support.hpp"
#include "skill_monitor_testing/fake_app_handle.hpp"
#include "skill_monitor/packages/install.hpp"

namespace {

using PageA11yTest = a11y_test::WindowFixture;
using namespace a11y_test;

TEST_F(PageA11yTest, RecordedEventsReachThePageAndPauseReachesTheDisk) {
  hook({{"hook_event_name", "SessionStart"}, {"session_id", "s-1"}, {"cwd", folder.string()}});
  hook(skill_use("use-1", "lint"));

  RunningApp app(data, scratch);
  Node window;
  ASSERT_NO_FATAL_FAILURE(appear(app, window));
  ASSERT_TRUE(eventually([&] { return entries(window.p) == 2; }))
      << "the timeline never listed the two recorded events (now " << entries(window.p) << ")\n"
      << outline(window.p);
  EXPECT_TRUE(any_text(window.p, "Skill invoked"));

  // Recorded while the window is open: the page's own polling brings it in.
  hook(skill_use("use-2", "deploy"));
  EXPECT_TRUE(eventually([&] { return entries(window.p) == 3; }))
      << "the new event never appeared (now " << entries(window.p) << ")";
  EXPECT_TRUE(any_text(window.p, "deploy"));

  ASSERT_FALSE(paused_on_disk());
  ASSERT_TRUE(eventually([&] { return press(window.p, "Project settings"); }));
  ASSERT_TRUE(eventually([&] { return press(window.p, "Pause collection"); }));
  EXPECT_TRUE(eventually([&] { return paused_on_disk(); })) << "projects.json never said paused";
  EXPECT_TRUE(eventually([&] { return static_cast<bool>(by_role_and_name(window.p, ATSPI_ROLE_PUSH_BUTTON,
                                                                          "Resume collection")); }));
}

// The skill is installed through the backend's own preview and install before the window opens, as an
// earlier session of the app would have left it; the page then lists and removes it.
TEST_F(PageA11yTest, ManagedSkillIsListedAndRemovedFromThePackagesPanel) {
  const fs::path source = dir.path() / "downloads" / "lint";
  fs::create_directories(source);
  std::ofstream(source / "SKILL.md") << "---\nname: lint\nversion: 1.2.0\n---\nCheck the code.\n";
  {
    sm::FakeAppHandle installer(data / "io.tollerwick.drovane");
    installer.folder_answers.push_back(sm::DialogAnswer::chosen(source));
    auto preview = skill_monitor::packages::monitor_skill_package_preview(installer, id);
    ASSERT_TRUE(preview && preview->is_object()) << (preview ? preview->dump() : preview.error().message);
    auto installed = skill_monitor::packages::monitor_skill_package_install(
        installer, id, (*preview)["previewId"].get<std::string>());
    ASSERT_TRUE(installed) << installed.error().message;
  }
  const fs::path target = folder / ".claude" / "skills" / "lint";
  ASSERT_TRUE(fs::exists(target / "SKILL.md"));

  RunningApp app(data, scratch);
  Node window;
  ASSERT_NO_FATAL_FAILURE(appear(app, window));

  ASSERT_TRUE(eventually([&] { return press(window.p, "Manage skills"); }));
  ASSERT_TRUE(eventually([&] { return any_text(window.p, "Matches installed package"); }))
      << "the managed skill was never listed\n" << outline(window.p);
  ASSERT_TRUE(eventually([&] { return press(window.p, "Remove lint"); }));
  ASSERT_TRUE(eventually([&] { return press(window.p, "Confirm removal"); }));
  EXPECT_TRUE(eventually([&] { return !fs::exists(target); })) << "the skill folder is still there";
  EXPECT_TRUE(eventually([&] {
    return any_text(window.p, "No skills installed by Tollerwick in this project yet. Existing skills are still "
                              "discovered in the sidebar.");
  })) << outline(window.p);
}

// The dialog is the page's one modal: the window must expose it, its close button and its first mode by
// the names the page gives them.
TEST_F(PageA11yTest, AccountDialogOpensAndClosesByItsOwnButton) {
  RunningApp app(data, scratch);
  Node window;
  ASSERT_NO_FATAL_FAILURE(appear(app, window));
  const auto dialog = [&] { return by_role_and_name(window.p, ATSPI_ROLE_DIALOG, "Drovane account connection"); };
  ASSERT_TRUE(eventually([&] { return press(window.p, "Account connection"); })) << outline(window.p);
  ASSERT_TRUE(eventually([&] { return static_cast<bool>(dialog()); })) << outline(window.p);
  // Whatever the session's secret store answers, the dialog settles on the form or on its retry button.
  EXPECT_TRUE(eventually([&] {
    return by_role_and_name(window.p, ATSPI_ROLE_RADIO_BUTTON, "Sign in to Tollerwick") ||
           by_role_and_name(window.p, ATSPI_ROLE_PUSH_BUTTON, "Retry connection check");
  })) << outline(window.p);
  ASSERT_TRUE(press(window.p, "Close account connection"));
  EXPECT_TRUE(eventually([&] { return !dialog(); })) << outline(window.p);
}

}  // namespace


