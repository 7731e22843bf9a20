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

std::expected<void, std::string> done(bool ok, int& steps) {
  ++steps;
  if (!ok) return std::unexpected(std::string("not done"));
  return {};
}

// A result without a value: the step after it runs only when it held no error, and the error comes back
// unchanged. Under an if without braces the else still belongs to that if.
Described after_steps(bool first, bool second, int& steps) {
  if (first) DROVANE_CHECK(done(true, steps));
  else DROVANE_CHECK(done(false, steps));
  DROVANE_CHECK(done(second, steps));
  return "both";
}

TEST(Try, ChecksAResultWithoutAValueAndReturnsItsErrorUnchanged) {
  struct Case {
    bool first, second;
    Described expected;
    int steps;
  };
  const Case cases[] = {
      {true, true, Described("both"), 2},
      {true, false, Described(std::unexpected("not done")), 2},
      {false, true, Described(std::unexpected("not done")), 1},
  };
  for (const Case& c : cases) {
    int steps = 0;
    EXPECT_EQ(after_steps(c.first, c.second, steps), c.expected);
    EXPECT_EQ(steps, c.steps);
  }
}

}  // namespace
