/*
 * Checks and repairs UTF-8 one sequence at a time. sequence measures the sequence starting at a
 * byte and says whether it is well-formed. valid stops at the first sequence that is not. lossy
 * copies each good sequence and writes one U+FFFD for each maximal ill-formed subpart.
 */
#include "skill_monitor/utf8.hpp"

#include <cstdint>

namespace skill_monitor::utf8 {
namespace {

// Length of the well-formed prefix at `i`: the whole sequence when valid (returned as {len, true}), or
// the maximal subpart to replace ({len >= 1, false}).
std::pair<std::size_t, bool> sequence(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t lead = b(i);
  if (lead < 0x80) return {1, true};
  std::size_t need;
  std::uint8_t lo = 0x80, hi = 0xBF;
  // C0, C1 and F5 to FF never start a well-formed sequence, so they fall to the last branch as one
  // bad byte.
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    // Raising the floor after E0 rejects overlong forms, and lowering the ceiling after ED rejects
    // surrogates. The F0 and F4 bounds do the same for four bytes, keeping below U+10FFFF.
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return {1, false};
  }
  std::size_t len = 1;
  for (std::size_t k = 0; k < need; ++k) {
    // A sequence cut off by the end reports the bytes seen so far. For example, a trailing E2 82
    // gives {2, false}, so lossy writes one replacement for both bytes.
    if (i + len >= s.size()) return {len, false};
    const std::uint8_t c = b(i + len);
    const std::uint8_t min = k == 0 ? lo : 0x80, max = k == 0 ? hi : 0xBF;
    if (c < min || c > max) return {len, false};
    ++len;
  }
  return {len, true};
}

}  // namespace

bool valid(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    auto [len, ok] = sequence(bytes, i);
    if (!ok) return false;
    i += len;
  }
  return true;
}

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    auto [len, ok] = sequence(bytes, i);
    if (ok) {
      out.append(bytes.substr(i, len));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    // len is at least 1, so each loop always moves forward.
    i += len;
  }
  return out;
}

}  // namespace skill_monitor::utf8
