// Folder and save dialogs on GtkFileChooserNative, always shown on the main thread; a worker that asks for
// one waits on a future.
#include <gtk/gtk.h>

#include <future>
#include <memory>

#include "gtk_dialogs.hpp"
#include "guarded.hpp"
#include "native.hpp"
#include "platform/main_loop.hpp"

namespace platform {
namespace {

using skill_monitor::DialogAnswer;
using Answer = skill_monitor::Result<DialogAnswer>;

// Only an accept yields a path; any other response counts as cancelled, and a location without a
// local path gives not_a_path.
DialogAnswer read_answer(GtkFileChooserNative* dialog, gint response) {
  if (response != GTK_RESPONSE_ACCEPT) return DialogAnswer::cancelled();
  GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
  if (!file) return DialogAnswer::not_a_path();
  char* path = g_file_get_path(file);
  g_object_unref(file);
  if (!path) return DialogAnswer::not_a_path();
  DialogAnswer answer = DialogAnswer::chosen(path);
  g_free(path);
  return answer;
}

GtkFileChooserNative* build(const DialogRequest& request, GtkWindow* parent) {
  const bool folder = request.kind == DialogRequest::Kind::Folder;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      request.title.c_str(), parent, folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_SAVE,
      nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // Non-local locations may be picked; read_answer then reports those as not_a_path.
  gtk_file_chooser_set_local_only(chooser, FALSE);
  if (!folder) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!request.default_name.empty()) gtk_file_chooser_set_current_name(chooser, request.default_name.c_str());
    if (!request.filter.patterns.empty()) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, request.filter.name.c_str());
      for (const auto& pattern : request.filter.patterns) gtk_file_filter_add_pattern(filter, pattern.c_str());
      gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
  }
  return dialog;
}

// Travels through GTK as raw user data from the moment run_dialog releases it until on_response
// takes it back.
struct Pending {
  std::promise<Answer> promise;
  GtkFileChooserNative* dialog = nullptr;
};

// Takes ownership, so Pending is freed when this returns, after the answer is read and before the
// dialog's reference is dropped.
void on_response(GtkNativeDialog*, gint response, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  guarded([&] { pending->promise.set_value(read_answer(pending->dialog, response)); });
  g_object_unref(pending->dialog);
}

}  // namespace

Answer run_dialog(const DialogRequest& request, WebWindow* parent) {
  // The answer arrives on the main thread, so waiting there would never end; a nested loop would re-enter
  // the dispatch instead.
  if (on_main_thread()) return std::unexpected(skill_monitor::err());
  auto pending = std::make_unique<Pending>();
  std::future<Answer> future = pending->promise.get_future();
  // Released here because the main-thread work and the response handler own it from now on; a
  // dialog that never answers leaves it and the waiting worker in place.
  Pending* raw = pending.release();
  run_on_main([raw, request, parent] {
    raw->dialog = build(request, gtk_window_of(parent));
    g_signal_connect(raw->dialog, "response", G_CALLBACK(&on_response), raw);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(raw->dialog));
  });
  // Blocks the worker until on_response sets the answer on the main thread.
  return future.get();
}

}  // namespace platform
