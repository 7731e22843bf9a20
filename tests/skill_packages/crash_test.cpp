// Real interruptions: a forked child ends itself with _exit right after one step of an operation, or is
// killed at whatever point it reached; the parent then lists the packages, which recovers, and checks the
// tree and the records.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "packages_fixture.hpp"
#include "skill_monitor/packages/fault_points.hpp"
#include "skill_monitor/packages/recovery.hpp"
#include "skill_monitor/packages/remove.hpp"

namespace packages_test {
namespace {

namespace testing_hooks = pk::testing;

std::string WANTED;  // the step the child ends after

void exit_at_wanted(std::string_view step) {
  if (step == WANTED) ::_exit(42);
}

enum class Op { Install, Update, Removal };

class Crash : public PackagesTest {
 protected:
  ~Crash() override { testing_hooks::fault_hook = nullptr; }


  // Runs the operation in a child that ends after `step`; the child's status tells whether it got there.
  int interrupted(Op op, const std::string& step) {
    WANTED = step;
    return test_support::in_child([&] {
      testing_hooks::fault_hook = exit_at_wanted;
      sm::Result<json> r = op == Op::Removal ? pk::monitor_skill_package_remove(app, id, "demo")
                                             : install(version(op == Op::Install ? "1" : "2"));
      return r ? 0 : 1;
    });
  }

  // The listing in a child that ends after `step`, as a recovery killed half-way would.
  int listing_interrupted(const std::string& step) {
    WANTED = step;
    return test_support::in_child([&] {
      testing_hooks::fault_hook = exit_at_wanted;
      return pk::monitor_skill_packages(app, id) ? 0 : 1;
    });
  }

