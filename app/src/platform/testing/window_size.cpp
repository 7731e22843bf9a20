/*
 * Thin GTK calls for window tests. resize_window only asks the toolkit for a new size, and
 * save_picture copies the window's current pixels from 0,0 at its full size into a PNG.
 */
#include "platform_testing/window_size.hpp"

#include <gtk/gtk.h>

namespace platform_testing {

void resize_window(void* native_window, int width, int height) {
  gtk_window_resize(GTK_WINDOW(native_window), width, height);
}

bool save_picture(void* native_window, const std::string& png) {
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(native_window));
  if (!window) return false;
  GdkPixbuf* pixels =
      gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window), gdk_window_get_height(window));
  if (!pixels) return false;
  const bool saved = gdk_pixbuf_save(pixels, png.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixels);
  return saved;
}

}  // namespace platform_testing
