// The real window against a service whose connections hang and then break, beside a CPU load of the test's
// own: whatever the service does to a held request, the app keeps running, says what went wrong and gives
// its controls back.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "connected_window.hpp"
#include "cpu_load.hpp"
#include "process_files.hpp"

namespace {

using namespace a11y_test;
using window_load::CpuLoad;

// The app's secret store gives every operation this long, and a cloud call to the service this long (its
// own constants, repeated here).
constexpr auto SECRET_STORE_BOUND = std::chrono::seconds(90);
constexpr auto CLOUD_CALL_BOUND = std::chrono::seconds(15);
// Longer than WebKit keeps a script context it has not used.
constexpr auto QUIET = std::chrono::seconds(30);

// Locks the session keyring's login collection, as the desktop does when the screen locks: the next
// operation on it asks for the unlock prompt.
bool lock_keyring() {
  return std::system("dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
                     "org.freedesktop.Secret.Service.Lock "
                     "array:objpath:/org/freedesktop/secrets/collection/login >/dev/null") == 0;
}

// The session's secret store stopped, as a store that stops answering is, until `resume` or the end.
class PausedKeyring {
 public:
  PausedKeyring() {
    FILE* out = ::popen(
        "dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus "
        "org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null",
        "r");
    if (out == nullptr) return;
    char line[128] = {};
    if (std::fgets(line, sizeof line, out) != nullptr) {
      const std::string text(line);  // "   uint32 1234"
      if (const auto last = text.find_last_of(' '); last != std::string::npos) pid_ = std::atoi(text.c_str() + last + 1);
    }
    ::pclose(out);
    // Only this session's keyring, found by its bus name.
    const std::string comm = process_files::read(process_files::of(pid_, "comm")).value_or("");
    if (pid_ <= 0 || !comm.starts_with("gnome-keyring") || ::kill(pid_, SIGSTOP) != 0) pid_ = -1;
  }
  PausedKeyring(const PausedKeyring&) = delete;
  PausedKeyring& operator=(const PausedKeyring&) = delete;
  ~PausedKeyring() { resume(); }
  explicit operator bool() const { return pid_ > 0; }
  void resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

class ServiceFaultWindowTest : public ConnectedWindowFixture {
 protected:
  // Presses `button` once for each way the relay can end a request it holds: the old failure is gone while
  // the request waits, then the page shows the request's failure (or, for a body cut short, `unreadable`),
  // the app keeps running and the button can be pressed again.
  void each_fault(const Node& window, const std::string& what, const std::string& button,
                  const std::string& unreadable, const std::function<void()>& before_each = {}) {
    const std::vector<std::tuple<const char*, fake::Fault, std::string>> cases = {
        {"closed", fake::Fault::Close, CONNECTION_FAILED},
        {"reset", fake::Fault::Reset, CONNECTION_FAILED},
        {"given half a status line", fake::Fault::HalfStatusLine, CONNECTION_FAILED},
        {"given the headers and half the body", fake::Fault::HalfBody, unreadable},
    };
    for (const auto& [how, fault, text] : cases) {
      step(what + ", held and then " + how);
      if (before_each) {
        ASSERT_NO_FATAL_FAILURE(before_each());
      }
      ASSERT_TRUE(pressed_and_held(window, button));
      ASSERT_TRUE(waited(window.p, Deadline(), "the call held, the last failure gone", [&] {
        return relay.holding() == 1 && !any_text(window.p, CONNECTION_FAILED) && !any_text(window.p, unreadable);
      }));
      relay.end_held(fault);
      ASSERT_TRUE(waited(window.p, Deadline(), "the failure shown", [&] { return !running() || any_text(window.p, text); }));
      ASSERT_TRUE(running());
      ASSERT_TRUE(waited(window.p, Deadline(), "\"" + button + "\" usable again", [&] { return usable(window, button); }));
    }
  }

