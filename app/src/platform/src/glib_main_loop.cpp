// The main-loop hand-over on GLib's default context.
#include "platform/main_loop.hpp"

#include <glib.h>

#include "guarded.hpp"

namespace platform {
namespace {

gboolean run_once(gpointer data) {
  auto* work = static_cast<std::function<void()>*>(data);
  guarded([&] { (*work)(); });
  return G_SOURCE_REMOVE;
}

void release(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void run_on_main(std::function<void()> work) {
  auto* owned = new std::function<void()>(std::move(work));
  if (on_main_thread()) {
    run_once(owned);
    release(owned);
    return;
  }
  // Not g_main_context_invoke: once the loop has ended it would take the free context and run the work on
  // the calling worker, beside the main thread tearing the window down.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_once, owned, release);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

}  // namespace platform
