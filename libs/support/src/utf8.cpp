/*
 * Validates, decodes, repairs and trims UTF-8, all through one rule in prefix: at a byte offset it
 * finds either a whole well-formed sequence or the maximal ill-formed subpart. sequence_length and
 * decode accept only whole sequences. valid stops at the first bad subpart. lossy writes one
 * U+FFFD per bad subpart, so a truncated three-byte sequence becomes a single replacement. The
 * trim functions decode from either end and drop the white space that is_space lists.
 */
#include "support/utf8.hpp"

#include <cstdint>

namespace support::utf8 {
namespace {

// The well-formed prefix at `i`: {its length, true} for a whole sequence, or {the maximal subpart to
// replace (at least 1), false}.
std::pair<std::size_t, bool> prefix(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t lead = b(i);
  if (lead < 0x80) return {1, true};
  std::size_t need;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    // E0 needs a second byte of A0 or more, which refuses overlong three-byte forms; ED caps it at
    // 9F, which refuses the surrogates D800 to DFFF.
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    // F0 needs a second byte of 90 or more, which refuses overlong four-byte forms; F4 caps it at
    // 8F, which keeps code points at or below 10FFFF.
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    // Continuation bytes, C0, C1 and F5 to FF cannot begin a sequence, so each is a one-byte
    // subpart.
    return {1, false};
  }
  std::size_t len = 1;
  for (std::size_t k = 0; k < need; ++k) {
    // When input runs out, the subpart is what has been read so far: E2 82 at the end gives {2,
    // false}.
    if (i + len >= s.size()) return {len, false};
    const std::uint8_t c = b(i + len);
    const std::uint8_t min = k == 0 ? lo : 0x80, max = k == 0 ? hi : 0xBF;
    if (c < min || c > max) return {len, false};
    ++len;
  }
  return {len, true};
}

}  // namespace

std::size_t sequence_length(std::string_view s, std::size_t i) {
  if (i >= s.size()) return 0;
  const auto [len, ok] = prefix(s, i);
  return ok ? len : 0;
}

std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t i) {
  const std::size_t len = sequence_length(s, i);
  if (len == 0) return {0, 0};
  const auto lead = static_cast<std::uint8_t>(s[i]);
  if (len == 1) return {lead, 1};
  // 0x7F >> len keeps the lead byte's payload bits: the mask is 0x1F for len 2, 0x0F for len 3 and
  // 0x07 for len 4. For example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
  char32_t cp = lead & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<std::uint8_t>(s[i + k]) & 0x3F);
  return {cp, len};
}

bool valid(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const auto [len, ok] = prefix(bytes, i);
    if (!ok) return false;
    i += len;
  }
  return true;
}

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const auto [len, ok] = prefix(bytes, i);
    if (ok) {
      out.append(bytes.substr(i, len));
    } else {
      // One U+FFFD stands for the whole subpart. i then moves past it, so the next byte is
      // examined from scratch.
      out.append("\xEF\xBF\xBD");
    }
    i += len;
  }
  return out;
}

bool is_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::string_view trim_space_end(std::string_view s) {
  while (!s.empty()) {
    // The last character starts at most three continuation bytes before the end.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const auto [cp, len] = decode(s, start);
    // The decoded sequence must end exactly at the string's end; otherwise the trailing bytes are
    // not one whole character, and trimming stops.
    if (len == 0 || start + len != s.size() || !is_space(cp)) break;
    s.remove_suffix(len);
  }
  return s;
}

std::string_view trim_space(std::string_view s) {
  while (!s.empty()) {
    const auto [cp, len] = decode(s, 0);
    if (len == 0 || !is_space(cp)) break;
    s.remove_prefix(len);
  }
  return trim_space_end(s);
}

}  // namespace support::utf8
