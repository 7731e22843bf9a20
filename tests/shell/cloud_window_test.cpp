// The real window shares a project with a game as a person would: an API key saved through the account
// dialog against the loopback service, then the cloud panel's games, consent, sync and history, down to
// what the service holds.
#include <algorithm>
#include <string>
#include <vector>

#include "a11y_support.hpp"
#include "fake_service.hpp"
#include "platform/credential_store.hpp"
#include "skill_monitor/journal_files.hpp"

namespace {

using namespace a11y_test;

constexpr std::string_view TOKEN = "tvk_live_window-run";
constexpr std::string_view GAME = "g-window";

using CloudWindowTest = WindowFixture;

// The lines of the shared history list, read inside the cloud panel only: the timeline lists the same
// skills.
std::vector<std::string> history_lines(AtspiAccessible* app) {
  std::vector<std::string> lines;
  Node panel = find(app, [](AtspiAccessible* a) { return name_of(a) == "Cloud history settings"; });
  if (!panel) return lines;
  walk(panel.p, [&](AtspiAccessible* a) {
    if (atspi_accessible_get_role(a, nullptr) == ATSPI_ROLE_LIST_ITEM) lines.push_back(text_of(a));
    return false;
  });
  return lines;
}

// The game's entry in the selector, chosen as a person picks it from the list.
bool choose_game(AtspiAccessible* app, const std::string& label) {
  Node combo = by_role_and_name(app, ATSPI_ROLE_COMBO_BOX, "Destination game");
  if (!combo || !enabled(combo.p)) return false;
  Node option = find(combo.p, [&](AtspiAccessible* a) {
    return atspi_accessible_get_role(a, nullptr) == ATSPI_ROLE_MENU_ITEM && name_of(a) == label;
  });
  if (!option) return false;
  GObjectRef<AtspiAction> action(atspi_accessible_get_action_iface(option.p));
  return action && atspi_action_do_action(action.p, 0, nullptr);
}

std::string ids_text(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) out += id + " ";
  return out;
}

