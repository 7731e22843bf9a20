// The per-user secret store that keeps the account connection: one item found by its service and account,
// holding one text. A missing item is told apart from a store that is locked, refused or not there.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

enum class CredentialFailure {
  Unavailable,  // no store could be reached to form the entry
  NotFound,     // the store answered, and holds no such item
  Failed,       // locked, an unlock prompt dismissed, or the store's operation failed
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // Blocking; never on the main thread. A read may wait for the desktop's unlock prompt.
  virtual std::expected<std::string, CredentialFailure> read() = 0;
  // Creates the item or replaces its text whole.
  virtual std::expected<void, CredentialFailure> write(std::string_view secret) = 0;
  virtual std::expected<void, CredentialFailure> remove() = 0;
};

// The Secret Service item with the attributes service = `service` and account = `account`.
std::unique_ptr<CredentialStore> secret_service_store(std::string service, std::string account);

}  // namespace platform
