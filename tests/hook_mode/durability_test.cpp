// What a power loss cannot undo, seen from outside as the system calls the processes make (strace): every
// file replaced by a rename in the private area or in a project's Claude settings was flushed before the
// rename, and its folder after it, in a recording hook run, a hook installation and a package installation
// and update, where every file of the package is flushed before the rename that puts its folder in place.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "hook_fixture.hpp"
#include "skill_monitor/hook_setup.hpp"
#include "skill_monitor/journal_files.hpp"
#include "skill_monitor/packages/install.hpp"
#include "skill_monitor/projects.hpp"
#include "skill_monitor_testing/fake_app_handle.hpp"

namespace {

using namespace hook_mode_test;
using test_support::spit;

constexpr std::string_view INSTALL_MODE = "--install-hooks-for-a-trace";
constexpr std::string_view PACKAGE_MODE = "--install-package-for-a-trace";

std::string strace_path() {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    const fs::path p = fs::path(dir) / "strace";
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return {};
}

// One traced call: a flush names the file its descriptor stands for; a rename names both full paths.
struct Call {
  std::string name;
  std::string file;  // fsync, fdatasync
  std::string from, to;  // the renames
  std::string removed_folder;  // unlinkat of a folder
  std::string line;
};

std::string unquote(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) ++i;
    out += s[i];
  }
  return out;
}