TEST_F(CloudWindowTest, KeySavedInTheDialogThenEventsSyncedAndShownFromTheCloud) {
  fake::FakeService service;
  service.set_token(std::string(TOKEN));
  service.set_games({{"games", json::array({{{"gameId", GAME}, {"name", "Window Game"}}})}});

  hook({{"hook_event_name", "SessionStart"}, {"session_id", "s-1"}, {"cwd", folder.string()}});
  hook(skill_use("use-1", "lint"));
  hook(skill_use("use-2", "deploy"));
  std::vector<std::string> local;
  {
    auto store = sm::store(root / id);
    ASSERT_TRUE(store);
    auto events = store->events(sm::now());
    ASSERT_TRUE(events);
    for (const auto& e : *events) local.push_back(e.event_id);
  }
  ASSERT_EQ(local.size(), 3u);

  RunningApp app(data, scratch);
  Node window;
  ASSERT_NO_FATAL_FAILURE(appear(app, window));
  const auto dialog = [&] { return by_role_and_name(window.p, ATSPI_ROLE_DIALOG, "Drovane account connection"); };

  const auto dialog_open = [&] { return static_cast<bool>(dialog()); };
  ASSERT_TRUE(press_until(window.p, "Account connection", dialog_open)) << outline(window.p);
  ASSERT_TRUE(eventually([&] {
    return activate(window.p, ATSPI_ROLE_RADIO_BUTTON, "Tollerwick account API key");
  })) << outline(window.p);
  // The origins sit in a closed disclosure until it is opened.
  ASSERT_TRUE(eventually([&] {
    return by_role_and_name(window.p, ATSPI_ROLE_ENTRY, "API origin") || open_disclosure(window.p, "Server settings");
  })) << outline(window.p);
  // The key field shows no text, so what the app saved is read back from the keyring: until it holds the
  // typed key and origins, a connection saved with keys that went astray is removed, as a person would,
  // and they are typed and saved again.
  const auto saved = [&] {
    const auto item = platform::secret_service_store("io.tollerwick.drovane", "connection")->read();
    return item ? json::parse(*item, nullptr, false) : json();
  };
  const auto saved_as_typed = [&] {
    const json now = saved();
    return now.is_object() && now.value("token", "") == TOKEN && now.value("base", "") == service.origin() &&
           now.value("dashboard", "") == service.origin();
  };
  ASSERT_TRUE(eventually(
      [&] {
        if (saved_as_typed()) return true;
        if (press(window.p, "Disconnect this app")) return false;
        return type_into(window.p, ATSPI_ROLE_PASSWORD_TEXT, "Tollerwick account API key", std::string(TOKEN)) &&
               type_until(window.p, ATSPI_ROLE_ENTRY, "API origin", service.origin()) &&
               type_until(window.p, ATSPI_ROLE_ENTRY, "Dashboard origin", service.origin()) &&
               type_until(window.p, ATSPI_ROLE_ENTRY, "API origin", service.origin()) &&
               press(window.p, "Save connection") && eventually(saved_as_typed, SETTLE);
      },
      4 * DEADLINE))
      << saved().dump() << "\n" << outline(window.p) << test_support::slurp(scratch / "app.log");
  ASSERT_TRUE(eventually([&] {
    return any_text(window.p, "Connected for this app. Cloud sharing still requires project consent.");
  })) << outline(window.p) << test_support::slurp(scratch / "app.log");
  ASSERT_TRUE(press_until(window.p, "Close account connection", [&] { return !dialog(); })) << outline(window.p);

  const auto panel_open = [&] {
    return static_cast<bool>(find(window.p, [](AtspiAccessible* a) { return name_of(a) == "Cloud history settings"; }));
  };
  const auto game_list = [&] {
    return static_cast<bool>(by_role_and_name(window.p, ATSPI_ROLE_COMBO_BOX, "Destination game"));
  };
  ASSERT_TRUE(press_until(window.p, "Cloud history", panel_open)) << outline(window.p);
  ASSERT_TRUE(press_until(window.p, "Load my games", game_list)) << outline(window.p);
  ASSERT_TRUE(eventually([&] { return choose_game(window.p, "Window Game"); })) << outline(window.p);
  ASSERT_TRUE(eventually([&] { return any_text(window.p, "weighted events per new record"); })) << outline(window.p);
  const std::string consent = "I agree to share this project’s filtered activity with the selected game’s studio.";
  ASSERT_TRUE(eventually([&] {
    Node box = by_role_and_name(window.p, ATSPI_ROLE_CHECK_BOX, consent);
    return (box && checked(box.p)) ||
           (activate(window.p, ATSPI_ROLE_CHECK_BOX, consent) && eventually([&] {
              Node now = by_role_and_name(window.p, ATSPI_ROLE_CHECK_BOX, consent);
              return now && checked(now.p);
            }, SETTLE));
  })) << outline(window.p);
  const auto sharing = [&] { return static_cast<bool>(by_role_and_name(window.p, ATSPI_ROLE_PUSH_BUTTON, "Sync now")); };
  ASSERT_TRUE(press_until(window.p, "Enable cloud sharing", sharing)) << outline(window.p);
  const std::string synced =
      "3 accepted · 0 rejected · 0 pending · 0 outside the upload time window. No events pending.";
  ASSERT_TRUE(press_until(window.p, "Sync now", [&] { return any_text(window.p, synced); })) << outline(window.p);

  ASSERT_TRUE(press_until(window.p, "View cloud history", [&] {
    return history_lines(window.p).size() == local.size();
  })) << outline(window.p);
  const auto lines = history_lines(window.p);
  const std::vector<std::string> wanted = {" · Session · ", " · lint · ", " · deploy · "};
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    EXPECT_NE(lines[i].find(wanted[i]), std::string::npos) << "line " << i << ": " << lines[i];
  }

  // Exactly the recorded events, once each, under the project id the uploads named.
  std::string project;
  for (const auto& r : service.requests()) {
    if (r.method == "POST" && r.path == fake::game_path(GAME)) project = json::parse(r.body)["projectId"];
  }
  ASSERT_FALSE(project.empty()) << "no upload reached the service";
  std::vector<std::string> held;
  for (const auto& e : service.stored(std::string(GAME), project)) held.push_back(e["event_id"]);
  EXPECT_EQ(held, local) << ids_text(held) << "| " << ids_text(local);
  EXPECT_TRUE(service.sent_twice().empty());
}

}  // namespace
