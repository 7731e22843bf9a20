// The games of the connected account, as the service lists them.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "account/connection.hpp"

namespace account {

namespace text {
inline constexpr std::string_view INVALID_GAMES = "Invalid games response";
}  // namespace text

inline constexpr std::string_view GAMES_PATH = "/api/v1/desktop/games";

// The service's answer, any JSON value, as it came; a connection of mode "byok" has no games here and
// asks nothing. The connection is read through one credential step. Blocking; on a worker.
Result<nlohmann::json> games(platform::CredentialStore* store);

}  // namespace account
