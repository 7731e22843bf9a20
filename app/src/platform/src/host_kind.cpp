#include <arpa/inet.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/http.hpp"
#include "support/ascii.hpp"

namespace platform {
namespace {

// One dotted part of an IPv4 host the way browsers read it: decimal, 0x-hex or 0-octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  int base = 10;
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
    if (support::ascii::digit(c)) {
      digit = c - '0';
    } else if (base == 16 && support::ascii::hex_digit(c)) {
      digit = support::ascii::lower(c) - 'a' + 10;
    } else {
      return std::nullopt;
    }
    if (digit >= base) return std::nullopt;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    if (value > 0xffffffffull) return std::uint64_t{0x100000000ull};  // too large either way
  }
  return value;
}

// An IPv4 host ends in a number; such a host that does not read as an address is no host at all.
HostKind ipv4_host(std::string_view host, bool& is_ipv4) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  const std::string_view last = parts.back();
  bool numeric_last = !last.empty();
  for (char c : last) numeric_last = numeric_last && support::ascii::digit(c);
  if (!numeric_last && !(last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
                         ipv4_number(last).has_value())) {
    is_ipv4 = false;
    return HostKind::Other;
  }
  is_ipv4 = true;
  if (parts.size() > 4) return HostKind::Invalid;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    if (p.empty()) return HostKind::Invalid;
    auto n = ipv4_number(p);
    if (!n) return HostKind::Invalid;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return HostKind::Invalid;
  }
  const std::size_t rest = 5 - numbers.size();
  if (numbers.back() >= (std::uint64_t{1} << (8 * rest))) return HostKind::Invalid;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return address == 0x7f000001u ? HostKind::Loopback : HostKind::Other;
}

}  // namespace

HostKind classify_host(std::string_view host) {
  if (host.empty()) return HostKind::Invalid;
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return HostKind::Invalid;
    const std::string inner(host.substr(1, host.size() - 2));
    in6_addr addr{};
    if (::inet_pton(AF_INET6, inner.c_str(), &addr) != 1) return HostKind::Invalid;
    return IN6_IS_ADDR_LOOPBACK(&addr) ? HostKind::Loopback : HostKind::Other;
  }
  static constexpr std::string_view FORBIDDEN = " #%/:<>?@[\\]^|";
  for (unsigned char c : host) {
    if (c < 0x20 || c == 0x7f || FORBIDDEN.find(static_cast<char>(c)) != std::string_view::npos) {
      return HostKind::Invalid;
    }
  }
  const std::string domain = support::ascii::lowered(host);
  bool is_ipv4 = false;
  const HostKind v4 = ipv4_host(domain, is_ipv4);
  // A browser drops a trailing dot, but curl hands "127.0.0.1." to the resolver as it stands and glibc
  // asks DNS for it: the address that comes back is anyone's. Only a host reached without a lookup counts.
  if (v4 == HostKind::Loopback && domain.back() == '.') return HostKind::Other;
  if (is_ipv4) return v4;
  return domain == "localhost" ? HostKind::Loopback : HostKind::Other;
}

}  // namespace platform