  bool trash_left() const {
    for (const auto& name : leftovers()) {
      if (name.starts_with(".monitor-trash-")) return true;
    }
    return false;
  }
};

TEST_F(Crash, EveryStepOfEveryOperationRecovers) {
  struct Case {
    Op op;
    std::string step;
    std::optional<std::string> want;  // the version at the target afterwards, none when absent
  };
  // A staging folder that no record names (the process ended before writing it) is removed too.
  const Case cases[] = {
      {Op::Install, "stage", std::nullopt},      {Op::Install, "record", std::nullopt},
      {Op::Install, "stage renamed", std::nullopt}, {Op::Install, "manifest", "1"},
      {Op::Update, "stage", "1"},                {Op::Update, "backup", "1"},
      {Op::Update, "record", "1"},               {Op::Update, "old renamed", "1"},
      {Op::Update, "stage renamed", "1"},        {Op::Update, "manifest", "2"},
      {Op::Removal, "backup", "1"},              {Op::Removal, "record", "1"},
      {Op::Removal, "old renamed", "1"},         {Op::Removal, "manifest", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step + (c.op == Op::Install ? " of an installation" : c.op == Op::Update ? " of an update" : " of a removal"));
    fs::remove_all(claude());
    ASSERT_TRUE(pk::save_manifest(priv, {}));
    if (c.op != Op::Install) {
      ASSERT_TRUE(install(version("1")));
    }

    ASSERT_EQ(interrupted(c.op, c.step), 42) << "the child never reached the step";
    auto listed = pk::monitor_skill_packages(app, id);
    ASSERT_TRUE(listed) << message(listed);
    expect_settled(*listed, c.want);
    // The project is not blocked: the next operation goes through.
    auto next = c.want ? pk::monitor_skill_package_forget(app, id, "demo") : install(version("1"));
    EXPECT_TRUE(next) << message(next);
  }
}

TEST_F(Crash, AKillWhileRecoveryDeletesATreeNeverBlocksTheProject) {
  struct Case {
    const char* what;
    Op op;
    std::string step;                 // where the operation ends
    std::optional<std::string> then;  // where the next command's recovery ends as well
    std::optional<std::string> want;  // the version at the target afterwards, none when absent
  };
  const Case cases[] = {
      {"removal: the removed tree moved aside", Op::Removal, "moved aside", {}, std::nullopt},
      {"removal: the removed tree half deleted", Op::Removal, "part removed", {}, std::nullopt},
      {"update: the previous tree moved aside", Op::Update, "moved aside", {}, "2"},
      {"update: the previous tree half deleted", Op::Update, "part removed", {}, "2"},
      {"installation rolled back: the new target half deleted", Op::Install, "stage renamed", "part removed",
       std::nullopt},
      {"update rolled back: the new target moved aside", Op::Update, "stage renamed", "moved aside", "1"},
      {"update rolled back: the new target half deleted", Op::Update, "stage renamed", "part removed", "1"},
      {"installation rolled back: the stage half deleted", Op::Install, "record", "part removed", std::nullopt},
      {"a stage no record names, half deleted", Op::Install, "stage", "part removed", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(claude());
    ASSERT_TRUE(pk::save_manifest(priv, {}));
    if (c.op != Op::Install) {
      ASSERT_TRUE(install(version("1")));
    }
    ASSERT_EQ(interrupted(c.op, c.step), 42) << "the operation never reached the step";
    if (c.then) {
      ASSERT_EQ(listing_interrupted(*c.then), 42) << "the next recovery never reached the step";
    }
    EXPECT_TRUE(trash_left()) << "the kill left no tree being deleted";

    auto listed = pk::monitor_skill_packages(app, id);
    ASSERT_TRUE(listed) << message(listed);
    expect_settled(*listed, c.want);
    if (!c.want) {
      auto again = install(version("1"));
      EXPECT_TRUE(again) << message(again);
    }
    // Every package command works again, and so does forgetting the project.
    auto removed = pk::monitor_skill_package_remove(app, id, "demo");
    EXPECT_TRUE(removed) << message(removed);
    EXPECT_TRUE(pk::forget_guard(priv)) << message(pk::forget_guard(priv));
  }
}

// SIGKILL at whatever point a loop of installations, updates and removals has reached; every round the next
// listing recovers, leaves no recovery folder and no temporary record file, and the skill is one whole
// version or absent.
TEST_F(Crash, KilledAnywhereTheNextCommandWorksAndNothingPilesUp) {
  const int rounds = 80;
  int blocked = 0;
  std::size_t folders_left = 0;
  std::size_t temporaries_left = 0;
  std::mt19937 pick(20261216);
  const fs::path v1 = version("1");
  const fs::path v2 = version("2");
  for (int round = 0; round < rounds; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0;; ++i) {
        (void)install(i % 2 == 0 ? v1 : v2);
        if (i % 3 == 2) (void)pk::monitor_skill_package_remove(app, id, "demo");
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 40'000)(pick)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);

    auto listed = pk::monitor_skill_packages(app, id);
    if (!listed) {
      ++blocked;
      fs::remove_all(claude());
      ASSERT_TRUE(pk::save_manifest(priv, {}));
      fs::remove(priv / pk::TRANSACTION_FILE);
      continue;
    }
    // What is there after the round, so anything left earlier and never removed still counts.
    folders_left = leftovers().size();
    temporaries_left = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(priv, ec)) {
      if (e.path().extension() == ".tmp") ++temporaries_left;
    }
    EXPECT_FALSE(has_record());
    if ((*listed)["installed"].empty()) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(skills() / "demo")));
    } else {
      EXPECT_EQ((*listed)["installed"][0]["modified"], false);
      const auto at = tree(skills() / "demo");
      EXPECT_TRUE(at == tree(v1) || at == tree(v2));
    }
  }
  EXPECT_EQ(blocked, 0) << "rounds after which the next listing failed, of " << rounds;
  EXPECT_EQ(folders_left, 0u) << "recovery folders in .claude after " << rounds << " rounds";
  EXPECT_EQ(temporaries_left, 0u) << "temporary record files after " << rounds << " rounds";
}

TEST_F(Crash, ClaudeSwappedForALinkMidCommitTouchesNothingOutside) {
  ASSERT_TRUE(install(version("1")));
  const fs::path outside = tmp / "outside";
  const auto installed = tree(skills() / "demo");
  ASSERT_TRUE(installed) << "the installed skill is not a folder";
  write_folder(outside / "skills" / "demo", *installed);
  const auto outside_before = tree(outside);
  WANTED.clear();
  testing_hooks::fault_hook = [](std::string_view step) {
    if (step != "record") return;
    const fs::path claude = fs::path(WANTED);
    fs::rename(claude, claude.string() + "-real");
    fs::create_directory_symlink(claude.parent_path() / "../outside", claude);
  };
  WANTED = claude().string();
  // The renames go on in the folder that was opened; the closing recovery refuses the link.
  EXPECT_EQ(message(install(version("2"))), sm::text::SYMLINK);
  testing_hooks::fault_hook = nullptr;
  EXPECT_EQ(tree(outside), outside_before);
  fs::remove(claude());
  fs::rename(claude().string() + "-real", claude());
  auto listed = pk::monitor_skill_packages(app, id);
  ASSERT_TRUE(listed) << message(listed);
  EXPECT_FALSE(has_record());
  EXPECT_EQ(tree(skills() / "demo"), tree(version("2")));
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace packages_test
