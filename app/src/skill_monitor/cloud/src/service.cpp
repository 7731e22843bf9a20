/*
 * Turns the saved account into the service's per-game URL and runs one request with a fixed
 * timeout and body cap, parsing the answer as strict JSON. connection refuses byok mode, malformed
 * tokens and a base URL that service::base_url rejects; url also checks the game id. response
 * keeps a failed request's HTTP status in ExchangeError so auth_failure can act on it, and gives
 * size or transfer trouble their own texts.
 */
#include "skill_monitor/cloud/service.hpp"

#include <chrono>

#include "service/client.hpp"
#include "support/ascii.hpp"
#include "support/strict_json.hpp"

namespace skill_monitor::cloud {
namespace {

constexpr std::size_t GAME_ID_MAX = 100;
constexpr std::string_view GAME_PATH = "/api/v1/desktop/games/";
constexpr std::string_view GAME_SUFFIX = "/drovane";
constexpr std::chrono::milliseconds RESPONSE_TIMEOUT{15'000};

std::unexpected<Error> from(const std::string& account_error) { return std::unexpected(Error(account_error)); }

// Keeps the id from altering the path: "my-game_2" passes, while "a/b", an empty id or 101
// characters fail.
bool game_id_ok(std::string_view id) {
  if (id.empty() || id.size() > GAME_ID_MAX) return false;
  for (char c : id) {
    const bool ok = support::ascii::alnum(c) || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Result<account::Config> connection(platform::CredentialStore* store) {
  auto saved = account::config(store);
  if (!saved) return from(saved.error());
  if (saved->mode == "byok" || !account::token_ok(saved->token)) return fail(text::DESKTOP_ACCOUNT_REQUIRED);
  if (auto origin = service::base_url(saved->base); !origin) return from(origin.error());
  return std::move(*saved);
}

Result<std::string> url(const account::Config& connection, std::string_view game_id) {
  if (!game_id_ok(game_id)) return fail(text::INVALID_GAME_ID);
  auto origin = service::base_url(connection.base);
  if (!origin) return from(origin.error());
  // For example, game "my-game" gives the origin followed by
  // "/api/v1/desktop/games/my-game/drovane".
  return *origin + std::string(GAME_PATH) + std::string(game_id) + std::string(GAME_SUFFIX);
}

Answer<nlohmann::json> response(platform::HttpClient& http, platform::HttpRequest request) {
  request.timeout = RESPONSE_TIMEOUT;
  request.max_body = RESPONSE_MAX_BYTES;
  auto answer = service::checked(http, request);
  if (!answer) return std::unexpected(ExchangeError(Error(answer.error().message), answer.error().status));
  // Only a completely read body is parsed; an oversize one is refused with the TooLarge kind.
  switch (answer->body_state) {
    case platform::BodyState::Complete: break;
    case platform::BodyState::Oversize: return fail(text::RESPONSE_TOO_LARGE, ErrorKind::TooLarge);
    case platform::BodyState::Interrupted:
    case platform::BodyState::NotRead: return fail(text::RESPONSE_INTERRUPTED);
  }
  auto parsed = support::json::parse(answer->body);
  if (!parsed) return fail(text::INVALID_RESPONSE);
  return std::move(*parsed);
}

}  // namespace skill_monitor::cloud
