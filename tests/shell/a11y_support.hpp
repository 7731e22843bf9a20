// Reading and driving the real application the way assistive technology does: its accessible tree found by
// process id, buttons pressed and fields typed into by their accessible names, and a project whose events
// come from real hook runs.
#pragma once

#include <atspi/atspi.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "hook_fixture.hpp"
#include "script_value_watch.hpp"
#include "skill_monitor/private_store.hpp"
#include "skill_monitor/projects.hpp"
#include "skill_monitor/uuid.hpp"
#include "wait_support.hpp"

namespace a11y_test {

namespace fs = std::filesystem;
namespace sm = skill_monitor;
using nlohmann::json;
using namespace window_wait;

// How long an action is given to show its effect before it is taken again; it only paces retries inside a
// step's bound.
inline constexpr auto SETTLE = std::chrono::seconds(10);
// Reading the tree for a failure message stops after this, so the message comes out in time.
inline constexpr auto OUTLINE_LIMIT = std::chrono::seconds(10);

template <typename T>
struct GObjectRef {
  T* p = nullptr;
  GObjectRef() = default;
  explicit GObjectRef(T* raw) : p(raw) {}
  GObjectRef(GObjectRef&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
  GObjectRef& operator=(GObjectRef&& o) noexcept {
    std::swap(p, o.p);
    return *this;
  }
  ~GObjectRef() {
    if (p) g_object_unref(p);
  }
  explicit operator bool() const { return p != nullptr; }
};
using Node = GObjectRef<AtspiAccessible>;

inline std::string take(gchar* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

inline std::string name_of(AtspiAccessible* a) { return take(atspi_accessible_get_name(a, nullptr)); }

inline std::string text_of(AtspiAccessible* a) {
  GObjectRef<AtspiText> text(atspi_accessible_get_text_iface(a));
  if (!text) return {};
  return take(atspi_text_get_text(text.p, 0, -1, nullptr));
}

// How many characters a field holds; a password field shows them masked, but as many.
inline int characters_of(AtspiAccessible* a) {
  GObjectRef<AtspiText> text(atspi_accessible_get_text_iface(a));
  if (!text) return -1;
  return atspi_text_get_character_count(text.p, nullptr);
}

// A walk over the tree makes a call per node, and each call may wait for a busy window: walks end once the
// process's budget is spent, so no loop of them outlasts it.
inline bool out_of_time(Clock::time_point stop) { return Clock::now() >= stop; }

// Depth-first over the tree below `a` (the page's embedded tree included); stops when `visit` says so.
inline bool walk(AtspiAccessible* a, const std::function<bool(AtspiAccessible*)>& visit, int depth = 0,
                 Clock::time_point stop = budget_end()) {
  if (depth > 60 || out_of_time(stop)) return false;
  if (visit(a)) return true;
  const gint n = atspi_accessible_get_child_count(a, nullptr);
  for (gint i = 0; i < n && !out_of_time(stop); ++i) {
    Node child(atspi_accessible_get_child_at_index(a, i, nullptr));
    if (child && walk(child.p, visit, depth + 1, stop)) return true;
  }
  return false;
}

inline Node find(AtspiAccessible* root, const std::function<bool(AtspiAccessible*)>& match) {
  Node found;
  walk(root, [&](AtspiAccessible* a) {
    if (!match(a)) return false;
    found = Node(static_cast<AtspiAccessible*>(g_object_ref(a)));
    return true;
  });
  return found;
}

inline bool any_text(AtspiAccessible* root, const std::string& wanted) {
  return static_cast<bool>(find(root, [&](AtspiAccessible* a) {
    return name_of(a) == wanted || text_of(a).find(wanted) != std::string::npos;
  }));
}

// The tree as roles and names, for a failure message; read within its own short bound, also after the
// budget is spent.
inline std::string outline(AtspiAccessible* root) {
  if (root == nullptr) return "(the application is not on the bus)\n";
  const auto stop = Clock::now() + OUTLINE_LIMIT;
  std::string out;
  int lines = 0;
  std::function<void(AtspiAccessible*, int)> line = [&](AtspiAccessible* a, int depth) {
    if (++lines > 300 || depth > 60 || out_of_time(stop)) return;
    out += std::string(2 * depth, ' ') + take(atspi_accessible_get_role_name(a, nullptr)) + " \"" + name_of(a) +
           "\"\n";
    const gint n = atspi_accessible_get_child_count(a, nullptr);
    for (gint i = 0; i < n; ++i) {
      Node child(atspi_accessible_get_child_at_index(a, i, nullptr));
      if (child) line(child.p, depth + 1);
    }
  };
  line(root, 0);
  if (out_of_time(stop)) out += "(the rest of the tree was not read in time)\n";
  return out;
}

// The started application on the accessibility bus, found by its process id.
inline Node application(pid_t pid) {
  Node desktop(atspi_get_desktop(0));
  const gint n = atspi_accessible_get_child_count(desktop.p, nullptr);
  for (gint i = 0; i < n; ++i) {
    Node app(atspi_accessible_get_child_at_index(desktop.p, i, nullptr));
    if (app && atspi_accessible_get_process_id(app.p, nullptr) == static_cast<guint>(pid)) return app;
  }
  return {};
}

inline Node by_role_and_name(AtspiAccessible* root, AtspiRole role, const std::string& name) {
  return find(root, [&](AtspiAccessible* a) {
    return atspi_accessible_get_role(a, nullptr) == role && name_of(a) == name;
  });
}

inline bool shows(AtspiAccessible* root, AtspiRole role, const std::string& name) {
  return static_cast<bool>(by_role_and_name(root, role, name));
}

// WebKit gives an unstyled list another role than "list", so the timeline is found by its name alone.
inline int entries(AtspiAccessible* app) {
  Node list = find(app, [](AtspiAccessible* a) { return name_of(a) == "Recorded drovane"; });
  if (!list) return -1;
  int items = 0;
  const gint n = atspi_accessible_get_child_count(list.p, nullptr);
  for (gint i = 0; i < n; ++i) {
    Node child(atspi_accessible_get_child_at_index(list.p, i, nullptr));
    if (child && atspi_accessible_get_role(child.p, nullptr) == ATSPI_ROLE_LIST_ITEM) ++items;
  }
  return items;
}

// Polls `ready` until it holds or the bound passes; `ready` is looked at once more at the end.
template <typename F>
bool eventually(const Deadline& bound, F ready) {
  while (!bound.passed()) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return ready();
}

// A wait that fails the case at once when its bound passes, naming the step, what it waited for and what
// the bus showed: ASSERT_TRUE(waited(...)).
template <typename F>
::testing::AssertionResult waited(AtspiAccessible* app, const Deadline& bound, const std::string& what, F ready) {
  if (eventually(bound, ready)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "step \"" << step_now() << "\": never " << what << " (gave up "
                                       << seconds_since_start() << " s after the process started); the bus showed:\n"
                                       << outline(app);
}

inline bool has_state(AtspiAccessible* a, AtspiStateType state) {
  GObjectRef<AtspiStateSet> states(atspi_accessible_get_state_set(a));
  return states && atspi_state_set_contains(states.p, state);
}
inline bool enabled(AtspiAccessible* a) { return has_state(a, ATSPI_STATE_ENABLED); }
inline bool checked(AtspiAccessible* a) { return has_state(a, ATSPI_STATE_CHECKED); }
inline bool focused(AtspiAccessible* a) { return has_state(a, ATSPI_STATE_FOCUSED); }

// The control's default action (press, click, toggle), only once the page lets it be used. True once the
// window carried it out: the page's handler has then run.
inline bool activate(AtspiAccessible* app, AtspiRole role, const std::string& name) {
  Node control = by_role_and_name(app, role, name);
  if (!control || !enabled(control.p)) return false;
  GObjectRef<AtspiAction> action(atspi_accessible_get_action_iface(control.p));
  return action && atspi_action_do_action(action.p, 0, nullptr);
}

inline bool press(AtspiAccessible* app, const std::string& name) {
  return activate(app, ATSPI_ROLE_PUSH_BUTTON, name);
}

// The pointer over the middle of the node, as the screen shows it, then `how`: "b1c" clicks the first
// button, "abs" only moves there.
inline bool pointer(AtspiAccessible* a, const char* how) {
  GObjectRef<AtspiComponent> component(atspi_accessible_get_component_iface(a));
  if (!component) return false;
  AtspiRect* box = atspi_component_get_extents(component.p, ATSPI_COORD_TYPE_SCREEN, nullptr);
  if (box == nullptr) return false;
  const gint x = box->x + box->width / 2, y = box->y + box->height / 2;
  const bool shown = box->width > 0 && box->height > 0;
  g_free(box);
  return shown && atspi_generate_mouse_event(x, y, how, nullptr);
}
inline bool click(AtspiAccessible* a) { return pointer(a, "b1c"); }

// Presses until `done` holds, within the one bound. A press is made again only when the last one brought
// nothing about within SETTLE: one that met a busy page, or that the window carried out too late for the
// bus to say so, is made good without a second press landing on top of a first that is still under way.
template <typename F>
::testing::AssertionResult pressed(AtspiAccessible* app, const Deadline& bound, const std::string& name, F done) {
  return waited(app, bound, "\"" + name + "\" pressed to its effect",
                [&] { return done() || (press(app, name) && eventually(bound.within(SETTLE), done)); });
}

// Clicked as a person clicks it, until the field `shown` names is on the bus. The pointer then rests over
// the window, which takes the keys typed next when no window manager runs.
inline bool open_disclosure(AtspiAccessible* app, const Deadline& bound, const std::string& name,
                            const std::function<bool()>& shown) {
  return eventually(bound, [&] {
    if (shown()) return true;
    Node toggle = by_role_and_name(app, ATSPI_ROLE_PUSH_BUTTON, name);
    return toggle && click(toggle.p) && eventually(bound.within(SETTLE), shown);
  });
}

// What a field shows, compared with what was typed: the text itself, or for a password field, which shows
// its characters masked, their number.
inline bool holds(AtspiAccessible* app, AtspiRole role, const std::string& name, const std::string& text) {
  Node field = by_role_and_name(app, role, name);
  if (!field) return false;
  if (role == ATSPI_ROLE_PASSWORD_TEXT) return characters_of(field.p) == static_cast<int>(text.size());
  return text_of(field.p) == text;
}

// Typed as a person types, until the field shows it: the focus put in the field, then, once the page says
// the field has it, all of its text selected and the new text keyed in. Keys go wherever the focus is when
// they arrive, so nothing is typed before the focus is there, and a field that does not show what was typed
// is typed into again. The focus moves through the bus, with the pointer only moved over the field (with no
// window manager, the window under the pointer takes the keys): the window handles clicks apart from keys,
// and the button's release of a click could come after the selecting keys and put the caret back where the
// click was. Moving the focus through the bus would overtake keys still on their way, so the call returns
// only once the field shows the text. The window exposes no editable text for a password field, so
// keystrokes are the one way in for every field alike.
inline bool type_into(AtspiAccessible* app, const Deadline& bound, AtspiRole role, const std::string& name,
                      const std::string& text) {
  return eventually(bound, [&] {
    if (holds(app, role, name, text)) return true;
    Node field = by_role_and_name(app, role, name);
    if (!field || !enabled(field.p)) return false;
    if (!pointer(field.p, "abs")) return false;
    GObjectRef<AtspiComponent> component(atspi_accessible_get_component_iface(field.p));
    if (!focused(field.p) && !(component && atspi_component_grab_focus(component.p, nullptr))) return false;
    if (!eventually(bound.within(SETTLE), [&] { return focused(field.p); })) return false;
    constexpr guint CONTROL = 1 << 2;  // X's ControlMask
    const bool typed =
        atspi_generate_keyboard_event(CONTROL, nullptr, ATSPI_KEY_LOCKMODIFIERS, nullptr) &&
        atspi_generate_keyboard_event('a', nullptr, ATSPI_KEY_SYM, nullptr) &&
        atspi_generate_keyboard_event(CONTROL, nullptr, ATSPI_KEY_UNLOCKMODIFIERS, nullptr) &&
        std::all_of(text.begin(), text.end(), [](unsigned char c) {
          // Printable ASCII is its own keysym; the registry adds the shift a character needs.
          return c >= 0x20 && c < 0x7f && atspi_generate_keyboard_event(c, nullptr, ATSPI_KEY_SYM, nullptr);
        });
    if (typed && eventually(bound.within(SETTLE), [&] { return holds(app, role, name, text); })) return true;
    Node now = by_role_and_name(app, role, name);
    const std::string shown = !now ? "nothing (the field is gone)"
                              : role == ATSPI_ROLE_PASSWORD_TEXT
                                  ? std::to_string(characters_of(now.p)) + " characters"
                                  : "\"" + text_of(now.p) + "\"";
    std::printf("  \"%s\" shows %s after typing; typed again\n", name.c_str(), shown.c_str());
    return false;
  });
}

// Where the script value watch of the windows a case starts writes (see script_value_watch.hpp).
inline fs::path script_value_log(const fs::path& scratch) { return scratch / "script-values.log"; }

// An app of the sanitized tree ends at the sanitizer's first report, written to its log: the case shows the
// report instead of only the wait that the app's end left unanswered.
inline void expect_no_sanitizer_report(const fs::path& log) {
  const std::string text = test_support::slurp(log);
  const bool reported = text.find("SUMMARY: AddressSanitizer") != std::string::npos ||
                        text.find("SUMMARY: UndefinedBehaviorSanitizer") != std::string::npos;
  EXPECT_FALSE(reported) << "a sanitizer reported in the app (" << log << "):\n" << text;
}

// How many windows this process started, so a case that started one looks for its watch's log.
inline int& windows_started() {
  static int n = 0;
  return n;
}

// This process's environment for an app started with the accessibility bridge on, `data` as its data
// folder and the script value watch in it, writing into `scratch`.
inline std::vector<std::string> accessible_environment(const fs::path& data, const fs::path& scratch) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    if (!entry.starts_with("NO_AT_BRIDGE=") && !entry.starts_with("GTK_A11Y=") &&
        !entry.starts_with("XDG_DATA_HOME=") && !entry.starts_with("LD_PRELOAD=") &&
        !entry.starts_with(std::string(script_value_watch::LOG_VARIABLE) + "=")) {
      env.push_back(entry);
    }
  }
  env.push_back("XDG_DATA_HOME=" + data.string());
  for (auto& entry : script_value_watch::environment(script_value_log(scratch))) env.push_back(std::move(entry));
  ++windows_started();
  return env;
}

// The application started as a person starts it, with the accessibility bridge on; ended with SIGTERM.
class RunningApp {
 public:
  explicit RunningApp(const fs::path& data, const fs::path& scratch) {
    std::vector<std::string> env = accessible_environment(data, scratch);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = DROVANE_EXECUTABLE;
    char* argv[] = {exe.data(), nullptr};
    const std::string log = (scratch / "app.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  RunningApp(const RunningApp&) = delete;
  RunningApp& operator=(const RunningApp&) = delete;
  ~RunningApp() { end_child(pid_); }

  pid_t pid() const { return pid_; }
  bool alive() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

  // SIGTERM, and SIGKILL when that has not ended it within five seconds.
  static void end_child(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

class WindowFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    start_watchdog();
    windows_before_ = windows_started();
    step(std::string("case ") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    folder = dir.path() / "proj";
    data = dir.path() / "data";
    scratch = dir.path() / "scratch";
    root = data / "io.tollerwick.drovane" / sm::ROOT_NAME;
    fs::create_directories(folder);
    fs::create_directories(scratch);
    ASSERT_TRUE(sm::private_dir(root));
    auto made = sm::uuid::random_v4_text();
    ASSERT_TRUE(made) << "no random project id";
    id = *made;
    ASSERT_TRUE(sm::save(root, hook_mode_test::one_project(root, id, folder, false, true)));
  }
  void TearDown() override {
    step("end of the case");
    if (windows_started() != windows_before_) {
      script_value_watch::expect_no_stale_values(script_value_log(scratch));
      expect_no_sanitizer_report(scratch / "app.log");
    }
  }

  // One real hook run, as Claude Code starts it.
  void hook(const json& payload) {
    const auto ran =
        hook_mode_test::run({hook_mode_test::DROVANE, "--skill-hook", root.string(), id}, payload.dump(), scratch);
    ASSERT_EQ(ran.status, 0) << ran.err;
  }
  json skill_use(std::string_view use_id, std::string_view skill) const {
    return {{"hook_event_name", "PreToolUse"}, {"session_id", "s-1"},       {"cwd", folder.string()},
            {"tool_name", "Skill"},            {"tool_use_id", use_id},     {"tool_input", {{"skill", skill}}}};
  }

  // The ids of the project's events in its store, oldest first; none when the store cannot be read.
  std::optional<std::vector<std::string>> recorded_event_ids() const {
    auto store = sm::store(root / id);
    if (!store) return std::nullopt;
    auto events = store->events(sm::now());
    if (!events) return std::nullopt;
    std::vector<std::string> ids;
    for (const auto& e : *events) ids.push_back(e.event_id);
    return ids;
  }

  bool paused_on_disk() const {
    auto state = sm::read_state(root);
    return state && !state->projects.empty() && state->projects.front().paused;
  }

  // The started application as it shows up on the accessibility bus.
  void appear(pid_t pid, const std::function<bool()>& alive, Node& window) {
    step("find the application on the accessibility bus");
    // 1: an earlier test of this process connected already.
    const int connected = atspi_init();
    ASSERT_TRUE(connected == 0 || connected == 1) << "no accessibility bus";
    // A call the window answers after the bus's default timeout (under a second) fails though the window
    // still carries it out: on a loaded machine a press retried on that failure would land twice.
    atspi_set_timeout(30'000, 15'000);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(eventually(Deadline(), [&] { return alive() && (window = application(pid)); }))
        << "step \"" << current_step() << "\": the application never appeared on the accessibility bus:\n"
        << test_support::slurp(scratch / "app.log");
  }
  void appear(const RunningApp& app, Node& window) {
    appear(app.pid(), [&] { return app.alive(); }, window);
  }

  test_support::TempDir dir{"drovane-a11y"};
  int windows_before_ = 0;
  fs::path folder, data, scratch, root;
  std::string id;
};

}  // namespace a11y_test
