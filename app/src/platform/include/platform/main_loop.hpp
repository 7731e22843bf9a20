// Hands work to the GLib main loop, the one thread that owns every window, tray, dialog and WebKit call.
#pragma once

#include <functional>

namespace platform {

// Queues `work` on the default main context; it runs at once when called from the thread running that
// loop. An exception escaping `work` is swallowed: nothing may unwind through the loop.
void run_on_main(std::function<void()> work);

// True on the thread that is running the default main context's loop.
bool on_main_thread();

}  // namespace platform
