// Puts the session's Secret Service in the states a person would: its default collection locked, and
// unlocked again with its password.
#pragma once

#include <string>

namespace platform_testing {

// Locks the default collection; false when the service refused.
bool lock_keyring();

// Unlocks gnome-keyring's login collection with its password, as the login screen does, without a prompt;
// false when the daemon refused.
bool unlock_keyring(const std::string& password);

}  // namespace platform_testing
