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

}  // namespace skill_monitor
