/*
 * Tests the flow that writes the monitor's hook entries into a project's
 * .claude/settings.local.json and takes them out again, along with the shell quoting of the hook
 * command. The HookSetup fixture builds a temporary data root, a stub executable whose path needs
 * quoting, an emptied process-wide preview list and one picked project. Every installation must
 * follow its own successful monitor_hook_preview, and a refused install consumes that preview too.
 * Most tests then read back the settings file, its backups in the project's journal folder, and
 * projects.json to check what changed and, on refusal, that nothing did.
 */
#include "skill_monitor/hook_setup.hpp"

#include <stdio.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <functional>

#include "claude_adapter/adapter.hpp"
#include "skill_monitor/cloud/removal.hpp"
#include "skill_monitor_testing/fake_app_handle.hpp"
#include "skill_monitor_testing/forgetting.hpp"
#include "skill_monitor/history.hpp"
#include "skill_monitor/private_store.hpp"
#include "skill_monitor/projects.hpp"
#include "support/strict_json.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace sm = skill_monitor;
namespace text = skill_monitor::text;
using nlohmann::json;
using skill_monitor_test::in_child;
using skill_monitor_test::mode_of;
using skill_monitor_test::slurp;
using skill_monitor_test::spit;
using skill_monitor_test::TempDir;

using skill_monitor_test::message;

// Collects the files in dir whose names start with "settings-backup-", so tests can count how many
// times the old settings bytes were saved before a rewrite; the order follows directory iteration.
std::vector<fs::path> backups(const fs::path& dir) {
  std::vector<fs::path> found;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("settings-backup-")) found.push_back(e.path());
  }
  return found;
}

// A settings file a user already works with: hooks of their own, other keys, unsorted, a float timeout.
constexpr std::string_view USER_SETTINGS =
    R"js({"permissions": {"allow": ["Bash(ls)"]}, "model": "opus",
 "hooks": {"PreToolUse": [{"matcher": "Bash", "hooks": [{"type": "command", "command": "echo mine", "timeout": 5.0}]}],
           "Notification": [{"hooks": [{"type": "command", "command": "notify"}]}]},
 "alpha": 1.5})js";

// Fields are initialized in declaration order, so tmp exists before app is built from tmp /
// "data"; reordering the fields would hand app an unbuilt directory.
class HookSetup : public ::testing::Test {
 protected:
  HookSetup() : app(tmp / "data") {
    fs::create_directories(tmp / "work/alpha");
    // Blanks, a dollar sign and a single quote: each must reach the hook mode as part of one argument.
    exe = tmp / "bin dir/it's $HOME/drovane";
    fs::create_directories(exe.parent_path());
    // The stub prints $0 and then each argument on its own line, which lets the quoting test see
    // exactly how the shell split the hook command.
    spit(exe, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\"\n", 0755);
    app.executable = exe;
    // The list is process-wide; earlier tests' previews would count.
    if (auto previews = sm::PREVIEWS.lock()) {
      (*previews)->clear();
    } else {
      ADD_FAILURE() << "the preview list's lock is broken";
    }
    // The first picked project; most tests work on it alone.
    id = add(tmp / "work/alpha");
  }

  // Queues a chosen-folder answer on the fake app so the pick dialog returns that folder, then
  // returns the new project's id, or an empty string after recording a failure.
  std::string add(const fs::path& folder) {
    app.folder_answers.push_back(sm::DialogAnswer::chosen(folder));
    auto r = sm::monitor_pick_project(app);
    EXPECT_TRUE(r) << message(r);
    return r ? std::string((*r)["selectedProjectId"]) : std::string();
  }

  fs::path root() const { return tmp / "data/skill-monitor"; }
  // canonical resolves the temporary path so it matches the project path the app stored, and it
  // throws if the folder is gone, so tests that remove the folder take the path beforehand.
  fs::path claude() const { return fs::canonical(tmp / "work/alpha") / ".claude"; }
  fs::path settings() const { return claude() / "settings.local.json"; }
  fs::path journal() const { return root() / id; }
  // The expected hook command: executable, flag, data root and id, each part run through sm::quote
  // so every byte stays inside one shell word.
  std::string line() const {
    return sm::quote(exe.native()) + " --skill-hook " + sm::quote(root().native()) + " " + sm::quote(id);
  }

