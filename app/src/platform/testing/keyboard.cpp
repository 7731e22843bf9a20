#include "platform_testing/keyboard.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <string>

namespace platform_testing {

namespace {

// Presses `key` with `modifier` held (none when 0) into the window, which first gets the X focus: no
// window manager runs under the test server to hand it out.
bool press_into(void* native_window, KeySym modifier, KeySym key) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(x, &event, &error, &major, &minor)) return false;
  GtkWidget* widget = GTK_WIDGET(native_window);
  GdkWindow* window = gtk_widget_get_window(widget);
  if (!window || key == NoSymbol) return false;
  XSetInputFocus(x, GDK_WINDOW_XID(window), RevertToParent, CurrentTime);
  const KeyCode held = modifier == NoSymbol ? 0 : XKeysymToKeycode(x, modifier);
  const KeyCode code = XKeysymToKeycode(x, key);
  if (code == 0) return false;
  if (held != 0) XTestFakeKeyEvent(x, held, True, CurrentTime);
  XTestFakeKeyEvent(x, code, True, CurrentTime);
  XTestFakeKeyEvent(x, code, False, CurrentTime);
  if (held != 0) XTestFakeKeyEvent(x, held, False, CurrentTime);
  XFlush(x);
  return true;
}

}  // namespace

bool press_control_with(void* native_window, char letter) {
  return press_into(native_window, XK_Control_L, XStringToKeysym(std::string(1, letter).c_str()));
}

bool press_key(void* native_window, const char* keysym, bool shift) {
  return press_into(native_window, shift ? XK_Shift_L : NoSymbol, XStringToKeysym(keysym));
}

}  // namespace platform_testing
