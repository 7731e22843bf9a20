// What the benchmark programs share: stopping on a failed step, and event ids numbered for a run.
#pragma once

#include <errno.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <string>
#include <type_traits>

#include "telemetry_core/error.hpp"

namespace bench {

[[noreturn]] inline void fail(const char* what, const telemetry_core::Error& e) {
  std::fprintf(stderr, "%s: %s failed (%d: %s)\n", program_invocation_short_name, what, e.code, e.detail.c_str());
  std::exit(1);
}

template <class T>
T need(std::expected<T, telemetry_core::Error> r, const char* what) {
  if (!r) fail(what, r.error());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// A 64-character lower-case hexadecimal id that encodes n.
inline std::string hex_id(std::uint64_t n) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(n));
  return std::string(48, 'e') + buf;
}

}  // namespace bench
