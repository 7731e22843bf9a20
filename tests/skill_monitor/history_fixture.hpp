// Approved projects in a temporary data folder with real event stores and retry spools, for the feed and
// history suites.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "skill_monitor_testing/fake_app_handle.hpp"
#include "skill_monitor/journal_files.hpp"
#include "skill_monitor/private_store.hpp"
#include "skill_monitor/projects.hpp"
#include "events.hpp"
#include "support/fd.hpp"
#include "telemetry_core/event.hpp"
#include "temp_dir.hpp"

namespace history_test {

namespace fs = std::filesystem;
namespace sm = skill_monitor;
namespace tc = telemetry_core;

inline constexpr std::int64_t NOW = 1'750'000'000'000;
inline constexpr std::int64_t DAY_MS = 86'400'000;

template <class R>
std::string message(const R& result) {
  return result ? std::string("(ok)") : result.error().message;
}

using test_support::hex_id;

// A valid event numbered n of the given kind; reported kinds carry the reported evidence.
inline tc::Event event(std::uint64_t n, std::int64_t received_ms, tc::Activity activity = tc::Activity{}) {
  tc::Event e = test_support::numbered_event(n, received_ms);
  e.activity = activity;
  if (!activity.is_session_kind()) {
    e.invocation_id = std::string(64, 'd');
    e.skill = "lint";
  }
  const bool reported =
      activity.kind == tc::ActivityKind::StageReported || activity.kind == tc::ActivityKind::OutcomeReported;
  e.evidence = reported ? tc::Evidence::Reported : tc::Evidence::Observed;
  return e;
}

// An exclusive flock on a file, held until the object goes; flock refuses a second opener in-process too.
class HeldLock {
 public:
  explicit HeldLock(const fs::path& file)
      : fd_(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    EXPECT_TRUE(fd_) << file;
    EXPECT_EQ(::flock(fd_.get(), LOCK_EX | LOCK_NB), 0) << file;
  }

 private:
  support::UniqueFd fd_;
};

class Projects : public ::testing::Test {
 protected:
  Projects() : app(tmp / "data") { app.clock = NOW; }

  fs::path root() const { return tmp / "data/skill-monitor"; }
  fs::path dir(const std::string& id) const { return root() / id; }

  // Approves a new folder tmp/work/<name> and returns the project's id.
  std::string approve(const std::string& name) {
    fs::create_directories(tmp / "work" / name);
    app.folder_answers.push_back(sm::DialogAnswer::chosen(tmp / "work" / name));
    auto state = sm::monitor_pick_project(app);
    EXPECT_TRUE(state) << message(state);
    return state ? std::string((*state)["selectedProjectId"]) : std::string();
  }

  fs::path folder(const std::string& name) const { return fs::canonical(tmp / "work" / name); }

  void change(const std::string& id, const std::function<void(sm::Project&)>& edit) {
    auto state = sm::read_state(root());
    ASSERT_TRUE(state) << message(state);
    auto p = sm::project(*state, id);
    ASSERT_TRUE(p) << message(p);
    edit(**p);
    ASSERT_TRUE(sm::save(root(), *state));
  }

  // Appended as of `at`, so an old event can be stored before the feed's own clock passes judgement on it.
  void record(const std::string& id, const tc::Event& e, std::int64_t at = NOW) {
    auto s = sm::store(dir(id));
    ASSERT_TRUE(s) << message(s);
    auto added = s->append(e, at);
    ASSERT_TRUE(added && *added);
  }

  void queue(const std::string& id, const tc::Event& e) {
    auto q = sm::spool(dir(id));
    ASSERT_TRUE(q) << message(q);
    auto added = q->enqueue(e);
    ASSERT_TRUE(added && *added);
  }

  std::vector<tc::Event> stored(const std::string& id) {
    auto s = sm::store(dir(id));
    EXPECT_TRUE(s) << message(s);
    if (!s) return {};
    auto all = s->events(NOW);
    EXPECT_TRUE(all);
    return all ? *all : std::vector<tc::Event>{};
  }

  skill_monitor_test::TempDir tmp;
  sm::FakeAppHandle app;
};

}  // namespace history_test
