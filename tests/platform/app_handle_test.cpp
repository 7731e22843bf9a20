// The real application handle's data folder and executable path.
#include <gtest/gtest.h>

#include <unistd.h>

#include "platform/desktop_app_handle.hpp"

namespace platform {
namespace {

TEST(DataFolder, FollowsTheBaseDirectoryRules) {
  struct Case {
    const char* xdg;
    const char* home;
    std::optional<std::filesystem::path> folder;
  };
  const std::vector<Case> cases = {
      {"/data", "/home/u", "/data/io.tollerwick.drovane"},
      {nullptr, "/home/u", "/home/u/.local/share/io.tollerwick.drovane"},
      {"", "/home/u", "/home/u/.local/share/io.tollerwick.drovane"},
      // A relative XDG_DATA_HOME is no setting at all.
      {"relative/data", "/home/u", "/home/u/.local/share/io.tollerwick.drovane"},
      {nullptr, nullptr, std::nullopt},
      {nullptr, "relative-home", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(data_folder(c.xdg, c.home), c.folder) << (c.xdg ? c.xdg : "(unset)") << " " << (c.home ? c.home : "(unset)");
  }
}

TEST(DesktopAppHandleTest, ReadsTheEnvironmentAndNamesTheRunningExecutable) {
  ::setenv("XDG_DATA_HOME", "/tmp/drovane-data", 1);
  DesktopAppHandle handle;
  EXPECT_EQ(handle.data_dir(), std::filesystem::path("/tmp/drovane-data/io.tollerwick.drovane"));
  auto exe = handle.executable_path();
  ASSERT_TRUE(exe);
  EXPECT_EQ(*exe, std::filesystem::read_symlink("/proc/self/exe"));
  EXPECT_TRUE(exe->is_absolute());
}

}  // namespace
}  // namespace platform
