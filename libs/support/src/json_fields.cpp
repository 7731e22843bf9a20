/*
 * Typed readers for members of a parsed JSON object and range-checked conversions of JSON numbers.
 * read_string and read_bool return false for a missing or wrongly typed member and leave `out`
 * unchanged; read_optional_string takes a missing member or null as an empty optional. The as_
 * conversions return nothing for a float, a non-number or an integer out of range.
 */
#include "support/json_fields.hpp"

#include <limits>

namespace support::json {

bool read_string(const nlohmann::json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool read_bool(const nlohmann::json& object, const char* key, bool& out) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

bool read_optional_string(const nlohmann::json& object, const char* key, std::optional<std::string>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    out.reset();
    return true;
  }
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Accepts both of nlohmann's integer kinds: 4294967295 fits, while -1 and 4294967296 give nothing.
std::optional<std::uint32_t> as_u32(const nlohmann::json& value) {
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint32_t>::max();
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v <= MAX) return static_cast<std::uint32_t>(v);
  } else if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v >= 0 && static_cast<std::uint64_t>(v) <= MAX) return static_cast<std::uint32_t>(v);
  }
  return std::nullopt;
}

std::optional<std::int64_t> as_i64(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    // An unsigned value above the largest int64_t would turn negative in the cast, so it is
    // refused.
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(v);
    return std::nullopt;
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

}  // namespace support::json
