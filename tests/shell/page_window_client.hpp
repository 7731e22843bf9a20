// The test build of the window (page_window.cpp) started as a child with the accessibility bridge on: its
// page runs a test's scripts, takes its resizes and key presses, and its tree is read from outside.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <optional>

#include "a11y_support.hpp"

namespace a11y_test {

// The window with its page open to scripts (page_window.cpp), started with the accessibility bridge on.
class PageWindow {
 public:
  PageWindow(const fs::path& data, const fs::path& scratch, const std::vector<fs::path>& folders) {
    std::vector<std::string> env = accessible_environment(data, scratch);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args{DROVANE_PAGE_WINDOW};
    for (const auto& f : folders) args.push_back(f.string());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    const std::string log = (scratch / "app.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  PageWindow(const PageWindow&) = delete;
  PageWindow& operator=(const PageWindow&) = delete;
  ~PageWindow() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    RunningApp::end_child(pid_);
  }

  pid_t pid() const { return pid_; }
  bool alive() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

  // The value of an async function body run in the page, waited for within `bound`; a failure names the
  // script's error.
  json evaluate(const std::string& body, const Deadline& bound = Deadline()) { return send(json(body), bound); }

  // A new outer size of the window, as a person dragging its edge asks for it.
  void resize(int width, int height) { send({{"resize", {width, height}}}, Deadline()); }

  // One key into the window, by its X keysym ("Tab", "Down").
  void key(const std::string& keysym, bool shift = false) {
    send({{"key", keysym}, {"shift", shift}}, Deadline());
  }

  // Answers the folder dialog that is open, or the next one (a window started with "--held"), with a
  // folder or, given none, as cancelled; the answer is how many folder dialogs were opened so far.
  int answer_folder(const std::optional<fs::path>& folder) {
    const json answer = send({{"folder", folder ? json(folder->string()) : json()}}, Deadline());
    return answer.is_number_integer() ? answer.get<int>() : -1;
  }

  // What the window shows, saved as a PNG file, for a person to look at.
  void picture(const fs::path& png) { send({{"picture", png.string()}}, Deadline()); }

 private:
  // A request left unanswered would pair its late answer with the next one, so after one the window takes
  // no more.
  json send(const json& request, const Deadline& bound) {
    if (lost_) {
      ADD_FAILURE() << "the window stopped answering";
      return {};
    }
    const std::string line = request.dump() + "\n";
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      ADD_FAILURE() << "the window took no request";
      return {};
    }
    while (!bound.passed()) {
      if (const auto nl = pending_.find('\n'); nl != std::string::npos) {
        json answer = json::parse(pending_.substr(0, nl), nullptr, false);
        pending_.erase(0, nl + 1);
        if (answer.contains("error")) ADD_FAILURE() << "the window failed: " << answer["error"] << "\n" << request;
        return answer.value("value", json());
      }
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, 250) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::read(from_, buf, sizeof buf);
      if (n <= 0) break;
      pending_.append(buf, static_cast<std::size_t>(n));
    }
    lost_ = true;
    ADD_FAILURE() << "step \"" << current_step() << "\": no answer from the window to\n" << request;
    return {};
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string pending_;
  bool lost_ = false;
};

class PageWindowFixture : public WindowFixture {
 protected:
  void start(std::vector<fs::path> folders = {}) {
    step("start the window");
    window_ = std::make_unique<PageWindow>(data, scratch, folders);
    ASSERT_NO_FATAL_FAILURE(appear(window_->pid(), [&] { return window_->alive(); }, app_));
  }

  AtspiAccessible* bus() { return app_.p; }

  void until(const std::string& what, const std::function<bool()>& ready, const Deadline& bound = Deadline()) {
    ASSERT_TRUE(waited(bus(), bound, what, ready));
  }
  void press_when_ready(const std::string& name) {
    step("press " + name);
    ASSERT_NO_FATAL_FAILURE(until("pressed " + name, [&] { return press(bus(), name); }));
  }
  void shows(const std::string& text) {
    step("the page shows " + text);
    const Deadline bound;
    ASSERT_NO_FATAL_FAILURE(until("shown: " + text, [&] {
      return window_->evaluate("return document.body.innerText.includes(" + json(text).dump() + ");", bound) == true;
    }, bound));
  }

  std::unique_ptr<PageWindow> window_;
  Node app_;
};

}  // namespace a11y_test
