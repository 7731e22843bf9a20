/*
 * Encodes bytes as hex text and checks that text is a run of hex digits of an exact length.
 */
#include "support/hex.hpp"

#include <algorithm>

#include "support/ascii.hpp"

namespace support {

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High nibble first, so each byte gives two characters.
    out.push_back(HEX_DIGITS[b >> 4]);
    out.push_back(HEX_DIGITS[b & 0xF]);
  }
  return out;
}

bool hex_text(std::string_view s, std::size_t digits) {
  return s.size() == digits && std::ranges::all_of(s, ascii::hex_digit);
}

}  // namespace support
