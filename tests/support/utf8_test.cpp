/*
 * Checks the strict UTF-8 validator and the lossy converter together. valid refuses overlong
 * forms, surrogates, values above U+10FFFF and cut-short sequences, while lossy swaps each
 * ill-formed part for one replacement mark and leaves well-formed text untouched.
 */
#include "support/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace utf8 = support::utf8;

TEST(Utf8, StrictCheck) {
  EXPECT_TRUE(utf8::valid(""));
  EXPECT_TRUE(utf8::valid("plain"));
  EXPECT_TRUE(utf8::valid("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"));
  EXPECT_FALSE(utf8::valid("\xFF"));
  EXPECT_FALSE(utf8::valid("\xC0\xAF"));          // overlong
  EXPECT_FALSE(utf8::valid("\xE0\x80\xAF"));      // overlong
  EXPECT_FALSE(utf8::valid("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(utf8::valid("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(utf8::valid("\xE2\x82"));          // cut short
}

TEST(Utf8, LossyReplacesEachMaximalIllFormedPart) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"caf\xE9", "caf\xEF\xBF\xBD"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                            // truncated three-byte sequence: one mark
      {"\xE2\x82x", "\xEF\xBF\xBDx"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                // overlong: each byte
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // beyond U+10FFFF
  };
  // A truncated but well-begun sequence becomes one mark, while bytes that cannot continue into
  // any valid sequence, as in the overlong, surrogate and too-large cases, each get their own
  // mark.
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::lossy(c.in), c.out) << c.in;
    // valid must hold exactly when lossy leaves the input unchanged, which ties the two functions
    // to one definition of ill-formed.
    EXPECT_EQ(utf8::valid(c.in), c.in == c.out) << c.in;
  }
}

}  // namespace
