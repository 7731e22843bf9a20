/*
 * Checks server addresses the way a browser would read them, and supplies the small pieces each
 * service call uses. base_url trims and splits the typed address. classify_host then decides
 * whether the host is loopback, reading IPv4 in decimal, hex, octal and shortened forms and IPv6
 * through inet_pton. Plain http is allowed only for loopback hosts. client, checked, read_json and
 * bearer build the client, map failed answers to fixed messages, parse complete bodies and form
 * the Authorization value.
 */
#include "account/service_http.hpp"

#include <arpa/inet.h>

#include <cstdint>
#include <vector>

#include "shell/build_settings.hpp"
#include "support/strict_json.hpp"

namespace account {
namespace {

// Bytes 0x00 to 0x20: the control characters and space that base_url trims from both ends.
bool c0_or_space(unsigned char c) { return c <= 0x20; }
bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// One dotted part of an IPv4 host the way browsers read it: decimal, 0x-hex or 0-octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  int base = 10;
  // "0x7f" and "0177" both read as 127, "08" fails because 8 is not an octal digit, and "0x" alone
  // reads as 0.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    int digit;
    if (ascii_digit(c)) {
      digit = c - '0';
    } else if (base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      digit = lower(c) - 'a' + 10;
    } else {
      return std::nullopt;
    }
    if (digit >= base) return std::nullopt;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    // Any value past 32 bits becomes exactly 2^32 and stops, so ipv4_host's range checks fail
    // without the arithmetic overflowing.
    if (value > 0xffffffffull) return std::uint64_t{0x100000000ull};  // too large either way
  }
  return value;
}

enum class Host { Invalid, Loopback, Other };

// An IPv4 host ends in a number; such a host that does not read as an address is no host at all.
Host ipv4_host(std::string_view host, bool& is_ipv4) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // A single trailing dot is dropped, so "127.0.0.1." is read as 127.0.0.1.
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  const std::string_view last = parts.back();
  bool numeric_last = !last.empty();
  for (char c : last) numeric_last = numeric_last && ascii_digit(c);
  // Only a last part that is all digits, or a readable 0x number, makes the host IPv4;
  // "example.com" and "1.2.abc" are names.
  if (!numeric_last && !(last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
                         ipv4_number(last).has_value())) {
    is_ipv4 = false;
    return Host::Other;
  }
  is_ipv4 = true;
  if (parts.size() > 4) return Host::Invalid;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    // Once the host is IPv4, an empty part ("1..2") or an unreadable one ("1.08") makes the whole
    // host invalid rather than a name.
    if (p.empty()) return Host::Invalid;
    auto n = ipv4_number(p);
    if (!n) return Host::Invalid;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return Host::Invalid;
  }
  // The last number fills every byte left over. For "127.1", 1 < 2^24 and the address is (127 <<
  // 24) + 1 = 0x7f000001, which is loopback; "2130706433" alone gives the same address.
  const std::size_t rest = 5 - numbers.size();
  if (numbers.back() >= (std::uint64_t{1} << (8 * rest))) return Host::Invalid;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return address == 0x7f000001u ? Host::Loopback : Host::Other;
}

// The host's kind after the parse a browser would do; Loopback only where the parsed host is exactly
// "localhost", "127.0.0.1" or "[::1]".
Host classify_host(std::string_view host) {
  if (host.empty()) return Host::Invalid;
  // Bracketed text is read as IPv6 by inet_pton, so any spelling of ::1, such as
  // [0:0:0:0:0:0:0:1], is Loopback.
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return Host::Invalid;
    const std::string inner(host.substr(1, host.size() - 2));
    in6_addr addr{};
    if (::inet_pton(AF_INET6, inner.c_str(), &addr) != 1) return Host::Invalid;
    return IN6_IS_ADDR_LOOPBACK(&addr) ? Host::Loopback : Host::Other;
  }
  static constexpr std::string_view FORBIDDEN = " #%/:<>?@[\\]^|";
  for (unsigned char c : host) {
    // Control bytes, DEL and these delimiters make the host Invalid before any name comparison.
    if (c < 0x20 || c == 0x7f || FORBIDDEN.find(static_cast<char>(c)) != std::string_view::npos) {
      return Host::Invalid;
    }
  }
  // Names are compared in lower case, so "LOCALHOST" is loopback; every other name is Other.
  const std::string domain = lowered(host);
  bool is_ipv4 = false;
  const Host v4 = ipv4_host(domain, is_ipv4);
  if (is_ipv4) return v4;
  return domain == "localhost" ? Host::Loopback : Host::Other;
}

}  // namespace

