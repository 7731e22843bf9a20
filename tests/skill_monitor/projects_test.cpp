/*
 * These tests run the project-list commands through FakeAppHandle. Each test gets a fresh TempDir
 * holding work folders to choose, queues dialog answers in folder_answers, and calls a monitor_
 * command, which returns the state as JSON. The checks read projects.json back from the private
 * root to confirm what was saved, in which key order and with which mode. A file's inode tells a
 * fresh save apart from no save at all. Refused inputs are checked to leave the list file byte for
 * byte as it was.
 */
#include "skill_monitor/projects.hpp"

#include <sys/stat.h>
#include <gtest/gtest.h>

#include "skill_monitor_testing/fake_app_handle.hpp"
#include "skill_monitor/private_store.hpp"
#include "skill_monitor/uuid.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace sm = skill_monitor;
namespace text = skill_monitor::text;
using nlohmann::json;
using skill_monitor_test::mode_of;
using skill_monitor_test::slurp;
using skill_monitor_test::spit;
using skill_monitor_test::TempDir;

using skill_monitor_test::message;

// Returns the inode of p itself rather than of a link's target; a changed inode shows that a save
// replaced the file.
ino_t inode_of(const fs::path& p) {
  struct stat st{};
  ::lstat(p.c_str(), &st);
  return st.st_ino;
}

class MonitorProjects : public ::testing::Test {
 protected:
  // The app's data folder is tmp/data, which is not created here. alpha holds a nested inner
  // folder for the nested-project case.
  MonitorProjects() : app(tmp / "data") {
    fs::create_directories(tmp / "work/alpha/inner");
    fs::create_directories(tmp / "work/beta");
  }

  fs::path root() const { return tmp / "data/skill-monitor"; }
  fs::path list_file() const { return root() / "projects.json"; }
  // The path is canonical so expectations match what the commands store after resolving any links
  // in tmp.
  fs::path work(const std::string& name) const { return fs::canonical(tmp / "work") / name; }

  // Queues one folder choice and runs the pick command. If the pick fails it records a test
  // failure and returns null JSON.
  json pick(const fs::path& folder) {
    app.folder_answers.push_back(sm::DialogAnswer::chosen(folder));
    auto r = sm::monitor_pick_project(app);
    EXPECT_TRUE(r) << message(r);
    return r ? *r : json();
  }

  // tmp is declared before app, so it is constructed first and app's initialiser can use it.
  TempDir tmp;
  sm::FakeAppHandle app;
};

TEST_F(MonitorProjects, StatusWithoutAListCreatesOnlyTheRoot) {
  // Status with no list reports an empty one and creates only the root; the list file is not
  // written until the first save.
  auto status = sm::monitor_status(app);
  ASSERT_TRUE(status) << message(status);
  EXPECT_EQ(status->dump(), R"({"projects":[],"selectedProjectId":null})");
  EXPECT_EQ(mode_of(root()), 0700);
  EXPECT_FALSE(fs::exists(list_file()));
}

TEST_F(MonitorProjects, ApprovingAFolderMakesItsPrivateDirectoryAndWritesTheListInDeclaredOrder) {
  const json state = pick(tmp / "work/alpha");
  ASSERT_EQ(state["projects"].size(), 1u);
  const std::string id = state["projects"][0]["id"];
  EXPECT_TRUE(sm::uuid::parse(id));
  // Index 14 of a hyphenated UUID is its version digit, so a new id is version 4.
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(app.titles, std::vector<std::string>{"Choose a project to monitor locally"});

  const std::string path = work("alpha").string();
  // On disk the keys follow the declared field order with a two-space indent and no trailing
  // newline, and command is included.
  EXPECT_EQ(slurp(list_file()), "{\n"
                                "  \"projects\": [\n"
                                "    {\n"
                                "      \"id\": \"" + id + "\",\n"
                                "      \"name\": \"alpha\",\n"
                                "      \"path\": \"" + path + "\",\n"
                                "      \"paused\": false,\n"
                                "      \"hooksInstalled\": false,\n"
                                "      \"command\": null,\n"
                                "      \"pluginRoot\": null\n"
                                "    }\n"
                                "  ],\n"
                                "  \"selectedProjectId\": \"" + id + "\"\n"
                                "}");
  EXPECT_EQ(mode_of(list_file()), 0600);
  // The answer is dumped with sorted keys and has no command field.
  EXPECT_EQ(state.dump(), R"({"projects":[{"hooksInstalled":false,"id":")" + id + R"(","name":"alpha","path":")" +
                              path + R"(","paused":false,"pluginRoot":null}],"selectedProjectId":")" + id + R"("})");
  EXPECT_EQ(mode_of(root() / id), 0700);
  // Approving the folder also made its private directory and its 32-byte identity key.
  EXPECT_EQ(slurp(root() / id / "identity.key").size(), 32u);
}

