// Openers of a project's event store and retry spool inside its private directory.
#pragma once

#include <filesystem>

#include "skill_monitor/error.hpp"
#include "telemetry_core/retry.hpp"
#include "telemetry_core/store.hpp"

namespace skill_monitor {

// "events.sqlite" in the project's private directory, created on first open; any failure: err().
Result<telemetry_core::Store> store(const std::filesystem::path& dir);

// The "retry" directory of the project's private directory, created on first open; any failure: err().
Result<telemetry_core::retry::RetrySpool> spool(const std::filesystem::path& dir);

// SQLite answered busy or locked: a hook run was committing.
bool store_busy(const telemetry_core::Error& e);

// Off the main thread a reader can afford to wait out a burst of hook runs: each try already waits the
// store's own busy timeout.
inline constexpr int STORE_BUSY_TRIES = 20;

template <class Read>
auto patiently(Read read) -> decltype(read()) {
  for (int attempt = 1;; ++attempt) {
    auto r = read();
    if (r || attempt == STORE_BUSY_TRIES || !store_busy(r.error())) return r;
  }
}

// `store`, waiting out hook runs whose commits keep SQLite busy while the schema is checked; off the main
// thread only.
Result<telemetry_core::Store> patient_store(const std::filesystem::path& dir);

}  // namespace skill_monitor
