#include "platform_testing/keyboard.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <string>

namespace platform_testing {

bool press_control_with(void* native_window, char letter) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(x, &event, &error, &major, &minor)) return false;
  GtkWidget* widget = GTK_WIDGET(native_window);
  GdkWindow* window = gtk_widget_get_window(widget);
  if (!window) return false;
  // No window manager runs under the test server to hand out the focus.
  XSetInputFocus(x, GDK_WINDOW_XID(window), RevertToParent, CurrentTime);
  const KeyCode control = XKeysymToKeycode(x, XK_Control_L);
  const KeyCode key = XKeysymToKeycode(x, XStringToKeysym(std::string(1, letter).c_str()));
  XTestFakeKeyEvent(x, control, True, CurrentTime);
  XTestFakeKeyEvent(x, key, True, CurrentTime);
  XTestFakeKeyEvent(x, key, False, CurrentTime);
  XTestFakeKeyEvent(x, control, False, CurrentTime);
  XFlush(x);
  return true;
}

}  // namespace platform_testing
