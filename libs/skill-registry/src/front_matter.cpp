// The text rules of skill folders: names, namespaces, versions, UTF-8, Unicode white space and front matter.
#include <cstdint>
#include <vector>

#include "skill_registry/discovery.hpp"

namespace skill_registry {
namespace {

bool ascii_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Unicode's White_Space property (what Rust's char::is_whitespace and str::trim use).
bool unicode_space(std::uint32_t cp) {
  if (cp >= 0x09 && cp <= 0x0D) return true;
  switch (cp) {
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Decodes the well-formed UTF-8 sequence starting at `i`; length 0 when there is none.
std::pair<std::uint32_t, std::size_t> decode(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len;
  std::uint32_t cp;
  std::uint32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  if (i + len > s.size()) return {0, 0};
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, len};
}

bool starts_with_space(std::string_view s) {
  if (s.empty()) return false;
  auto [cp, len] = decode(s, 0);
  return len > 0 && unicode_space(cp);
}

std::string_view trim_start(std::string_view s) {
  while (!s.empty()) {
    auto [cp, len] = decode(s, 0);
    if (len == 0 || !unicode_space(cp)) break;
    s.remove_prefix(len);
  }
  return s;
}

std::string_view trim_end(std::string_view s) {
  while (!s.empty()) {
    // The last character starts at most three continuation bytes before the end.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto [cp, len] = decode(s, start);
    if (len == 0 || start + len != s.size() || !unicode_space(cp)) break;
    s.remove_suffix(len);
  }
  return s;
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

// Lines end at a line feed, a carriage return just before it dropped; no empty line after a final feed.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t feed = text.find('\n', pos);
    if (feed == std::string_view::npos) {
      out.push_back(text.substr(pos));
      break;
    }
    std::string_view line = text.substr(pos, feed - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    pos = feed + 1;
  }
  return out;
}

}  // namespace

bool valid_name(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  if (text.front() == '-' || text.back() == '-') return false;
  if (text.find("--") != std::string_view::npos) return false;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

bool valid_namespace(std::string_view text) {
  if (text.empty() || text.size() > 64 || text == "." || text == "..") return false;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (!(ascii_alnum(c) || c == '.' || c == '_' || c == '-')) return false;
  }
  return true;
}

bool valid_version(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (!(ascii_alnum(c) || c == '+' || c == '.' || c == '_' || c == '-')) return false;
  }
  return true;
}

bool valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto [cp, len] = decode(bytes, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::optional<std::string> scalar(std::string_view text) {
  const std::string_view value = trim(text);
  if (!value.empty() && (value.front() == '\'' || value.front() == '"')) {
    const char quote = value.front();
    if (value.size() < 2 || value.back() != quote) return std::nullopt;
    const std::string_view inner = value.substr(1, value.size() - 2);
    if (inner.find('\\') != std::string_view::npos || inner.find(quote) != std::string_view::npos) {
      return std::nullopt;
    }
    return std::string(inner);
  }
  return std::string(value);
}

std::optional<std::pair<std::string, std::optional<std::string>>> metadata(std::string_view text,
                                                                           std::string_view default_name) {
  const std::vector<std::string_view> all = lines(text);
  if (all.empty()) return std::nullopt;
  if (trim_end(all[0]) != "---") return std::pair{std::string(default_name), std::optional<std::string>{}};
  std::size_t close = 1;
  while (close < all.size() && trim_end(all[close]) != "---") ++close;
  if (close == all.size()) return std::nullopt;

  std::optional<std::string> name;
  std::optional<std::string> version;
  for (std::size_t i = 1; i < close; ++i) {
    const std::string_view line = all[i];
    if (line.empty() || line.front() == '#' || starts_with_space(line)) continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, colon);
    const std::string_view raw = line.substr(colon + 1);
    if (key == "name") {
      if (name) return std::nullopt;
      auto value = scalar(raw);
      if (!value || !valid_name(*value)) return std::nullopt;
      name = std::move(value);
    } else if (key == "version") {
      if (version) return std::nullopt;
      auto value = scalar(raw);
      if (!value || !valid_version(*value)) return std::nullopt;
      version = std::move(value);
    }
  }
  return std::pair{name ? std::move(*name) : std::string(default_name), std::move(version)};
}

}  // namespace skill_registry
