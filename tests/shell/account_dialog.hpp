// The account dialog driven as a person drives it: the key form filled in (the key mode, the opened server
// settings, the three fields) and saved until the keyring holds what was typed.
#pragma once

#include "a11y_support.hpp"
#include "platform/credential_store.hpp"

namespace a11y_test {

inline constexpr std::string_view KEY_FIELD = "Tollerwick account API key";

// What the app's keyring item holds now; null when there is none or it cannot be read.
inline json saved_connection() {
  const auto item = platform::secret_service_store("io.tollerwick.drovane", "connection")->read();
  return item ? json::parse(*item, nullptr, false) : json();
}

// The key form brought back from whatever the dialog shows, filled in with the key and `origin` as both
// origins, and read back once more: no field took keys meant for another. Says why when it did not.
inline bool fill_key_form(AtspiAccessible* window, const Deadline& bound, const std::string& token,
                          const std::string& origin) {
  const auto gave_up = [](const char* what) {
    std::printf("  %s\n", what);
    return false;
  };
  const std::string key_field(KEY_FIELD);
  const auto key_mode = [&] { return shows(window, ATSPI_ROLE_PASSWORD_TEXT, key_field); };
  const auto origins_shown = [&] { return shows(window, ATSPI_ROLE_ENTRY, "API origin"); };
  const Deadline settle = bound.within(SETTLE);
  if (!key_mode() && !(activate(window, ATSPI_ROLE_RADIO_BUTTON, key_field) && eventually(settle, key_mode))) {
    return gave_up("the key mode did not show its field");
  }
  if (!open_disclosure(window, settle, "Server settings", origins_shown)) {
    return gave_up("the server settings did not open");
  }
  const Deadline typing = bound.within(3 * SETTLE);
  if (!type_into(window, typing, ATSPI_ROLE_PASSWORD_TEXT, key_field, token) ||
      !type_into(window, typing, ATSPI_ROLE_ENTRY, "API origin", origin) ||
      !type_into(window, typing, ATSPI_ROLE_ENTRY, "Dashboard origin", origin)) {
    return gave_up("a field did not take what was typed");
  }
  const bool filled = holds(window, ATSPI_ROLE_PASSWORD_TEXT, key_field, token) &&
                      holds(window, ATSPI_ROLE_ENTRY, "API origin", origin) &&
                      holds(window, ATSPI_ROLE_ENTRY, "Dashboard origin", origin);
  return filled || gave_up("a field changed after it was typed into");
}

// The key field shows its characters masked, so what the app saved is read back from the keyring: a
// connection saved with keys that went astray is removed, as a person would, and the form is filled in and
// saved again.
inline bool save_key_connection(AtspiAccessible* window, const Deadline& saving, const std::string& token,
                                const std::string& origin) {
  const auto saved_as_typed = [&] {
    const json now = saved_connection();
    return now.is_object() && now.value("token", "") == token && now.value("base", "") == origin &&
           now.value("dashboard", "") == origin;
  };
  int attempt = 0;
  return eventually(saving, [&] {
    if (saved_as_typed()) return true;
    std::printf("  attempt %d, the keyring holds: %s\n", ++attempt, saved_connection().dump().c_str());
    if (press(window, "Disconnect this app")) {
      eventually(saving.within(SETTLE), [&] { return !shows(window, ATSPI_ROLE_PUSH_BUTTON, "Disconnect this app"); });
      std::printf("  the connection saved was removed\n");
      return false;
    }
    if (!fill_key_form(window, saving, token, origin)) return false;
    if (!press(window, "Save connection")) {
      std::printf("  \"Save connection\" could not be pressed\n");
      return false;
    }
    if (eventually(saving.within(SETTLE), saved_as_typed)) return true;
    std::printf("  the keyring did not get what was typed\n");
    return false;
  });
}

}  // namespace a11y_test
