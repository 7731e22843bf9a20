// Writing JSON text by hand where nlohmann's printer is too slow, byte for byte as that printer writes it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace support::json {

// A quoted JSON string with nlohmann's escapes; other bytes are copied as they are.
void append_quoted(std::string& out, std::string_view s);

// A quoted string, or null when absent.
void append_quoted_or_null(std::string& out, const std::optional<std::string>& s);

}  // namespace support::json
