/*
 * Checks the ASCII classes alnum and hex_digit against explicit character lists over all 256 byte
 * values. It also checks that hex_text accepts text only when it is exactly the given number of
 * hex digits, and nothing else.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/ascii.hpp"
#include "support/hex.hpp"

namespace {

namespace ascii = support::ascii;

// Every byte, so the classes hold at the edges of each range and never admit a byte above 0x7F.
TEST(Ascii, ClassesAdmitExactlyTheirBytes) {
  const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  const std::string digits = "0123456789";
  const std::string hex = "0123456789abcdefABCDEF";
  // Values above 127 become negative chars where char is signed. The lists never contain them, so
  // the classes must reject them too.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    SCOPED_TRACE(b);
    EXPECT_EQ(ascii::alnum(c), letters.find(c) != std::string::npos || digits.find(c) != std::string::npos);
    EXPECT_EQ(ascii::hex_digit(c), hex.find(c) != std::string::npos);
  }
}

TEST(Hex, TextOfExactlyTheGivenDigits) {
  const struct {
    std::string text;
    std::size_t digits;
    bool ok;
  } cases[] = {
      {"0123456789abcdef", 16, true},
      {"ABCDEFabcdef0099", 16, true},
      {"", 0, true},
      {"0123456789abcde", 16, false},    // one short
      {"0123456789abcdef0", 16, false},  // one more
      {"0123456789abcdeg", 16, false},
      {"0123456789abcde ", 16, false},
      {std::string("0123456789abcde\0", 16), 16, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(support::hex_text(c.text, c.digits), c.ok);
  }
}

}  // namespace