// strace -f -y: a descriptor is printed as 5</its/path>, a name as "name"; a call another thread
// interrupted comes in two lines, "<unfinished ...>" and "<... name resumed>".
std::vector<Call> successful_calls(const std::string& trace) {
  std::vector<Call> calls;
  std::map<std::string, std::string> unfinished;
  std::istringstream lines(trace);
  const std::regex head(R"(^(\d+)\s+(.*)$)");
  const std::regex done(R"(^(\w+)\((.*)\)\s+=\s+(-?\d+).*$)");
  const std::regex part(R"re((\d+)<([^>]*)>|AT_FDCWD|"((?:[^"\\]|\\.)*)")re");
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, head)) continue;
    const std::string pid = m[1];
    std::string text = m[2];
    if (const auto at = text.find(" <unfinished ...>"); at != std::string::npos) {
      unfinished[pid] = text.substr(0, at);
      continue;
    }
    if (text.starts_with("<... ")) {
      const auto resumed = text.find(" resumed>");
      if (resumed == std::string::npos || !unfinished.contains(pid)) continue;
      text = unfinished[pid] + text.substr(resumed + 9);
      unfinished.erase(pid);
    }
    std::smatch c;
    if (!std::regex_match(text, c, done) || c[3] != "0") continue;
    Call call{c[1], {}, {}, {}, {}, line};
    std::vector<std::string> dirs, names;
    const std::string args = c[2];
    std::string pending_dir;
    for (auto it = std::sregex_iterator(args.begin(), args.end(), part); it != std::sregex_iterator(); ++it) {
      const auto& p = *it;
      if (p[2].matched) {
        pending_dir = p[2];
        dirs.push_back(pending_dir);
      } else if (p[0] == "AT_FDCWD") {
        dirs.emplace_back();
      } else {
        names.push_back(unquote(p[3]));
      }
    }
    const auto full = [](const std::string& dir, const std::string& name) {
      return name.starts_with("/") || dir.empty() ? name : dir + "/" + name;
    };
    if (call.name == "fsync" || call.name == "fdatasync") {
      if (dirs.empty()) continue;
      call.file = dirs[0];
    } else if (call.name == "rename" && names.size() >= 2) {
      call.from = names[0];
      call.to = names[1];
    } else if ((call.name == "renameat" || call.name == "renameat2") && dirs.size() >= 2 && names.size() >= 2) {
      call.from = full(dirs[0], names[0]);
      call.to = full(dirs[1], names[1]);
    } else if (call.name == "unlinkat" && !dirs.empty() && !names.empty() &&
               args.find("AT_REMOVEDIR") != std::string::npos) {
      call.removed_folder = full(dirs[0], names[0]);
    } else {
      continue;
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

// Where what the rename at `i` moved stands once the traced run ended: renamed on, maybe more than once.
// Empty when that rename was not the last of its chain.
std::pair<std::string, bool> final_place(const std::vector<Call>& calls, std::size_t i) {
  std::string at = calls[i].to;
  bool last = true;
  for (std::size_t j = i + 1; j < calls.size(); ++j) {
    if (calls[j].from == at) {
      at = calls[j].to;
      last = false;
    }
  }
  return {at, last};
}

// Every rename into one of `areas` has its folder flushed after it. A renamed file is flushed before it; a
// renamed folder holds files, and the rename that puts it in its last place comes after a flush of each file
// and folder it holds there, and of itself. A folder that was renamed on, or removed, keeps nothing a power
// loss could take from the result. Returns how many renames were checked, with a line per fault.
std::pair<int, std::string> check_renames(const std::vector<Call>& calls, const std::vector<fs::path>& areas) {
  int checked = 0;
  std::string faults;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const Call& r = calls[i];
    if (r.to.empty()) continue;
    const bool inside = std::any_of(areas.begin(), areas.end(), [&](const fs::path& area) {
      return r.to.starts_with(area.string() + "/");
    });
    if (!inside) continue;
    ++checked;
    const auto before = [&](const std::string& path) {
      return std::any_of(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(i),
                         [&](const Call& f) { return f.file == path; });
    };
    const std::string folder = fs::path(r.to).parent_path().string();
    const bool folder_after = std::any_of(calls.begin() + static_cast<std::ptrdiff_t>(i) + 1, calls.end(),
                                          [&](const Call& f) { return f.file == folder; });
    if (!folder_after) faults += "no flush of " + folder + " after: " + r.line + "\n";
    const auto [place, last] = final_place(calls, i);
    std::error_code ec;
    const bool removed_folder = std::any_of(calls.begin() + static_cast<std::ptrdiff_t>(i) + 1, calls.end(),
                                            [&](const Call& f) { return f.removed_folder == place; });
    if (removed_folder || (!last && fs::is_directory(place, ec))) continue;
    if (!fs::is_directory(place, ec)) {
      if (!before(r.from)) faults += "no flush of the file before: " + r.line + "\n";
      continue;
    }
    std::vector<std::string> held = {r.from};
    for (auto it = fs::recursive_directory_iterator(place, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      held.push_back(r.from + "/" + fs::relative(it->path(), place).string());
    }
    for (const std::string& path : held) {
      if (!before(path)) faults += "no flush of " + path + " before: " + r.line + "\n";
    }
  }
  return {checked, faults};
}

class Durability : public ::testing::Test {
 protected:
  void SetUp() override {
    strace = strace_path();
    ASSERT_FALSE(strace.empty()) << "strace is missing: scripts/setup.sh installs it";
    // A machine may forbid tracing (a container without ptrace): nothing can be seen there.
    const Ran probe = run({strace, "-f", "-o", "/dev/null", "/bin/true"}, "", dir.path());
    if (probe.status != 0) GTEST_SKIP() << "strace cannot trace here: " << probe.err;
    base = dir.path();
    folder = base / "project";
    data = base / "data";
    fs::create_directories(folder);
    sm::FakeAppHandle app(data);
    app.executable = DROVANE;
    app.folder_answers.push_back(sm::DialogAnswer::chosen(folder));
    auto added = sm::monitor_pick_project(app);
    ASSERT_TRUE(added.has_value()) << added.error().message;
    id = (*added)["selectedProjectId"].get<std::string>();
    root = data / sm::ROOT_NAME;
  }

  // The calls of `args` run under strace, with the payload on standard input.
  std::vector<Call> traced(const std::vector<std::string>& args, const std::string& payload) {
    const fs::path out = base / ("trace-" + std::to_string(++traces));
    // LeakSanitizer cannot work under a tracer: in the sanitized build the traced runs go without it.
    std::vector<std::string> line = {strace, "-f", "-y", "-qq", "-E", "ASAN_OPTIONS=detect_leaks=0", "-e",
                                     "trace=fsync,fdatasync,rename,renameat,renameat2,unlinkat", "-o", out.string()};
    line.insert(line.end(), args.begin(), args.end());
    const Ran ran = run(line, payload, base);
    EXPECT_EQ(ran.status, 0) << ran.err;
    return successful_calls(slurp(out));
  }

  test_support::TempDir dir{"drovane-durability"};
  std::string strace;
  fs::path base, folder, data, root;
  std::string id;
  int traces = 0;
};

TEST_F(Durability, RenamesOfAHookInstallationAndOfRecordingRunsAreFlushedOnBothSides) {
  // The installation runs in a process of its own (this binary again), so only its calls are traced.
  const auto installed = traced({fs::read_symlink("/proc/self/exe").string(), std::string(INSTALL_MODE),
                                 data.string(), id},
                                "");
  const auto [settings_renames, settings_faults] = check_renames(installed, {folder / ".claude", root});
  EXPECT_EQ(settings_faults, "");
  ASSERT_TRUE(fs::exists(folder / ".claude" / "settings.local.json")) << "the hooks were not installed";
  EXPECT_GE(settings_renames, 2) << "the settings file and the monitoring list are both replaced by a rename";

  const auto use = [&](std::string_view use_id) {
    return json{{"hook_event_name", "PreToolUse"}, {"session_id", "s-1"},   {"cwd", folder.string()},
                {"tool_name", "Skill"},            {"tool_use_id", use_id}, {"tool_input", {{"skill", "lint"}}}};
  };
  const std::vector<std::string> hook = {DROVANE, "--skill-hook", root.string(), id};
  const auto [run_renames, run_faults] = check_renames(traced(hook, use("u-1").dump()), {root, folder / ".claude"});
  EXPECT_EQ(run_faults, "");
  // A run that finds the project busy hands its event over as a file of its own, put in place by a rename.
  {
    auto held = sm::project_operation_lock(root / id);
    ASSERT_TRUE(held);
    const auto [handed_renames, handed_faults] =
        check_renames(traced(hook, use("u-2").dump()), {root, folder / ".claude"});
    EXPECT_EQ(handed_faults, "");
    EXPECT_GE(handed_renames, 1) << "the busy project's run handed nothing over";
  }
  auto store = sm::store(root / id);
  ASSERT_TRUE(store);
  auto events = store->events(sm::now());
  ASSERT_TRUE(events);
  EXPECT_EQ(events->size(), 1u) << "the recording run's event is in the store; the handed one waits";
}

TEST_F(Durability, APackageInstallationAndItsUpdateFlushEveryFileBeforeTheirRenames) {
  const auto source = [&](const std::string& version) {
    const fs::path src = base / ("source-" + version);
    fs::create_directories(src / "scripts");
    fs::create_directories(src / "docs/deep");
    spit(src / "SKILL.md", "---\nname: demo\nversion: " + version + "\n---\nDo the thing.\n");
    spit(src / "scripts/run.sh", "echo " + version + "\n");
    spit(src / "docs/deep/a.md", "notes " + version + "\n");
    return src.string();
  };
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const fs::path skill = folder / ".claude/skills/demo";
  for (const std::string version : {"1", "2"}) {
    SCOPED_TRACE("version " + version);
    const auto calls = traced({self.string(), std::string(PACKAGE_MODE), data.string(), id, source(version)}, "");
    ASSERT_EQ(slurp(skill / "scripts/run.sh"), "echo " + version + "\n") << "the package was not installed";
    const auto [renames, faults] = check_renames(calls, {folder / ".claude", root});
    EXPECT_EQ(faults, "");
    // The stage's naming and its move to the skill, the record and the manifest; an update also moves the
    // old skill aside and writes its backup.
    EXPECT_GE(renames, version == "1" ? 4 : 6);
    const std::string into_place = "/.claude/skills/demo";
    EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [&](const Call& c) { return c.to.ends_with(into_place); }))
        << "no rename put the package in place";
  }
}

}  // namespace

// The installation, as the window's "Install project hooks" does it, in a process that only does that.
int install_for_a_trace(const fs::path& data, const std::string& id) {
  skill_monitor::FakeAppHandle app(data);
  app.executable = hook_mode_test::DROVANE;
  if (!skill_monitor::monitor_hook_preview(app, id)) return 2;
  if (!skill_monitor::install_hooks(app, id)) return 3;
  return 0;
}

// A package chosen in the dialog, previewed and installed, as the window does it, in a process of its own.
int install_package_for_a_trace(const fs::path& data, const std::string& id, const fs::path& source) {
  skill_monitor::FakeAppHandle app(data);
  app.folder_answers.push_back(skill_monitor::DialogAnswer::chosen(source));
  auto preview = skill_monitor::packages::monitor_skill_package_preview(app, id);
  if (!preview || !preview->is_object()) return 2;
  if (!skill_monitor::packages::monitor_skill_package_install(app, id, preview->at("previewId").get<std::string>())) {
    return 3;
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 4 && argv[1] == INSTALL_MODE) return install_for_a_trace(argv[2], argv[3]);
  if (argc == 5 && argv[1] == PACKAGE_MODE) return install_package_for_a_trace(argv[2], argv[3], argv[4]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
