/*
 * Reads pages of the project's shared events back from the service, and asks the service to delete
 * them, in both cases only for the account that consented. history passes the active_connection
 * gate before and after the request, checks the cursor and every returned event, and passes
 * nextCursor on. delete skips the enabled gate but requires the stored fingerprint. It saves a
 * paused state before sending and clears acknowledged ids after a valid answer. removal_guard
 * refuses while sharing is enabled.
 */
#include "skill_monitor/cloud/history.hpp"

#include <string>

#include "service/client.hpp"
#include "skill_monitor/cloud/consent.hpp"
#include "skill_monitor/cloud/removal.hpp"
#include "skill_monitor/cloud/service.hpp"
#include "skill_monitor/command_lock.hpp"
#include "support/ascii.hpp"
#include "support/try.hpp"
#include "telemetry_core/event.hpp"

namespace skill_monitor::cloud {

namespace {

using telemetry_core::Event;

// Both the page size asked of the service and the most events an answer may hold.
constexpr std::size_t PAGE_MAX = 100;
constexpr std::size_t CURSOR_MAX_BYTES = 512;

// Opaque to us, but it goes into the query as it stands, so it may hold nothing that needs escaping.
bool cursor_ok(std::string_view cursor) {
  if (cursor.empty() || cursor.size() > CURSOR_MAX_BYTES) return false;
  for (const char c : cursor) {
    // For example, "abc-12_" passes, while "a=b" or "a%20b" fails.
    const bool plain = support::ascii::alnum(c) || c == '_' || c == '-';
    if (!plain) return false;
  }
  return true;
}

// A failed request withdraws consent when the service says so; the request's own text goes back unless
// that could not be saved.
Error after_failed_request(const std::filesystem::path& dir, Mapping& state, const ExchangeError& exchange_error) {
  // auth_failure may pause sharing; if that pause cannot be saved, the save's error replaces the
  // request's.
  if (auto saved = auth_failure(dir, state, exchange_error.status); !saved) return saved.error();
  return exchange_error;
}

}  // namespace

Result<nlohmann::json> monitor_cloud_history(const CloudEnv& env, std::string_view project_id,
                                             const std::optional<std::string>& cursor) {
  return cloud_locked([&]() -> Result<nlohmann::json> {
    DROVANE_TRY(loaded, project_state(*env.app, project_id));
    const Context& found = loaded->context;
    Mapping& state = loaded->state;

    DROVANE_TRY(connection, active_connection(env, found.dir, state));
    // The cursor is checked only after the gate, so a disabled project reports the gate's refusal.
    if (cursor && !cursor_ok(*cursor)) return fail(text::INVALID_CURSOR);

    auto http = service::client();
    if (!http) return fail(http.error());
    DROVANE_TRY(address, url(*connection, state.gameId));
    // Neither the remote id (64 hex) nor a checked cursor needs escaping.
    *address += "?projectId=" + state.remoteProjectId + "&limit=" + std::to_string(PAGE_MAX);
    if (cursor) *address += "&cursor=" + *cursor;
    auto answer = response(**http, service::authorized("GET", std::move(*address), connection->token));
    if (!answer) return std::unexpected(after_failed_request(found.dir, state, answer.error()));

    // Checked again after the answer arrives: if the account changed meanwhile, the page is not
    // returned and the project is paused.
    DROVANE_CHECK(active_connection(env, found.dir, state));

    const nlohmann::json* listed = nullptr;
    if (answer->is_object()) {
      auto at = answer->find("events");
      if (at != answer->end() && at->is_array()) listed = &*at;
    }
    if (!listed) return fail(text::INVALID_EVENTS);
    std::vector<Event> events;
    events.reserve(listed->size());
    for (const auto& record : *listed) {
      auto read = Event::from_json(record);
      if (!read) return fail(text::INVALID_EVENTS);
      events.push_back(std::move(*read));
    }
    // More than PAGE_MAX events, or any event that fails validation or names another remote
    // project, refuses the whole page instead of filtering it.
    if (events.size() > PAGE_MAX) return fail(text::SCOPE_MISMATCH);
    for (const Event& e : events) {
      if (!e.validate() || e.project_id != state.remoteProjectId) return fail(text::SCOPE_MISMATCH);
    }

    nlohmann::json page = nlohmann::json::array();
    for (const Event& e : events) page.push_back(e.to_json());
    nlohmann::json next = nullptr;
    // Passed on as given (null when absent); it is checked only when it comes back as a cursor.
    if (auto at = answer->find("nextCursor"); at != answer->end()) next = *at;
    return nlohmann::json{{"enabled", true}, {"events", std::move(page)}, {"nextCursor", std::move(next)}};
  });
}

// Fingerprint and acknowledged ids are kept, so the same account can retry a failed delete.
Result<void> prepare_delete(const std::filesystem::path& dir, Mapping& state) {
  state.enabled = false;
  state.automatic = false;
  state.reason = std::string(text::DELETION_REQUESTED);
  return save_mapping(dir, state);
}

Result<nlohmann::json> monitor_cloud_delete(const CloudEnv& env, std::string_view project_id) {
  return cloud_locked([&]() -> Result<nlohmann::json> {
    DROVANE_TRY(loaded, project_state(*env.app, project_id));
    const Context& found = loaded->context;
    Mapping& state = loaded->state;

    // No gate: deleting must work with sharing off, but only for the account that shared.
    DROVANE_TRY(connection, cloud::connection(env.store));
    // A project that never bound an account has no history to delete.
    if (state.fingerprint.empty()) return fail(text::RECONNECT_FOR_HISTORY);
    DROVANE_TRY(current, fingerprint(found.dir, *connection));
    if (*current != state.fingerprint) return fail(text::RECONNECT_FOR_HISTORY);

    // Saved before anything is sent: whatever becomes of the request, nothing is shared again unasked.
    DROVANE_CHECK(prepare_delete(found.dir, state));

    auto http = service::client();
    if (!http) return fail(http.error());
    DROVANE_TRY(address, url(*connection, state.gameId));
    *address += "?projectId=" + state.remoteProjectId;
    auto answer = response(**http, service::authorized("DELETE", std::move(*address), connection->token));
    // On failure the state stays as prepare_delete saved it, unless auth_failure pauses it
    // further.
    if (!answer) return std::unexpected(after_failed_request(found.dir, state, answer.error()));

    const nlohmann::json* deleted = nullptr;
    if (answer->is_object()) {
      auto at = answer->find("deleted");
      // For example, 12 passes, while -1, 3.5 or "12" fails.
      if (at != answer->end() && (at->is_number_unsigned() || (at->is_number_integer() && at->get<std::int64_t>() >= 0))) {
        deleted = &*at;
      }
    }
    if (!deleted) return fail(text::INVALID_DELETION);

    state.enabled = false;
    // The remote copy is gone, so no local event counts as accepted any more; a later enable and
    // sync sends them again.
    state.acknowledged.clear();
    state.reason = std::string(text::HISTORY_DELETED);
    DROVANE_CHECK(save_mapping(found.dir, state));
    return nlohmann::json{{"deleted", *deleted}};
  });
}

// A mapping that cannot be read is refused here as well, so only a confirmed disabled or absent
// state lets a project be forgotten.
Result<void> removal_guard(const AppHandle& app, std::string_view project_id) {
  DROVANE_TRY(found, project_state(app, project_id));
  if (found->state.enabled) return fail(text::DISABLE_BEFORE_FORGET);
  return {};
}

}  // namespace skill_monitor::cloud
