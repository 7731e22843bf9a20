/*
 * Implements the connection dialog's commands over AccountEnv. Every access to the saved
 * connection happens inside credential_step, but begin_login's device request runs before that,
 * outside the lock. Device sign-in takes two calls: begin_login saves a "signin" record holding
 * the issued token, and poll_login reads that record back to ask whether the token has been
 * approved.
 */
#include "account/sign_in.hpp"

#include "support/ascii.hpp"
#include "support/try.hpp"

namespace account {
namespace {

using nlohmann::json;

// The code goes into the approval page's address unescaped, so only these bytes are let through.
bool code_ok(std::string_view code) {
  // Each byte must be a hex digit or '-'; a single other byte rejects the whole code.
  for (char c : code) {
    if (!support::ascii::hex_digit(c) && c != '-') return false;
  }
  return true;
}

bool opened(const AccountEnv& env, const std::string& address) {
  try {
    // A missing callback and one that throws both count as not opened, so a browser problem never
    // escapes as an exception.
    return env.open_browser && env.open_browser(address);
  } catch (...) {
    return false;
  }
}

}  // namespace

platform::HttpRequest device_request(std::string_view origin) {
  platform::HttpRequest request;
  request.method = "POST";
  request.url = std::string(origin) + std::string(DEVICE_PATH);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = "{}";
  return request;
}

Result<json> begin_login(const AccountEnv& env, std::string_view base_text, std::string_view dashboard_text) {
  DROVANE_TRY(base, service::base_url(base_text));
  DROVANE_TRY(dashboard, service::base_url(dashboard_text));
  DROVANE_TRY(answer, service::json_answer(device_request(*base), text::INVALID_LOGIN_RESPONSE));

  // The token must be a string that starts with TOKEN_PREFIX. Once this check passes, the answer
  // is known to be an object, so the code lookup below needs no object check of its own.
  const json* token = answer->is_object() && answer->contains("token") ? &(*answer)["token"] : nullptr;
  if (!token || !token->is_string() || !token_ok(token->get_ref<const std::string&>())) {
    return std::unexpected(std::string(text::INVALID_LOGIN_TOKEN));
  }
  const json* code = answer->contains("code") ? &(*answer)["code"] : nullptr;
  if (!code || !code->is_string()) return std::unexpected(std::string(text::MISSING_LOGIN_CODE));
  const std::string& code_text = code->get_ref<const std::string&>();
  if (!code_ok(code_text)) return std::unexpected(std::string(text::INVALID_LOGIN_CODE));

  Config record;
  record.base = *base;
  record.dashboard = *dashboard;
  record.mode = "signin";
  record.token = token->get<std::string>();
  // The record is saved before the browser opens, so poll_login can find it; providerKey, mcpKey
  // and model stay empty.
  DROVANE_CHECK(credential_step([&]() -> Result<void> { return persist(env.store.get(), record); }));

  // A browser that fails to open is not an error: the answer reports browserOpened false and still
  // carries the code.
  const bool browser = opened(env, *dashboard + "/settings/desktop?code=" + code_text);
  return json{{"browserOpened", browser}, {"code", code_text}, {"expiresIn", SIGN_IN_SECONDS}};
}

Result<bool> poll_login(const AccountEnv& env) {
  DROVANE_TRY(record, credential_step([&] { return config(env.store.get()); }));
  DROVANE_TRY(answer, service::authorized_get(record->base, DEVICE_PATH, record->token, text::INVALID_LOGIN_RESPONSE));
  // A non-object answer counts as not yet approved. Only a string status equal to "active" gives
  // true.
  if (!answer->is_object()) return false;
  auto status = answer->find("status");
  return status != answer->end() && status->is_string() && status->get_ref<const std::string&>() == "active";
}

Result<void> save_connection(const AccountEnv& env, Config connection) {
  return credential_step([&]() -> Result<void> {
    DROVANE_TRY(base, service::base_url(connection.base));
    DROVANE_TRY(dashboard, service::base_url(connection.dashboard));
    // The URL checks run first, so a bad address reports base_url's message. After them, only mode
    // "key" with a TOKEN_PREFIX token is accepted.
    if (connection.mode != "key" || !token_ok(connection.token)) {
      return std::unexpected(std::string(text::CREDENTIALS_REQUIRED));
    }
    // The normalised addresses replace what was typed, and the provider and MCP keys are always
    // emptied before saving.
    connection.base = std::move(*base);
    connection.dashboard = std::move(*dashboard);
    connection.providerKey.clear();
    connection.mcpKey.clear();
    return persist(env.store.get(), connection);
  });
}

Result<json> settings(const AccountEnv& env) {
  return credential_step([&]() -> Result<json> {
    auto record = read_config(env.store.get());
    if (!record) {
      // Having no saved item is not an error here: the answer is {"connected": false}. Token and
      // keys never appear in the answer.
      if (record.error().kind == ConfigReadError::Kind::NotConnected) return json{{"connected", false}};
      return std::unexpected(std::move(record).error().message);
    }
    return json{{"base", record->base},
                {"connected", true},
                {"dashboard", record->dashboard},
                {"mode", record->mode},
                {"model", record->model}};
  });
}

Result<void> disconnect(const AccountEnv& env) {
  return credential_step([&] { return remove_connection(env.store.get()); });
}

Result<void> open_dashboard(const AccountEnv& env) {
  return credential_step([&]() -> Result<void> {
    DROVANE_TRY(record, config(env.store.get()));
    // The saved dashboard is checked again with base_url before it reaches the browser, because
    // reading the store only checks that the seven fields are strings.
    DROVANE_TRY(dashboard, service::base_url(record->dashboard));
    if (!opened(env, *dashboard + "/settings/desktop")) return std::unexpected(std::string(text::OPEN_BROWSER_FAILED));
    return {};
  });
}

}  // namespace account
