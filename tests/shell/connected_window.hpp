// The real application with a project of its own, connected to the loopback service through a relay that
// can hold or break each request: the steps a window case takes to get there, and how it tells that the app
// still runs.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "account_dialog.hpp"
#include "cloud_panel.hpp"
#include "fake_service.hpp"

namespace a11y_test {

inline constexpr std::string_view TOKEN = "tvk_live_fault-run";
inline constexpr std::string_view GAME = "g-fault";
inline const std::string CONNECTION_FAILED =
    "Connection failed. The request may have run; do not resend a paid request blindly.";

class ConnectedWindowFixture : public WindowFixture {
 protected:
  // The project with a few events, the app connected to the service through the relay, its cloud panel
  // open.
  void connect_and_open_cloud(Node& window) {
    ASSERT_NO_FATAL_FAILURE(serve_games_and_record());
    hook(skill_use("use-1", "lint"));
    ASSERT_NO_FATAL_FAILURE(start_and_open_dialog(window));
    step("save the key with the relay as both origins");
    ASSERT_TRUE(save_key_connection(window.p, Deadline(2 * STEP_LIMIT), std::string(TOKEN), relay.origin()))
        << "the keyring holds " << saved_connection().dump() << "\n" << outline(window.p) << log();
    step("close the account dialog");
    ASSERT_TRUE(pressed(window.p, Deadline(), "Close account connection", [&] { return !dialog(window); }));
    step("open the cloud panel");
    ASSERT_TRUE(pressed(window.p, Deadline(), "Cloud history", [&] { return static_cast<bool>(cloud_panel(window.p)); }));
  }

  // Connected as above, the games loaded and sharing enabled for the one game.
  void connect_and_share(Node& window) {
    ASSERT_NO_FATAL_FAILURE(connect_and_open_cloud(window));
    step("load the games");
    ASSERT_TRUE(pressed(window.p, Deadline(), "Load my games", [&] { return games_listed(window); }));
    ASSERT_NO_FATAL_FAILURE(enable_sharing(window, "Fault Game"));
  }

  void start_and_open_dialog(Node& window) {
    step("start the application");
    app.emplace(data, scratch);
    ASSERT_NO_FATAL_FAILURE(appear(*app, window));
    step("open the account dialog");
    ASSERT_TRUE(pressed(window.p, Deadline(), "Account connection", [&] { return static_cast<bool>(dialog(window)); }));
  }

  // The games list came and its selector shows.
  static bool games_listed(const Node& window) { return shows(window.p, ATSPI_ROLE_COMBO_BOX, "Destination game"); }

  // The service's answers to the key and the games list, and a session recorded.
  void serve_games_and_record() {
    service.set_token(std::string(TOKEN));
    service.set_games({{"games", json::array({{{"gameId", GAME}, {"name", "Fault Game"}}})}});
    step("record events by hook runs");
    hook({{"hook_event_name", "SessionStart"}, {"session_id", "s-1"}, {"cwd", folder.string()}});
  }

  // Presses `button` while the service holds every request, until the service holds one more.
  ::testing::AssertionResult pressed_and_held(const Node& window, const std::string& button) {
    relay.hold();
    const std::size_t before = relay.held_total();
    return pressed(window.p, Deadline(), button, [&] { return relay.held_total() > before; });
  }

  // Waits `quiet` while the page has nothing to send, or until the app is gone.
  void stay_quiet(std::chrono::seconds quiet) const {
    const auto start = Clock::now();
    while (Clock::now() - start < quiet && running()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

  // The button is on the bus and can be pressed.
  static bool usable(const Node& window, const std::string& name) {
    Node b = by_role_and_name(window.p, ATSPI_ROLE_PUSH_BUTTON, name);
    return b && enabled(b.p);
  }

  static Node dialog(const Node& window) {
    return by_role_and_name(window.p, ATSPI_ROLE_DIALOG, "Drovane account connection");
  }

  std::string log() const { return test_support::slurp(scratch / "app.log"); }

  // The app's process still runs; when it does not, the log says how it ended.
  ::testing::AssertionResult running() const {
    if (app && app->alive()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "step \"" << current_step() << "\": the application is gone:\n" << log();
  }

  fake::FakeService service;
  fake::FaultRelay relay{service.port()};
  std::optional<RunningApp> app;
};

}  // namespace a11y_test
