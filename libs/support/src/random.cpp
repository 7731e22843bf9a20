/*
 * Fills a buffer with kernel random bytes through getrandom with no flags, which waits until the
 * entropy pool is ready instead of failing.
 */
#include "support/random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace support {

std::expected<void, std::error_code> fill_random(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const ssize_t n = ::getrandom(out.data(), out.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    out = out.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace support
