// What the benchmark programs share: stopping on a failed step, and event ids numbered for a run.
#pragma once

#include <errno.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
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

// A fresh folder for one run. The figures are about the disk, so the default parent is the temporary
// folder rather than a memory file system; the first argument names another.
inline std::filesystem::path scratch_dir(int argc, char** argv, const char* prefix) {
  const std::filesystem::path parent = argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::temp_directory_path();
  std::string pattern = (parent / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return pattern;
}

// A 64-character lower-case hexadecimal id that encodes n.
inline std::string hex_id(std::uint64_t n) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(n));
  return std::string(48, 'e') + buf;
}

}  // namespace bench
