/*
 * Derives an identifier as lowercase hex of HMAC-SHA256, under the held key, over a namespace
 * followed by any number of parts, and zeroes the key when its holder is destroyed.
 */
#include "telemetry_core/identity.hpp"

#include <cstring>

#include "support/digest.hpp"

namespace telemetry_core {
namespace {

// Prefixes each item with its length as eight big-endian bytes, so ("ab","c") and ("a","bc") give
// different messages.
void append_item(std::string& message, std::string_view item) {
  std::uint64_t n = item.size();
  for (int shift = 56; shift >= 0; shift -= 8) message.push_back(static_cast<char>((n >> shift) & 0xFF));
  message.append(item);
}

}  // namespace

Identity::~Identity() {
  // Best effort: the key should not outlive its holder in freed memory.
  volatile std::uint8_t* p = key_.data();
  for (std::size_t i = 0; i < key_.size(); ++i) p[i] = 0;
}

std::string Identity::id(std::string_view ns, std::span<const std::string_view> parts) const {
  std::string message;
  append_item(message, ns);
  for (std::string_view part : parts) append_item(message, part);
  return support::hex_lower(support::hmac_sha256(key_, message));
}

}  // namespace telemetry_core
