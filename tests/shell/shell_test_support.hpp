// Temporary folders and child processes for the shell's tests.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.hpp"

// The process's own environment, walked entry by entry to build the child's.
extern char** environ;

namespace shell_test {

using test_support::TempDir;

struct Finished {
  int status = -1;  // exit status, or -1 when killed by a signal
  std::string out;
  std::string err;
};

// Runs `argv` with this process's environment minus `unset` plus `set` ("NAME=value"), stdin empty.
inline Finished run_process(const std::vector<std::string>& argv, const std::vector<std::string>& unset = {},
                            const std::vector<std::string>& set = {}) {
  // An inherited entry is dropped when it starts with a name from `unset` plus "=", or with the
  // "NAME=" part of an entry in `set`; so "XDG_DATA_HOME=/tmp/x" replaces an inherited
  // XDG_DATA_HOME instead of appearing twice, and the `set` entries are appended afterwards.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    bool drop = false;
    for (const auto& name : unset) drop = drop || entry.starts_with(name + "=");
    for (const auto& s : set) drop = drop || entry.starts_with(s.substr(0, s.find('=') + 1));
    if (!drop) env.push_back(entry);
  }
  env.insert(env.end(), set.begin(), set.end());
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int out[2], err[2];
  // O_CLOEXEC keeps the pipe ends out of the child; only the copies that dup2 puts on descriptors
  // 1 and 2 survive the exec.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child reads end of file from stdin at once rather than waiting on this process's input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so argv[0] must be a path to the executable.
  const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  Finished f;
  // A child that could not be spawned yields status -1 and empty output.
  if (spawned != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return f;
  }
  // Both pipes are drained together, so a child that fills one pipe is not blocked while the other
  // is being read; a read of zero or an error closes that end, and the loop ends once both ends
  // are closed or poll fails.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) break;
    for (auto& p : fds) {
      if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = ::read(p.fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(p.fd);
        p.fd = -1;
        --open;
      } else {
        (&p == &fds[0] ? f.out : f.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal reports -1 rather than an exit code.
  f.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return f;
}

}  // namespace shell_test
