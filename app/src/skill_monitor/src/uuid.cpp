/*
 * Parses, prints and randomly makes 16-byte UUIDs. parse picks the form by length alone: 32 bare
 * hex digits, 36 hyphenated, 38 in braces, or 45 after a case-insensitive urn:uuid: prefix. Each
 * form's hex goes through parse_hex. to_text prints the 36-character hyphenated form.
 * random_v4_form accepts only text that parses, prints back to exactly itself, and carries version
 * 4 with variant bits 10.
 */
#include "skill_monitor/uuid.hpp"

#include "support/ascii.hpp"
#include "support/hex.hpp"
#include "support/random.hpp"
#include "support/try.hpp"

namespace skill_monitor::uuid {
namespace {

int hex_value(char c) {
  if (!support::ascii::hex_digit(c)) return -1;
  if (support::ascii::digit(c)) return c - '0';
  return support::ascii::lower(c) - 'a' + 10;
}

std::optional<Bytes> parse_hex(std::string_view text, bool hyphenated) {
  Bytes out{};
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // These are the hyphen positions of the 8-4-4-4-12 layout.
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int v = hex_value(text[i]);
    if (v < 0) return std::nullopt;
    // An even nibble fills the high half of its byte. For example, "a5" sets out[0] to 0xa0 and
    // then ORs in 0x05. This relies on out starting zeroed.
    out[nibble / 2] = static_cast<std::uint8_t>(out[nibble / 2] | (nibble % 2 == 0 ? v << 4 : v));
    ++nibble;
  }
  if (nibble != 32) return std::nullopt;
  return out;
}

}  // namespace

std::optional<Bytes> parse(std::string_view text) {
  constexpr std::string_view URN = "urn:uuid:";
  switch (text.size()) {
    case 32:
      return parse_hex(text, false);
    case 36:
      return parse_hex(text, true);
    case 38:
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      return parse_hex(text.substr(1, 36), true);
    case 45:
      if (support::ascii::lowered(text.substr(0, URN.size())) != URN) return std::nullopt;
      return parse_hex(text.substr(URN.size()), true);
    default:
      return std::nullopt;
  }
}

std::string to_text(const Bytes& bytes) {
  using support::HEX_DIGITS;
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(HEX_DIGITS[bytes[i] >> 4]);
    out.push_back(HEX_DIGITS[bytes[i] & 0x0f]);
  }
  return out;
}

Result<Bytes> random_v4() {
  Bytes b{};
  if (!support::fill_random(b)) return std::unexpected(err());
  // Sets the high nibble of byte 6 to the version, 4.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  // Sets the top two bits of byte 8 to 10, the RFC 4122 variant.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  return b;
}

Result<std::string> random_v4_text() {
  DROVANE_TRY(b, random_v4());
  return to_text(*b);
}

bool random_v4_form(std::string_view text) {
  if (text.size() != 36) return false;
  auto bytes = parse(text);
  // The round trip rejects any spelling that to_text would not print itself.
  return bytes && to_text(*bytes) == text && ((*bytes)[6] >> 4) == 4 && ((*bytes)[8] & 0xC0) == 0x80;
}

}  // namespace skill_monitor::uuid