  // The first project as saved on disk; at(0) throws if the state holds none.
  sm::Project stored() {
    auto state = sm::read_state(root());
    EXPECT_TRUE(state) << message(state);
    return state->projects.at(0);
  }

  // An install is refused with PREVIEW_FIRST unless a preview for the project came just before, so
  // this helper always does both.
  void install_ok(const std::string& project) {
    auto p = sm::monitor_hook_preview(app, project);
    ASSERT_TRUE(p) << message(p);
    auto r = sm::monitor_install_hooks(app, project);
    ASSERT_TRUE(r) << message(r);
  }

  // Parses with the project's strict JSON reader; on failure it records a test failure and returns
  // a null document.
  json written() {
    auto read = support::json::parse(slurp(settings()));
    if (!read) ADD_FAILURE() << "the settings file is no JSON";
    return read.value_or(json());
  }

  TempDir tmp;
  sm::FakeAppHandle app;
  fs::path exe;
  std::string id;
};

// Quoting wraps the text in single quotes and turns each ' into '\'' (close, escaped quote,
// reopen), so "it's" becomes 'it'\''s' and $, blanks, backslashes and double quotes stay literal.
TEST_F(HookSetup, QuotingKeepsEveryByteInsideOneShellWord) {
  EXPECT_EQ(sm::quote(""), "''");
  EXPECT_EQ(sm::quote("it's"), R"('it'\''s')");
  EXPECT_EQ(sm::quote("a b $HOME \\ \""), "'a b $HOME \\ \"'");

  auto hook = sm::command(app, root(), id);
  ASSERT_TRUE(hook) << message(hook);
  EXPECT_EQ(*hook, line());
  EXPECT_NE(hook->find(R"(it'\''s $HOME)"), std::string::npos);

  // The shell itself splits it: the executable runs and sees exactly three arguments.
  FILE* out = ::popen(hook->c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string seen;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, out)) seen.append(buf, n);
  // A zero from pclose means the stub ran and exited normally.
  ASSERT_EQ(::pclose(out), 0);
  // Four lines: $0 as the full executable path, then the flag, the data root and the id, with no
  // word split further.
  EXPECT_EQ(seen, exe.native() + "\n--skill-hook\n" + root().native() + "\n" + id + "\n");

  // An executable path that itself holds the hook flag stays whole in the report variant.
  const fs::path odd = tmp / "x --skill-hook y";
  spit(odd, "", 0755);
  app.executable = odd;
  auto report = sm::command(app, root(), id, sm::CommandMode::Report);
  ASSERT_TRUE(report) << message(report);
  EXPECT_EQ(*report, "'" + odd.native() + "' --skill-report " + sm::quote(root().native()) + " '" + id + "'");
}

// Each case is an executable path that could not be run as written, and command must answer the
// generic text for all of them.
TEST_F(HookSetup, AnExecutablePathThatWouldNotRunIsRefused) {
  const fs::path gone = tmp / "gone";
  // On Linux a deleted running executable shows up under /proc with " (deleted)" after its name,
  // so a file that really carries that suffix is refused as well.
  spit(tmp / "present (deleted)", "", 0755);
  const std::vector<std::pair<std::string, fs::path>> cases = {
      {"not UTF-8", tmp / "bad\xff"},
      {"deleted", gone},
      {"proc's mark of a deleted file", tmp / "present (deleted)"},
      {"a directory", tmp.path()},
  };
  // The non-UTF-8 file exists, so its refusal comes from the name and not from a missing file.
  spit(tmp / "bad\xff", "", 0755);
  for (const auto& [name, path] : cases) {
    SCOPED_TRACE(name);
    app.executable = path;
    EXPECT_EQ(message(sm::command(app, root(), id)), text::GENERIC);
  }
  app.executable = exe;
  // A data root that is not UTF-8 is refused in the same way, even with a good executable.
  EXPECT_EQ(message(sm::command(app, tmp / "root\xfe", id)), text::GENERIC);
}

