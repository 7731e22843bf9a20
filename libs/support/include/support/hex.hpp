// Hexadecimal text of bytes: printed in lower case, as digests, UUIDs, escapes and file names print it, and checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace support {

inline constexpr char HEX_DIGITS[] = "0123456789abcdef";

std::string hex_lower(std::span<const std::uint8_t> bytes);

// Whether `s` is exactly `digits` hexadecimal digits, of either case.
bool hex_text(std::string_view s, std::size_t digits);

}  // namespace support
