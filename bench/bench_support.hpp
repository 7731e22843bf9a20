// What the benchmark programs share: stopping on a failed step, event ids numbered for a run, and store rows
// written directly.
#pragma once

#include <errno.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "events.hpp"
#include "telemetry_core/error.hpp"
#include "telemetry_core/event.hpp"
#include "telemetry_core/sqlite.hpp"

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

using Clock = std::chrono::steady_clock;

inline double since_ms(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

inline double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// The one clock every benchmark reads, so that their rows fall alike inside the store's retention.
inline constexpr std::int64_t NOW = 1'700'000'000'000;
inline constexpr std::int64_t WEEK = 604'800'000;

// Event n of one session of one project, received at `at`; each benchmark gives it its own activity.
using test_support::hex_id;
using test_support::numbered_event;

// A store filled in one transaction of these rather than by appends, which would each pay a full sync.
inline constexpr std::string_view INSERT_EVENT_ROW = "INSERT INTO events VALUES(?1,?2,?3,?4)";

// Runs a statement prepared from INSERT_EVENT_ROW for one event, as the store writes its row.
inline void insert_event_row(telemetry_core::sqlite::Statement& insert, const telemetry_core::Event& e) {
  insert.reset();
  need(insert.bind(1, std::string_view(e.event_id)), "bind");
  need(insert.bind(2, e.received_ms), "bind");
  need(insert.bind(3, std::int64_t{e.activity.terminal() ? 1 : 0}), "bind");
  const std::string record = e.to_record();
  need(insert.bind(4, std::string_view(record)), "bind");
  need(insert.run(), "insert");
}

// A busy project's mix: invocations, their reports and outcomes, session ends.
inline telemetry_core::Event busy_event(std::uint64_t n, std::int64_t at) {
  namespace tc = telemetry_core;
  tc::Event e = numbered_event(n, at);
  e.invocation_id = std::string(64, 'd');
  e.skill = "review-pull-request";
  switch (n % 4) {
    case 0: e.activity = tc::Activity::of(tc::ActivityKind::Invoked); break;
    case 1:
      e.activity = tc::Activity::stage_reported(tc::Stage::Checking);
      e.evidence = tc::Evidence::Reported;
      break;
    case 2:
      e.activity = tc::Activity::outcome_reported(tc::Outcome::Passed, 12, 1);
      e.evidence = tc::Evidence::Reported;
      break;
    default:
      e.invocation_id.reset();
      e.skill.reset();
      e.activity = tc::Activity::of(tc::ActivityKind::SessionEnded);
  }
  return e;
}

}  // namespace bench
