// Propagation of a failed std::expected in one line, so a long body reads as its steps.
#pragma once

#include <expected>
#include <utility>

// The one form for passing a failure on unchanged; an error that must be converted is written out where it
// happens. Plain macros rather than statement expressions, because the build is ISO C++.

// Declares `name` as the result of the expression and returns its error at once when it holds one; `name` stays
// the expected, so later `*name` and `name->` read as before.
#define DROVANE_TRY(name, ...)  \
  auto name = (__VA_ARGS__);    \
  if (!name) return std::unexpected(std::move(name).error())

// The same for a result whose value is not wanted, std::expected<void, E> above all: returns its error at once
// when it holds one, and declares nothing.
#define DROVANE_CHECK(...)                                           \
  do {                                                               \
    if (auto drovane_checked_ = (__VA_ARGS__); !drovane_checked_) {  \
      return std::unexpected(std::move(drovane_checked_).error());   \
    }                                                                \
  } while (false)
