/*
 * Reads, checks and writes the saved account connection. A Config is parsed from the secret
 * store's single text by config_from_json and written back by stored_text as compact JSON. KEYS
 * and fields() pair each key with its member by position, so both lists must keep the same order.
 * The store wrappers turn each CredentialFailure into a fixed message, and credential_lock is the
 * one lock that credential_step takes around them.
 */
#include "account/connection.hpp"

#include <array>

#include "support/strict_json.hpp"

namespace account {
namespace {

using nlohmann::json;

// Index i names the member at index i of fields(); arrays are read in this order, and stored_text
// writes the keys in it.
constexpr std::array<std::string_view, 7> KEYS = {"base",        "dashboard", "mode", "token",
                                                  "providerKey", "mcpKey",    "model"};

std::array<std::string*, 7> fields(Config& c) {
  return {&c.base, &c.dashboard, &c.mode, &c.token, &c.providerKey, &c.mcpKey, &c.model};
}

// Names a value's JSON type for error messages, never its content; objects and every remaining
// type come out as "map".
std::string kind(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer";
    case json::value_t::number_float: return "floating point";
    case json::value_t::string: return "string";
    case json::value_t::array: return "sequence";
    default: return "map";
  }
}

}  // namespace

bool token_ok(std::string_view token) { return token.starts_with(TOKEN_PREFIX); }

std::expected<Config, std::string> config_from_json(const json& value) {
  Config c;
  auto slots = fields(c);
  // Extra keys are ignored. For example, {"base": 1, ...} fails with "invalid type: integer in
  // field `base`, expected a string".
  if (value.is_object()) {
    for (std::size_t i = 0; i < KEYS.size(); ++i) {
      auto it = value.find(KEYS[i]);
      if (it == value.end()) return std::unexpected("missing field `" + std::string(KEYS[i]) + "`");
      if (!it->is_string()) {
        return std::unexpected("invalid type: " + kind(*it) + " in field `" + std::string(KEYS[i]) +
                               "`, expected a string");
      }
      *slots[i] = it->get<std::string>();
    }
    return c;
  }
  if (value.is_array()) {
    // A six-element array answers "invalid length 6, expected 7 strings" before any element is
    // looked at.
    if (value.size() != KEYS.size()) {
      return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected 7 strings");
    }
    for (std::size_t i = 0; i < KEYS.size(); ++i) {
      if (!value[i].is_string()) {
        return std::unexpected("invalid type: " + kind(value[i]) + " in element " + std::to_string(i) +
                               ", expected a string");
      }
      *slots[i] = value[i].get<std::string>();
    }
    return c;
  }
  return std::unexpected("invalid type: " + kind(value) + ", expected struct Config");
}

std::string stored_text(const Config& config) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // A copy is made because fields() takes a mutable Config. ordered_json keeps insertion order, so
  // the keys come out in KEYS order.
  Config copy = config;
  auto slots = fields(copy);
  for (std::size_t i = 0; i < KEYS.size(); ++i) out[std::string(KEYS[i])] = *slots[i];
  return out.dump();
}

std::expected<Config, ConfigReadError> read_config(platform::CredentialStore* store) {
  const auto failed = [](std::string_view message) {
    return std::unexpected(ConfigReadError{ConfigReadError::Kind::Failed, std::string(message)});
  };
  if (store == nullptr) return failed(text::STORE_UNAVAILABLE);
  auto secret = store->read();
  // Only NotFound means nothing is saved. Every other failure, and a text that does not parse or
  // lacks any of the seven strings, is Kind::Failed, so callers can tell "not connected" apart
  // from "could not read".
  if (!secret) {
    switch (secret.error()) {
      case platform::CredentialFailure::Unavailable: return failed(text::STORE_UNAVAILABLE);
      case platform::CredentialFailure::NotFound:
        return std::unexpected(ConfigReadError{ConfigReadError::Kind::NotConnected, std::string(text::NOT_CONNECTED)});
      case platform::CredentialFailure::Failed: return failed(text::READ_FAILED);
    }
  }
  auto parsed = support::json::parse(*secret);
  if (!parsed) return failed(text::INVALID_SAVED);
  auto record = config_from_json(*parsed);
  if (!record) return failed(text::INVALID_SAVED);
  return std::move(*record);
}

Result<Config> config(platform::CredentialStore* store) {
  auto record = read_config(store);
  if (!record) return std::unexpected(std::move(record).error().message);
  return std::move(*record);
}

Result<void> persist(platform::CredentialStore* store, const Config& config) {
  if (store == nullptr) return std::unexpected(std::string(text::STORE_UNAVAILABLE));
  std::string text;
  // dump throws on a string that is not valid UTF-8; catching it here means nothing is written.
  try {
    text = stored_text(config);
  } catch (const json::exception&) {
    return std::unexpected(std::string(text::INVALID_SETTINGS));  // a field that is not UTF-8
  }
  auto written = store->write(text);
  if (written) return {};
  // Unavailable keeps its own message; NotFound and Failed both answer SAVE_FAILED.
  if (written.error() == platform::CredentialFailure::Unavailable) {
    return std::unexpected(std::string(text::STORE_UNAVAILABLE));
  }
  return std::unexpected(std::string(text::SAVE_FAILED));
}

Result<void> remove_connection(platform::CredentialStore* store) {
  if (store == nullptr) return std::unexpected(std::string(text::STORE_UNAVAILABLE));
  auto removed = store->remove();
  if (removed) return {};
  // Unavailable has its own message here too; any other failure, NotFound included, answers
  // REMOVE_FAILED.
  if (removed.error() == platform::CredentialFailure::Unavailable) {
    return std::unexpected(std::string(text::STORE_UNAVAILABLE));
  }
  return std::unexpected(std::string(text::REMOVE_FAILED));
}

support::PoisonableMutex& credential_lock() {
  // The lock is allocated once and never deleted, so it stays usable by workers still running
  // while static objects are destroyed at exit.
  static auto* lock = new support::PoisonableMutex();
  return *lock;
}

}  // namespace account
