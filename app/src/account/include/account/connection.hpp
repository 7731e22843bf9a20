// The saved account connection: the record, its stored form in the secret store, its readers, and the
// credential steps that reach the store one at a time under the process-wide credential lock.
#pragma once

#include <exception>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "build_settings/settings.hpp"
#include "platform/credential_store.hpp"
#include "service/client.hpp"
#include "support/poisonable_mutex.hpp"

namespace account {

template <class T>
using Result = service::Result<T>;

namespace text {
inline constexpr std::string_view STORE_UNAVAILABLE = "Credential store unavailable";
inline constexpr std::string_view NOT_CONNECTED = "Connect your tavik first";
inline constexpr std::string_view READ_FAILED =
    "Credential store unavailable. Unlock your device and allow Keychain access, then try again.";
inline constexpr std::string_view INVALID_SAVED = "Saved connection is invalid";
inline constexpr std::string_view INVALID_SETTINGS = "Invalid settings";
inline constexpr std::string_view SAVE_FAILED = "Could not save to the credential store";
inline constexpr std::string_view REMOVE_FAILED = "Could not remove credentials";
inline constexpr std::string_view STEP_UNFINISHED =
    "Credential operation could not finish. Try again after checking Keychain access.";
inline constexpr std::string_view LOCK_BROKEN = "Credential operation interrupted; restart the app before retrying.";
}  // namespace text

// The service's API keys all begin with it; a build setting, shared with the page's key field.
inline constexpr std::string_view TOKEN_PREFIX = tollerwick_drovane::build::API_KEY_PREFIX;

// The secret store item's service and account.
inline constexpr std::string_view STORE_ACCOUNT = "connection";

struct Config {
  std::string base;
  std::string dashboard;
  std::string mode;
  std::string token;
  std::string providerKey;
  std::string mcpKey;
  std::string model;
};

bool token_ok(std::string_view token);

// The record from an already parsed value: an object with the seven string keys (others ignored) or an
// array of exactly seven strings in field order. The error says why, naming no value it was given.
std::expected<Config, std::string> config_from_json(const nlohmann::json& value);

// The stored text: compact JSON, the seven keys in field order.
std::string stored_text(const Config& config);

// Why the saved connection could not be read. Callers branch on the kind; the message is the fixed text
// the page is shown.
struct ConfigReadError {
  enum class Kind { NotConnected, Failed };
  Kind kind;
  std::string message;
};

// The saved connection, or why there is none to use.
std::expected<Config, ConfigReadError> read_config(platform::CredentialStore* store);

// The three store operations with their fixed texts. A null store is one that could not be formed.
Result<Config> config(platform::CredentialStore* store);
Result<void> persist(platform::CredentialStore* store, const Config& config);
Result<void> remove_connection(platform::CredentialStore* store);

// Process-wide; a step that ended abnormally while holding it leaves it broken until the process ends.
support::PoisonableMutex& credential_lock();

// Runs one credential step under the credential lock on the calling worker (never the main thread). The
// step's own result comes back unchanged; a step that throws breaks the lock and is answered with
// STEP_UNFINISHED, every later step with LOCK_BROKEN.
template <class Work>
auto credential_step(Work&& work) -> decltype(work()) {
  using Out = decltype(work());
  try {
    auto guard = credential_lock().lock();
    if (!guard) return Out(std::unexpect, std::string(text::LOCK_BROKEN));
    return work();
  } catch (...) {
    return Out(std::unexpect, std::string(text::STEP_UNFINISHED));
  }
}

}  // namespace account
