/*
 * Uploads a project's pending events in batches of up to BATCH_MAX (100) and records which ones
 * the service accepted. sync_at loads the state, passes active_connection, moves spooled events
 * into the store, and drops acknowledged ids whose events are gone. It then uploads in-window
 * unacknowledged events, re-checks the account, and records acknowledgements and lastSync.
 * monitor_cloud_tick runs sync_at for the single due project with the earliest attempt time, then
 * schedules its next try: 30 s after success, doubling back-off after failure.
 */
#include "skill_monitor/cloud/sync.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <string>

#include "service/client.hpp"
#include "skill_monitor/cloud/consent.hpp"
#include "skill_monitor/cloud/removal.hpp"
#include "skill_monitor/cloud/service.hpp"
#include "skill_monitor/command_lock.hpp"
#include "skill_monitor/hand_off.hpp"
#include "skill_monitor/journal_files.hpp"
#include "skill_monitor/private_store.hpp"
#include "skill_monitor/projects.hpp"
#include "support/json_text.hpp"
#include "support/try.hpp"

namespace skill_monitor::cloud {

namespace {

using telemetry_core::Event;

// The store keeps 7 days; the last 30 s before an event expires stay home, and so do events dated more
// than 4.5 minutes ahead of the clock.
constexpr std::int64_t WINDOW_BEHIND_MS = 604'770'000;
constexpr std::int64_t WINDOW_AHEAD_MS = 270'000;

std::int64_t later(std::int64_t now_ms, std::int64_t delay_ms) {
  constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
  // Saturating add, so a clock near the int64 maximum never wraps into the past.
  return now_ms > MAX - delay_ms ? MAX : now_ms + delay_ms;
}

bool in_window(std::int64_t received_ms, std::int64_t now_ms) {
  // For example, with now = 1,000,000,000 an event qualifies when received after 395,230,000 and
  // no later than 1,000,270,000; exactly 395,230,000 is outside.
  return received_ms > now_ms - WINDOW_BEHIND_MS && received_ms <= later(now_ms, WINDOW_AHEAD_MS);
}

constexpr std::int64_t TICK_INTERVAL_MS = 30'000;
constexpr std::int64_t BACKOFF_CAP_MS = 900'000;
constexpr std::uint32_t FAILURES_CAP = 6;

// 30 s doubled per consecutive failure, never beyond 15 minutes.
std::int64_t backoff_ms(std::uint32_t failures) {
  // failures 1 → 60 s, 2 → 120 s, 3 → 240 s, 4 → 480 s; 5 and above give 960 s, capped at 900 s.
  return std::min<std::int64_t>(TICK_INTERVAL_MS << std::min<std::uint32_t>(failures, 5), BACKOFF_CAP_MS);
}

// A project the tick may sync, ordered by its scheduled attempt.
struct Due {
  std::int64_t next_attempt;
  std::string project_id;
  std::filesystem::path dir;
};

std::string body_of(const Mapping& state, const std::vector<Event>& batch) {
  // Keys are written in the order allowBalance, events, projectId, rateVersion; each event's own
  // text is appended by append_composed.
  std::string out = "{\"allowBalance\":";
  out += state.allowBalance ? "true" : "false";
  out += ",\"events\":[";
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (i != 0) out += ',';
    batch[i].append_composed(out);
  }
  out += "],\"projectId\":";
  support::json::append_quoted(out, state.remoteProjectId);
  out += ",\"rateVersion\":";
  support::json::append_quoted(out, state.rateVersion);
  out += '}';
  return out;
}

nlohmann::json sync_result(std::size_t accepted, std::size_t excluded, std::size_t pending, std::size_t rejected,
                           const Mapping& state) {
  return {{"accepted", accepted}, {"excluded", excluded}, {"pending", pending}, {"rejected", rejected},
          {"status", status(state)}};
}

}  // namespace

bool pending_for_upload(const Mapping& state, const Event& event, std::int64_t now_ms) {
  // Counts as pending only after acknowledgement, so the ids just accepted are left out.
  return event.project_id == state.remoteProjectId && !state.acknowledged.contains(event.event_id) &&
         in_window(event.received_ms, now_ms);
}

