// Reading and driving the real application the way assistive technology does: its accessible tree found by
// process id, buttons pressed and fields typed into by their accessible names, and a project whose events
// come from real hook runs.
#pragma once

#include <atspi/atspi.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "hook_fixture.hpp"
#include "skill_monitor/private_store.hpp"
#include "skill_monitor/projects.hpp"
#include "skill_monitor/uuid.hpp"

namespace a11y_test {

namespace fs = std::filesystem;
namespace sm = skill_monitor;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Generous: the machine may be loaded; a pass never waits for it.
inline constexpr auto DEADLINE = std::chrono::seconds(60);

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

// Depth-first over the tree below `a` (the page's embedded tree included); stops when `visit` says so.
inline bool walk(AtspiAccessible* a, const std::function<bool(AtspiAccessible*)>& visit, int depth = 0) {
  if (depth > 60) return false;
  if (visit(a)) return true;
  const gint n = atspi_accessible_get_child_count(a, nullptr);
  for (gint i = 0; i < n; ++i) {
    Node child(atspi_accessible_get_child_at_index(a, i, nullptr));
    if (child && walk(child.p, visit, depth + 1)) return true;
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

// The tree as roles and names, for a failure message.
inline std::string outline(AtspiAccessible* root) {
  std::string out;
  int lines = 0;
  std::function<void(AtspiAccessible*, int)> line = [&](AtspiAccessible* a, int depth) {
    if (++lines > 300 || depth > 60) return;
    out += std::string(2 * depth, ' ') + take(atspi_accessible_get_role_name(a, nullptr)) + " \"" + name_of(a) +
           "\"\n";
    const gint n = atspi_accessible_get_child_count(a, nullptr);
    for (gint i = 0; i < n; ++i) {
      Node child(atspi_accessible_get_child_at_index(a, i, nullptr));
      if (child) line(child.p, depth + 1);
    }
  };
  line(root, 0);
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

// Polls `ready` until it holds or `limit` passes.
template <typename F>
bool eventually(F ready, Clock::duration limit = DEADLINE) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return ready();
}

// How long an action is given to show its effect before it is taken again; it only paces the retries.
inline constexpr auto SETTLE = std::chrono::seconds(10);

inline bool enabled(AtspiAccessible* a) {
  GObjectRef<AtspiStateSet> states(atspi_accessible_get_state_set(a));
  return states && atspi_state_set_contains(states.p, ATSPI_STATE_ENABLED);
}

// The control's default action (press, click, toggle), only once the page lets it be used.
inline bool activate(AtspiAccessible* app, AtspiRole role, const std::string& name) {
  Node control = by_role_and_name(app, role, name);
  if (!control || !enabled(control.p)) return false;
  GObjectRef<AtspiAction> action(atspi_accessible_get_action_iface(control.p));
  return action && atspi_action_do_action(action.p, 0, nullptr);
}

// A click of the pointer's first button on the middle of the node, as the screen shows it.
inline bool click(AtspiAccessible* a) {
  GObjectRef<AtspiComponent> component(atspi_accessible_get_component_iface(a));
  if (!component) return false;
  AtspiRect* box = atspi_component_get_extents(component.p, ATSPI_COORD_TYPE_SCREEN, nullptr);
  if (box == nullptr) return false;
  const gint x = box->x + box->width / 2, y = box->y + box->height / 2;
  g_free(box);
  return atspi_generate_mouse_event(x, y, "b1c", nullptr);
}

inline bool press(AtspiAccessible* app, const std::string& name) {
  return activate(app, ATSPI_ROLE_PUSH_BUTTON, name);
}

// Clicked as a person clicks it: the pointer then rests over the window, which takes the keys typed next
// when no window manager runs.
inline bool open_disclosure(AtspiAccessible* app, const std::string& name) {
  Node toggle = by_role_and_name(app, ATSPI_ROLE_PUSH_BUTTON, name);
  return toggle && click(toggle.p);
}

// Presses until `done` holds, and again only when a press brought nothing about within a while: a press
// the window acknowledged too late for the bus, or one that met a busy page, is made good without a
// second press landing on top of the first.
template <typename F>
bool press_until(AtspiAccessible* app, const std::string& name, F done) {
  return eventually([&] { return done() || (press(app, name) && eventually(done, SETTLE)); });
}

inline bool checked(AtspiAccessible* a) {
  GObjectRef<AtspiStateSet> states(atspi_accessible_get_state_set(a));
  return states && atspi_state_set_contains(states.p, ATSPI_STATE_CHECKED);
}

inline bool focused(AtspiAccessible* a) {
  GObjectRef<AtspiStateSet> states(atspi_accessible_get_state_set(a));
  return states && atspi_state_set_contains(states.p, ATSPI_STATE_FOCUSED);
}

// Typed as a person types: a click into the field, all of its text selected, and the new text keyed in.
// The window exposes no editable text for a password field, so keystrokes are the one way in for every
// field alike.
inline bool type_into(AtspiAccessible* app, AtspiRole role, const std::string& name, const std::string& text) {
  Node field = by_role_and_name(app, role, name);
  if (!field || !enabled(field.p)) return false;
  // The click leaves the pointer over the window, which then takes the keys when no window manager runs.
  if (!click(field.p)) return false;
  GObjectRef<AtspiComponent> component(atspi_accessible_get_component_iface(field.p));
  if (!focused(field.p) && !atspi_component_grab_focus(component.p, nullptr)) return false;
  if (!eventually([&] { return focused(field.p); })) return false;
  constexpr guint CONTROL = 1 << 2;  // X's ControlMask
  return atspi_generate_keyboard_event(CONTROL, nullptr, ATSPI_KEY_LOCKMODIFIERS, nullptr) &&
         atspi_generate_keyboard_event('a', nullptr, ATSPI_KEY_SYM, nullptr) &&
         atspi_generate_keyboard_event(CONTROL, nullptr, ATSPI_KEY_UNLOCKMODIFIERS, nullptr) &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) {
           // Printable ASCII is its own keysym; the registry adds the shift a character needs.
           return c >= 0x20 && c < 0x7f && atspi_generate_keyboard_event(c, nullptr, ATSPI_KEY_SYM, nullptr);
         });
}

// Types until the field shows the text: keys go wherever the focus is when they arrive, so a field that
// does not hold what was typed is typed into again.
inline bool type_until(AtspiAccessible* app, AtspiRole role, const std::string& name, const std::string& text) {
  const auto holds = [&] {
    Node field = by_role_and_name(app, role, name);
    return field && text_of(field.p) == text;
  };
  return eventually([&] { return holds() || (type_into(app, role, name, text) && eventually(holds, SETTLE)); });
}

// This process's environment for an app started with the accessibility bridge on and `data` as its data
// folder.
inline std::vector<std::string> accessible_environment(const fs::path& data) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    if (!entry.starts_with("NO_AT_BRIDGE=") && !entry.starts_with("GTK_A11Y=") &&
        !entry.starts_with("XDG_DATA_HOME=")) {
      env.push_back(entry);
    }
  }
  env.push_back("XDG_DATA_HOME=" + data.string());
  return env;
}

