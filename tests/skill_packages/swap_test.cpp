// Folders swapped while a package command works on them, as a checkout or a sync tool of the user would: a
// thread exchanges the folder the command checked with one of the user's, over and over, for a bounded
// number of rounds. The user's folder must never be deleted, nor end up as the managed skill.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <functional>
#include <thread>

#include "packages_fixture.hpp"
#include "skill_monitor/packages/fault_points.hpp"
#include "skill_monitor/packages/recovery.hpp"
#include "skill_monitor/packages/remove.hpp"
#include "skill_monitor/packages/texts.hpp"

namespace packages_test {
namespace {

namespace text = pk::text;

const pk::FileMap OURS{{"SKILL.md", skill_md("demo", "1")}, {"docs/", ""}, {"docs/a.md", "docs"}};
const pk::FileMap NEWER{{"SKILL.md", skill_md("demo", "2")}, {"docs/", ""}, {"docs/a.md", "docs 2"}};
const pk::FileMap USERS{{"SKILL.md", skill_md("demo", "mine")}, {"notes.md", "the user's own notes"}};
const std::string REMOVED = ".monitor-removed-7c9e6679-7425-40de-944b-e07fc1f90ae7";

bool exchange(const fs::path& a, const fs::path& b) {
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

// The first folder in the folder whose name starts so, if any.
std::optional<fs::path> first_in(const fs::path& dir_path, std::string_view prefix) {
  DIR* dir = ::opendir(dir_path.c_str());
  if (dir == nullptr) return std::nullopt;
  std::optional<fs::path> out;
  while (const dirent* e = ::readdir(dir)) {
    if (std::string_view(e->d_name).starts_with(prefix)) {
      out = dir_path / e->d_name;
      break;
    }
  }
  ::closedir(dir);
  return out;
}

std::optional<fs::path> stage_in(const fs::path& claude) { return first_in(claude, ".monitor-stage-"); }

// Exchanges the user's folder with whatever `victim` names, and back, until stopped; an exchange back that
// fails (the command moved the name away) is retried, so the user's folder goes home whenever it can.
class Swapper {
 public:
  Swapper(fs::path mine, std::function<std::optional<fs::path>()> victim)
      : mine_(std::move(mine)), victim_(std::move(victim)), thread_([this] { run(); }) {}
  ~Swapper() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    while (!stop_) {
      auto v = victim_();
      if (!v || !exchange(mine_, *v)) continue;
      // Left swapped a moment, as a tool replacing a folder would, so the command meets it often.
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      while (!exchange(mine_, *v) && !stop_) {
      }
    }
  }
  fs::path mine_;
  std::function<std::optional<fs::path>()> victim_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class Swap : public PackagesTest {
 protected:
  fs::path mine() const { return project / "mine"; }

  // Where the user's folder is now, looking at its place and every folder in .claude and the skills root.
  std::optional<fs::path> users_folder() const {
    if (tree(mine()) == USERS) return mine();
    for (const fs::path& dir : {claude(), skills()}) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(dir, ec)) {
        if (tree(e.path()) == USERS) return e.path();
      }
    }
    return std::nullopt;
  }

  bool hidden(const fs::path& at) const {
    return at.parent_path() == claude() && at.filename().string().starts_with(".monitor-");
  }

  bool named_by_record(const std::string& name) const {
    auto pending = pk::pending_package(priv);
    return pending && *pending && ((*pending)->stage == name || (*pending)->old == name);
  }

