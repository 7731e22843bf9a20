// What the script value watch (script_value_watch.cpp) saw in a window process: a case fails when the app
// handed WebKit a value made in a context other than the one WebKit reads it in, naming the step it
// happened in.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "wait_support.hpp"

// In a process that links the watch instead of preloading it: where its log goes from now on.
extern "C" void script_value_watch_log_to(const char* path);

namespace script_value_watch {

// The variable the watch takes its log's path from.
inline constexpr const char* LOG_VARIABLE = "DROVANE_SCRIPT_VALUE_LOG";

// The environment entries that put the watch into an app started with them, its log at `log`.
inline std::vector<std::string> environment(const std::filesystem::path& log) {
  return {std::string("LD_PRELOAD=") + DROVANE_SCRIPT_VALUE_WATCH, std::string(LOG_VARIABLE) + "=" + log.string()};
}

// Every value the watch saw handed to WebKit belonged to the context WebKit read it in; and the watch was
// there to see (a log without its "loaded" line would pass for want of looking).
inline ::testing::AssertionResult no_stale_values(const std::filesystem::path& log) {
  std::ifstream in(log);
  if (!in) return ::testing::AssertionFailure() << "the script value watch wrote no log at " << log;
  bool loaded = false;
  int contexts = 0, fresh = 0, stale = 0;
  std::ostringstream found;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    long long ns = 0;
    std::string kind;
    words >> ns >> kind;
    if (kind == "loaded") loaded = true;
    if (kind == "context") ++contexts;
    if (kind == "fresh") ++fresh;
    if (kind == "stale") {
      ++stale;
      long made_in = 0, read_in = 0;
      words >> made_in >> read_in;
      const window_wait::Clock::time_point when{std::chrono::nanoseconds(ns)};
      found << "\n  in step \"" << window_wait::step_at(when) << "\": a value made in script context " << made_in
            << " handed to WebKit, which reads in context " << read_in;
    }
  }
  if (!loaded) return ::testing::AssertionFailure() << "the script value watch was not loaded (log " << log << ")";
  if (stale > 0) {
    return ::testing::AssertionFailure() << stale << " script values handed to WebKit in a context it no longer "
                                         << "reads in (" << fresh << " fresh, " << contexts
                                         << " contexts made):" << found.str();
  }
  return ::testing::AssertionSuccess() << fresh << " fresh values, " << contexts << " contexts";
}

// The check at the end of a case, with what the watch saw printed, so a log shows that it looked.
inline void expect_no_stale_values(const std::filesystem::path& log) {
  const ::testing::AssertionResult seen = no_stale_values(log);
  EXPECT_TRUE(seen);
  if (seen) std::printf("  script value watch: %s\n", seen.message());
}

}  // namespace script_value_watch
