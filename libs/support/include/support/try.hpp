// Propagation of a failed std::expected in one line, so a long body reads as its steps.
#pragma once

#include <expected>
#include <utility>

// Declares `name` as the result of the expression and returns its error at once when it holds one; `name` stays
// the expected, so later `*name` and `name->` read as before. A plain macro rather than a statement expression,
// because the build is ISO C++. Errors that must be converted are written out where they happen.
#define DROVANE_TRY(name, ...)  \
  auto name = (__VA_ARGS__);    \
  if (!name) return std::unexpected(std::move(name).error())
