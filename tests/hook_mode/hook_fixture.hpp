// Runs the real executable against an approved project in a temporary monitoring root, with the payload in
// a pipe whose leftover bytes tell how much of standard input the run read.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "skill_monitor/hand_off.hpp"
#include "skill_monitor/journal_files.hpp"
#include "skill_monitor/private_store.hpp"
#include "skill_monitor/projects.hpp"
#include "skill_monitor/uuid.hpp"
#include "telemetry_core/retry.hpp"
#include "test_support.hpp"

// The test process's own environment; each spawned run gets a copy of it after any extra entries a
// test passes.
extern char** environ;

namespace hook_mode_test {

namespace fs = std::filesystem;
namespace sm = skill_monitor;
using nlohmann::json;

// Path of the executable under test, taken from the `DROVANE_EXECUTABLE` definition the build has
// to supply.
inline const std::string DROVANE = DROVANE_EXECUTABLE;

using test_support::slurp;

struct Ran {
  int status = -1;  // the exit status; -1 when the process did not exit normally
  std::string out;
  std::string err;
  // Counted with FIONREAD on the pipe after the process has exited; a test compares it with the
  // payload size to tell a run that never read its input from one that read it all.
  std::size_t unread = 0;  // bytes of the payload still in the pipe
};

// One started process; `finish` waits for it.
class Child {
 public:
  // Output file names carry this process's pid and a serial number, so children started side by
  // side, even from parallel test processes, never share an output file.
  Child(const std::vector<std::string>& args, const std::string& payload, const fs::path& scratch,
        const std::vector<std::string>& extra_env = {}, bool keep_input_open = false)
      : out_(scratch / ("out-" + std::to_string(::getpid()) + "-" + std::to_string(serial()))),
        err_(out_.string() + ".err") {
    int fds[2];
    // Both ends are close-on-exec, and dup2 clears that flag only on the new standard input. The
    // write end therefore never reaches the child, so closing it here is what gives the run end of
    // input.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    read_end_ = fds[0];
    write_end_ = fds[1];
    // The whole payload is written before the child exists, so the pipe must hold all of it or the
    // write would block for ever. For example, 263,145 bytes asks for 263,146. Payloads under
    // 65,536 bytes keep the default pipe size. The kernel may round the new size up, so only a
    // smaller answer is a failure.
    const int want = static_cast<int>(std::max<std::size_t>(payload.size() + 1, 65536));
    if (payload.size() >= 65536 && ::fcntl(write_end_, F_SETPIPE_SZ, want) < want) {
      throw std::runtime_error("pipe size");
    }
    for (std::size_t at = 0; at < payload.size();) {
      const ssize_t n = ::write(write_end_, payload.data() + at, payload.size() - at);
      if (n <= 0) throw std::runtime_error("write payload");
      at += static_cast<std::size_t>(n);
    }
    // With the write end left open, the run's read can never see end of input; the deadline tests
    // rely on this.
    if (!keep_input_open) close_input();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, read_end_, STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Extra entries come before the inherited ones, so a lookup that takes the first match finds
    // the test's value.
    std::vector<std::string> env_text(extra_env);
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    // posix_spawn does no PATH search, so args[0] must be a path to the executable and args must
    // not be empty.
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("spawn");
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Waits for a child that was never finished, so no process outlives the object.
  ~Child() {
    if (pid_ > 0) finish();
    close_input();
    if (read_end_ >= 0) ::close(read_end_);
  }

  pid_t pid() const { return pid_; }

  // The run has taken all of its input from the pipe.
  bool input_read() const {
    int left = 0;
    return ::ioctl(read_end_, FIONREAD, &left) == 0 && left == 0;
  }

  void close_input() {
    if (write_end_ >= 0) ::close(write_end_);
    write_end_ = -1;
  }

  // waitpid is retried on EINTR. A run ended by a signal reports status -1. The read end is still
  // open here, so bytes the run left in the pipe can still be counted. The output files are
  // removed once they have been read.
  Ran finish() {
    Ran r;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    int left = 0;
    ::ioctl(read_end_, FIONREAD, &left);
    r.unread = static_cast<std::size_t>(left);
    r.out = slurp(out_);
    r.err = slurp(err_);
    std::error_code ec;
    fs::remove(out_, ec);
    fs::remove(err_, ec);
    return r;
  }

 private:
  // Shared by every Child in this process; atomic so that threads starting runs get distinct
  // numbers.
  static int serial() {
    static std::atomic<int> next{0};
    return next++;
  }

  fs::path out_;
  fs::path err_;
  pid_t pid_ = -1;
  int read_end_ = -1;
  int write_end_ = -1;
};

// Starts a run with its input closed after the payload and waits for it to end.
inline Ran run(const std::vector<std::string>& args, const std::string& payload, const fs::path& scratch,
               const std::vector<std::string>& extra_env = {}) {
  Child child(args, payload, scratch, extra_env);
  return child.finish();
}

// A hook run answers nothing and ends with status 0, whatever happened inside it.
inline void expect_silent_success(const Ran& r) {
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

// SQLite's own check of a store file: "ok" when it is sound.
inline std::string integrity(const fs::path& file) {
  sqlite3* db = nullptr;
  std::string answer;
  // Returns an empty string when the file cannot be opened. Each result row is appended without a
  // separator, so one sound check gives exactly "ok".
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_exec(
        db, "PRAGMA integrity_check",
        [](void* out, int, char** values, char**) {
          *static_cast<std::string*>(out) += values[0] ? values[0] : "";
          return 0;
        },
        &answer, nullptr);
  }
  sqlite3_close(db);
  return answer;
}

// The monitoring list with one approved, selected project whose hook command runs the real executable.
inline sm::State one_project(const fs::path& root, const std::string& id, const fs::path& folder, bool paused,
                             bool hooks_installed) {
  sm::State state;
  sm::Project p;
  p.id = id;
  p.name = "proj";
  p.path = folder;
  p.paused = paused;
  p.hooks_installed = hooks_installed;
  // Paths and the id are quoted with single quotes, as a shell would need to run the hook command.
  p.command = "'" + DROVANE + "' --skill-hook '" + root.string() + "' '" + id + "'";
  state.projects.push_back(p);
  state.selected_project_id = id;
  return state;
}

// An approved project with hooks installed: a real folder, a private root with "projects.json".
class MonitoredProject {
 public:
  // The base is canonicalized so that paths compared against what the run records match. The
  // project starts approved, not paused and with hooks installed.
  MonitoredProject() {
    std::string pattern = (fs::temp_directory_path() / "drovane-hook-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    base = fs::canonical(pattern);
    folder = base / "proj";
    root = base / "data" / "skill-monitor";
    scratch = base / "scratch";
    fs::create_directories(folder / "sub");
    fs::create_directories(scratch);
    if (!sm::private_dir(root)) throw std::runtime_error("root");
    id = sm::uuid::random_v4_text().value_or("");
    if (id.empty()) throw std::runtime_error("uuid");
    set(false, true);
  }
  // Owner permissions are restored first, because a test may leave the root at other permissions
  // and removal must be able to enter it.
  ~MonitoredProject() {
    std::error_code ec;
    fs::permissions(root, fs::perms::owner_all, ec);
    fs::remove_all(base, ec);
  }
  MonitoredProject(const MonitoredProject&) = delete;
  MonitoredProject& operator=(const MonitoredProject&) = delete;

  void set(bool paused, bool hooks_installed) const {
    if (!sm::save(root, one_project(root, id, folder, paused, hooks_installed))) throw std::runtime_error("save");
  }

  // Named by the project id. The directory exists only after make_dir or a run creates it.
  fs::path dir() const { return root / id; }
  // The private directory as the app makes it when the project is added.
  fs::path make_dir() const {
    if (!sm::journal(root, id)) throw std::runtime_error("journal");
    return dir();
  }
  std::vector<std::string> args(std::string flag = "--skill-hook") const {
    return {DROVANE, std::move(flag), root.string(), id};
  }

  Ran hook(const std::string& payload, std::string flag = "--skill-hook") const {
    return run(args(std::move(flag)), payload, scratch);
  }

  // With no store file this returns nothing and does not open the store, so it cannot create one
  // that a test later checks is absent.
  std::vector<telemetry_core::Event> stored() const {
    if (!fs::exists(dir() / sm::STORE_FILE)) return {};
    auto s = sm::store(dir());
    if (!s) throw std::runtime_error("store");
    auto events = s->events(sm::now());
    if (!events) throw std::runtime_error("events");
    return std::move(*events);
  }

  // Throws when queue.json cannot be read as a journal, so a test never silently compares against
  // an empty queue.
  telemetry_core::retry::Journal queued() const {
    auto j = telemetry_core::retry::read_journal(slurp(dir() / sm::SPOOL_DIR / "queue.json"));
    if (!j) throw std::runtime_error("journal");
    return std::move(*j);
  }

  json hook_json(std::string_view name, std::string_view tool = {}, std::string_view use_id = {},
                 std::string_view skill = "lint", std::string_view session = "s-1") const {
    // The working directory is a subfolder of the project rather than the project folder itself.
    json p = {{"hook_event_name", name}, {"session_id", session}, {"cwd", (folder / "sub").string()}};
    if (!tool.empty()) {
      p["tool_name"] = tool;
      p["tool_use_id"] = use_id;
      p["tool_input"] = {{"skill", skill}, {"args", "--fast"}};
    }
    return p;
  }
  std::string hook_payload(std::string_view name, std::string_view tool = {}, std::string_view use_id = {},
                           std::string_view skill = "lint") const {
    return hook_json(name, tool, use_id, skill).dump();
  }
  std::string report_payload(const json& result, std::string_view report_id = "r-1") const {
    return json{{"session_id", "s-1"},   {"cwd", folder.string()}, {"invocation_id", "use-1"},
                {"report_id", report_id}, {"skill", "lint"},        {"result", result}}
        .dump();
  }

  fs::path base;
  fs::path folder;
  fs::path root;
  fs::path scratch;
  std::string id;
};

// A valid event numbered n, as a sibling run of another session hands it off.
inline telemetry_core::Event sibling_event(std::uint64_t n, std::int64_t received_ms) {
  // Sixteen hex digits plus the terminating NUL. With 48 'e's the id is 64 characters; for n = 7
  // it ends in "0000000000000007".
  char id[17];
  std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(n));
  telemetry_core::Event e;
  e.event_id = std::string(48, 'e') + id;
  e.project_id = std::string(64, 'b');
  e.session_id = std::string(64, 'c');
  e.source_version = "unknown";
  e.received_ms = received_ms;
  e.invocation_id = std::string(64, 'd');
  e.skill = "lint";
  return e;
}

// The folder holding `count` real hand-offs numbered from `first`; returns their file names.
inline std::set<std::string> fill_hand_offs(const fs::path& dir, std::size_t count, std::uint64_t first = 0) {
  std::set<std::string> names;
  for (std::uint64_t n = first; n < first + count; ++n) {
    const auto e = sibling_event(n, sm::now());
    if (!sm::hand_off(dir, e)) throw std::runtime_error("hand off");
    names.insert(e.event_id + std::string(sm::HAND_OFF_SUFFIX));
  }
  return names;
}

// Only the file names directly in the folder; subfolders are not entered.
inline std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

// Event kinds as text, kept in the order the store returned the events.
inline std::vector<std::string> types_of(const std::vector<telemetry_core::Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.emplace_back(telemetry_core::type_text(e.activity.kind));
  return out;
}

}  // namespace hook_mode_test
