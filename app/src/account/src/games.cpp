/*
 * Fetches the connected account's games: the saved connection is read under the credential lock,
 * then the service is asked with the connection's token.
 */
#include "account/games.hpp"

#include "support/try.hpp"

namespace account {

Result<nlohmann::json> games(platform::CredentialStore* store) {
  DROVANE_TRY(record, credential_step([&] { return config(store); }));
  if (record->mode == "byok") return nlohmann::json{{"games", nlohmann::json::array()}};
  return service::authorized_get(record->base, GAMES_PATH, record->token, text::INVALID_GAMES);
}

}  // namespace account