TEST_F(MonitorProjects, AKnownFolderIsSelectedAgainAndANestedOneIsAProjectOfItsOwn) {
  const std::string alpha = pick(tmp / "work/alpha")["projects"][0]["id"];
  const std::string beta = pick(tmp / "work/beta")["projects"][1]["id"];

  fs::create_directory_symlink(tmp / "work", tmp / "shortcut");
  // A path through a link and a .. resolves to alpha's canonical path, so the existing entry is
  // selected and no third project is added.
  json state = pick(tmp / "shortcut/alpha/../alpha");
  EXPECT_EQ(state["projects"].size(), 2u);
  EXPECT_EQ(state["selectedProjectId"], alpha);

  // A folder inside an approved one gets its own id and its own private directory.
  state = pick(tmp / "work/alpha/inner");
  ASSERT_EQ(state["projects"].size(), 3u);
  const std::string inner = state["projects"][2]["id"];
  EXPECT_NE(inner, alpha);
  EXPECT_NE(inner, beta);
  EXPECT_EQ(state["projects"][2]["path"], work("alpha/inner").string());
  EXPECT_EQ(state["selectedProjectId"], inner);
  EXPECT_TRUE(fs::is_directory(root() / inner));
}

TEST_F(MonitorProjects, RefusedChoicesChangeNothing) {
  pick(tmp / "work/alpha");
  const std::string before = slurp(list_file());
  fs::create_directory_symlink(tmp / "work/beta", tmp / "link");
  spit(tmp / "file", "x");
  // In the refused answers, a link or a file gives SYMLINK and / gives FILESYSTEM_ROOT. A missing
  // folder, an answer that is not a path and a failed dialog all give GENERIC.
  const struct {
    const char* what;
    sm::Result<sm::DialogAnswer> answer;
    std::string_view expected;
  } cases[] = {
      {"link to a folder", sm::DialogAnswer::chosen(tmp / "link"), text::SYMLINK},
      {"a file", sm::DialogAnswer::chosen(tmp / "file"), text::SYMLINK},
      {"filesystem root", sm::DialogAnswer::chosen("/"), text::FILESYSTEM_ROOT},
      {"missing folder", sm::DialogAnswer::chosen(tmp / "missing"), text::GENERIC},
      {"not a path", sm::DialogAnswer::not_a_path(), text::GENERIC},
      {"dialog failed", std::unexpected(sm::err()), text::GENERIC},
  };
  for (const auto& c : cases) {
    app.folder_answers.push_back(c.answer);
    EXPECT_EQ(message(sm::monitor_pick_project(app)), c.expected) << c.what;
    EXPECT_EQ(slurp(list_file()), before) << c.what;
  }
  // No private directory was made for any of the refused choices.
  const auto dirs = std::distance(fs::directory_iterator(root()), fs::directory_iterator());
  EXPECT_EQ(dirs, 2);  // projects.json and alpha's private directory

  // With no answer queued the pick is treated as cancelled. It returns the current state without
  // saving, as the unchanged inode shows.
  const ino_t inode = inode_of(list_file());
  auto cancelled = sm::monitor_pick_project(app);
  ASSERT_TRUE(cancelled);
  const auto status = sm::monitor_status(app);
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(*cancelled, *status);
  EXPECT_EQ(inode_of(list_file()), inode);  // nothing saved
}

TEST_F(MonitorProjects, NoLockIsHeldWhileTheDialogIsOpen) {
  const std::string alpha = pick(tmp / "work/alpha")["projects"][0]["id"];
  // Another command runs while the chooser is open; its change must survive the pick that follows.
  app.while_dialog_open = [&] {
    app.while_dialog_open = nullptr;
    EXPECT_TRUE(sm::monitor_set_paused(app, alpha, true));
  };
  const json state = pick(tmp / "work/beta");
  ASSERT_EQ(state["projects"].size(), 2u);
  EXPECT_EQ(state["projects"][0]["paused"], true);
}

