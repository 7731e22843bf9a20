// Temporary folders and events for the event store's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "events.hpp"
#include "telemetry_core/event.hpp"
#include "test_support.hpp"

namespace store_test {

using test_support::TempDir;

using test_support::hex_id;

// A valid event numbered n; terminal ones are session ends, the others skill invocations.
inline telemetry_core::Event event(std::uint64_t n, std::int64_t received_ms, bool terminal = false) {
  using namespace telemetry_core;
  Event e = test_support::numbered_event(n, received_ms);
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
