// Temporary spool directories and events for the retry spool's tests.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "telemetry_core/event.hpp"
#include "test_support.hpp"

namespace retry_test {

using test_support::mode_of;
using test_support::slurp;
using test_support::spit;
using test_support::TempDir;

inline std::string hex_id(char fill, int n) {
  std::string digits = std::to_string(n);
  return std::string(64 - digits.size(), fill) + digits;
}

// A valid observed invocation whose id is derived from `n`.
inline telemetry_core::Event event(int n, std::int64_t received_ms = 1'000'000) {
  telemetry_core::Event e;
  e.event_id = hex_id('e', n);
  e.project_id = hex_id('a', 0);
  e.session_id = hex_id('b', 0);
  e.invocation_id = hex_id('c', n);
  e.skill = "lint";
  e.source_version = "0.1.0";
  e.received_ms = received_ms;
  e.activity = telemetry_core::Activity::of(telemetry_core::ActivityKind::Invoked);
  return e;
}

}  // namespace retry_test