// Starts from the user's own settings and checks that install, reinstall and removal leave every
// user key and hook as it was.
TEST_F(HookSetup, InstallReinstallAndRemoveKeepTheUsersSettings) {
  fs::create_directory(claude());
  spit(settings(), std::string(USER_SETTINGS), 0644);

  auto preview = sm::monitor_hook_preview(app, id);
  ASSERT_TRUE(preview) << message(preview);
  // The preview reports the exact command, the five events in this order, and the settings path it
  // would write.
  EXPECT_EQ(preview->dump(), json({{"command", line()},
                                   {"events", {"SessionStart", "PreToolUse", "PostToolUse", "PostToolUseFailure",
                                               "SessionEnd"}},
                                   {"settingsPath", settings().native()}})
                                 .dump());
  auto state = sm::monitor_install_hooks(app, id);
  ASSERT_TRUE(state) << message(state);
  EXPECT_EQ((*state)["projects"][0]["hooksInstalled"], true);
  // The returned project state does not expose the command; it exists only in the stored state.
  EXPECT_FALSE((*state)["projects"][0].contains("command"));
  EXPECT_EQ(stored().command, line());

  // Expected output: keys sorted, two-space indent, the user's 5.0 kept as a float while managed
  // timeouts are the integer 5, and the user's Bash entry kept ahead of the managed Skill entry in
  // PreToolUse.
  std::string expected = R"js({
  "alpha": 1.5,
  "hooks": {
    "Notification": [
      {
        "hooks": [
          {
            "command": "notify",
            "type": "command"
          }
        ]
      }
    ],
    "PostToolUse": [
      {
        "hooks": [
          {
            "command": CMD,
            "timeout": 5,
            "type": "command"
          }
        ],
        "matcher": "Skill"
      }
    ],
    "PostToolUseFailure": [
      {
        "hooks": [
          {
            "command": CMD,
            "timeout": 5,
            "type": "command"
          }
        ],
        "matcher": "Skill"
      }
    ],
    "PreToolUse": [
      {
        "hooks": [
          {
            "command": "echo mine",
            "timeout": 5.0,
            "type": "command"
          }
        ],
        "matcher": "Bash"
      },
      {
        "hooks": [
          {
            "command": CMD,
            "timeout": 5,
            "type": "command"
          }
        ],
        "matcher": "Skill"
      }
    ],
    "SessionEnd": [
      {
        "hooks": [
          {
            "command": CMD,
            "timeout": 5,
            "type": "command"
          }
        ]
      }
    ],
    "SessionStart": [
      {
        "hooks": [
          {
            "command": CMD,
            "timeout": 5,
            "type": "command"
          }
        ]
      }
    ]
  },
  "model": "opus",
  "permissions": {
    "allow": [
      "Bash(ls)"
    ]
  }
})js";
  // Each CMD placeholder becomes the command as a JSON string literal, quotes and escapes
  // included, so the comparison below is byte for byte.
  const std::string escaped = json(line()).dump();
  for (auto at = expected.find("CMD"); at != std::string::npos; at = expected.find("CMD")) {
    expected.replace(at, 3, escaped);
  }
  const std::string installed = slurp(settings());
  EXPECT_EQ(installed, expected);
  // The rewritten settings and the backup are both mode 0600, and the backup holds the user's
  // original bytes unchanged.
  EXPECT_EQ(mode_of(settings()), 0600);
  auto saved = backups(journal());
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(slurp(saved[0]), USER_SETTINGS);
  EXPECT_EQ(mode_of(saved[0]), 0600);

  // Again, over entries already in place: nothing is added, the old bytes are backed up once more.
  install_ok(id);
  EXPECT_EQ(slurp(settings()), installed);
  EXPECT_EQ(backups(journal()).size(), 2u);

  auto removed = sm::monitor_uninstall_hooks(app, id);
  ASSERT_TRUE(removed) << message(removed);
  EXPECT_EQ((*removed)["projects"][0]["hooksInstalled"], false);
  EXPECT_EQ(stored().command, std::nullopt);
  auto user_settings = support::json::parse(USER_SETTINGS);
  ASSERT_TRUE(user_settings);
  json expected_after = *user_settings;
  // After removal the four events that held only managed entries remain as empty arrays;
  // PreToolUse keeps just the user's Bash entry and Notification is untouched.
  for (const char* event : {"SessionStart", "PostToolUse", "PostToolUseFailure", "SessionEnd"}) {
    expected_after["hooks"][event] = json::array();
  }
  // Compared as parsed documents, so the rewritten layout does not matter here; the raw file is
  // printed on failure.
  EXPECT_TRUE(support::json::strict_equal(written(), expected_after)) << slurp(settings());
  EXPECT_EQ(backups(journal()).size(), 3u);
  // A second removal finds nothing to remove.
  EXPECT_EQ(message(sm::monitor_uninstall_hooks(app, id)), text::NO_MANAGED_HOOKS);
}

