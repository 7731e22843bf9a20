// The text rules of skill folders: names, namespaces, versions and front matter.
#include <cstdint>
#include <vector>

#include "skill_registry/discovery.hpp"
#include "support/ascii.hpp"
#include "support/utf8.hpp"

namespace skill_registry {
namespace {

// Decodes only the first code point: a line that opens with any Unicode space is skipped by
// metadata as indented, and an undecodable first byte (length 0) never counts as space.
bool starts_with_space(std::string_view s) {
  if (s.empty()) return false;
  auto [cp, len] = support::utf8::decode(s, 0);
  return len > 0 && support::utf8::is_space(cp);
}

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
    // Only a carriage return right before a feed is dropped: "a\r\nb\n" gives "a" and "b", while a
    // last line with no feed keeps a trailing "\r".
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    pos = feed + 1;
  }
  return out;
}

}  // namespace

// One to 64 bytes of lower-case ASCII letters, digits and single inner hyphens: "pdf-tools"
// passes, while "pdf--tools", "-pdf" and "Pdf" fail.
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
  // "." and ".." are refused only as the whole text; ".a" or "a..b" pass, as do upper-case
  // letters.
  if (text.empty() || text.size() > 64 || text == "." || text == "..") return false;
  for (char c : text) {
    if (!(support::ascii::alnum(c) || c == '.' || c == '_' || c == '-')) return false;
  }
  return true;
}

// Only the byte set and length are checked, not any version structure: "1.0.0+build.5" passes, and
// so does "..".
bool valid_version(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text) {
    if (!(support::ascii::alnum(c) || c == '+' || c == '.' || c == '_' || c == '-')) return false;
  }
  return true;
}

// A quoted value must end with the same quote and hold neither a backslash nor that quote inside:
// "'a b'" gives "a b", while "'it''s'" and a lone "'" are refused. An unquoted value is kept as
// trimmed, even when empty.
std::optional<std::string> scalar(std::string_view text) {
  const std::string_view value = support::utf8::trim_space(text);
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
  // Empty text has no lines and is refused, while text without an opening fence gets the default
  // name and no version.
  if (all.empty()) return std::nullopt;
  // Trailing spaces after the fence are allowed, leading ones are not; the search for the closing
  // fence starts on the next line.
  if (support::utf8::trim_space_end(all[0]) != "---") return std::pair{std::string(default_name), std::optional<std::string>{}};
  std::size_t close = 1;
  while (close < all.size() && support::utf8::trim_space_end(all[close]) != "---") ++close;
  if (close == all.size()) return std::nullopt;

  std::optional<std::string> name;
  std::optional<std::string> version;
  for (std::size_t i = 1; i < close; ++i) {
    const std::string_view line = all[i];
    // Blank lines, "#" lines, indented lines and lines without a colon are skipped. The key is not
    // trimmed, so "name :" is a different key and is ignored.
    if (line.empty() || line.front() == '#' || starts_with_space(line)) continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, colon);
    const std::string_view raw = line.substr(colon + 1);
    if (key == "name") {
      // A repeated name, like a repeated version, refuses the whole front matter instead of
      // letting one value win.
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
