// Reading typed fields of a JSON object that came through the strict reader: a wrong type is a refusal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace support::json {

// A required field: present and of the type; `out` is left alone otherwise.
bool read_string(const nlohmann::json& object, const char* key, std::string& out);
bool read_bool(const nlohmann::json& object, const char* key, bool& out);

// An optional string: missing and null both read as none; any type but a string is refused.
bool read_optional_string(const nlohmann::json& object, const char* key, std::optional<std::string>& out);

// A JSON integer from 0 to 4,294,967,295; a number with a fraction or exponent is none.
std::optional<std::uint32_t> as_u32(const nlohmann::json& value);

// A JSON integer that fits a signed 64-bit value; a number with a fraction or exponent is none.
std::optional<std::int64_t> as_i64(const nlohmann::json& value);

}  // namespace support::json
