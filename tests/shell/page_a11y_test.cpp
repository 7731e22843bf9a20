// The real application read the way assistive technology reads it: events recorded by real hook runs
// reach the page, one recorded while the window is open shows up, "Pause collection" pauses the project on
// disk, a managed skill is listed and removed from the packages panel, and the account dialog opens and
// closes by its own button.
#include <atspi/atspi.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "hook_fixture.hpp"
#include "skill_monitor_testing/fake_app_handle.hpp"
#include "skill_monitor/packages/install.hpp"
#include "skill_monitor/private_store.hpp"
#include "skill_monitor/projects.hpp"
#include "skill_monitor/uuid.hpp"

namespace {

namespace fs = std::filesystem;
namespace sm = skill_monitor;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Generous: the machine may be loaded; a pass never waits for it.
constexpr auto DEADLINE = std::chrono::seconds(60);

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

std::string take(gchar* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

std::string name_of(AtspiAccessible* a) { return take(atspi_accessible_get_name(a, nullptr)); }

std::string text_of(AtspiAccessible* a) {
  GObjectRef<AtspiText> text(atspi_accessible_get_text_iface(a));
  if (!text) return {};
  return take(atspi_text_get_text(text.p, 0, -1, nullptr));
}

// Depth-first over the tree below `a` (the page's embedded tree included); stops when `visit` says so.
bool walk(AtspiAccessible* a, const std::function<bool(AtspiAccessible*)>& visit, int depth = 0) {
  if (depth > 60) return false;
  if (visit(a)) return true;
  const gint n = atspi_accessible_get_child_count(a, nullptr);
  for (gint i = 0; i < n; ++i) {
    Node child(atspi_accessible_get_child_at_index(a, i, nullptr));
    if (child && walk(child.p, visit, depth + 1)) return true;
  }
  return false;
}

Node find(AtspiAccessible* root, const std::function<bool(AtspiAccessible*)>& match) {
  Node found;
  walk(root, [&](AtspiAccessible* a) {
    if (!match(a)) return false;
    found = Node(static_cast<AtspiAccessible*>(g_object_ref(a)));
    return true;
  });
  return found;
}

bool any_text(AtspiAccessible* root, const std::string& wanted) {
  return static_cast<bool>(find(root, [&](AtspiAccessible* a) {
    return name_of(a) == wanted || text_of(a).find(wanted) != std::string::npos;
  }));
}

// The tree as roles and names, for a failure message.
std::string outline(AtspiAccessible* root) {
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
Node application(pid_t pid) {
  Node desktop(atspi_get_desktop(0));
  const gint n = atspi_accessible_get_child_count(desktop.p, nullptr);
  for (gint i = 0; i < n; ++i) {
    Node app(atspi_accessible_get_child_at_index(desktop.p, i, nullptr));
    if (app && atspi_accessible_get_process_id(app.p, nullptr) == static_cast<guint>(pid)) return app;
  }
  return {};
}

Node by_role_and_name(AtspiAccessible* root, AtspiRole role, const std::string& name) {
  return find(root, [&](AtspiAccessible* a) {
    return atspi_accessible_get_role(a, nullptr) == role && name_of(a) == name;
  });
}

// WebKit gives an unstyled list another role than "list", so the timeline is found by its name alone.
int entries(AtspiAccessible* app) {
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

bool press(AtspiAccessible* app, const std::string& name) {
  Node button = by_role_and_name(app, ATSPI_ROLE_PUSH_BUTTON, name);
  if (!button) return false;
  GObjectRef<AtspiAction> action(atspi_accessible_get_action_iface(button.p));
  return action && atspi_action_do_action(action.p, 0, nullptr);
}

// Polls `ready` until it holds or the deadline passes.
template <typename F>
bool eventually(F ready) {
  const auto end = Clock::now() + DEADLINE;
  while (Clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return ready();
}

// The application started as a person starts it, with the accessibility bridge on; ended with SIGTERM.
class RunningApp {
 public:
  explicit RunningApp(const fs::path& data, const fs::path& scratch) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      if (!entry.starts_with("NO_AT_BRIDGE=") && !entry.starts_with("GTK_A11Y=") &&
          !entry.starts_with("XDG_DATA_HOME=")) {
        env.push_back(entry);
      }
    }
    env.push_back("XDG_DATA_HOME=" + data.string());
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

class PageA11yTest : public ::testing::Test {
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
    ASSERT_EQ(atspi_init(), 0) << "no accessibility bus";
    ASSERT_GT(app.pid(), 0);
    ASSERT_TRUE(eventually([&] { return app.alive() && (window = application(app.pid())); }))
        << "the application never appeared on the accessibility bus:\n"
        << test_support::slurp(scratch / "app.log");
  }

  test_support::TempDir dir{"drovane-a11y"};
  fs::path folder, data, scratch, root;
  std::string id;
};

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


