// Opens a web address in the user's default browser.
#pragma once

#include <string>

namespace platform {

// Blocks until the system's handler has accepted the address; false when it did not. Any thread: GIO's
// launcher keeps its own locks, and the account commands open the dashboard from their workers.
bool open_web_address(const std::string& address);

}  // namespace platform
