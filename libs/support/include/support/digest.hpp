// SHA-256 and HMAC-SHA-256 digests (hex.hpp, included, prints them).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "support/hex.hpp"

namespace support {

using Digest256 = std::array<std::uint8_t, 32>;

// Incremental SHA-256: feed bytes through either update overload in any number of pieces, then
// call finish to get the 32-byte Digest256. The sha256 function below takes a whole buffer at
// once.
class Sha256 {
 public:
  Sha256();
  void update(std::string_view bytes);
  void update(std::span<const std::uint8_t> bytes);
  Digest256 finish();

 private:
  alignas(16) unsigned char state_[128];
};

Digest256 sha256(std::string_view bytes);
Digest256 hmac_sha256(std::span<const std::uint8_t> key, std::string_view message);

}  // namespace support