  // Presses `button` while the service holds every request, keeps the request held for `held` (the page
  // has nothing else to send meanwhile: the call holds the cloud strand its feed refresh waits behind), then
  // closes it, or with no `held` leaves it to the call's own bound; the app runs, the page says the request
  // failed and gives the button back, and the next press reaches a service that answers (`worked`).
  void held_quietly(const Node& window, const std::string& button, std::optional<std::chrono::seconds> held,
                    const std::function<bool()>& worked) {
    ASSERT_TRUE(pressed_and_held(window, button));
    const auto started = Clock::now();
    if (held) {
      step("\"" + button + "\" held for " + std::to_string(held->count()) + " s");
      stay_quiet(*held);
      ASSERT_TRUE(running());
      EXPECT_EQ(relay.end_held(fake::Fault::Close), 1u);
    } else {
      step("\"" + button + "\" held until its own bound ends it");
    }
    ASSERT_NO_FATAL_FAILURE(failed_then_works(window, button, Deadline(CLOUD_CALL_BOUND + STEP_LIMIT), worked));
    std::printf("  the failure showed %.1f s after the press\n",
                std::chrono::duration<double>(Clock::now() - started).count());
  }

  // Once the held call has ended (within `bound`): the app runs, the page says the request failed and gives
  // `button` back, and its next press reaches a service that answers (`worked`).
  void failed_then_works(const Node& window, const std::string& button, const Deadline& bound,
                         const std::function<bool()>& worked) {
    ASSERT_TRUE(waited(window.p, bound, "the held call's failure shown",
                       [&] { return !running() || any_text(window.p, CONNECTION_FAILED); }));
    ASSERT_TRUE(running());
    ASSERT_TRUE(waited(window.p, Deadline(), "\"" + button + "\" usable again", [&] { return usable(window, button); }));
    step("\"" + button + "\" again, the service answering");
    relay.end_held(fake::Fault::Close);
    relay.pass();
    ASSERT_TRUE(pressed(window.p, Deadline(), button, [&] { return !running() || worked(); }));
    ASSERT_TRUE(running());
  }

};

// A request the service holds and then drops, answered while a credential step of the account dialog waits
// on a secret store that does not answer.
TEST_F(ServiceFaultWindowTest, AHeldGamesCallDroppedWhileACredentialStepWaits) {
  CpuLoad load(std::chrono::seconds(150));
  Node window;
  ASSERT_NO_FATAL_FAILURE(connect_and_open_cloud(window));

  step("load the games while the service holds every request");
  relay.hold();
  ASSERT_TRUE(press(window.p, "Load my games"));
  ASSERT_TRUE(waited(window.p, Deadline(), "the games call held by the service", [&] { return relay.holding() >= 1; }));

  step("disconnect while the secret store does not answer");
  ASSERT_TRUE(pressed(window.p, Deadline(), "Connect this app’s account", [&] { return static_cast<bool>(dialog(window)); }));
  PausedKeyring paused;
  ASSERT_TRUE(paused) << "this session's secret store was not found";
  ASSERT_TRUE(pressed(window.p, Deadline(), "Disconnect this app",
                      [&] { return !running() || !usable(window, "Disconnect this app"); }));

  step("the service drops the held games call");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(relay.end_held(fake::Fault::Close), 1u);
  // The dialog is modal: the page behind it is out of the bus's reach until it closes.
  ASSERT_TRUE(waited(window.p, Deadline(), "the games call answered", [&] { return !running() || relay.holding() == 0; }));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  ASSERT_TRUE(running());
  ASSERT_TRUE(pressed(window.p, Deadline(), "Close account connection", [&] { return !running() || !dialog(window); }));
  ASSERT_TRUE(waited(window.p, Deadline(), "the games call's failure shown",
                     [&] { return !running() || any_text(window.p, CONNECTION_FAILED); }));
  ASSERT_TRUE(running());

  step("the secret store answers again and the games can be loaded again");
  paused.resume();
  relay.pass();
  ASSERT_TRUE(waited(window.p, Deadline(), "\"Load my games\" usable again",
                     [&] { return !running() || usable(window, "Load my games"); }));
  ASSERT_TRUE(running());
}

// A key save that meets a locked keyring waits on the unlock prompt, which nobody answers here: it ends at
// the secret store's bound with the save's failure, and the form can be used again.
TEST_F(ServiceFaultWindowTest, AKeySaveWaitingOnAnUnansweredPromptEndsAtItsBound) {
  CpuLoad load(std::chrono::seconds(150));
  Node window;
  ASSERT_NO_FATAL_FAILURE(start_and_open_dialog(window));
  step("fill in the key form");
  ASSERT_TRUE(waited(window.p, Deadline(), "the key form filled in", [&] {
    return fill_key_form(window.p, Deadline(SETTLE * 4), std::string(TOKEN), service.origin());
  }));
  step("lock the keyring and save");
  ASSERT_TRUE(lock_keyring());
  const auto started = Clock::now();
  ASSERT_TRUE(pressed(window.p, Deadline(), "Save connection",
                      [&] { return !running() || !shows(window.p, ATSPI_ROLE_PUSH_BUTTON, "Save connection"); }));
  step("the save ends with its failure");
  ASSERT_TRUE(waited(window.p, Deadline(SECRET_STORE_BOUND + STEP_LIMIT), "the save's failure shown", [&] {
    return !running() || any_text(window.p, "Could not save to the credential store");
  }));
  ASSERT_TRUE(running());
  std::printf("  the save ended after %.1f s\n", std::chrono::duration<double>(Clock::now() - started).count());
  ASSERT_TRUE(waited(window.p, Deadline(), "the form usable again", [&] { return usable(window, "Save connection"); }));
}

// Each way a connection can break, met by the games list alone: the page says the request failed and gives
// the control back every time.
TEST_F(ServiceFaultWindowTest, EachBrokenConnectionEndsTheGamesCallWithItsText) {
  CpuLoad load(std::chrono::seconds(150));
  Node window;
  ASSERT_NO_FATAL_FAILURE(connect_and_open_cloud(window));
  ASSERT_NO_FATAL_FAILURE(each_fault(window, "the games list", "Load my games", "Invalid games response"));
  step("the service answers again");
  relay.pass();
  ASSERT_TRUE(pressed(window.p, Deadline(), "Load my games", [&] { return games_listed(window); }));
}

// The same for the first call of a sign-in, made from the account dialog's form.
TEST_F(ServiceFaultWindowTest, EachBrokenConnectionEndsTheSignInStartWithItsText) {
  CpuLoad load(std::chrono::seconds(150));
  Node window;
  ASSERT_NO_FATAL_FAILURE(start_and_open_dialog(window));
  step("fill in the sign-in form");
  const auto sign_in_mode = [&] { return shows(window.p, ATSPI_ROLE_PUSH_BUTTON, "Connect Drovane"); };
  const Deadline filling(2 * STEP_LIMIT);
  ASSERT_TRUE(waited(window.p, filling, "the sign-in form filled in", [&] {
    const Deadline settle = filling.within(SETTLE);
    return (sign_in_mode() ||
            (activate(window.p, ATSPI_ROLE_RADIO_BUTTON, "Sign in to Tollerwick") && eventually(settle, sign_in_mode))) &&
           open_disclosure(window.p, settle, "Server settings",
                           [&] { return shows(window.p, ATSPI_ROLE_ENTRY, "API origin"); }) &&
           type_into(window.p, filling.within(3 * SETTLE), ATSPI_ROLE_ENTRY, "API origin", relay.origin()) &&
           type_into(window.p, filling.within(3 * SETTLE), ATSPI_ROLE_ENTRY, "Dashboard origin", relay.origin());
  }));
  ASSERT_NO_FATAL_FAILURE(each_fault(window, "the sign-in's first call", "Connect Drovane", "Invalid login response"));
}

// The same for the cloud calls of a project that shares: a sync, the shared history and its deletion.
TEST_F(ServiceFaultWindowTest, EachBrokenConnectionEndsTheCloudCallsWithTheirTexts) {
  CpuLoad load(std::chrono::seconds(200));
  Node window;
  ASSERT_NO_FATAL_FAILURE(connect_and_share(window));
  const std::string interrupted = "Cloud response interrupted";
  int uses = 0;
  // Each sync then has a new event to send.
  ASSERT_NO_FATAL_FAILURE(each_fault(window, "a sync", "Sync now", interrupted,
                                     [&] { hook(skill_use("use-f" + std::to_string(++uses), "lint")); }));
  ASSERT_NO_FATAL_FAILURE(each_fault(window, "the shared history", "View cloud history", interrupted));
  step("ask to delete the shared history");
  relay.pass();
  ASSERT_TRUE(pressed(window.p, Deadline(), "Delete cloud history…", [&] { return usable(window, "Delete shared events"); }));
  ASSERT_NO_FATAL_FAILURE(each_fault(window, "the deletion", "Delete shared events", interrupted));
  ASSERT_TRUE(running());
}

// A games call the service holds for longer than WebKit keeps an unused script context, then closes: the
// page sends nothing while it waits, so its answer is the first message WebKit reads in a new context.
TEST_F(ServiceFaultWindowTest, AGamesCallHeldLongerThanAQuietPageLastsEndsWithItsText) {
  CpuLoad load(std::chrono::seconds(150));
  Node window;
  ASSERT_NO_FATAL_FAILURE(connect_and_open_cloud(window));
  step("load the games while the service holds them");
  ASSERT_NO_FATAL_FAILURE(held_quietly(window, "Load my games", QUIET, [&] { return games_listed(window); }));
}

// A sync and the shared history, each held until the call's own bound ends it, the page quiet meanwhile.
TEST_F(ServiceFaultWindowTest, CloudCallsHeldToTheirBoundEndWithTheirText) {
  CpuLoad load(std::chrono::seconds(200));
  Node window;
  ASSERT_NO_FATAL_FAILURE(connect_and_share(window));
  hook(skill_use("use-held", "lint"));
  step("sync while the service holds it");
  ASSERT_NO_FATAL_FAILURE(held_quietly(window, "Sync now", std::nullopt, [&] {
    return any_text(window.p, " accepted · 0 rejected · 0 pending · 0 outside the upload time window.");
  }));
  step("view the shared history while the service holds it");
  const std::size_t listed = service.hits(fake::game_path(GAME));
  ASSERT_NO_FATAL_FAILURE(held_quietly(window, "View cloud history", std::nullopt, [&] {
    return service.hits(fake::game_path(GAME)) > listed && !any_text(window.p, CONNECTION_FAILED) &&
           usable(window, "View cloud history");
  }));
}

// The sequence first reported: a key save whose secret store does not answer (as one waiting on an unlock
// prompt nobody answers), the games loaded meanwhile, waiting behind the save, and once the store answers
// the games call held by the service for half a minute and closed. The page is quiet through both waits.
// (A store that stays silent fails the save at the bus's 25 s bound; the locked keyring's own prompt is the
// case above.)
TEST_F(ServiceFaultWindowTest, AKeySaveWaitingOnItsStoreThenAGamesCallHeldAndClosed) {
  CpuLoad load(std::chrono::seconds(200));
  Node window;
  ASSERT_NO_FATAL_FAILURE(serve_games_and_record());
  ASSERT_NO_FATAL_FAILURE(start_and_open_dialog(window));
  step("fill in the key form with the relay as both origins");
  ASSERT_TRUE(waited(window.p, Deadline(), "the key form filled in", [&] {
    return fill_key_form(window.p, Deadline(SETTLE * 4), std::string(TOKEN), relay.origin());
  }));
  step("save while the secret store does not answer");
  PausedKeyring paused;
  ASSERT_TRUE(paused) << "this session's secret store was not found";
  ASSERT_TRUE(pressed(window.p, Deadline(), "Save connection",
                      [&] { return !running() || !shows(window.p, ATSPI_ROLE_PUSH_BUTTON, "Save connection"); }));
  step("close the dialog and load the games behind the save");
  ASSERT_TRUE(pressed(window.p, Deadline(), "Close account connection", [&] { return !running() || !dialog(window); }));
  ASSERT_TRUE(pressed(window.p, Deadline(), "Cloud history", [&] { return !running() || usable(window, "Load my games"); }));
  relay.hold();
  ASSERT_TRUE(pressed(window.p, Deadline(), "Load my games", [&] { return !running() || !usable(window, "Load my games"); }));
  // Longer than an unused script context lasts, shorter than the bus's own 25 s bound on the store's call.
  step("the page quiet behind the save for 15 s");
  stay_quiet(std::chrono::seconds(15));
  ASSERT_TRUE(running());
  ASSERT_FALSE(usable(window, "Load my games")) << "the games call did not wait behind the save\n" << outline(window.p);
  step("the store answers; the service holds the games call");
  paused.resume();
  ASSERT_TRUE(waited(window.p, Deadline(), "the games call held by the service",
                     [&] { return !running() || relay.holding() == 1; }));
  ASSERT_TRUE(running());
  step("the page quiet for half a minute behind the held call, then the service closes it");
  stay_quiet(QUIET);
  ASSERT_TRUE(running());
  EXPECT_EQ(relay.end_held(fake::Fault::Close), 1u);
  ASSERT_NO_FATAL_FAILURE(failed_then_works(window, "Load my games", Deadline(), [&] { return games_listed(window); }));
}

}  // namespace
