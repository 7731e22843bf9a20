#include "skill_monitor/cloud/consent.hpp"

#include <array>

#include "skill_monitor/cloud/service.hpp"
#include "skill_monitor/private_store.hpp"
#include "telemetry_core/identity.hpp"

namespace skill_monitor::cloud {
namespace {

constexpr std::string_view FINGERPRINT_NAMESPACE = "cloud-account";

// Consent is withdrawn and the reason kept on disk before the refusal reaches anyone, so a restart does
// not resume sharing. When the save fails, its error is what the caller sees.
Result<void> pause(const std::filesystem::path& dir, Mapping& state, std::string_view reason) {
  state.enabled = false;
  state.needsConsent = true;
  state.reason = std::string(reason);
  return save_mapping(dir, state);
}

std::unexpected<Error> paused(const std::filesystem::path& dir, Mapping& state, std::string_view reason,
                              std::string_view refusal) {
  if (auto saved = pause(dir, state, reason); !saved) return std::unexpected(saved.error());
  return std::unexpected(Error(refusal));
}

}  // namespace

Result<std::string> fingerprint(const std::filesystem::path& dir, const account::Config& connection) {
  auto key = identity(dir);
  if (!key) return std::unexpected(key.error());
  return telemetry_core::Identity(*key).id(FINGERPRINT_NAMESPACE, {connection.base, connection.token});
}

Result<account::Config> active_connection(const CloudEnv& env, const std::filesystem::path& dir, Mapping& state) {
  if (!state.enabled) return fail(text::DISABLED);
  auto saved = connection(env.store);
  if (!saved) return paused(dir, state, text::RECONNECT_REASON, saved.error().message);
  if (state.rateVersion.empty()) return paused(dir, state, text::RATE_REASON, text::RATE_REQUIRED);
  auto current = fingerprint(dir, *saved);
  if (!current) return std::unexpected(current.error());
  if (state.fingerprint.empty() || *current != state.fingerprint) {
    return paused(dir, state, text::CHANGED_REASON, text::CHANGED);
  }
  return std::move(*saved);
}

Result<void> auth_failure(const std::filesystem::path& dir, Mapping& state, std::string_view request_error) {
  static constexpr std::array<std::string_view, 4> ACCESS_REFUSED = {"HTTP 401", "HTTP 403", "HTTP 404", "HTTP 409"};
  for (auto status : ACCESS_REFUSED) {
    if (request_error.find(status) != std::string_view::npos) return pause(dir, state, text::ACCESS_CHANGED_REASON);
  }
  return {};
}

}  // namespace skill_monitor::cloud
