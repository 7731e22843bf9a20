// Numbered events for the store, feed and history tests and for the benchmarks: valid, distinct by number,
// and alike in everything else.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "telemetry_core/event.hpp"

namespace test_support {

// A 64-character lower-case hexadecimal id that encodes n.
inline std::string hex_id(std::uint64_t n) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(n));
  return std::string(48, '0') + buf;
}

// Event n of one session of one project, received at `at`; each user gives it its own activity.
inline telemetry_core::Event numbered_event(std::uint64_t n, std::int64_t at) {
  telemetry_core::Event e;
  e.event_id = hex_id(n);
  e.project_id = std::string(64, 'b');
  e.session_id = std::string(64, 'c');
  e.source_version = "0.1.0-rc.1";
  e.received_ms = at;
  return e;
}

}  // namespace test_support
