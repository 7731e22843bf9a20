// The real application handle's data folder and executable path.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>

#include "platform/desktop_app_handle.hpp"
#include "skill_monitor/hook_setup.hpp"
#include "test_support.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Set when this binary runs as the copy that the replaced-executable test starts.
constexpr const char* ANSWER_AS_COPY = "DROVANE_TEST_ANSWER_AS_COPY";
constexpr const char* REFUSED = "refused";

// As the copy: one hook command line (or REFUSED) per line read, until the input ends; no test runs.
int answer_as_copy() {
  DesktopAppHandle handle;
  std::string question;
  while (std::getline(std::cin, question)) {
    auto line = skill_monitor::command(handle, "/data/skill-monitor", "p1");
    std::cout << (line ? *line : std::string(REFUSED)) << std::endl;
  }
  return 0;
}

const bool STARTED_AS_COPY = [] {
  if (std::getenv(ANSWER_AS_COPY) != nullptr) std::_Exit(answer_as_copy());
  return false;
}();

// The copy of this binary, running, asked over pipes.
class RunningCopy {
 public:
  explicit RunningCopy(const fs::path& exe) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::setenv(ANSWER_AS_COPY, "1", 1);
      ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
  }
  RunningCopy(const RunningCopy&) = delete;
  RunningCopy& operator=(const RunningCopy&) = delete;
  ~RunningCopy() {
    std::fclose(to_);
    std::fclose(from_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  // The hook command line the copy gives now, or REFUSED; empty when it answers nothing.
  std::string ask() {
    std::fputs("?\n", to_);
    std::fflush(to_);
    char buffer[8192];
    if (std::fgets(buffer, sizeof buffer, from_) == nullptr) return {};
    std::string answer(buffer);
    if (!answer.empty() && answer.back() == '\n') answer.pop_back();
    return answer;
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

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

// An upgrade replaces the executable under the same name while the app runs; hook previews and installations
// must name it again, and refuse while the name holds nothing that would run.
TEST(DesktopAppHandleTest, AnExecutableReplacedUnderItsNameIsNamedAgain) {
  test_support::TempDir tmp;
  const fs::path exe = tmp / "bin/drovane";
  const fs::path self = fs::read_symlink("/proc/self/exe");
  fs::create_directories(exe.parent_path());
  const auto put_copy = [&] {
    const fs::path next = tmp / "bin/drovane.next";
    fs::copy_file(self, next);
    fs::permissions(next, fs::perms(0755));
    fs::rename(next, exe);  // as an installer does: the running file keeps its content, the name gets a new one
  };
  put_copy();
  RunningCopy app(exe);
  const std::string expected = skill_monitor::quote(exe.native()) + " --skill-hook '/data/skill-monitor' 'p1'";
  ASSERT_EQ(app.ask(), expected);

  put_copy();
  EXPECT_EQ(app.ask(), expected);

  struct Case {
    const char* name;
    std::function<void()> make;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"removed", [&] { fs::remove(exe); }, REFUSED},
      {"a folder", [&] { fs::create_directory(exe); }, REFUSED},
      {"a file that would not run", [&] { test_support::spit(exe, "#!/bin/sh\n", 0644); }, REFUSED},
      {"back again", put_copy, expected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(exe);
    c.make();
    EXPECT_EQ(app.ask(), c.answer);
  }
}

}  // namespace
}  // namespace platform
