// Folders swapped while a package command works on them, as a checkout or a sync tool of the user would: a
// thread exchanges the folder the command checked with one of the user's, over and over, for a bounded
// number of rounds. The user's folder must never be deleted, nor end up as the managed skill.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <functional>
#include <thread>

#include "packages_fixture.hpp"
#include "skill_monitor/packages/fault_points.hpp"
#include "skill_monitor/packages/recovery.hpp"
#include "skill_monitor/packages/remove.hpp"

namespace packages_test {
namespace {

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
    std::printf("%s: %d rounds, %d refused with the user's folder at the renamed-to name\n", c.what, c.rounds,
                refused);
  }
}

// One exchange, at the first time the command reaches `step` with `destination` standing: the moment right
// after one of its renames, before it looks at what it moved.
struct Moment {
  std::string step;
  std::function<std::optional<fs::path>()> destination;
  fs::path mine;
  bool done = false;
  fs::path put{};  // where the exchange put the user's folder
};
Moment* ARMED = nullptr;

void exchange_at(std::string_view step) {
  if (ARMED == nullptr || ARMED->done || step != ARMED->step) return;
  if (auto d = ARMED->destination(); d && exchange(ARMED->mine, *d)) {
    ARMED->done = true;
    ARMED->put = *d;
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

TEST_F(SwapAtOneMoment, AFolderSwappedInAfterARenameStaysWhereTheSwapPutIt) {
  const std::string u = "0f8fad5b-d9cb-469f-a165-70867728950e";
  auto in_claude = [&](std::string prefix) {
    return [this, prefix]() -> std::optional<fs::path> { return first_in(claude(), prefix); };
  };
  auto target = [&]() -> std::optional<fs::path> { return skills() / "demo"; };
  auto installed_v1 = [&] { ASSERT_TRUE(install(version("1"))); };
  struct Case {
    const char* what;
    std::function<void()> lay_out;
    std::string step;
    std::function<std::optional<fs::path>()> destination;
    std::function<sm::Result<json>()> act;
    std::optional<std::string> want;  // the version at the skill's name once the user's folder is home
  };
  const Case cases[] = {
      {"installation: the stage named after its inode", [] {}, "stage naming", in_claude(".monitor-stage-"),
       [&] { return install(version("1")); }, std::nullopt},
      {"installation: the stage renamed to the skill", [] {}, "stage moving", target,
       [&] { return install(version("1")); }, std::nullopt},
      {"update: the skill renamed to the previous folder", installed_v1, "old moving",
       in_claude(".monitor-previous-"), [&] { return install(version("2")); }, "1"},
      {"update: the stage renamed to the skill", installed_v1, "stage moving", target,
       [&] { return install(version("2")); }, "1"},
      {"update: the previous folder moved to the trash", installed_v1, "moved aside", in_claude(".monitor-trash-"),
       [&] { return install(version("2")); }, "2"},
      {"removal: the skill renamed to the removed folder", installed_v1, "old moving", in_claude(".monitor-removed-"),
       [&] { return pk::monitor_skill_package_remove(app, id, "demo"); }, "1"},
      {"removal: the removed folder moved to the trash", installed_v1, "moved aside", in_claude(".monitor-trash-"),
       [&] { return pk::monitor_skill_package_remove(app, id, "demo"); }, std::nullopt},
      {"roll back: the previous folder renamed back to the skill",
       [&] {
         const auto v1 = tree(version("1")), v2 = tree(version("2"));
         ASSERT_TRUE(v1 && v2) << "a version's source is not a folder";
         ASSERT_TRUE(pk::save_manifest(priv, {{"demo", record_of("demo", *v1)}}));
         ASSERT_TRUE(pk::save_pending_package(priv, {"demo", record_of("demo", *v1), record_of("demo", *v2, "2"),
                                                     ".monitor-stage-" + u, ".monitor-previous-" + u}));
         write_folder(claude() / (".monitor-previous-" + u), *v1);
       },
       "old moving back", target, [&] { return pk::monitor_skill_packages(app, id); }, "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(claude());
    fs::remove_all(mine());
    fs::remove_all(priv / pk::TRANSACTION_FILE);
    ASSERT_TRUE(pk::save_manifest(priv, {}));
    fs::create_directories(skills());
    write_folder(mine(), USERS);
    c.lay_out();
    Moment moment{c.step, c.destination, mine(), false, {}};
    ARMED = &moment;
    (void)c.act();
    ARMED = nullptr;
    ASSERT_TRUE(moment.done) << "the command never reached the moment";
    auto at = users_folder();
    ASSERT_TRUE(at) << "the user's folder was deleted";
    // The command renamed nothing by name after it: the folder is where the swap put it, not moved on.
    EXPECT_EQ(*at, moment.put);
    // While it stands where the swap put it, a listing neither deletes nor moves it (it may refuse).
    (void)pk::monitor_skill_packages(app, id);
    EXPECT_EQ(users_folder(), at);
    // The user's tool puts its folder back; from then on the project is not blocked.
    if (*at != mine()) {
      ASSERT_TRUE(exchange(mine(), *at));
    }
    auto listed = pk::monitor_skill_packages(app, id);
    ASSERT_TRUE(listed) << message(listed);
    EXPECT_EQ(tree(mine()), USERS);
    expect_settled(*listed, c.want);
  }
}

// A folder of the user's at a staging name that no record names: only a stage this app made (its name
// carries the inode of the folder standing there) is removed; an older-form name is removed only empty.
TEST_F(Swap, AUsersFolderAtAnUnrecordedStageNameStays) {
  const std::string u = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string names[] = {".monitor-stage-" + u, ".monitor-stage-1-" + u};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    fs::remove_all(claude());
    ASSERT_TRUE(pk::save_manifest(priv, {}));
    fs::create_directories(skills());
    write_folder(claude() / name, USERS);
    auto listed = pk::monitor_skill_packages(app, id);
    ASSERT_TRUE(listed) << message(listed);
    EXPECT_EQ(tree(claude() / name), USERS);
    auto again = install(source("demo", OURS));
    ASSERT_TRUE(again) << message(again);
    EXPECT_EQ(tree(claude() / name), USERS);
    EXPECT_EQ(tree(skills() / "demo"), OURS);
  }
}

}  // namespace
}  // namespace packages_test