Answer<nlohmann::json> upload(const account::Config& connection, const Mapping& state,
                              const std::vector<Event>& batch) {
  auto http = service::client();
  if (!http) return fail(http.error());
  DROVANE_TRY(address, url(connection, state.gameId));
  // The same game URL that history reads and delete targets, sent as a POST.
  platform::HttpRequest request = service::authorized("POST", std::move(*address), connection.token);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = body_of(state, batch);
  return response(**http, std::move(request));
}

Result<std::pair<std::size_t, std::size_t>> acknowledge(Mapping& state, const std::vector<Event>& batch,
                                                        const nlohmann::json& answer) {
  std::set<std::string_view> submitted;
  // Views into the batch's strings, which outlive this function.
  for (const Event& e : batch) submitted.insert(e.event_id);
  const auto array_at = [&](const char* key) -> const nlohmann::json* {
    if (!answer.is_object()) return nullptr;
    auto found = answer.find(key);
    return found != answer.end() && found->is_array() ? &*found : nullptr;
  };
  const nlohmann::json* accepted = array_at("acceptedEventIds");
  if (!accepted) return fail(text::MISSING_ACKNOWLEDGEMENTS);
  const nlohmann::json* rejected = array_at("rejectedEventIds");
  if (!rejected) return fail(text::MISSING_REJECTIONS);

  std::set<std::string> seen;
  // Every listed id must be one that was submitted, and may appear only once across both lists: an
  // id both accepted and rejected fails. Submitted ids missing from both lists simply stay
  // pending.
  for (const nlohmann::json* list : {accepted, rejected}) {
    for (const auto& element : *list) {
      if (!element.is_string()) return fail(text::INVALID_ACKNOWLEDGEMENT);
      const auto& id = element.get_ref<const std::string&>();
      if (!submitted.contains(id) || !seen.insert(id).second) return fail(text::ACKNOWLEDGEMENT_MISMATCH);
    }
  }
  // State changes only after the whole answer has checked out; any failure above records nothing.
  for (const auto& element : *accepted) state.acknowledged.insert(element.get<std::string>());
  return std::pair{accepted->size(), rejected->size()};
}

Result<nlohmann::json> sync_at(const CloudEnv& env, const std::filesystem::path& dir) {
  const AppHandle& app = *env.app;
  DROVANE_TRY(loaded, mapping(dir));
  Mapping state = std::move(*loaded);

  DROVANE_TRY(connection, active_connection(env, dir, state));

  // Neither the command lock nor operation.lock: hook runs keep writing meanwhile, kept apart from this
  // pass by SQLite's locking and the spool's own lock file, and a busy spool only skips its replay. Events
  // hook runs handed off for the next commit take part in the pass like queued ones.
  auto events_store = patient_store(dir);
  if (!events_store) return std::unexpected(err());
  auto queue = spool(dir);
  (void)move_into_store(dir, queue ? &*queue : nullptr, *events_store, nullptr, app.now());
  auto events = patiently([&] { return events_store->events(app.now()); });
  if (!events) return std::unexpected(err());

  std::set<std::string> present;
  for (const Event& e : *events) present.insert(e.event_id);
  // Ids of events the store no longer holds are dropped, so the set never outgrows the store.
  std::erase_if(state.acknowledged, [&](const std::string& id) { return !present.contains(id); });

  std::size_t excluded = 0;
  std::vector<Event> batch;
  for (const Event& e : *events) {
    // Other projects' events and accepted ones are passed over without being counted.
    if (e.project_id != state.remoteProjectId || state.acknowledged.contains(e.event_id)) continue;
    if (!in_window(e.received_ms, app.now())) {
      ++excluded;
    } else if (batch.size() < BATCH_MAX) {
      batch.push_back(e);
    }
  }

  // Nothing to send: the pruned set is saved, no request is made and lastSync stays as it was.
  if (batch.empty()) {
    DROVANE_CHECK(save_mapping(dir, state));
    return sync_result(0, excluded, 0, 0, state);
  }

  // Checked again before sending, since the account commands do not take CLOUD_LOCK.
  DROVANE_CHECK(active_connection(env, dir, state));
  auto answer = upload(*connection, state, batch);
  if (!answer) {
    DROVANE_CHECK(auth_failure(dir, state, answer.error().status));
    return std::unexpected(answer.error());
  }
  // The account may have been replaced while the batch was on its way: the answer is then another
  // account's business and is not recorded.
  DROVANE_CHECK(active_connection(env, dir, state));

  DROVANE_TRY(counts, acknowledge(state, batch, *answer));
  // lastSync advances only after a checked answer.
  state.lastSync = app.now();
  DROVANE_CHECK(save_mapping(dir, state));

  std::size_t pending = 0;
  for (const Event& e : *events) pending += pending_for_upload(state, e, app.now()) ? 1 : 0;
  return sync_result(counts->first, excluded, pending, counts->second, state);
}

