// The one strict reader for JSON that comes from outside the process: refuses repeated keys, a byte-order
// mark and runaway nesting, and can skip what a payload carries beyond its declared keys.
#pragma once

#include <expected>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace support::json {

// nlohmann's printer and destructor recurse, so values deeper than this are refused at read time.
inline constexpr std::size_t MAX_DEPTH = 512;

enum class ReadErrorKind { Syntax, RepeatedKey, TooDeep, ByteOrderMark };

struct ReadError {
  ReadErrorKind kind;
  std::string detail;  // library text for diagnostics; never shown to a user
};

// Keys a caller reads from an object, each with the keys it reads inside its own value. Keys that are not
// declared are skipped without being built, so repeats and depth inside them do not matter.
struct Declared {
  std::map<std::string, Declared, std::less<>> keys;
  Declared() = default;
  Declared(std::initializer_list<std::pair<const std::string, Declared>> list) : keys(list) {}
};

// Whole document, every key kept; a repeated key at any depth is refused.
std::expected<nlohmann::json, ReadError> parse(std::string_view text);

// Whole document checked for syntax, only the declared keys built; a repeat of a declared key is refused.
std::expected<nlohmann::json, ReadError> parse_declared(std::string_view text, const Declared& declared);

// Deep equality in which an integer never equals a float (nlohmann says 5 == 5.0).
bool strict_equal(const nlohmann::json& a, const nlohmann::json& b);
bool strict_equal(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b);

}  // namespace support::json
