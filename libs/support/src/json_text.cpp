/*
 * Writes a string as a JSON string literal, escaping only what JSON requires; bytes from 0x80 up
 * are copied unchanged, so the output is valid JSON only when the input is valid UTF-8.
 */
#include "support/json_text.hpp"

#include "support/hex.hpp"

namespace support::json {

void append_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(HEX_DIGITS[c >> 4]);
          out.push_back(HEX_DIGITS[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void append_quoted_or_null(std::string& out, const std::optional<std::string>& s) {
  if (s) {
    append_quoted(out, *s);
  } else {
    out += "null";
  }
}

}  // namespace support::json
