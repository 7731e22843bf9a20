// The main-loop hand-over on GLib's default context.
#include "platform/main_loop.hpp"

#include <glib.h>

namespace platform {
namespace {

gboolean run_once(gpointer data) {
  auto* work = static_cast<std::function<void()>*>(data);
  try {
    (*work)();
  } catch (...) {
  }
  return G_SOURCE_REMOVE;
}

void release(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void run_on_main(std::function<void()> work) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_once, new std::function<void()>(std::move(work)),
                             release);
}

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

}  // namespace platform
