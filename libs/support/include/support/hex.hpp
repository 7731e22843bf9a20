// Lower-case hexadecimal text of bytes, as digests, UUIDs, escapes and file names print it.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace support {

inline constexpr char HEX_DIGITS[] = "0123456789abcdef";

std::string hex_lower(std::span<const std::uint8_t> bytes);

}  // namespace support
