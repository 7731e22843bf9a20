// The status-bar icon, its menu and the window's lifecycle.
#include "shell/desktop.hpp"
#include "support/try.hpp"

namespace tollerwick_drovane {

// The desktop holds at most one window. It is returned only when its label matches; otherwise the
// result is null.
platform::WebWindow* find_window(Desktop& desktop, std::string_view label) {
  return desktop.window && desktop.window->label() == label ? desktop.window.get() : nullptr;
}

void bring_to_front(platform::Window& window) {
  window.show();
  window.unminimize();
  window.focus();
}

// With a status icon to reopen from, the window is hidden. Without one it is minimized instead, so
// it stays reachable.
void close_to_background(platform::Window& window, bool icon_shown) {
  if (icon_shown) {
    window.hide();
  } else {
    window.minimize();
  }
}

void show_skill_window(Desktop& desktop) {
  if (platform::WebWindow* window = find_window(desktop, MAIN_WINDOW)) bring_to_front(*window);
}

// The icon counts only when the tray exists and reports a connected host.
void hide_on_close(Desktop& desktop, platform::Window& window) {
  close_to_background(window, desktop.tray && desktop.tray->host_connected());
}

// Unknown ids are ignored. Quit exits with code 0, and only when an app is present.
void on_menu_item(Desktop& desktop, std::string_view id) {
  if (id == OPEN_ITEM) {
    show_skill_window(desktop);
  } else if (id == QUIT_ITEM) {
    if (desktop.app) desktop.app->quit(0);
  }
}

std::expected<void, std::string> setup_skill_menu(Desktop& desktop) {
  platform::StatusIconSettings settings;
  settings.id = std::string(TRAY_ID);
  settings.tooltip = desktop.context->product_name;
  settings.icon_rgba = desktop.context->icon;
  settings.icon_size = ICON_SIZE;
  settings.items = {{std::string(OPEN_ITEM), std::string(OPEN_LABEL)},
                    {std::string(QUIT_ITEM), std::string(QUIT_LABEL)}};
  // The menu callback captures the desktop by reference, so the Desktop must outlive the tray it
  // stores.
  DROVANE_TRY(tray,
              platform::StatusIcon::create(settings, [&desktop](std::string_view id) { on_menu_item(desktop, id); }));
  desktop.tray = std::move(*tray);
  return {};
}

void show_on_reopen(Desktop& desktop) { show_skill_window(desktop); }

}  // namespace tollerwick_drovane
