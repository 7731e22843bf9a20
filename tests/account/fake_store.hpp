// An in-memory secret store for the failures a real keyring cannot be made to show on demand.
#pragma once

#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/credential_store.hpp"

namespace fake {

// Implements the credential store over one optional string so tests can make read, write and
// remove each fail on demand. Every operation first turns its own configured fault into a failure
// or an exception, and only when that fault is None does it touch the item. Read and remove of an
// absent item answer NotFound, and only writes that succeed are counted.
class FakeStore : public platform::CredentialStore {
 public:
  enum class Fault { None, Unavailable, Locked, Throws };

  std::optional<std::string> item;
  Fault read_fault = Fault::None;
  Fault write_fault = Fault::None;
  Fault remove_fault = Fault::None;
  // Atomic so it can be read from another thread while the store is in use; a faulted write leaves
  // it unchanged.
  std::atomic<int> writes{0};

  std::expected<std::string, platform::CredentialFailure> read() override {
    if (auto f = fail(read_fault)) return std::unexpected(*f);
    if (!item) return std::unexpected(platform::CredentialFailure::NotFound);
    return *item;
  }
  std::expected<void, platform::CredentialFailure> write(std::string_view secret) override {
    if (auto f = fail(write_fault)) return std::unexpected(*f);
    ++writes;
    item = std::string(secret);
    return {};
  }
  std::expected<void, platform::CredentialFailure> remove() override {
    if (auto f = fail(remove_fault)) return std::unexpected(*f);
    if (!item) return std::unexpected(platform::CredentialFailure::NotFound);
    item.reset();
    return {};
  }

 private:
  static std::optional<platform::CredentialFailure> fail(Fault f) {
    switch (f) {
      case Fault::None: return std::nullopt;
      case Fault::Unavailable: return platform::CredentialFailure::Unavailable;
      // Locked has no failure of its own here and reaches the caller as the generic Failed.
      case Fault::Locked: return platform::CredentialFailure::Failed;
      // Throws leaves as a std::runtime_error instead of a failure value, so nothing is returned.
      case Fault::Throws: throw std::runtime_error("store step failed");
    }
    return std::nullopt;
  }
};

}  // namespace fake
