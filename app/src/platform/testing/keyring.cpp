/*
 * Drives the session's Secret Service for tests in two different ways. lock_keyring goes through
 * libsecret's default alias. unlock_keyring speaks D-Bus directly: it opens a plain session and
 * calls UnlockWithMasterPassword on the login collection. Both calls are synchronous and return
 * false on any failure, discarding the error text.
 */
#include "platform_testing/keyring.hpp"

#include <libsecret/secret.h>

namespace platform_testing {

bool lock_keyring() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  if (service == nullptr) {
    if (error) g_error_free(error);
    return false;
  }
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  bool ok = false;
  if (collection != nullptr) {
    GList* objects = g_list_append(nullptr, collection);
    // The call returns how many objects it locked, so success means the one collection was among
    // them.
    ok = secret_service_lock_sync(service, objects, nullptr, nullptr, &error) > 0;
    g_list_free(objects);
    g_object_unref(collection);
  }
  // Either the alias lookup or the lock call may set error; one free covers both, because a failed
  // lookup skips the lock.
  if (error) g_error_free(error);
  g_object_unref(service);
  return ok;
}

bool unlock_keyring(const std::string& password) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  // The password travels in a plain session: the daemon is on this session bus only.
  GVariant* opened = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
      g_variant_new("(sv)", "plain", g_variant_new_string("")), G_VARIANT_TYPE("(vo)"), G_DBUS_CALL_FLAGS_NONE, -1,
      nullptr, nullptr);
  bool ok = false;
  if (opened != nullptr) {
    GVariant* output = nullptr;
    const gchar* session = nullptr;
    // output is unused for a plain session but is owned here and released below; session borrows
    // from opened.
    g_variant_get(opened, "(v&o)", &output, &session);
    // Builds the secret in the (oayays) shape the unlock call takes: the session, empty
    // parameters, the password bytes and their content type.
    GVariant* secret = g_variant_new(
        "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1), "text/plain");
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
        "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
        g_variant_new("(o@(oayays))", "/org/freedesktop/secrets/collection/login", secret), nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    ok = reply != nullptr;
    if (reply) g_variant_unref(reply);
    g_variant_unref(output);
    g_variant_unref(opened);
  }
  g_object_unref(bus);
  return ok;
}

}  // namespace platform_testing