// Without a .claude folder the preview creates nothing, and install writes a document whose only
// key is hooks, holding one managed entry for each of the five events.
TEST_F(HookSetup, AProjectWithoutClaudeFolderGetsOnlyTheManagedEntries) {
  auto preview = sm::monitor_hook_preview(app, id);
  ASSERT_TRUE(preview) << message(preview);
  EXPECT_EQ((*preview)["settingsPath"], settings().native());
  EXPECT_FALSE(fs::exists(claude()));
  ASSERT_TRUE(sm::monitor_install_hooks(app, id));

  const json doc = written();
  ASSERT_EQ(doc.size(), 1u);
  ASSERT_EQ(doc["hooks"].size(), 5u);
  for (const claude_adapter::HookEvent& recorded : claude_adapter::HOOK_EVENTS) {
    const std::string_view event = recorded.name;
    SCOPED_TRACE(std::string(event));
    const json& list = doc["hooks"][std::string(event)];
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(support::json::strict_equal(list[0], sm::managed_entry(event, line())));
    EXPECT_TRUE(list[0]["hooks"][0]["timeout"].is_number_integer());
    const bool session = event.starts_with("Session");
    // The SessionStart and SessionEnd entries carry no matcher; the three tool events match only
    // "Skill".
    EXPECT_EQ(list[0].contains("matcher"), !session);
    if (!session) {
      EXPECT_EQ(list[0]["matcher"], "Skill");
    }
  }
  // No backup is made when there was no file to save.
  EXPECT_TRUE(backups(journal()).empty());
}

// Checks that an install needs a fresh preview each time and is refused if the file's content
// changed after that preview.
TEST_F(HookSetup, EveryInstallationNeedsItsOwnUnchangedPreview) {
  EXPECT_EQ(message(sm::monitor_install_hooks(app, id)), text::PREVIEW_FIRST);
  install_ok(id);
  EXPECT_EQ(message(sm::monitor_install_hooks(app, id)), text::PREVIEW_FIRST);

  const std::string installed = slurp(settings());
  const auto with = [&](const char* key, json value) {
    json d = written();
    d[key] = std::move(value);
    return d.dump();
  };
  struct Edit {
    std::string name;
    std::string previewed;
    std::function<void()> apply;
    std::string_view expected;
  };
  const std::vector<Edit> edits = {
      {"re-indented only", installed, [&] { spit(settings(), written().dump()); }, "(ok)"},
      {"a key added", installed, [&] { spit(settings(), with("x", 1)); }, text::CHANGED_AFTER_PREVIEW},
      {"an integer became a float", with("n", 5), [&] { spit(settings(), with("n", 5.0)); },
       text::CHANGED_AFTER_PREVIEW},
      {"the file deleted", installed, [&] { fs::remove(settings()); }, text::CHANGED_AFTER_PREVIEW},
  };
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.name);
    // Each edit starts from its own previewed bytes and a fresh preview.
    spit(settings(), e.previewed);
    ASSERT_TRUE(sm::monitor_hook_preview(app, id));
    e.apply();
    const bool exists = fs::exists(settings());
    const std::string edited = exists ? slurp(settings()) : "";
    EXPECT_EQ(message(sm::monitor_install_hooks(app, id)), e.expected);
    // On refusal the file keeps its existence and bytes, and the preview is used up, so the next
    // install asks for a preview again.
    if (e.expected != "(ok)") {
      EXPECT_EQ(fs::exists(settings()), exists);
      if (exists) {
        EXPECT_EQ(slurp(settings()), edited);
      }
      EXPECT_EQ(message(sm::monitor_install_hooks(app, id)), text::PREVIEW_FIRST);
    }
  }
}

