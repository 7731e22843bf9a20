/*
 * Decides whether a project may share its events with a game, and keeps that decision in the
 * project's cloud state. Enabling fetches the game's capabilities, checks them against the rate
 * the user accepted, and binds consent to a fingerprint of the saved connection taken both before
 * and after that request. active_connection is the gate that uploads and history reads pass
 * through. It pauses sharing, saving needsConsent and a reason, when the connection, the rate or
 * the fingerprint no longer fits. Each monitor_ command here runs its whole body under
 * cloud_locked.
 */
#include "skill_monitor/cloud/consent.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "account/games.hpp"
#include "service/client.hpp"
#include "skill_monitor/cloud/service.hpp"
#include "skill_monitor/private_store.hpp"
#include "support/json_fields.hpp"
#include "support/try.hpp"
#include "telemetry_core/identity.hpp"

namespace skill_monitor::cloud {
namespace {

// The namespace under which the connection's fingerprint is derived from the project's identity
// key.
constexpr std::string_view FINGERPRINT_NAMESPACE = "cloud-account";
constexpr std::string_view CAPABILITIES_PATH = "/capabilities";
// 30 s between switching automatic sharing on or off and the next scheduled attempt.
constexpr std::int64_t AUTOMATIC_DELAY_MS = 30'000;

using nlohmann::json;

// The strict reader keeps 1.0 and 1e0 as floating point: only a number written as an integer matches.
bool equals(const json& document, const char* key, std::int64_t wanted) {
  auto it = document.find(key);
  // A missing key counts as a mismatch, never as a default value.
  if (it == document.end()) return false;
  auto n = support::json::as_i64(*it);
  return n && *n == wanted;
}

// The terms consent is given on; checked in this order, any failure the same refusal.
bool consentable(const json& document, std::string_view accepted_rate) {
  if (!document.is_object()) return false;
  auto enabled = document.find("enabled");
  if (enabled == document.end() || !enabled->is_boolean() || !enabled->get<bool>()) return false;
  if (!equals(document, "schemaVersion", 1) || !equals(document, "retentionDays", 7)) return false;
  auto rate = document.find("rateVersion");
  // The rate must equal the one the user accepted, character for character, so a server-side rate
  // change refuses consent.
  if (rate == document.end() || !rate->is_string() || rate->get_ref<const std::string&>() != accepted_rate) {
    return false;
  }
  if (!equals(document, "eventUnitsPerRecord", 1000)) return false;
  auto batch = document.find("maxBatchEvents");
  // The batch limit must be read as an unsigned integer of at least 100, so a full batch of
  // BATCH_MAX (100) events fits; a negative or fractional value fails however large it is.
  return batch != document.end() && batch->is_number_unsigned() && batch->get<std::uint64_t>() >= 100;
}

// Consent is withdrawn and the reason kept on disk before the refusal reaches anyone, so a restart does
// not resume sharing. When the save fails, its error is what the caller sees.
Result<void> pause(const std::filesystem::path& dir, Mapping& state, std::string_view reason) {
  // gameId, fingerprint and acknowledged are left as they are, so re-enabling with the same
  // account and game keeps the ids already accepted.
  state.enabled = false;
  state.needsConsent = true;
  state.reason = std::string(reason);
  return save_mapping(dir, state);
}

std::unexpected<Error> paused(const std::filesystem::path& dir, Mapping& state, std::string_view reason,
                              std::string_view refusal) {
  DROVANE_CHECK(pause(dir, state, reason));
  return std::unexpected(Error(refusal));
}

// The connection and its fingerprint as they stand now.
Result<std::pair<account::Config, std::string>> current_account(const CloudEnv& env,
                                                                 const std::filesystem::path& dir) {
  DROVANE_TRY(saved, connection(env.store));
  // The fingerprint covers base and token, so replacing either counts as a different account.
  DROVANE_TRY(print, fingerprint(dir, *saved));
  return std::pair{std::move(*saved), std::move(*print)};
}

}  // namespace

// Keyed by the project's identity and computed over the connection's base URL and token;
// active_connection and delete compare the result with the stored fingerprint.
Result<std::string> fingerprint(const std::filesystem::path& dir, const account::Config& connection) {
  DROVANE_TRY(key, identity(dir));
  return telemetry_core::Identity(*key).id(FINGERPRINT_NAMESPACE, {connection.base, connection.token});
}

// Checks run in order: enabled (a plain refusal, nothing saved), a usable saved connection, a rate
// version, a matching fingerprint. Each of the last three pauses and saves before refusing, and an
// empty stored fingerprint always pauses.
Result<account::Config> active_connection(const CloudEnv& env, const std::filesystem::path& dir, Mapping& state) {
  if (!state.enabled) return fail(text::DISABLED);
  auto saved = connection(env.store);
  // The refusal carries the connection's own error text, while the pause records RECONNECT_REASON.
  if (!saved) return paused(dir, state, text::RECONNECT_REASON, saved.error().message);
  if (state.rateVersion.empty()) return paused(dir, state, text::RATE_REASON, text::RATE_REQUIRED);
  DROVANE_TRY(current, fingerprint(dir, *saved));
  if (state.fingerprint.empty() || *current != state.fingerprint) {
    return paused(dir, state, text::CHANGED_REASON, text::CHANGED);
  }
  return std::move(*saved);
}

// 401, 403, 404 and 409 pause sharing with ACCESS_CHANGED_REASON. Any other status, e.g. 500,
// changes nothing and succeeds, so the caller goes on to report the request's own error.
Result<void> auth_failure(const std::filesystem::path& dir, Mapping& state, long status) {
  static constexpr std::array<long, 4> ACCESS_REFUSED = {401, 403, 404, 409};
  if (std::ranges::find(ACCESS_REFUSED, status) != ACCESS_REFUSED.end()) return pause(dir, state, text::ACCESS_CHANGED_REASON);
  return {};
}

Result<json> monitor_cloud_games(const CloudEnv& env) {
  return cloud_locked([&]() -> Result<json> {
    DROVANE_CHECK(connection(env.store));
    auto list = account::games(env.store);
    if (!list) return std::unexpected(Error(list.error()));
    return std::move(*list);
  });
}

// Returns the capabilities document without the consentable check; only enable applies that check.
Result<json> monitor_cloud_quote(const CloudEnv& env, std::string_view game_id) {
  return cloud_locked([&]() -> Result<json> {
    DROVANE_TRY(saved, connection(env.store));
    auto http = service::client();
    if (!http) return std::unexpected(Error(http.error()));
    DROVANE_TRY(address, url(*saved, game_id));
    return response(**http, service::authorized("GET", *address + std::string(CAPABILITIES_PATH), saved->token));
  });
}

Result<json> monitor_cloud_enable(const CloudEnv& env, std::string_view project_id, std::string_view game_id,
                                  std::string_view rate_version, bool allow_balance) {
  return cloud_locked([&]() -> Result<json> {
    DROVANE_TRY(ctx, context(*env.app, project_id));
    // Fingerprint before the request, compared with the one taken after it.
    DROVANE_TRY(before, current_account(env, ctx->dir));
    auto http = service::client();
    if (!http) return std::unexpected(Error(http.error()));
    DROVANE_TRY(address, url(before->first, game_id));
    const std::string capabilities = *address + std::string(CAPABILITIES_PATH);
    DROVANE_TRY(document, response(**http, service::authorized("GET", capabilities, before->first.token)));
    // Nothing is saved on this refusal, so any earlier state stays as it was.
    if (!consentable(*document, rate_version)) return fail(text::NOT_ENABLED_ON_SERVER);

    // The account commands do not take the cloud lock: the saved connection may have changed while the
    // service was asked, and consent given to one account must not be bound to another.
    DROVANE_TRY(after, current_account(env, ctx->dir));
    if (after->second != before->second) return fail(text::CHANGED_DURING_SETUP);

    DROVANE_TRY(state, mapping(ctx->dir));
    // An existing record is kept only when account, game and remote project all match; otherwise
    // acknowledged ids and lastSync from another binding are dropped by starting from defaults.
    if (state->fingerprint != after->second || state->gameId != game_id ||
        state->remoteProjectId != ctx->remote_project_id) {
      *state = Mapping{};
    }
    state->enabled = true;
    // Enabling always leaves automatic sharing off and clears the back-off; automatic uploads need
    // a separate set_automatic call.
    state->automatic = false;
    state->allowBalance = allow_balance;
    state->rateVersion = std::string(rate_version);
    state->nextAttempt = 0;
    state->failures = 0;
    state->gameId = std::string(game_id);
    state->remoteProjectId = ctx->remote_project_id;
    state->fingerprint = after->second;
    state->needsConsent = false;
    state->reason.reset();
    DROVANE_CHECK(save_mapping(ctx->dir, *state));
    return status(*state);
  });
}

// Only enabled and reason change. Fingerprint, acknowledged ids and needsConsent stay, so a later
// enable with the same account keeps the record.
Result<json> monitor_cloud_disable(const CloudEnv& env, std::string_view project_id) {
  return cloud_locked([&]() -> Result<json> {
    DROVANE_TRY(found, project_state(*env.app, project_id));
    Mapping& state = found->state;
    state.enabled = false;
    state.reason.reset();
    DROVANE_CHECK(save_mapping(found->context.dir, state));
    return status(state);
  });
}

Result<json> monitor_cloud_set_automatic(const CloudEnv& env, std::string_view project_id, bool automatic) {
  return cloud_locked([&]() -> Result<json> {
    DROVANE_TRY(found, project_state(*env.app, project_id));
    Mapping& state = found->state;
    // Switching on needs sharing enabled with a rate; switching off is always allowed.
    if (automatic && (!state.enabled || state.rateVersion.empty())) return fail(text::ENABLE_FIRST);
    // A clock before zero is clamped. For example, now = 1,000,000 gives nextAttempt 1,030,000.
    const std::int64_t now = std::max<std::int64_t>(env.app->now(), 0);
    state.automatic = automatic;
    // Saturates at the int64 maximum instead of wrapping into the past.
    state.nextAttempt = now > std::numeric_limits<std::int64_t>::max() - AUTOMATIC_DELAY_MS
                            ? std::numeric_limits<std::int64_t>::max()
                            : now + AUTOMATIC_DELAY_MS;
    state.failures = 0;
    DROVANE_CHECK(save_mapping(found->context.dir, state));
    return status(state);
  });
}

}  // namespace skill_monitor::cloud
