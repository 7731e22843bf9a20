// The account commands behind the page's connection dialog: device sign-in and its poll, saving an API
// key, the summary without secrets, disconnecting and opening the dashboard.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "account/connection.hpp"

namespace account {

namespace text {
inline constexpr std::string_view INVALID_LOGIN_RESPONSE = "Invalid login response";
inline constexpr std::string_view INVALID_LOGIN_TOKEN = "Invalid login token";
inline constexpr std::string_view MISSING_LOGIN_CODE = "Missing login code";
inline constexpr std::string_view INVALID_LOGIN_CODE = "Invalid login code";
inline constexpr std::string_view CREDENTIALS_REQUIRED = "Enter the credentials required for this connection mode";
inline constexpr std::string_view OPEN_BROWSER_FAILED = "Could not open browser";
}  // namespace text

// How long the page keeps polling a device sign-in, in seconds.
inline constexpr int SIGN_IN_SECONDS = 600;

inline constexpr std::string_view DEVICE_PATH = "/api/v1/desktop/device";

// What the commands run against. Blocking calls all; run them on a worker, never on the main thread.
struct AccountEnv {
  std::shared_ptr<platform::CredentialStore> store;  // null: the store could not be formed
  std::function<bool(const std::string& address)> open_browser;
};

// The prepared start of a device sign-in at `origin`: POST, body {}, no Authorization.
platform::HttpRequest device_request(std::string_view origin);

Result<nlohmann::json> begin_login(const AccountEnv& env, std::string_view base, std::string_view dashboard);
Result<bool> poll_login(const AccountEnv& env);
Result<void> save_connection(const AccountEnv& env, Config connection);
Result<nlohmann::json> settings(const AccountEnv& env);
Result<void> disconnect(const AccountEnv& env);
Result<void> open_dashboard(const AccountEnv& env);

}  // namespace account
