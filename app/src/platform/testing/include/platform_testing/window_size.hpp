// Resizing the window as a person dragging its edge does, and a picture of what it shows, for tests of
// the page at a given width.
#pragma once

#include <string>

namespace platform_testing {

// Asks for a new outer size of `native_window` (a GtkWindow). Main thread; the page sees it once the
// toolkit has laid the window out again.
void resize_window(void* native_window, int width, int height);

// Saves what the window shows now as a PNG file. Main thread; false when it could not be read or written.
bool save_picture(void* native_window, const std::string& png);

}  // namespace platform_testing
