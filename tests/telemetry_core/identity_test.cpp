/*
 * Checks that Identity::id returns the lowercase hex HMAC-SHA256, under its key, of a message in
 * which the kind and each part are preceded by their 64-bit big-endian length. It also checks that
 * this framing keeps distinct part splits, kinds and keys apart, while equal keys give equal ids.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/digest.hpp"
#include "telemetry_core/identity.hpp"

using telemetry_core::Identity;

namespace {

// Fills every byte of the key with `fill`, so a test can name distinct keys by one number.
Identity::Key key_of(std::uint8_t fill) {
  Identity::Key k;
  k.fill(fill);
  return k;
}

// True only for exactly 64 characters, all from 0-9 and a-f, which is the lowercase hex form of a
// 32-byte digest.
bool lower_hex64(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TEST(Identity, MatchesTheLengthPrefixedMessage) {
  const Identity::Key key = key_of(7);
  // session, ab, c: each item preceded by its 64-bit big-endian byte length.
  const std::string message = std::string("\0\0\0\0\0\0\0\x07session\0\0\0\0\0\0\0\x02" "ab\0\0\0\0\0\0\0\x01" "c", 34);
  EXPECT_EQ(Identity(key).id("session", {"ab", "c"}), support::hex_lower(support::hmac_sha256(key, message)));
}

TEST(Identity, PrefixesKeepPartsApart) {
  Identity id(key_of(1));
  // Without the length prefixes, "ab"+"c" and "a"+"bc" would put the same bytes after the kind.
  EXPECT_NE(id.id("session", {"ab", "c"}), id.id("session", {"a", "bc"}));
  EXPECT_NE(id.id("x", {"", "x"}), id.id("x", {"x", ""}));
  // An empty parts list and a list holding one empty part differ only by that part's zero-length
  // prefix.
  EXPECT_NE(id.id("x", {}), id.id("x", {""}));
  EXPECT_NE(id.id("hook-event", {"s", "i"}), id.id("producer-event", {"s", "i"}));
  EXPECT_NE(id.id("project", {"/p"}), Identity(key_of(2)).id("project", {"/p"}));
  EXPECT_EQ(id.id("project", {"/p"}), Identity(key_of(1)).id("project", {"/p"}));
  for (const auto& s : {id.id("", {}), id.id("project", {std::string(10000, 'x')})}) EXPECT_TRUE(lower_hex64(s));
}

}  // namespace
