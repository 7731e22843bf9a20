// The real window shares a project with a game as a person would: an API key saved through the account
// dialog against the loopback service, then the cloud panel's games, consent, sync and history, down to
// what the service holds.
#include <algorithm>
#include <string>
#include <vector>

#include "account_dialog.hpp"
#include "cloud_panel.hpp"
#include "fake_service.hpp"
#include "skill_monitor/journal_files.hpp"

namespace {

using namespace a11y_test;

// The key the fake service accepts (set_token below) and the one typed into the account dialog;
// both must match for the connection to be stored.
constexpr std::string_view TOKEN = "tvk_live_window-run";
// The service lists this id under the name "Window Game", which is the label the panel's selector
// is driven by.
constexpr std::string_view GAME = "g-window";

using CloudWindowTest = WindowFixture;

// The lines of the shared history list, read inside the cloud panel only: the timeline lists the same
// skills.
std::vector<std::string> history_lines(AtspiAccessible* app) {
  std::vector<std::string> lines;
  // With the panel closed the list is empty, so the wait on the history count keeps polling
  // instead of matching timeline items.
  Node panel = cloud_panel(app);
  if (!panel) return lines;
  walk(panel.p, [&](AtspiAccessible* a) {
    if (atspi_accessible_get_role(a, nullptr) == ATSPI_ROLE_LIST_ITEM) lines.push_back(text_of(a));
    return false;
  });
  return lines;
}

// Joins the ids with a trailing space each, only for readable failure messages.
std::string ids_text(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) out += id + " ";
  return out;
}

TEST_F(CloudWindowTest, KeySavedInTheDialogThenEventsSyncedAndShownFromTheCloud) {
  fake::FakeService service;
  service.set_token(std::string(TOKEN));
  // One game in the list, so enabling sharing has exactly one choice.
  service.set_games({{"games", json::array({{{"gameId", GAME}, {"name", "Window Game"}}})}});

  step("record three events by hook runs");
  // A session start plus two skill uses give the three events the sizes below and the sync text's
  // "3 accepted" depend on.
  hook({{"hook_event_name", "SessionStart"}, {"session_id", "s-1"}, {"cwd", folder.string()}});
  hook(skill_use("use-1", "lint"));
  hook(skill_use("use-2", "deploy"));
  const auto recorded = recorded_event_ids();
  ASSERT_TRUE(recorded);
  const std::vector<std::string>& local = *recorded;
  ASSERT_EQ(local.size(), 3u);

  step("start the application");
  RunningApp app(data, scratch);
  Node window;
  ASSERT_NO_FATAL_FAILURE(appear(app, window));
  const auto dialog = [&] { return by_role_and_name(window.p, ATSPI_ROLE_DIALOG, "Drovane account connection"); };

  step("open the account dialog");
  ASSERT_TRUE(pressed(window.p, Deadline(), "Account connection", [&] { return static_cast<bool>(dialog()); }));

  step("save the key and both origins as typed");
  // Twice the usual limit, since saving types the key and both origins before the keyring is
  // checked.
  const bool stored = save_key_connection(window.p, Deadline(2 * STEP_LIMIT), std::string(TOKEN), service.origin());
  // On failure the message shows the keyring's content, the accessibility outline and the app's
  // log.
  ASSERT_TRUE(stored) << "step \"" << current_step() << "\": the keyring holds " << saved_connection().dump() << "\n"
                      << outline(window.p) << test_support::slurp(scratch / "app.log");

  step("the dialog says connected");
  ASSERT_TRUE(waited(window.p, Deadline(), "the connected message", [&] {
    return any_text(window.p, "Connected for this app. Cloud sharing still requires project consent.");
  })) << test_support::slurp(scratch / "app.log");
  step("close the account dialog");
  ASSERT_TRUE(pressed(window.p, Deadline(), "Close account connection", [&] { return !dialog(); }));

  const auto panel_open = [&] {
    return static_cast<bool>(cloud_panel(window.p));
  };
  const auto game_list = [&] { return shows(window.p, ATSPI_ROLE_COMBO_BOX, "Destination game"); };
  step("open the cloud panel");
  ASSERT_TRUE(pressed(window.p, Deadline(), "Cloud history", panel_open));
  step("load the games");
  // The press succeeds only once the "Destination game" selector shows, which needs the games
  // answer from the service.
  ASSERT_TRUE(pressed(window.p, Deadline(), "Load my games", game_list));
  ASSERT_NO_FATAL_FAILURE(enable_sharing(window, "Window Game"));
  step("sync now");
  // Three accepted matches the three recorded events; any other count means the upload did not
  // carry them all.
  const std::string synced =
      "3 accepted · 0 rejected · 0 pending · 0 outside the upload time window. No events pending.";
  ASSERT_TRUE(pressed(window.p, Deadline(), "Sync now", [&] { return any_text(window.p, synced); }));

  step("view the cloud history");
  // Waits until the panel lists as many lines as there are local events.
  ASSERT_TRUE(pressed(window.p, Deadline(), "View cloud history",
                      [&] { return history_lines(window.p).size() == local.size(); }));
  const auto lines = history_lines(window.p);
  ASSERT_EQ(lines.size(), local.size());
  // Expected in recording order, matched by substring with the " · " separators around each
  // skill's name.
  const std::vector<std::string> wanted = {" · Session · ", " · lint · ", " · deploy · "};
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    EXPECT_NE(lines[i].find(wanted[i]), std::string::npos) << "line " << i << ": " << lines[i];
  }

  step("compare with what the service holds");
  // Exactly the recorded events, once each, under the project id the uploads named.
  const std::string project = service.uploaded_project(std::string(GAME));
  ASSERT_FALSE(project.empty()) << "no upload reached the service";
  std::vector<std::string> held;
  for (const auto& e : service.stored(std::string(GAME), project)) held.push_back(e["event_id"]);
  // The service must hold the recorded ids in the same order and count as the local journal.
  EXPECT_EQ(held, local) << ids_text(held) << "| " << ids_text(local);
  // No event was uploaded more than once.
  EXPECT_TRUE(service.sent_twice().empty());
}

}  // namespace
