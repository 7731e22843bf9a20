/*
 * Checks that a callable which throws inside locked leaves the command lock refused to every later
 * command, while one that returns an error leaves it free. Each body runs through in_child so the
 * process-wide lock is broken only in a throwaway process. The child's return value names the
 * first step that went wrong, and 0 means all passed.
 */
#include "skill_monitor/command_lock.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "skill_monitor_testing/fake_app_handle.hpp"
#include "skill_monitor/projects.hpp"
#include "temp_dir.hpp"

namespace {

namespace sm = skill_monitor;
using skill_monitor_test::in_child;
using skill_monitor_test::TempDir;

// LOCK is process-wide, so it is broken in a child process only.
TEST(MonitorCommandLock, AFailedHolderBreaksEveryLaterCommand) {
  TempDir tmp;
  const int rc = in_child([&] {
    sm::FakeAppHandle app(tmp / "data");
    if (!sm::monitor_status(app)) return 1;
    auto thrown = sm::locked([]() -> sm::Result<int> { throw std::runtime_error("internal fault"); });
    if (thrown || thrown.error().message != sm::text::GENERIC) return 2;
    // take_lock is refused after the throw, and the status and project-picking commands that
    // follow fail with the generic text.
    if (sm::take_lock()) return 3;
    auto status = sm::monitor_status(app);
    if (status || status.error().message != sm::text::GENERIC) return 4;
    app.folder_answers.push_back(sm::DialogAnswer::chosen(tmp.path()));
    if (sm::monitor_pick_project(app)) return 5;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST(MonitorCommandLock, AnErrorResultDoesNotBreakIt) {
  TempDir tmp;
  const int rc = in_child([&] {
    auto failed = sm::locked([]() -> sm::Result<int> { return sm::fail(sm::text::NOT_APPROVED); });
    if (failed || failed.error().message != sm::text::NOT_APPROVED) return 1;
    return sm::take_lock() ? 0 : 2;
  });
  EXPECT_EQ(rc, 0);
}

}  // namespace
