// Opens a web address in the user's default browser.
#pragma once

#include <string>

namespace platform {

// Blocks until the system's handler has accepted the address; false when it did not. Main thread.
bool open_web_address(const std::string& address);

}  // namespace platform
