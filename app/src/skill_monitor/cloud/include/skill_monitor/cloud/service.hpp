// How cloud sharing reaches the service: the saved connection it accepts, a game's endpoint address, and
// one bounded cloud exchange.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "account/connection.hpp"
#include "platform/credential_store.hpp"
#include "platform/http.hpp"
#include "skill_monitor/error.hpp"

namespace skill_monitor::cloud {

namespace text {
inline constexpr std::string_view DESKTOP_ACCOUNT_REQUIRED = "Connect a Tollerwick desktop account to set up cloud sync";
inline constexpr std::string_view INVALID_GAME_ID = "Invalid game ID";
inline constexpr std::string_view RESPONSE_TOO_LARGE = "Cloud response exceeds limit";
inline constexpr std::string_view RESPONSE_INTERRUPTED = "Cloud response interrupted";
inline constexpr std::string_view INVALID_RESPONSE = "Invalid cloud response";
}  // namespace text

inline constexpr std::size_t RESPONSE_MAX_BYTES = 1'048'576;

// The saved connection as stored, when cloud sharing may use it. Reads the store directly: the caller
// holds CLOUD_LOCK, never the credential lock.
Result<account::Config> connection(platform::CredentialStore* store);

// "<origin>/api/v1/desktop/games/<game>/drovane".
Result<std::string> url(const account::Config& connection, std::string_view game_id);

// A failed cloud exchange as the monitor reports it: the monitor's error the page sees, and the HTTP status
// the service refused with (0 when it did not answer or its answer could not be used), which decides whether
// consent is withdrawn. Wider than service::RequestError, which only covers the sending: an answer that was
// cut, too large or not JSON fails here too.
struct ExchangeError : Error {
  ExchangeError(Error error, long refused_with = 0) : Error(std::move(error)), status(refused_with) {}
  long status;
};

template <class T>
using Answer = std::expected<T, ExchangeError>;

// Sends with a 15 s deadline over the whole exchange and reads at most 1 MiB as one JSON value.
Answer<nlohmann::json> response(platform::HttpClient& http, platform::HttpRequest request);

}  // namespace skill_monitor::cloud