  // After the swapping stopped: the user's folder goes home when the last exchange left it elsewhere.
  void bring_home() {
    auto at = users_folder();
    if (!at || *at == mine()) return;
    if (!exchange(mine(), *at)) fs::rename(*at, mine());
  }
};

TEST_F(Swap, TheUsersFolderSurvivesEverySwap) {
  struct Case {
    const char* what;
    int rounds;
    std::function<void()> lay_out;                     // the state before the round
    std::function<std::optional<fs::path>()> victim;   // what the thread swaps with the user's folder
    std::function<sm::Result<json>()> act;             // the command under test
    fs::path wrong;  // where the user's folder would be taken for the managed tree
  };
  const pk::Installed record = record_of("demo", OURS);
  const Case cases[] = {
      {"recovery removing the removed folder of a finished removal", 300,
       [&] {
         ASSERT_TRUE(pk::save_manifest(priv, {}));
         ASSERT_TRUE(pk::save_pending_package(priv, {"demo", record, std::nullopt, std::nullopt, REMOVED}));
         write_folder(claude() / REMOVED, OURS);
       },
       [&]() -> std::optional<fs::path> { return claude() / REMOVED; },
       [&] { return pk::monitor_skill_packages(app, id); }, skills() / "demo"},
      {"removal moving the target away", 150,
       [&] {
         ASSERT_TRUE(pk::save_manifest(priv, {{"demo", record}}));
         write_folder(skills() / "demo", OURS);
       },
       [&]() -> std::optional<fs::path> { return skills() / "demo"; },
       [&] { return pk::monitor_skill_package_remove(app, id, "demo"); }, claude() / ".monitor-removed-"},
      {"update renaming its stage to the skill", 150,
       [&] {
         ASSERT_TRUE(pk::save_manifest(priv, {}));
         ASSERT_TRUE(install(source("demo", OURS)));
       },
       [&]() -> std::optional<fs::path> { return skills() / "demo"; },
       [&] { return install(source("demo-2", NEWER)); }, claude() / ".monitor-"},
      {"installation renaming its stage", 100,
       [&] { ASSERT_TRUE(pk::save_manifest(priv, {})); },
       [&] { return stage_in(claude()); },
       [&] { return install(source("demo", OURS)); }, skills() / "demo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int lost = 0;
    int taken = 0;    // rounds whose command succeeded with the user's folder moved as the managed tree
    int refused = 0;  // rounds whose command refused, leaving the user's folder at the name it renamed to
    int blocked = 0;  // rounds after which the next listing failed
    int hidden_ok = 0;  // rounds whose listing succeeded while the user's folder stood at one of the app's names
    for (int round = 0; round < c.rounds; ++round) {
      fs::remove_all(claude());
      fs::remove_all(mine());
      fs::create_directories(skills());
      write_folder(mine(), USERS);
      c.lay_out();
      bool done = false;
      {
        Swapper swapper(mine(), c.victim);
        done = c.act().has_value();
        swapper.stop();
      }
      auto at = users_folder();
      if (!at) {
        ++lost;
        continue;
      }
      // A swap between the command's last look at a name and its rename moves whatever the swap put there;
      // no rename by descriptor exists, so the command can only see it afterwards, refuse, and leave it.
      if (at->string().starts_with(c.wrong.string())) ++(done ? taken : refused);
      // Left at one of the app's own names, the user's folder is never behind a listing that looks fine.
      if (hidden(*at)) {
        if (pk::monitor_skill_packages(app, id)) ++hidden_ok;
        EXPECT_EQ(users_folder(), at);
      }
      bring_home();
      // With nothing swapping any more the project is not blocked, and the user's folder stays at home.
      if (!pk::monitor_skill_packages(app, id)) {
        ++blocked;
        continue;
      }
      EXPECT_EQ(tree(mine()), USERS);
      EXPECT_FALSE(has_record());
      EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }
    EXPECT_EQ(lost, 0) << "rounds that deleted the user's folder, of " << c.rounds;
    EXPECT_EQ(taken, 0) << "rounds that moved the user's folder as the managed tree, of " << c.rounds;
    EXPECT_EQ(blocked, 0) << "rounds that left the project blocked, of " << c.rounds;
    EXPECT_EQ(hidden_ok, 0) << "rounds that listed the project as fine with the user's folder hidden, of "
                            << c.rounds;
    std::printf("%s: %d rounds, %d refused with the user's folder at the renamed-to name, %d listed as fine "
                "with it hidden\n",
                c.what, c.rounds, refused, hidden_ok);
  }
}

// One exchange per run, at the first time the command reaches a rename's moment with the folder to exchange
// standing: at `from` between the command's last look and the rename (so the rename moves the user's
// folder), or at `to` right after it, before the command looks at what it moved.
struct Moment {
  std::string step;  // the rename's own moment, right after it
  bool at_from;
  std::function<std::optional<fs::path>()> from;
  std::function<std::optional<fs::path>()> to;
  fs::path mine;
  bool done = false;
  fs::path put{};  // where the user's folder stands once the rename is done
};
Moment* ARMED = nullptr;

void exchange_at(std::string_view step) {
  Moment* m = ARMED;
  if (m == nullptr) return;
  if (m->at_from && !m->done && step == "before " + m->step) {
    if (auto f = m->from(); f && exchange(m->mine, *f)) m->done = true;
  } else if (step == m->step && m->put.empty()) {
    if (m->at_from) {
      if (auto t = m->done ? m->to() : std::nullopt) m->put = *t;
    } else if (auto t = m->to(); t && exchange(m->mine, *t)) {
      m->done = true;
      m->put = *t;
    }
  }
}

class SwapAtOneMoment : public Swap {
 protected:
  SwapAtOneMoment() { pk::testing::fault_hook = exchange_at; }
  ~SwapAtOneMoment() override {
    pk::testing::fault_hook = nullptr;
    ARMED = nullptr;
  }
};

TEST_F(SwapAtOneMoment, AFolderSwappedInAroundARenameStaysWhereTheRenamePutIt) {
  const std::string u = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string stage = ".monitor-stage-" + u;
  const std::string previous = ".monitor-previous-" + u;
  const std::string removed = ".monitor-removed-" + u;
  auto in_claude = [&](std::string prefix) {
    return [this, prefix]() -> std::optional<fs::path> { return first_in(claude(), prefix); };
  };
  auto target = [&]() -> std::optional<fs::path> { return skills() / "demo"; };
  auto stage_folder = in_claude(".monitor-stage-");
  auto trash = in_claude(".monitor-trash-");
  auto v = [&](const std::string& n) {
    auto t = tree(version(n));
    EXPECT_TRUE(t) << "version " << n << "'s source is not a folder";
    return t ? *t : std::remove_cvref_t<decltype(*t)>{};
  };
  auto rec = [&](const std::string& n) { return record_of("demo", v(n), n); };
  auto installed_v1 = [&] { ASSERT_TRUE(install(version("1"))); };
  // An update to version 2 cut short after the record, with what it left in the skills root and .claude.
  auto update_cut = [&](std::optional<std::string> at_target, std::optional<std::string> at_previous) {
    ASSERT_TRUE(pk::save_manifest(priv, {{"demo", rec("1")}}));
    ASSERT_TRUE(pk::save_pending_package(priv, {"demo", rec("1"), rec("2"), stage, previous}));
    if (at_target) write_folder(skills() / "demo", v(*at_target));
    if (at_previous) write_folder(claude() / previous, v(*at_previous));
  };
  auto first_install_cut = [&](bool staged) {
    ASSERT_TRUE(pk::save_pending_package(priv, {"demo", std::nullopt, rec("1"), stage, std::nullopt}));
    write_folder(staged ? claude() / stage : skills() / "demo", v("1"));
  };
  auto install_v = [&](std::string n) { return [this, n] { return install(version(n)); }; };
  auto remove = [&] { return pk::monitor_skill_package_remove(app, id, "demo"); };
  auto list = [&] { return pk::monitor_skill_packages(app, id); };
  struct Case {
    const char* what;
    std::function<void()> lay_out;
    std::string step;
    std::function<std::optional<fs::path>()> from;
    std::function<std::optional<fs::path>()> to;
    std::function<sm::Result<json>()> act;
    std::optional<std::string> want;  // the version at the skill's name once the user's folder is home
  };
  const Case cases[] = {
      {"installation: the stage named after its inode", [] {}, "stage naming", stage_folder, stage_folder,
       install_v("1"), std::nullopt},
      {"installation: the stage renamed to the skill", [] {}, "stage moving", stage_folder, target, install_v("1"),
       std::nullopt},
      {"update: the stage named after its inode", installed_v1, "stage naming", stage_folder, stage_folder,
       install_v("2"), "1"},
      {"update: the skill renamed to the previous folder", installed_v1, "old moving", target,
       in_claude(".monitor-previous-"), install_v("2"), "1"},
      {"update: the stage renamed to the skill", installed_v1, "stage moving", stage_folder, target, install_v("2"),
       "1"},
      {"update: the previous folder moved to the trash", installed_v1, "moved aside", in_claude(".monitor-previous-"),
       trash, install_v("2"), "2"},
      {"removal: the skill renamed to the removed folder", installed_v1, "old moving", target,
       in_claude(".monitor-removed-"), remove, "1"},
      {"removal: the removed folder moved to the trash", installed_v1, "moved aside", in_claude(".monitor-removed-"),
       trash, remove, std::nullopt},
      {"roll back: the previous folder renamed back to the skill", [&] { update_cut(std::nullopt, "1"); },
       "old moving back", in_claude(".monitor-previous-"), target, list, "1"},
      {"roll back: the removed folder renamed back to the skill",
       [&] {
         ASSERT_TRUE(pk::save_manifest(priv, {{"demo", rec("1")}}));
         ASSERT_TRUE(pk::save_pending_package(priv, {"demo", rec("1"), std::nullopt, std::nullopt, removed}));
         write_folder(claude() / removed, v("1"));
       },
       "old moving back", in_claude(".monitor-removed-"), target, list, "1"},
      {"roll back: the stage moved to the trash", [&] { first_install_cut(true); }, "moved aside", stage_folder,
       trash, list, std::nullopt},
      {"roll back: a first installation's skill moved to the trash", [&] { first_install_cut(false); },
       "moved aside", target, trash, list, std::nullopt},
      {"roll back: an update's new skill moved to the trash", [&] { update_cut("2", "1"); }, "moved aside", target,
       trash, list, "1"},
      {"roll back: the previous folder moved to the trash beside the old skill", [&] { update_cut("1", "1"); },
       "moved aside", in_claude(".monitor-previous-"), trash, list, "1"},
      {"sweep: a stage no record names moved to the trash",
       [&] {
         write_folder(claude() / "made", v("1"));
         struct stat st {};
         ASSERT_EQ(::lstat((claude() / "made").c_str(), &st), 0);
         fs::rename(claude() / "made", claude() / (".monitor-stage-" + std::to_string(st.st_ino) + "-" + u));
       },
       "moved aside", stage_folder, trash, list, std::nullopt},
  };
  int runs = 0;
  int hiding = 0;     // runs that left the user's folder at one of the app's own names in .claude
  int hidden_ok = 0;  // of those, runs whose next listing answered as if nothing were wrong
  for (const Case& c : cases) {
    for (const bool at_from : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (at_from ? ", exchanged at the name it renames" : ", exchanged after"));
      fs::remove_all(claude());
      fs::remove_all(mine());
      fs::remove_all(priv / pk::TRANSACTION_FILE);
      ASSERT_TRUE(pk::save_manifest(priv, {}));
      fs::create_directories(skills());
      write_folder(mine(), USERS);
      c.lay_out();
      Moment moment{c.step, at_from, c.from, c.to, mine()};
      ARMED = &moment;
      (void)c.act();
      ARMED = nullptr;
      ++runs;
      ASSERT_TRUE(moment.done) << "the command never reached the moment";
      auto at = users_folder();
      ASSERT_TRUE(at) << "the user's folder was deleted";
      // The command renamed nothing by name after the exchange: the folder is where the rename left it.
      EXPECT_EQ(*at, moment.put);
      // While it stands at one of the app's names, every listing refuses, and neither deletes nor moves it.
      // At a name the record holds, recovery's own refusal for that folder stands; at any other, the
      // edited-files text.
      const bool hides = hidden(*at);
      const bool recorded = hides && named_by_record(at->filename().string());
      for (int again = 0; again < 2; ++again) {
        auto listed = list();
        if (hides) {
          EXPECT_FALSE(listed);
          if (!recorded) {
            EXPECT_EQ(message(listed), text::EDITED_FILES);
          }
          if (listed && again == 0) ++hidden_ok;
        }
        EXPECT_EQ(users_folder(), at);
      }
      if (hides) ++hiding;
      // The user's tool puts its folder back; from then on the project is not blocked.
      if (*at != mine()) {
        ASSERT_TRUE(exchange(mine(), *at));
      }
      auto listed = list();
      ASSERT_TRUE(listed) << message(listed);
      EXPECT_EQ(tree(mine()), USERS);
      expect_settled(*listed, c.want);
    }
  }
  EXPECT_EQ(hidden_ok, 0) << "runs that answered a listing with the user's folder hidden, of " << runs;
  std::printf("%d runs, %d with the user's folder at one of the app's names, %d of them listed as fine\n", runs,
              hiding, hidden_ok);
}

// A folder of the user's at one of the app's names that no record names: nothing there is this app's (a stage
// or trash name carries the inode of the folder it was made for, an older-form stage is only ever empty, an
// old tree lives only under a record), so it stays, and every package command refuses until it is moved out.
TEST_F(Swap, AUsersFolderAtAnUnrecordedNameStaysAndBlocksUntilMovedOut) {
  const std::string u = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string names[] = {".monitor-stage-" + u, ".monitor-stage-1-" + u, ".monitor-trash-1-" + u,
                               ".monitor-previous-" + u, ".monitor-removed-" + u};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    fs::remove_all(claude());
    fs::remove_all(mine());
    ASSERT_TRUE(pk::save_manifest(priv, {}));
    fs::create_directories(skills());
    write_folder(claude() / name, USERS);
    EXPECT_EQ(message(pk::monitor_skill_packages(app, id)), text::EDITED_FILES);
    EXPECT_EQ(message(install(source("demo", OURS))), text::EDITED_FILES);
    EXPECT_EQ(tree(claude() / name), USERS);
    EXPECT_FALSE(fs::exists(fs::symlink_status(skills() / "demo")));

    fs::rename(claude() / name, mine());
    auto listed = pk::monitor_skill_packages(app, id);
    ASSERT_TRUE(listed) << message(listed);
    auto again = install(source("demo", OURS));
    ASSERT_TRUE(again) << message(again);
    EXPECT_EQ(tree(mine()), USERS);
    EXPECT_EQ(tree(skills() / "demo"), OURS);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace packages_test
