#include <libsecret/secret.h>

#include "platform/credential_store.hpp"
#include "support/try.hpp"

namespace platform {
namespace {

// Matched by the two attributes alone, so an item made by another Secret Service client is found too.
const SecretSchema* schema() {
  static const SecretSchema value = {
      "io.tollerwick.drovane.Connection",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &value;
}

struct ErrorDeleter {
  void operator()(GError* e) const { g_error_free(e); }
};
using Error = std::unique_ptr<GError, ErrorDeleter>;

struct ObjectDeleter {
  void operator()(gpointer o) const { g_object_unref(o); }
};
template <class T>
using Ref = std::unique_ptr<T, ObjectDeleter>;

struct TableDeleter {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};

struct ItemListDeleter {
  void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};

class SecretServiceStore final : public CredentialStore {
 public:
  SecretServiceStore(std::string service, std::string account)
      : service_(std::move(service)), account_(std::move(account)) {}

  std::expected<std::string, CredentialFailure> read() override {
    DROVANE_TRY(svc, connect());
    auto attrs = attributes();
    GError* raw = nullptr;
    // Unlocking is asked for here, so a locked collection prompts instead of reading as empty; what stays
    // locked afterwards is a failure, never a missing item.
    std::unique_ptr<GList, ItemListDeleter> items(secret_service_search_sync(
        svc->get(), schema(), attrs.get(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
        nullptr, &raw));
    Error error(raw);
    if (error) return std::unexpected(CredentialFailure::Failed);
    if (!items) return std::unexpected(CredentialFailure::NotFound);
    for (GList* l = items.get(); l != nullptr; l = l->next) {
      auto* item = static_cast<SecretItem*>(l->data);
      if (secret_item_get_locked(item)) return std::unexpected(CredentialFailure::Failed);
    }
    auto* item = static_cast<SecretItem*>(items->data);
    SecretValue* value = secret_item_get_secret(item);
    if (value == nullptr) return std::unexpected(CredentialFailure::Failed);
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::string text(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
    secret_value_unref(value);
    return text;
  }

  std::expected<void, CredentialFailure> write(std::string_view secret) override {
    DROVANE_TRY(svc, connect());
    auto attrs = attributes();
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "application/json");
    GError* raw = nullptr;
    const gboolean ok = secret_service_store_sync(svc->get(), schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                                  "Tollerwick Drovane account connection", value, nullptr, &raw);
    secret_value_unref(value);
    Error error(raw);
    if (!ok || error) return std::unexpected(CredentialFailure::Failed);
    return {};
  }

  std::expected<void, CredentialFailure> remove() override {
    DROVANE_TRY(svc, connect());
    auto attrs = attributes();
    GError* raw = nullptr;
    const gboolean removed = secret_service_clear_sync(svc->get(), schema(), attrs.get(), nullptr, &raw);
    Error error(raw);
    if (error) return std::unexpected(CredentialFailure::Failed);
    if (!removed) return std::unexpected(CredentialFailure::NotFound);
    return {};
  }

 private:
  std::expected<Ref<SecretService>, CredentialFailure> connect() const {
    GError* raw = nullptr;
    SecretService* svc = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
    Error error(raw);
    if (svc == nullptr || error) {
      if (svc != nullptr) g_object_unref(svc);
      return std::unexpected(CredentialFailure::Unavailable);
    }
    return Ref<SecretService>(svc);
  }

  std::unique_ptr<GHashTable, TableDeleter> attributes() const {
    GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(service_.c_str()));
    g_hash_table_insert(table, const_cast<char*>("account"), const_cast<char*>(account_.c_str()));
    return std::unique_ptr<GHashTable, TableDeleter>(table);
  }

  std::string service_;
  std::string account_;
};

}  // namespace

std::unique_ptr<CredentialStore> secret_service_store(std::string service, std::string account) {
  return std::make_unique<SecretServiceStore>(std::move(service), std::move(account));
}

}  // namespace platform
