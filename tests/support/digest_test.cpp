/*
 * Checks sha256 and hmac_sha256 against fixed expected digests, and checks that feeding Sha256 the
 * message in pieces through update and then finish gives the one-shot digest.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/digest.hpp"

TEST(Digest, KnownVectors) {
  EXPECT_EQ(support::hex_lower(support::sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  support::Sha256 streamed;
  streamed.update("a");
  streamed.update("bc");
  EXPECT_EQ(streamed.finish(), support::sha256("abc"));
  // RFC 4231 test case 2.
  const std::string key = "Jefe";
  std::vector<std::uint8_t> k(key.begin(), key.end());
  EXPECT_EQ(support::hex_lower(support::hmac_sha256(k, "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}
