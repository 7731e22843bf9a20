#include "account/games.hpp"

namespace account {

Result<nlohmann::json> games(platform::CredentialStore* store) {
  auto record = credential_step([&] { return config(store); });
  if (!record) return std::unexpected(record.error());
  if (record->mode == "byok") return nlohmann::json{{"games", nlohmann::json::array()}};
  // The record may have been edited by another process: its token never goes to an origin the rule refuses.
  auto base = service::base_url(record->base);
  if (!base) return std::unexpected(base.error());

  auto http = service::client();
  if (!http) return std::unexpected(http.error());
  const auto request = service::authorized("GET", *base + std::string(GAMES_PATH), record->token);
  auto response = service::checked(**http, request);
  if (!response) return std::unexpected(response.error().message);
  auto answer = service::read_json(*response);
  if (!answer) return std::unexpected(std::string(text::INVALID_GAMES));
  return std::move(*answer);
}

}  // namespace account