std::string status_text(long status) {
  return "Server returned HTTP " + std::to_string(status) + ". Check connection, permissions and balance.";
}

Result<std::string> base_url(std::string_view given) {
  while (!given.empty() && c0_or_space(static_cast<unsigned char>(given.front()))) given.remove_prefix(1);
  while (!given.empty() && c0_or_space(static_cast<unsigned char>(given.back()))) given.remove_suffix(1);
  const auto invalid = [] { return std::unexpected(std::string(text::INVALID_SERVER_URL)); };
  const auto refused = [] { return std::unexpected(std::string(text::USE_HTTPS)); };

  // A browser drops or rewrites these without a word; what it would send is not what was typed.
  for (char c : given) {
    if (c == '\t' || c == '\r' || c == '\n' || c == '\\') return refused();
  }
  // A scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  std::size_t colon = 0;
  if (given.empty() || !ascii_alpha(given[0])) return invalid();
  while (colon < given.size() && (ascii_alpha(given[colon]) || ascii_digit(given[colon]) ||
                                  given[colon] == '+' || given[colon] == '-' || given[colon] == '.')) {
    ++colon;
  }
  if (colon >= given.size() || given[colon] != ':') return invalid();
  const std::string scheme = lowered(given.substr(0, colon));
  // Any other scheme, such as ftp, gets the https message rather than the invalid one.
  if (scheme != "https" && scheme != "http") return refused();
  std::string_view rest = given.substr(colon + 1);
  if (!rest.starts_with("//")) return refused();
  rest.remove_prefix(2);

  const std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  const std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) return refused();

  std::string_view host = authority;
  const std::size_t bracket = authority.rfind(']');
  const std::size_t port_colon = authority.rfind(':');
  // A colon counts as the port separator only when it comes after any ']', so "[::1]:8443" has
  // port 8443 while "[::1]" has none.
  if (port_colon != std::string_view::npos && (bracket == std::string_view::npos || port_colon > bracket)) {
    host = authority.substr(0, port_colon);
    const std::string_view port = authority.substr(port_colon + 1);
    unsigned long value = 0;
    // The port must be digits only and at most 65535; checking inside the loop stops the sum
    // before it can grow large.
    for (char c : port) {
      if (!ascii_digit(c)) return invalid();
      value = value * 10 + static_cast<unsigned long>(c - '0');
      if (value > 65535) return invalid();
    }
  }
  const Host kind = classify_host(host);
  if (kind == Host::Invalid) return invalid();
  if (scheme == "http" && kind != Host::Loopback) return refused();
  if (!tail.empty() && tail != "/") return refused();

  std::string accepted(given);
  while (!accepted.empty() && accepted.back() == '/') accepted.pop_back();
  return accepted;
}

Result<std::unique_ptr<platform::HttpClient>> client() {
  // The User-Agent is "Tollerwick-Tavik/" followed by the build version; an empty result from
  // create becomes CLIENT_FAILED.
  auto made = platform::HttpClient::create("Tollerwick-Tavik/" + std::string(tollerwick_drovane::build::VERSION));
  if (!made) return std::unexpected(std::string(text::CLIENT_FAILED));
  return made;
}

Result<platform::HttpResponse> checked(platform::HttpClient& http, const platform::HttpRequest& request) {
  auto response = http.send(request);
  if (!response) return std::unexpected(std::string(text::CONNECTION_FAILED));
  // No status line gives CONNECTION_FAILED. A status outside 200 to 299 gives status_text, e.g.
  // "Server returned HTTP 401. ...", without looking at the body.
  if (response->status < 200 || response->status > 299) return std::unexpected(status_text(response->status));
  return std::move(*response);
}

std::optional<nlohmann::json> read_json(const platform::HttpResponse& response) {
  // Only a Complete body is parsed. NotRead, Oversize and Interrupted all answer none, just like
  // text that is not JSON.
  if (response.body_state != platform::BodyState::Complete) return std::nullopt;
  auto parsed = support::json::parse(response.body);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::string bearer(std::string_view token) { return "Bearer " + std::string(token); }

}  // namespace account
