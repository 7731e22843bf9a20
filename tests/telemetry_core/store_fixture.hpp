// Temporary folders and events for the event store's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "telemetry_core/event.hpp"
#include "test_support.hpp"

namespace store_test {

using test_support::TempDir;

// A 64-character lower-case hexadecimal id that encodes n.
inline std::string hex_id(std::uint64_t n) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(n));
  return std::string(48, '0') + buf;
}

// A valid event numbered n; terminal ones are session ends, the others skill invocations.
inline telemetry_core::Event event(std::uint64_t n, std::int64_t received_ms, bool terminal = false) {
  using namespace telemetry_core;
  Event e;
  e.event_id = hex_id(n);
  e.project_id = std::string(64, 'b');
  e.session_id = std::string(64, 'c');
  e.source_version = "0.1.0-rc.1";
  e.received_ms = received_ms;
  e.evidence = Evidence::Observed;
  if (terminal) {
    e.activity = Activity::of(ActivityKind::SessionEnded);
  } else {
    e.invocation_id = std::string(64, 'd');
    e.skill = "lint";
    e.activity = Activity::of(ActivityKind::Invoked);
  }
  return e;
}

}  // namespace store_test