// A managed entry whose timeout or hook list was changed no longer counts as managed: install and
// removal both refuse with EDITED_EXTERNALLY and change neither the file nor the stored flag.
TEST_F(HookSetup, AnEditedManagedEntryIsNeverTouched) {
  const std::vector<std::pair<std::string, std::function<void(json&)>>> edits = {
      {"timeout 10", [](json& e) { e["hooks"][0]["timeout"] = 10; }},
      {"timeout 5.0", [](json& e) { e["hooks"][0]["timeout"] = 5.0; }},
      {"beside another hook", [](json& e) { e["hooks"].push_back({{"type", "command"}, {"command", "echo"}}); }},
  };
  for (const auto& [name, change] : edits) {
    SCOPED_TRACE(name);
    // Each round starts with no settings and with the project stored as not installed, so the
    // install attempt is a first one.
    fs::remove_all(claude());
    auto state = sm::read_state(root());
    state->projects[0].command.reset();
    state->projects[0].hooks_installed = false;
    ASSERT_TRUE(sm::save(root(), *state));

    // Installation over the edited entry.
    json entry = sm::managed_entry("PostToolUse", line());
    change(entry);
    fs::create_directory(claude());
    spit(settings(), json({{"hooks", {{"PostToolUse", {entry}}}}}).dump());
    const std::string edited = slurp(settings());
    ASSERT_TRUE(sm::monitor_hook_preview(app, id));
    EXPECT_EQ(message(sm::monitor_install_hooks(app, id)), text::EDITED_EXTERNALLY);
    EXPECT_EQ(slurp(settings()), edited);
    EXPECT_FALSE(stored().hooks_installed);

    // Removal after the entry was edited once installed.
    fs::remove(settings());
    install_ok(id);
    json doc = written();
    // Alters the installed SessionEnd entry and writes the file back with two-space indent before
    // trying removal.
    change(doc["hooks"]["SessionEnd"][0]);
    spit(settings(), doc.dump(2));
    const std::string installed = slurp(settings());
    EXPECT_EQ(message(sm::monitor_uninstall_hooks(app, id)), text::EDITED_EXTERNALLY);
    EXPECT_EQ(slurp(settings()), installed);
    EXPECT_TRUE(stored().hooks_installed);
  }
}

// After the executable moves, the stored command no longer matches the new one, so install
// refuses; removal still finds the old entries and clears every event, and a new install then
// writes the new command.
TEST_F(HookSetup, AMovedExecutableMustFirstRemoveTheOldEntries) {
  install_ok(id);
  const fs::path moved = tmp / "moved";
  spit(moved, "", 0755);
  app.executable = moved;
  ASSERT_TRUE(sm::monitor_hook_preview(app, id));
  EXPECT_EQ(message(sm::monitor_install_hooks(app, id)), text::EXECUTABLE_MOVED);

  auto removed = sm::monitor_uninstall_hooks(app, id);
  ASSERT_TRUE(removed) << message(removed);
  for (const claude_adapter::HookEvent& e : claude_adapter::HOOK_EVENTS) {
    EXPECT_TRUE(written()["hooks"][std::string(e.name)].empty());
  }
  install_ok(id);
  const auto command = sm::command(app, root(), id);
  ASSERT_TRUE(command) << message(command);
  EXPECT_EQ(written()["hooks"]["SessionStart"][0]["hooks"][0]["command"], *command);
}

// With the whole .claude folder deleted, removal rewrites the settings as "{}", makes no backup
// because there were no old bytes, and clears the installed flag.
TEST_F(HookSetup, RemovalAfterTheSettingsFileWasDeleted) {
  install_ok(id);
  fs::remove_all(claude());
  const auto before = backups(journal()).size();
  auto removed = sm::monitor_uninstall_hooks(app, id);
  ASSERT_TRUE(removed) << message(removed);
  EXPECT_EQ(slurp(settings()), "{}");
  EXPECT_EQ(backups(journal()).size(), before);
  EXPECT_FALSE(stored().hooks_installed);
}