// The application started as a person starts it, with the accessibility bridge on; ended with SIGTERM.
class RunningApp {
 public:
  explicit RunningApp(const fs::path& data, const fs::path& scratch) {
    std::vector<std::string> env = accessible_environment(data);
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
  ~RunningApp() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  pid_t pid() const { return pid_; }
  bool alive() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

class WindowFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = dir.path() / "proj";
    data = dir.path() / "data";
    scratch = dir.path() / "scratch";
    root = data / "io.tollerwick.drovane" / sm::ROOT_NAME;
    fs::create_directories(folder);
    fs::create_directories(scratch);
    ASSERT_TRUE(sm::private_dir(root));
    id = *sm::uuid::random_v4_text();
    ASSERT_TRUE(sm::save(root, hook_mode_test::one_project(root, id, folder, false, true)));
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

  bool paused_on_disk() const {
    auto state = sm::read_state(root);
    return state && !state->projects.empty() && state->projects.front().paused;
  }

  // The started application as it shows up on the accessibility bus.
  void appear(const RunningApp& app, Node& window) {
    // 1: an earlier test of this process connected already.
    const int connected = atspi_init();
    ASSERT_TRUE(connected == 0 || connected == 1) << "no accessibility bus";
    // A call the window answers after the bus's default timeout (under a second) fails though the window
    // still carries it out: on a loaded machine a press retried on that failure would land twice.
    atspi_set_timeout(30'000, 15'000);
    ASSERT_GT(app.pid(), 0);
    ASSERT_TRUE(eventually([&] { return app.alive() && (window = application(app.pid())); }))
        << "the application never appeared on the accessibility bus:\n"
        << test_support::slurp(scratch / "app.log");
  }

  test_support::TempDir dir{"drovane-a11y"};
  fs::path folder, data, scratch, root;
  std::string id;
};

}  // namespace a11y_test
