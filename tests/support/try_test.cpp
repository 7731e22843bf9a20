#include "support/try.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <string>

namespace {

std::expected<std::unique_ptr<int>, std::string> made(bool ok) {
  if (!ok) return std::unexpected(std::string("refused"));
  return std::make_unique<int>(7);
}

// A different value type with the same error type: the form every caller uses.
using Described = std::expected<std::string, std::string>;

Described described(bool ok) {
  DROVANE_TRY(value, made(ok));
  return std::to_string(**value + 1);
}

TEST(Try, PassesTheValueOnAndReturnsTheErrorUnchanged) {
  EXPECT_EQ(described(true), Described("8"));
  EXPECT_EQ(described(false), Described(std::unexpected("refused")));
}

}  // namespace
