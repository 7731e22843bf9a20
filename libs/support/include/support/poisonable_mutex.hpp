// A process-wide mutex that stays broken for the rest of the process once a holder ended abnormally.
#pragma once

#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <utility>

#include "support/try.hpp"

namespace support {

class PoisonableMutex {
 public:
  // Returned to every taker after the lock broke; the taker held the mutex only for the check.
  struct Broken {};

  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (owner_ == nullptr) return;
      // An exception leaving the holder means its work stopped half-way; whatever it guarded is suspect.
      if (std::uncaught_exceptions() > exceptions_) owner_->broken_.store(true);
      owner_->mutex_.unlock();
    }

    // For a holder that detects a fault it cannot undo without throwing.
    void poison() {
      if (owner_ != nullptr) owner_->broken_.store(true);
    }

   private:
    friend class PoisonableMutex;
    explicit Guard(PoisonableMutex& owner) : owner_(&owner), exceptions_(std::uncaught_exceptions()) {}

    PoisonableMutex* owner_;
    int exceptions_;
  };

  PoisonableMutex() = default;
  PoisonableMutex(const PoisonableMutex&) = delete;
  PoisonableMutex& operator=(const PoisonableMutex&) = delete;

  std::expected<Guard, Broken> lock() {
    mutex_.lock();
    if (broken_.load()) {
      mutex_.unlock();
      return std::unexpected(Broken{});
    }
    return Guard(*this);
  }

  bool broken() const { return broken_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> broken_{false};
};

// A value reachable only through a poisonable lock.
template <class T>
class Guarded {
 public:
  class Access {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    void poison() { guard_.poison(); }

   private:
    friend class Guarded;
    Access(PoisonableMutex::Guard guard, T& value) : guard_(std::move(guard)), value_(&value) {}
    PoisonableMutex::Guard guard_;
    T* value_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  std::expected<Access, PoisonableMutex::Broken> lock() {
    DROVANE_TRY(guard, mutex_.lock());
    return Access(std::move(*guard), value_);
  }

  bool broken() const { return mutex_.broken(); }

 private:
  PoisonableMutex mutex_;
  T value_{};
};

}  // namespace support
