// Sync passes and ticks while real hook runs append to the same project: the pass meets them only through
// SQLite and the retry queue's lock, so nothing may be lost, sent twice, or left unacknowledged.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <set>
#include <thread>

#include "account/connection.hpp"
#include "fake_service.hpp"
#include "fake_store.hpp"
#include "hook_fixture.hpp"
#include "skill_monitor/cloud/consent.hpp"
#include "skill_monitor/cloud/state.hpp"
#include "skill_monitor/cloud/sync.hpp"
#include "skill_monitor_testing/fake_app_handle.hpp"

namespace {

using namespace hook_mode_test;
namespace cloud = skill_monitor::cloud;

constexpr int WRITERS = 4;
constexpr int RUNS_PER_WRITER = 25;
const std::string TOKEN = "tvk_live_stress-token";
const std::string GAME = "stress_game";

TEST(CloudSyncBesideHooks, NothingIsLostSentTwiceOrLeftUnacknowledged) {
  MonitoredProject project;
  ASSERT_TRUE(sm::store(project.make_dir()));
  sm::FakeAppHandle app(project.root.parent_path());
  app.clock = sm::now();
  fake::FakeService service;
  service.set_token(TOKEN);
  fake::FakeStore secrets;
  secrets.item = account::stored_text({service.origin(), "https://dashboard.example.com", "key", TOKEN, "", "", ""});
  const cloud::CloudEnv env{&app, &secrets};

  const std::string rate = fake::default_capabilities()["rateVersion"];
  auto enabled = cloud::monitor_cloud_enable(env, project.id, GAME, rate, false);
  ASSERT_TRUE(enabled) << enabled.error().message;
  ASSERT_TRUE(cloud::monitor_cloud_set_automatic(env, project.id, true));

  std::atomic<int> running{WRITERS};
  std::atomic<int> failed_runs{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < WRITERS; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < RUNS_PER_WRITER; ++i) {
        const std::string use = "use-" + std::to_string(w) + "-" + std::to_string(i);
        const Ran ran = project.hook(project.hook_payload("PreToolUse", "Skill", use));
        if (ran.status != 0) ++failed_runs;
      }
      --running;
    });
  }

  // The test clock only moves forward, never behind the wall clock the hook runs stamp their events with,
  // so every event stays inside the upload window.
  const auto due_now = [&] {
    auto state = cloud::mapping(project.dir());
    app.clock = std::max({*app.clock, sm::now(), state ? state->nextAttempt : 0});
  };
  int passes_beside = 0;
  int failed_passes = 0;
  while (running.load() > 0) {
    due_now();
    failed_passes += cloud::monitor_cloud_sync(env, project.id) ? 0 : 1;
    due_now();
    auto ticked = cloud::monitor_cloud_tick(env);
    ASSERT_TRUE(ticked) << ticked.error().message;
    failed_passes += (*ticked)["synced"] == true ? 0 : 1;
    passes_beside += 2;
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failed_runs.load(), 0);

  // Then passes until nothing is pending; each one sends at most a batch, so a bounded number suffices.
  const std::size_t expected = WRITERS * RUNS_PER_WRITER;
  bool settled = false;
  for (std::size_t pass = 0; pass < expected && !settled; ++pass) {
    due_now();
    auto r = cloud::monitor_cloud_sync(env, project.id);
    settled = r && (*r)["pending"] == 0 && (*r)["excluded"] == 0 && cloud::mapping(project.dir())->acknowledged.size() == expected;
  }
  EXPECT_TRUE(settled);

  const auto local = project.stored();
  ASSERT_EQ(local.size(), expected);
  std::set<std::string> local_ids;
  for (const auto& e : local) local_ids.insert(e.event_id);
  const auto remote_project = cloud::context(app, project.id)->remote_project_id;
  std::set<std::string> remote_ids;
  for (const auto& e : service.stored(GAME, remote_project)) remote_ids.insert(e["event_id"]);
  EXPECT_EQ(remote_ids, local_ids);
  EXPECT_EQ(cloud::mapping(project.dir())->acknowledged, local_ids);
  EXPECT_EQ(service.sent_twice(), std::vector<std::string>{});
  std::printf("%d passes beside %d hook runs, %d of them failed\n", passes_beside, WRITERS * RUNS_PER_WRITER,
              failed_passes);
}

}  // namespace
