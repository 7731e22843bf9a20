// UUID text: reading every standard form, and making random version-4 UUIDs.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "skill_monitor/error.hpp"

namespace skill_monitor::uuid {

using Bytes = std::array<std::uint8_t, 16>;

// Simple (32 hex digits), hyphenated 8-4-4-4-12, hyphenated in braces, or behind "urn:uuid:"; any case,
// any version.
std::optional<Bytes> parse(std::string_view text);

// 36 characters, lower case, hyphenated.
std::string to_text(const Bytes& bytes);

// A fresh random version-4 UUID; fails only when the entropy source does.
Result<Bytes> random_v4();
Result<std::string> random_v4_text();

// The text is one random_v4_text could have written: lower case, hyphenated, version 4, the standard variant.
bool random_v4_form(std::string_view text);

}  // namespace skill_monitor::uuid
