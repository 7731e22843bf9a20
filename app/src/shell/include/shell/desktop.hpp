// The desktop run: start-up of the application, its window, status-bar icon and menu, and the handlers of
// the window's lifecycle.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "build_settings/settings.hpp"
#include "platform/application.hpp"
#include "platform/desktop_app_handle.hpp"
#include "platform/status_icon.hpp"
#include "platform/web_window.hpp"
#include "shell/app_context.hpp"
#include "shell/dispatch.hpp"

namespace tollerwick_drovane {

// The status-bar icon's menu.
inline constexpr std::string_view TRAY_ID = "drovane";
inline constexpr std::string_view OPEN_ITEM = "open-skills";
inline constexpr std::string_view OPEN_LABEL = "Open Drovane";
inline constexpr std::string_view QUIT_ITEM = "quit-skills";
inline constexpr std::string_view QUIT_LABEL = "Quit Drovane";

// The entry's own idea of the build it belongs to, set apart from the context it checks.
inline constexpr std::string_view ENTRY_IDENTIFIER = "io.tollerwick.drovane";
inline constexpr std::string_view ENTRY_VERSION = "0.1.0-rc.1";

inline constexpr std::string_view START_FAILED = "Could not start Tollerwick";
inline constexpr std::string_view IDENTITY_MISMATCH = "Application identity does not match this build";
inline constexpr std::string_view THREAD_FAILED = "unable to create thread with 8MiB stack";
inline constexpr std::string_view CONTEXT_FAILED = "the generated application context failed during creation";

// Exit statuses of start-up failures.
inline constexpr int STATUS_START_FAILED = 101;
// A mismatched build is a failure, not a quiet success.
inline constexpr int STATUS_IDENTITY_MISMATCH = 1;

// Everything the running desktop holds; lives on the main thread.
struct Desktop {
  const AppContext* context = nullptr;
  platform::Application* app = nullptr;
  platform::DesktopAppHandle* handle = nullptr;
  DispatchEnv env;
  std::unique_ptr<platform::WebWindow> window;
  std::unique_ptr<platform::StatusIcon> tray;
};

// The window labelled `label`, or none.
platform::WebWindow* find_window(Desktop& desktop, std::string_view label);

// Shows, unminimizes and focuses `window`, in that order: a window manager ignores a focus request for a
// window that is still hidden or minimized.
void bring_to_front(platform::Window& window);

// A close request hides `window` while the status-bar icon can bring it back; without a host showing the
// icon it is minimized instead, so it can never be lost.
void close_to_background(platform::Window& window, bool icon_shown);

// Brings the window "main" to the front; without it, nothing.
void show_skill_window(Desktop& desktop);

// `close_to_background` with the status-bar icon's host as it is now.
void hide_on_close(Desktop& desktop, platform::Window& window);

// The menu's handler: "open-skills" shows the window, "quit-skills" ends the run with status 0.
void on_menu_item(Desktop& desktop, std::string_view id);

// Creates the status-bar icon with its two-item menu; the first failure is the answer.
std::expected<void, std::string> setup_skill_menu(Desktop& desktop);

// A second launch, or any other activation of the running instance.
void show_on_reopen(Desktop& desktop);

// Ways in for tests; a release run uses none of them. The page's own test settings are in
// platform_testing/page.hpp, which only test builds have.
struct DesktopSeams {
  std::function<void(Desktop&)> on_ready;  // main thread, once the window and the icon exist
};

// Opens the display, builds the application and runs it; "Could not start Tollerwick: …" and
// STATUS_START_FAILED when the application cannot be built.
int run_desktop(const AppContext& context, const DesktopSeams& seams = {});

// The whole desktop start: the context on its own 8 MiB thread, the identity check, then `run_desktop`.
int desktop_main(int argc, char** argv);

}  // namespace tollerwick_drovane
