#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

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

// Every operation ends within this, the store's answer or not: an unlock prompt nobody answers, or a store
// that stops answering, would otherwise keep the credential lock, and every account command behind it, taken
// for as long as the app runs. The time is a person's to read and answer the desktop's unlock prompt.
constexpr auto OPERATION_BOUND = std::chrono::seconds(90);

// Runs one operation on a thread of its own and waits for it within the bound. Past the bound the operation
// is cancelled (libsecret then dismisses a prompt it shows) and left to end by itself; it owns copies of all
// it reads, so the store may go before it does. A libsecret call that ignores its cancellable is why the
// wait cannot be left to the call itself.
template <class T>
std::expected<T, CredentialFailure> bounded(std::function<std::expected<T, CredentialFailure>(GCancellable*)> work) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable ended;
    std::optional<std::expected<T, CredentialFailure>> result;
    GCancellable* cancellable = g_cancellable_new();
    ~Shared() { g_object_unref(cancellable); }
  };
  auto shared = std::make_shared<Shared>();
  try {
    std::thread([shared, work] {
      auto result = work(shared->cancellable);
      {
        std::lock_guard lock(shared->mutex);
        shared->result = std::move(result);
      }
      shared->ended.notify_one();
    }).detach();
  } catch (const std::system_error&) {
    return work(shared->cancellable);
  }
  std::unique_lock lock(shared->mutex);
  if (!shared->ended.wait_for(lock, OPERATION_BOUND, [&] { return shared->result.has_value(); })) {
    g_cancellable_cancel(shared->cancellable);
    return std::unexpected(CredentialFailure::Failed);
  }
  return std::move(*shared->result);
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

// The item's two attributes, copied into each operation.
struct Names {
  std::string service;
  std::string account;

  std::unique_ptr<GHashTable, TableDeleter> attributes() const {
    GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(table, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
    return std::unique_ptr<GHashTable, TableDeleter>(table);
  }
};

std::expected<Ref<SecretService>, CredentialFailure> connect(GCancellable* cancellable) {
  GError* raw = nullptr;
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancellable, &raw);
  Error error(raw);
  if (svc == nullptr || error) {
    if (svc != nullptr) g_object_unref(svc);
    return std::unexpected(CredentialFailure::Unavailable);
  }
  return Ref<SecretService>(svc);
}

std::expected<std::string, CredentialFailure> read_item(const Names& names, GCancellable* cancellable) {
  DROVANE_TRY(svc, connect(cancellable));
  auto attrs = names.attributes();
  GError* raw = nullptr;
  // Unlocking is asked for here, so a locked collection prompts instead of reading as empty; what stays
  // locked afterwards is a failure, never a missing item.
  std::unique_ptr<GList, ItemListDeleter> items(secret_service_search_sync(
      svc->get(), schema(), attrs.get(),
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
      cancellable, &raw));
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

std::expected<void, CredentialFailure> write_item(const Names& names, const std::string& secret,
                                                  GCancellable* cancellable) {
  DROVANE_TRY(svc, connect(cancellable));
  auto attrs = names.attributes();
  SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "application/json");
  GError* raw = nullptr;
  const gboolean ok = secret_service_store_sync(svc->get(), schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                                "Tollerwick Drovane account connection", value, cancellable, &raw);
  secret_value_unref(value);
  Error error(raw);
  if (!ok || error) return std::unexpected(CredentialFailure::Failed);
  return {};
}

std::expected<void, CredentialFailure> remove_item(const Names& names, GCancellable* cancellable) {
  DROVANE_TRY(svc, connect(cancellable));
  auto attrs = names.attributes();
  GError* raw = nullptr;
  const gboolean removed = secret_service_clear_sync(svc->get(), schema(), attrs.get(), cancellable, &raw);
  Error error(raw);
  if (error) return std::unexpected(CredentialFailure::Failed);
  if (!removed) return std::unexpected(CredentialFailure::NotFound);
  return {};
}

class SecretServiceStore final : public CredentialStore {
 public:
  SecretServiceStore(std::string service, std::string account) : names_{std::move(service), std::move(account)} {}

  std::expected<std::string, CredentialFailure> read() override {
    return bounded<std::string>([names = names_](GCancellable* c) { return read_item(names, c); });
  }

  std::expected<void, CredentialFailure> write(std::string_view secret) override {
    return bounded<void>(
        [names = names_, secret = std::string(secret)](GCancellable* c) { return write_item(names, secret, c); });
  }

  std::expected<void, CredentialFailure> remove() override {
    return bounded<void>([names = names_](GCancellable* c) { return remove_item(names, c); });
  }

 private:
  Names names_;
};

}  // namespace

std::unique_ptr<CredentialStore> secret_service_store(std::string service, std::string account) {
  return std::make_unique<SecretServiceStore>(std::move(service), std::move(account));
}

}  // namespace platform
