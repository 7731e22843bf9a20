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
    ok = secret_service_lock_sync(service, objects, nullptr, nullptr, &error) > 0;
    g_list_free(objects);
    g_object_unref(collection);
  }
  if (error) g_error_free(error);
  g_object_unref(service);
  return ok;
}

}  // namespace platform_testing
