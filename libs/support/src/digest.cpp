/*
 * SHA-256 hashing and HMAC-SHA-256 built on nettle. Sha256 keeps nettle's context inside its own
 * byte buffer state_ and reaches it through ctx(): the constructor sets it up, any number of
 * update calls feed it, and finish writes the digest out. sha256 and hmac_sha256 are one-shot
 * wrappers around the same calls.
 */
#include "support/digest.hpp"

#include <nettle/hmac.h>
#include <nettle/sha2.h>

#include <cstring>

namespace support {

// Fails the build when nettle's context is larger than the 128 bytes checked here, so it can never
// overrun the buffer.
static_assert(sizeof(sha256_ctx) <= 128, "Sha256 state buffer too small");

namespace {
sha256_ctx* ctx(unsigned char* state) { return reinterpret_cast<sha256_ctx*>(state); }
}  // namespace

Sha256::Sha256() { sha256_init(ctx(state_)); }

void Sha256::update(std::string_view bytes) {
  sha256_update(ctx(state_), bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()));
}

void Sha256::update(std::span<const std::uint8_t> bytes) { sha256_update(ctx(state_), bytes.size(), bytes.data()); }

Digest256 Sha256::finish() {
  Digest256 out{};
  sha256_digest(ctx(state_), out.size(), out.data());
  return out;
}

Digest256 sha256(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

Digest256 hmac_sha256(std::span<const std::uint8_t> key, std::string_view message) {
  hmac_sha256_ctx c;
  hmac_sha256_set_key(&c, key.size(), key.data());
  hmac_sha256_update(&c, message.size(), reinterpret_cast<const std::uint8_t*>(message.data()));
  Digest256 out{};
  hmac_sha256_digest(&c, out.size(), out.data());
  // Clears the key-derived state from the stack before returning.
  std::memset(&c, 0, sizeof c);
  return out;
}

}  // namespace support
