// The reader of what the kernel says of a process, against real children that end under it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "process_files.hpp"

namespace {

using process_files::of;

// A child that waits to be ended; `reap` ends it and waits for it, so its files are gone.
class Child {
 public:
  // The child never returns from the constructor; it pauses until SIGKILL. If fork fails, pid_ is
  // -1, which the tests catch with ASSERT_GT and reap skips.
  Child() : pid_(::fork()) {
    if (pid_ == 0) {
      for (;;) ::pause();
    }
  }
  // Reaping here keeps a failed assertion from leaving the child running.
  ~Child() { reap(); }
  pid_t pid() const { return pid_; }
  void reap() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // -1 marks the child as reaped, so a later reap or the destructor does nothing.
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

bool holds(const std::vector<pid_t>& all, pid_t pid) { return std::find(all.begin(), all.end(), pid) != all.end(); }

// The four files are opened while the child lives and read only after it is reaped. Each read must
// give nullopt instead of throwing, a fresh open fails too, and the pid is gone from both
// listings.
TEST(ProcessFiles, AFileOpenedWhileItsProcessRanReadsAsGoneOnceTheProcessIsReaped) {
  Child child;
  ASSERT_GT(child.pid(), 0);
  const pid_t pid = child.pid();
  // unique_ptr is needed because ProcessFile cannot be copied or moved into the vector.
  std::vector<std::pair<const char*, std::unique_ptr<process_files::ProcessFile>>> files;
  for (const char* name : {"stat", "comm", "limits", "status"}) {
    files.emplace_back(name, std::make_unique<process_files::ProcessFile>(of(pid, name)));
  }
  child.reap();
  for (const auto& [name, file] : files) EXPECT_EQ(file->read(), std::nullopt) << name;
  EXPECT_EQ(process_files::read(of(pid, "stat")), std::nullopt);
  EXPECT_FALSE(holds(process_files::numbered("/proc"), pid));
  EXPECT_EQ(process_files::numbered(of(pid, "task")), std::vector<pid_t>{});
}

TEST(ProcessFiles, ALiveProcessReadsWholeAndIsListedWithItsThread) {
  Child child;
  ASSERT_GT(child.pid(), 0);
  const pid_t pid = child.pid();
  const auto stat = process_files::read(of(pid, "stat"));
  ASSERT_TRUE(stat.has_value());
  EXPECT_TRUE(stat->starts_with(std::to_string(pid) + " (")) << *stat;
  const auto limits = process_files::read(of(pid, "limits"));
  ASSERT_TRUE(limits.has_value());
  EXPECT_NE(limits->find("Max core file size"), std::string::npos);
  EXPECT_NE(limits->find("Max realtime timeout"), std::string::npos) << *limits;
  // A forked child inherits its parent's command name, so both read the same text.
  EXPECT_EQ(process_files::read(of(pid, "comm")), process_files::read(of(::getpid(), "comm")));
  EXPECT_TRUE(holds(process_files::numbered("/proc"), pid));
  // The child has a single thread, so its task folder lists only its own pid.
  EXPECT_EQ(process_files::numbered(of(pid, "task")), std::vector<pid_t>{pid});
}

}  // namespace
