// Puts the session's Secret Service in the states a person would: its default collection locked.
#pragma once

namespace platform_testing {

// Locks the default collection; false when the service refused.
bool lock_keyring();

}  // namespace platform_testing