Result<nlohmann::json> monitor_cloud_sync(const CloudEnv& env, std::string_view project_id) {
  return cloud_locked([&]() -> Result<nlohmann::json> {
    DROVANE_TRY(found, context(*env.app, project_id));
    return sync_at(env, found->dir);
  });
}

Result<nlohmann::json> monitor_cloud_tick(const CloudEnv& env) {
  return cloud_locked([&]() -> Result<nlohmann::json> {
    const AppHandle& app = *env.app;
    // The command lock is held only while the project list is read.
    DROVANE_TRY(listed, locked([&]() -> Result<State> {
      DROVANE_TRY(root, base(app));
      return read_state(*root);
    }));

    std::vector<Due> due;
    for (const Project& p : listed->projects) {
      // Paused projects, and ones whose lookup or state cannot be read, are skipped, so one broken
      // project does not stop the rest.
      if (p.paused) continue;
      auto found = context(app, p.id);
      if (!found) continue;
      auto state = mapping(found->dir);
      if (!state) continue;
      if (state->enabled && state->automatic && state->nextAttempt <= app.now()) {
        due.push_back({state->nextAttempt, p.id, found->dir});
      }
    }
    if (due.empty()) return nlohmann::json{{"synced", false}};
    // Earliest attempt first; stable_sort keeps listing order on ties. Only one project is synced
    // per tick.
    std::stable_sort(due.begin(), due.end(), [](const Due& a, const Due& b) { return a.next_attempt < b.next_attempt; });
    const Due& chosen = due.front();

    auto pass = sync_at(env, chosen.dir);
    // Re-read because sync_at saved its own copy (acknowledgements, a possible pause); the
    // schedule is applied on top of it.
    DROVANE_TRY(after, mapping(chosen.dir));
    Mapping state = std::move(*after);
    // A pass with any rejected event counts as a failure and backs off; an empty pass counts as
    // success.
    const bool succeeded = pass && (*pass)["rejected"] == 0;
    const std::int64_t now_ms = app.now();
    if (succeeded) {
      state.failures = 0;
      state.nextAttempt = later(now_ms, TICK_INTERVAL_MS);
      state.reason.reset();
    } else {
      // Capped at 6: for example, 2 becomes 3 and the next attempt is 240 s away, while 6 stays 6.
      state.failures = std::min(state.failures, FAILURES_CAP - 1) + 1;
      state.nextAttempt = later(now_ms, backoff_ms(state.failures));
      // The delay reason is set only when the pass errored and sharing is still on, so a pause
      // reason saved by sync_at is kept.
      if (!pass && state.enabled) state.reason = std::string(text::SYNC_DELAYED);
    }
    DROVANE_CHECK(save_mapping(chosen.dir, state));
    // synced reports that the pass returned without error, not that anything was accepted.
    return nlohmann::json{{"projectId", chosen.project_id}, {"status", status(state)}, {"synced", pass.has_value()}};
  });
}

}  // namespace skill_monitor::cloud