// A folder moved or deleted while its hooks were installed holds nothing to remove; the project must not be
// stuck with hooks it can neither remove nor be forgotten with.
TEST_F(HookSetup, RemovalAfterTheProjectFolderIsGoneLetsTheProjectBeForgotten) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make_gone;
  };
  const std::vector<Case> cases = {
      {"deleted", [](const fs::path& folder) { fs::remove_all(folder); }},
      {"moved", [](const fs::path& folder) { fs::rename(folder, folder.parent_path() / "moved-away"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "gone-" + c.name;
    fs::create_directories(tmp / "work" / name);
    const std::string gone = add(tmp / "work" / name);
    install_ok(gone);
    // The canonical path is taken before the folder goes, since canonical needs it to exist.
    c.make_gone(fs::canonical(tmp / "work" / name));
    // A project with hooks still installed cannot be forgotten.
    EXPECT_EQ(message(sm::cloud::monitor_remove_project(app, gone, sm::cloud::nothing_shared, sm::no_managed_skills)),
              sm::text::HOOKS_STILL_INSTALLED);

    auto removed = sm::monitor_uninstall_hooks(app, gone);
    ASSERT_TRUE(removed) << message(removed);
    auto state = sm::read_state(root());
    ASSERT_TRUE(state);
    auto p = sm::project(*state, gone);
    ASSERT_TRUE(p);
    EXPECT_FALSE((*p)->hooks_installed);
    EXPECT_FALSE((*p)->command);
    // Removal does not recreate the missing folder or a settings file inside it.
    EXPECT_FALSE(fs::exists(fs::path((*p)->path)));  // nothing was made where the folder was
    EXPECT_EQ(message(sm::monitor_uninstall_hooks(app, gone)), text::NO_MANAGED_HOOKS);

    auto forgotten = sm::cloud::monitor_remove_project(app, gone, sm::cloud::nothing_shared, sm::no_managed_skills);
    ASSERT_TRUE(forgotten) << message(forgotten);
    // Only the first project is left after the gone one is forgotten.
    EXPECT_EQ((*forgotten)["projects"].size(), 1u);
  }
}

// Only a folder that is truly absent counts as gone; a path that cannot be looked at keeps the hooks installed.
TEST_F(HookSetup, RemovalRefusesAFolderThatIsThereButUnusable) {
  install_ok(id);
  const std::string list_before = slurp(root() / "projects.json");
  const fs::path work = fs::canonical(tmp / "work");
  fs::rename(work, tmp / "work-elsewhere");
  // A file now sits where work was, so looking at work/alpha fails with "not a directory" rather
  // than "not found", and removal must treat that as an error and leave the list and the flag
  // alone.
  spit(work, "a file where a folder was");  // the folder's path now fails with "not a directory"
  EXPECT_EQ(message(sm::monitor_uninstall_hooks(app, id)), text::GENERIC);
  EXPECT_EQ(slurp(root() / "projects.json"), list_before);
  EXPECT_TRUE(stored().hooks_installed);
}

// The settings are read back by the app with a 1 MiB limit, so it never writes a file it would then refuse.
TEST_F(HookSetup, AnInstallationThatWouldPassTheSizeLimitWritesNothing) {
  fs::create_directory(claude());
  const std::string pad_prefix = R"({"pad":")";
  // The file is 200 bytes under the limit: 8 prefix bytes, the x padding and 2 closing bytes; with
  // a 1 MiB limit that is 1048376 bytes. The five managed entries add more than 200 bytes, so the
  // result would pass the limit.
  const std::string near_limit =
      pad_prefix + std::string(sm::SETTINGS_LIMIT - 200 - pad_prefix.size() - 2, 'x') + "\"}";
  spit(settings(), near_limit);
  const std::string list_before = slurp(root() / "projects.json");
  ASSERT_TRUE(sm::monitor_hook_preview(app, id));
  EXPECT_EQ(message(sm::monitor_install_hooks(app, id)), text::SETTINGS_TOO_LARGE);
  EXPECT_EQ(slurp(settings()), near_limit);
  EXPECT_TRUE(backups(journal()).empty());
  EXPECT_EQ(slurp(root() / "projects.json"), list_before);
  // The refused install still consumed its preview.
  EXPECT_EQ(message(sm::monitor_install_hooks(app, id)), text::PREVIEW_FIRST);  // the preview is used up
}

TEST_F(HookSetup, SettingsTheAppWillNotRewrite) {
  install_ok(id);
  const std::string list_before = slurp(root() / "projects.json");
  const std::string pad_prefix = R"({"pad":")";
  // Exactly SETTINGS_LIMIT bytes: 8 prefix bytes plus the padding plus 2 closing bytes; this size
  // is accepted and one more byte is not.
  const std::string exactly = pad_prefix + std::string(sm::SETTINGS_LIMIT - pad_prefix.size() - 2, 'x') + "\"}";
  // With the outer object counted, 511 arrays give a depth of 512, which is accepted, while 512
  // arrays give 513, which is refused.
  const auto nested = [](std::size_t arrays) {
    return "{\"a\":" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  // bytes is captured by copy, so each case keeps its own text after content returns.
  const auto content = [&](std::string bytes) { return [&, bytes] { spit(settings(), bytes); }; };
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string_view expected;
  };
  const std::vector<Case> cases = {
      {"exactly 1 MiB", content(exactly), ""},
      {"one byte more", content(exactly + " "), text::SETTINGS_TOO_LARGE},
      {"empty", content(""), text::SETTINGS_NOT_JSON},
      {"nested to the cap", content(nested(511)), ""},
      {"nested past the cap", content(nested(512)), text::SETTINGS_NOT_JSON},
      {"a repeated key", content(R"({"a":1,"a":1})"), text::SETTINGS_NOT_JSON},
      {"a byte-order mark", content("\xEF\xBB\xBF{}"), text::SETTINGS_NOT_JSON},
      {"an array", content("[]"), text::SETTINGS_NOT_OBJECT},
      {"a link to a file", [&] { spit(tmp / "real.json", "{}"); fs::create_symlink(tmp / "real.json", settings()); },
       text::UNSAFE_PATH},
      {"a dangling link", [&] { fs::create_symlink(tmp / "nowhere.json", settings()); }, text::UNSAFE_PATH},
      {"a FIFO", [&] { ::mkfifo(settings().c_str(), 0600); }, text::UNSAFE_PATH},
      {"a directory", [&] { fs::create_directory(settings()); }, text::UNSAFE_PATH},
      {".claude a link",
       [&] {
         fs::create_directory(tmp / "elsewhere");
         fs::remove(claude());
         fs::create_directory_symlink(tmp / "elsewhere", claude());
       },
       text::SYMLINK},
      {".claude a file", [&] { fs::remove(claude()); spit(claude(), "{}"); }, text::SYMLINK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a freshly made, empty .claude folder.
    fs::remove_all(claude());
    fs::create_directory(claude());
    c.make();
    // symlink_status does not follow links, so only a real regular file has bytes to compare after
    // the refusal.
    const bool regular = fs::is_regular_file(fs::symlink_status(settings()));
    const std::string bytes = regular ? slurp(settings()) : "";
    auto preview = sm::monitor_hook_preview(app, id);
    // Accepted cases only need the preview to succeed.
    if (c.expected.empty()) {
      EXPECT_TRUE(preview) << message(preview);
      continue;
    }
    EXPECT_EQ(message(preview), c.expected);
    // Hooks were installed before the cases ran, so removal meets the same file and must refuse
    // with the same text as the preview.
    EXPECT_EQ(message(sm::monitor_uninstall_hooks(app, id)), c.expected);
    if (regular) {
      EXPECT_EQ(slurp(settings()), bytes);
    }
    EXPECT_EQ(slurp(root() / "projects.json"), list_before);
  }
}

// hooks must be an object and each event's value an array; install and removal both refuse
// otherwise, leaving the file and the project list unchanged.
TEST_F(HookSetup, HookValuesOfTheWrongTypeRefuseBothWays) {
  const std::vector<std::pair<std::string, std::string_view>> cases = {
      {R"({"hooks":[]})", text::HOOKS_NOT_OBJECT},
      {R"({"hooks":null})", text::HOOKS_NOT_OBJECT},
      {R"({"hooks":{"PreToolUse":{}}})", text::HOOK_LIST_NOT_ARRAY},
      {R"({"hooks":{"SessionEnd":"x"}})", text::HOOK_LIST_NOT_ARRAY},
  };
  install_ok(id);
  const std::string list_before = slurp(root() / "projects.json");
  for (const auto& [bytes, expected] : cases) {
    SCOPED_TRACE(bytes);
    spit(settings(), bytes);
    ASSERT_TRUE(sm::monitor_hook_preview(app, id));
    EXPECT_EQ(message(sm::monitor_install_hooks(app, id)), expected);
    EXPECT_EQ(message(sm::monitor_uninstall_hooks(app, id)), expected);
    EXPECT_EQ(slurp(settings()), bytes);
    EXPECT_EQ(slurp(root() / "projects.json"), list_before);
  }
}

// A preview that fails cancels the earlier successful one, so after the broken file is removed the
// install still asks for a new preview.
TEST_F(HookSetup, AFailedPreviewCancelsTheEarlierOne) {
  ASSERT_TRUE(sm::monitor_hook_preview(app, id));
  fs::create_directory(claude());
  spit(settings(), "{");
  EXPECT_EQ(message(sm::monitor_hook_preview(app, id)), text::SETTINGS_NOT_JSON);
  fs::remove(settings());
  EXPECT_EQ(message(sm::monitor_install_hooks(app, id)), text::PREVIEW_FIRST);
  // An id that was never picked is refused with NOT_APPROVED.
  EXPECT_EQ(message(sm::monitor_hook_preview(app, "4f1c2f0e-0000-4000-8000-000000000000")), text::NOT_APPROVED);
}

// 34 projects: the fixture's and 33 more. Previews 0 to 31 fill the 32 places; installing ids[0]
// frees its place; ids[32] fills it again; ids[33] is one too many and pushes out ids[1], the
// oldest left.
TEST_F(HookSetup, ThePreviewListKeepsTheNewestThirtyTwo) {
  std::vector<std::string> ids{id};
  for (int i = 1; i < 34; ++i) {
    fs::create_directories(tmp / ("work/p" + std::to_string(i)));
    ids.push_back(add(tmp / ("work/p" + std::to_string(i))));
  }
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(sm::monitor_hook_preview(app, ids[i]));
  // Previewing a listed project again replaces its preview and pushes nobody out.
  ASSERT_TRUE(sm::monitor_hook_preview(app, ids[5]));
  EXPECT_TRUE(sm::monitor_install_hooks(app, ids[0]));
  ASSERT_TRUE(sm::monitor_hook_preview(app, ids[32]));
  ASSERT_TRUE(sm::monitor_hook_preview(app, ids[33]));  // the 33rd pending: the oldest goes
  EXPECT_EQ(message(sm::monitor_install_hooks(app, ids[1])), text::PREVIEW_FIRST);
  EXPECT_TRUE(sm::monitor_install_hooks(app, ids[2]));
  EXPECT_TRUE(sm::monitor_install_hooks(app, ids[5]));
  EXPECT_TRUE(sm::monitor_install_hooks(app, ids[33]));
}

TEST_F(HookSetup, ABrokenPreviewListAnswersTheGenericText) {
  // Each nonzero return value marks the step that failed; the whole run must come back as 0.
  const int status = in_child([&] {
    {
      // The inner braces end the lock before the hook calls below try to take it themselves.
      auto access = sm::PREVIEWS.lock();
      if (!access) return 10;
      access->poison();
    }
    if (message(sm::monitor_hook_preview(app, id)) != text::GENERIC) return 11;
    if (message(sm::monitor_install_hooks(app, id)) != text::GENERIC) return 12;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
