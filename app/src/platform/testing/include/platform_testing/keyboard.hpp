// Key presses from the X server's test extension, as a person's keyboard makes them, for window tests.
#pragma once

namespace platform_testing {

// Gives `native_window` (a GtkWindow) the keyboard focus, then presses and releases Control with the
// letter. Main thread; false when the display has no test extension.
bool press_control_with(void* native_window, char letter);

// The same for one key named by its X keysym ("Tab", "Down", "Return"), with Shift held if asked.
bool press_key(void* native_window, const char* keysym, bool shift = false);

}  // namespace platform_testing
