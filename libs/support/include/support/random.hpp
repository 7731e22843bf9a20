// Bytes from the operating system's entropy source (getrandom(2)), for keys, UUIDs and unguessable names.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <system_error>

namespace support {

// Fills the whole buffer, continuing after short reads and EINTR.
std::expected<void, std::error_code> fill_random(std::span<std::uint8_t> out);

}  // namespace support
