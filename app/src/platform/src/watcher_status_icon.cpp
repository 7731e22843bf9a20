// The status-bar icon of the AddressSanitizer test tree: registered with the session's status-notifier
// watcher as an item, its menu items chosen through `activate` alone. AppIndicator faults inside its own code
// under the sanitizer, so that tree builds this form in its place; no release binary holds it.
#include <gio/gio.h>

#include <string>
#include <utility>
#include <vector>

#include "guarded.hpp"
#include "platform/status_icon.hpp"

namespace platform {
namespace {

constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";

}  // namespace

struct StatusIcon::Impl {
  GDBusConnection* bus = nullptr;
  GCancellable* cancellable = nullptr;
  guint watch = 0;
  std::vector<std::string> items;
  std::function<void(std::string_view)> on_item;
  bool connected = false;

  ~Impl() {
    if (watch) g_bus_unwatch_name(watch);
    // A registration still on its way answers into a cancelled call and leaves this object alone.
    if (cancellable) {
      g_cancellable_cancel(cancellable);
      g_object_unref(cancellable);
    }
    if (bus) g_object_unref(bus);
  }

  // As AppIndicator does: the icon counts as shown once a watcher took its registration.
  static void on_watcher(GDBusConnection* bus, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    g_dbus_connection_call(bus, WATCHER_NAME, WATCHER_PATH, WATCHER_NAME, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", g_dbus_connection_get_unique_name(bus)), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, self->cancellable, &Impl::on_registered, self);
  }

  static void on_registered(GObject* bus, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
    if (reply) g_variant_unref(reply);
    const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    if (error) g_error_free(error);
    if (!cancelled) static_cast<Impl*>(data)->connected = reply != nullptr;
  }

  static void on_watcher_gone(GDBusConnection*, const gchar*, gpointer data) {
    static_cast<Impl*>(data)->connected = false;
  }
};

StatusIcon::StatusIcon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StatusIcon::~StatusIcon() = default;

std::expected<std::unique_ptr<StatusIcon>, std::string> StatusIcon::create(
    const StatusIconSettings& settings, std::function<void(std::string_view id)> on_item) {
  const auto size = static_cast<std::size_t>(settings.icon_size);
  if (settings.icon_size <= 0 || settings.icon_rgba.size() != size * size * 4) {
    return std::unexpected(std::string("the icon image has the wrong size"));
  }
  auto impl = std::make_unique<Impl>();
  impl->on_item = std::move(on_item);
  for (const auto& item : settings.items) impl->items.push_back(item.id);
  impl->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!impl->bus) return std::unexpected(std::string("cannot create the status-bar icon"));
  impl->cancellable = g_cancellable_new();
  impl->watch = g_bus_watch_name_on_connection(impl->bus, WATCHER_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                               &Impl::on_watcher, &Impl::on_watcher_gone, impl.get(), nullptr);
  return std::unique_ptr<StatusIcon>(new StatusIcon(std::move(impl)));
}

bool StatusIcon::host_connected() const { return impl_->connected; }

void StatusIcon::activate(std::string_view id) {
  for (const auto& item : impl_->items) {
    if (item == id) {
      guarded([&] {
        const std::string chosen = item;  // the handler may end the run and with it this object
        impl_->on_item(chosen);
      });
      return;
    }
  }
}

}  // namespace platform