TEST_F(MonitorProjects, SelectAndPause) {
  const std::string alpha = pick(tmp / "work/alpha")["projects"][0]["id"];
  const std::string beta = pick(tmp / "work/beta")["projects"][1]["id"];

  auto selected = sm::monitor_select_project(app, alpha);
  ASSERT_TRUE(selected) << message(selected);
  EXPECT_EQ((*selected)["selectedProjectId"], alpha);

  auto paused = sm::monitor_set_paused(app, beta, true);
  ASSERT_TRUE(paused);
  EXPECT_EQ((*paused)["projects"][1]["paused"], true);
  EXPECT_EQ((*paused)["projects"][0]["paused"], false);

  // The same value is saved again all the same.
  const ino_t inode = inode_of(list_file());
  // Setting the same paused value still saves, so the list file gets a new inode.
  ASSERT_TRUE(sm::monitor_set_paused(app, beta, true));
  EXPECT_NE(inode_of(list_file()), inode);

  const std::string before = slurp(list_file());
  // An unknown id, an empty one and alpha shortened by one character are all NOT_APPROVED, so ids
  // are matched whole.
  for (std::string_view id : {std::string_view("00000000-0000-4000-8000-000000000000"), std::string_view(""),
                              std::string_view(alpha).substr(1)}) {
    EXPECT_EQ(message(sm::monitor_select_project(app, id)), text::NOT_APPROVED);
    EXPECT_EQ(message(sm::monitor_set_paused(app, id, false)), text::NOT_APPROVED);
  }
  // Upper case is another byte string, so another (unlisted) id.
  std::string upper = alpha;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(message(sm::monitor_select_project(app, upper)), text::NOT_APPROVED);
  EXPECT_EQ(slurp(list_file()), before);
}

TEST_F(MonitorProjects, PluginRoot) {
  const std::string alpha = pick(tmp / "work/alpha")["projects"][0]["id"];
  app.titles.clear();

  // The trailing /. is resolved away before the folder is stored as pluginRoot.
  app.folder_answers.push_back(sm::DialogAnswer::chosen(tmp / "work/beta/."));
  auto set = sm::monitor_pick_plugin_root(app, alpha);
  ASSERT_TRUE(set) << message(set);
  EXPECT_EQ((*set)["projects"][0]["pluginRoot"], work("beta").string());
  EXPECT_EQ(app.titles, std::vector<std::string>{"Choose an additional skills directory (read only)"});
  // read_state parses the saved file, which shows the plugin root was written to disk and not only
  // returned.
  auto saved = sm::read_state(root());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->projects[0].plugin_root, work("beta"));

  const std::string before = slurp(list_file());
  // With no answer queued the pick is cancelled and succeeds without any change.
  EXPECT_TRUE(sm::monitor_pick_plugin_root(app, alpha));  // cancelled
  EXPECT_EQ(message(sm::monitor_pick_plugin_root(app, "00000000-0000-4000-8000-000000000000")), text::NOT_APPROVED);
  fs::create_directory_symlink(tmp / "work/beta", tmp / "link");
  app.folder_answers.push_back(sm::DialogAnswer::chosen(tmp / "link"));
  EXPECT_EQ(message(sm::monitor_pick_plugin_root(app, alpha)), text::SYMLINK);
  app.folder_answers.push_back(sm::DialogAnswer::not_a_path());
  EXPECT_EQ(message(sm::monitor_pick_plugin_root(app, alpha)), text::GENERIC);
  EXPECT_EQ(slurp(list_file()), before);
}

TEST_F(MonitorProjects, ReadingTheListStrictly) {
  // This call creates the root, so list_file can then be written directly.
  ASSERT_TRUE(sm::monitor_status(app));
  const std::string full =
      R"("id":"x","name":"n","path":"/p","paused":false,"hooksInstalled":true,"command":"c","pluginRoot":"/q")";
  // Unknown keys and a missing command, pluginRoot or selection are accepted. Repeated keys at any
  // depth, wrong types, missing required fields, text after the object, a byte-order mark and an
  // empty file are refused.
  const struct {
    const char* what;
    std::string file;
    bool ok;
  } cases[] = {
      {"complete", R"({"projects":[{)" + full + R"(}],"selectedProjectId":"x"})", true},
      {"optional keys missing", R"({"projects":[{"id":"x","name":"n","path":"/p","paused":true,"hooksInstalled":false}]})", true},
      {"unknown keys", R"({"version":3,"projects":[{)" + full + R"(,"extra":{"a":1}}]})", true},
      {"trailing white space", "{\"projects\":[]}\n\t ", true},
      {"repeated top-level key", R"({"projects":[],"projects":[]})", false},
      {"repeated project key", R"({"projects":[{)" + full + R"(,"paused":true}]})", false},
      {"repeated key inside an unknown one", R"({"projects":[],"x":{"a":1,"a":2}})", false},
      {"hooksInstalled missing", R"({"projects":[{"id":"x","name":"n","path":"/p","paused":false}]})", false},
      {"paused as text", R"({"projects":[{"id":"x","name":"n","path":"/p","paused":"no","hooksInstalled":false}]})", false},
      {"id as number", R"({"projects":[{"id":1,"name":"n","path":"/p","paused":false,"hooksInstalled":false}]})", false},
      {"command as number", R"({"projects":[{)" + full + R"(,"command":1}]})", false},
      {"selection as number", R"({"projects":[],"selectedProjectId":5})", false},
      {"projects missing", R"({"selectedProjectId":null})", false},
      {"projects an object", R"({"projects":{}})", false},
      {"not an object", R"([])", false},
      {"trailing text", R"({"projects":[]} x)", false},
      {"byte-order mark", "\xEF\xBB\xBF{\"projects\":[]}", false},
      {"empty file", "", false},
  };
  for (const auto& c : cases) {
    spit(list_file(), c.file);
    auto status = sm::monitor_status(app);
    EXPECT_EQ(status.has_value(), c.ok) << c.what;
    if (!c.ok) {
      EXPECT_EQ(message(status), text::GENERIC) << c.what;
      // A bad list also blocks a command that would save, and the file is left exactly as it was.
      EXPECT_EQ(message(sm::monitor_select_project(app, "x")), text::GENERIC) << c.what;
      EXPECT_EQ(slurp(list_file()), c.file) << c.what;
    }
  }

  // This list omits the optional keys and adds an unknown one, to show how they read back and what
  // a save does with them.
  spit(list_file(), R"({"projects":[{"id":"x","name":"n","path":"/p","paused":false,"hooksInstalled":true,"extra":1}]})");
  auto state = sm::read_state(root());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->projects[0].command, std::nullopt);
  EXPECT_EQ(state->projects[0].plugin_root, std::nullopt);
  EXPECT_EQ(state->selected_project_id, std::nullopt);
  // A listed id that is not UUID text can still be selected and paused; the unknown key goes at the save.
  ASSERT_TRUE(sm::monitor_set_paused(app, "x", true));
  auto selected = sm::monitor_select_project(app, "x");
  ASSERT_TRUE(selected);
  EXPECT_EQ((*selected)["projects"][0]["paused"], true);
  EXPECT_EQ(slurp(list_file()).find("extra"), std::string::npos);
  // journal still refuses x, so such a project cannot get a private directory.
  EXPECT_EQ(message(sm::journal(root(), "x")), text::INVALID_PROJECT_ID);
}

