/*
 * Serves a status-notifier watcher on the process's session connection for tests. start builds the
 * interface from WATCHER_XML, registers on_call and on_get at the watcher path, then asks the bus
 * for the well-known name without queueing, and returns null unless it became primary owner.
 * on_call records each RegisterStatusNotifierItem in items under the mutex and announces it with
 * the registered signal. on_get reports a host as present and lists the recorded items. items()
 * copies that list under the same mutex; the destructor releases the name, then removes the
 * object, then drops the node and the connection.
 */
#include "platform_testing/fake_status_host.hpp"

#include <gio/gio.h>

#include <mutex>

namespace platform_testing {
namespace {

constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";
// start registers interfaces[0], which is this interface; on_get answers all three of its
// properties.
constexpr const char* WATCHER_XML = R"XML(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)XML";

}  // namespace

struct FakeStatusHost::Impl {
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  guint registration = 0;
  // Set only once RequestName made this connection primary owner, so the destructor releases only
  // a name it holds.
  bool named = false;
  // Guards items; mutable so the const items() can lock it.
  mutable std::mutex mutex;
  std::vector<std::string> items;

  ~Impl() {
    // The session connection is the process's and outlives this host: the name goes back with it, so the
    // next host of the process can take it and a test without one finds none.
    if (named) {
      GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "ReleaseName",
                                                    g_variant_new("(s)", WATCHER_NAME), G_VARIANT_TYPE("(u)"),
                                                    G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (reply) g_variant_unref(reply);
    }
    // Each step tests its field because start may return early with later fields still zero or
    // null, and destroying that partial Impl runs this same code.
    if (registration) g_dbus_connection_unregister_object(bus, registration);
    if (node) g_dbus_node_info_unref(node);
    if (bus) g_object_unref(bus);
  }

  // Replies to every method of the interface with an empty reply, and only
  // RegisterStatusNotifierItem has an effect. Example: service "/StatusNotifierItem" from sender
  // ":1.42" is recorded as ":1.42", while "org.x.Item" is recorded as given. A repeated
  // registration is recorded again; nothing is deduplicated.
  static void on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* service = nullptr;
      // "&s" borrows the string from parameters, so service is valid only within this call.
      g_variant_get(parameters, "(&s)", &service);
      // An item names either its bus name or its object path; the path lives on the caller's name.
      std::string name = service && service[0] == '/' ? std::string(sender) : std::string(service ? service : "");
      {
        std::lock_guard lock(self->mutex);
        self->items.push_back(name);
      }
      // A null destination broadcasts the signal to every listener on the bus.
      g_dbus_connection_emit_signal(bus, nullptr, WATCHER_PATH, WATCHER_NAME, "StatusNotifierItemRegistered",
                                    g_variant_new("(s)", name.c_str()), nullptr);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  // Any property other than the two named ones falls through to the item list, which is how
  // RegisteredStatusNotifierItems is answered.
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                          GError**, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    // The lock is taken only after the two fixed answers, which touch no shared state.
    std::lock_guard lock(self->mutex);
    for (const auto& item : self->items) g_variant_builder_add(&builder, "s", item.c_str());
    return g_variant_builder_end(&builder);
  }
};

FakeStatusHost::FakeStatusHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FakeStatusHost::~FakeStatusHost() = default;

std::unique_ptr<FakeStatusHost> FakeStatusHost::start() {
  auto impl = std::make_unique<Impl>();
  impl->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!impl->bus) return nullptr;
  impl->node = g_dbus_node_info_new_for_xml(WATCHER_XML, nullptr);
  if (!impl->node) return nullptr;
  // There is no set_property handler because every property of the interface is read-only.
  static const GDBusInterfaceVTable VTABLE = {&Impl::on_call, &Impl::on_get, nullptr, {}};
  // impl.get() is the callbacks' user data; it stays valid after ownership moves into
  // FakeStatusHost because the Impl object itself never moves.
  impl->registration = g_dbus_connection_register_object(impl->bus, WATCHER_PATH, impl->node->interfaces[0],
                                                         &VTABLE, impl.get(), nullptr, nullptr);
  if (!impl->registration) return nullptr;
  GVariant* reply = g_dbus_connection_call_sync(impl->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", WATCHER_NAME, 4u /* do not queue */),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  // On a failed call, the partial Impl is destroyed here, which undoes the object registration.
  if (!reply) return nullptr;
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  // Only primary ownership counts: with do-not-queue the request is never left waiting, so any
  // other answer ends start with null.
  if (result != 1 /* primary owner */) return nullptr;
  impl->named = true;
  return std::unique_ptr<FakeStatusHost>(new FakeStatusHost(std::move(impl)));
}

// Returns a copy taken under the lock, so callers can read it while registrations keep arriving.
std::vector<std::string> FakeStatusHost::items() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->items;
}

}  // namespace platform_testing
