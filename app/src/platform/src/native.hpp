// The toolkit objects behind the platform types, for the other files of this folder only.
#pragma once

#include <gtk/gtk.h>

#include "platform/web_window.hpp"

namespace platform {

// The window's GtkWindow; null for none.
void* native_window(WebWindow& window);
inline GtkWindow* gtk_window_of(WebWindow* window) {
  return window ? GTK_WINDOW(native_window(*window)) : nullptr;
}

}  // namespace platform