TEST_F(MonitorProjects, TheAnswerNeverCarriesTheCommand) {
  sm::State state;
  // The fields are given in State order: id, name, path, paused, hooksInstalled, command,
  // pluginRoot.
  state.projects.push_back({"id-1", "n", "/p", false, true, "\"/usr/bin/drovane\" --skill-hook", "/q"});
  ASSERT_TRUE(sm::monitor_status(app));
  // save writes command to the file, and monitor_status must leave it out of the answer.
  ASSERT_TRUE(sm::save(root(), state));
  EXPECT_NE(slurp(list_file()).find("--skill-hook"), std::string::npos);
  auto status = sm::monitor_status(app);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->dump(), R"({"projects":[{"hooksInstalled":true,"id":"id-1","name":"n","path":"/p",)"
                            R"("paused":false,"pluginRoot":"/q"}],"selectedProjectId":null})");
  auto back = sm::read_state(root());
  ASSERT_TRUE(back);
  // Reading the file back gives a State equal to the one saved, command included.
  EXPECT_EQ(*back, state);
}

TEST_F(MonitorProjects, AListFileThatIsNotARegularFileIsRefused) {
  ASSERT_TRUE(sm::monitor_status(app));
  spit(tmp / "elsewhere.json", R"({"projects":[]})");
  fs::create_symlink(tmp / "elsewhere.json", list_file());
  // A link to a valid list is refused, and so is a directory in the list's place.
  EXPECT_EQ(message(sm::monitor_status(app)), text::UNSAFE_PATH);
  fs::remove(list_file());
  fs::create_directory(list_file());
  EXPECT_EQ(message(sm::monitor_status(app)), text::UNSAFE_PATH);
  fs::remove(list_file());
  fs::create_symlink(tmp / "nowhere.json", list_file());  // does not resolve: an empty list
  EXPECT_TRUE(sm::monitor_status(app));
}

TEST_F(MonitorProjects, AFolderWhoseNameIsNotUtf8CannotBeApproved) {
  pick(tmp / "work/alpha");
  const std::string before = slurp(list_file());
  // The byte \xE9 on its own is not valid UTF-8, so this name cannot be written into the JSON
  // list.
  const fs::path odd = tmp / "work/caf\xE9";
  fs::create_directory(odd);
  app.folder_answers.push_back(sm::DialogAnswer::chosen(odd));
  EXPECT_EQ(message(sm::monitor_pick_project(app)), text::GENERIC);
  EXPECT_EQ(slurp(list_file()), before);
  // Its private directory and key were made before the save failed; they stay.
  const auto entries = std::distance(fs::directory_iterator(root()), fs::directory_iterator());
  // The three entries are projects.json, alpha's directory and the directory made for the refused
  // folder.
  EXPECT_EQ(entries, 3);
}

}  // namespace
