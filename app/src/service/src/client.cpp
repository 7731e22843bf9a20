/*
 * Implements the service client helpers. base_url checks a typed origin step by step (blanks,
 * refused characters, scheme, authority, port, host kind, path) and returns it trimmed. client
 * makes a fresh HTTP client, and checked turns a send into either a 2xx response or a
 * RequestError. read_json parses only a complete body. json_answer chains client, checked and
 * read_json, and authorized_get puts base_url in front of json_answer, so every authorized GET
 * checks its origin again.
 */
#include "service/client.hpp"

#include "build_settings/settings.hpp"
#include "support/ascii.hpp"
#include "support/strict_json.hpp"
#include "support/try.hpp"

namespace service {
namespace {

// Every C0 control byte and the space sit at or below 0x20, so one comparison covers them all; DEL
// (0x7F) is not trimmed.
bool c0_or_space(unsigned char c) { return c <= 0x20; }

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
    // Leading and trailing tabs, CRs and LFs were already trimmed, so only ones inside the text
    // reach this check.
    if (c == '\t' || c == '\r' || c == '\n' || c == '\\') return refused();
  }
  // A scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  std::size_t colon = 0;
  if (given.empty() || !support::ascii::alpha(given[0])) return invalid();
  while (colon < given.size() && (support::ascii::alpha(given[colon]) || support::ascii::digit(given[colon]) ||
                                  given[colon] == '+' || given[colon] == '-' || given[colon] == '.')) {
    ++colon;
  }
  if (colon >= given.size() || given[colon] != ':') return invalid();
  const std::string scheme = support::ascii::lowered(given.substr(0, colon));
  if (scheme != "https" && scheme != "http") return refused();
  std::string_view rest = given.substr(colon + 1);
  if (!rest.starts_with("//")) return refused();
  rest.remove_prefix(2);

  // The authority ends at the first "/", "?" or "#", and whichever comes first begins the tail.
  const std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  const std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // Any user-info part in the authority is refused.
  if (authority.find('@') != std::string_view::npos) return refused();

  std::string_view host = authority;
  // A colon after the last "]" separates the port; colons inside a bracketed IPv6 literal do not.
  // Example: "[::1]:8443" splits into host "[::1]" and port 8443, while "[::1]" keeps the whole
  // authority as its host.
  const std::size_t bracket = authority.rfind(']');
  const std::size_t port_colon = authority.rfind(':');
  if (port_colon != std::string_view::npos && (bracket == std::string_view::npos || port_colon > bracket)) {
    host = authority.substr(0, port_colon);
    const std::string_view port = authority.substr(port_colon + 1);
    unsigned long value = 0;
    // The value is capped at 65535 as each digit is added, so a long run of digits cannot
    // overflow.
    for (char c : port) {
      if (!support::ascii::digit(c)) return invalid();
      value = value * 10 + static_cast<unsigned long>(c - '0');
      if (value > 65535) return invalid();
    }
  }
  // The same reading of the host as the HTTP client's, which keeps a proxy away from exactly these hosts.
  const platform::HostKind kind = platform::classify_host(host);
  if (kind == platform::HostKind::Invalid) return invalid();
  // Plain HTTP is accepted only for a loopback host; HTTPS takes any valid host.
  if (scheme == "http" && kind != platform::HostKind::Loopback) return refused();
  // A path, query or fragment beyond a single "/" is refused, because the value must be an origin.
  if (!tail.empty() && tail != "/") return refused();

  std::string accepted(given);
  while (!accepted.empty() && accepted.back() == '/') accepted.pop_back();
  return accepted;
}

Result<std::unique_ptr<platform::HttpClient>> client() {
  // The user agent carries the build's version.
  auto made = platform::HttpClient::create("Tollerwick-Tavik/" + std::string(tollerwick_drovane::build::VERSION));
  if (!made) return std::unexpected(std::string(text::CLIENT_FAILED));
  return made;
}

std::expected<platform::HttpResponse, RequestError> checked(platform::HttpClient& http,
                                                          const platform::HttpRequest& request) {
  auto response = http.send(request);
  if (!response) {
    return std::unexpected(RequestError{RequestError::Kind::Connection, 0, std::string(text::CONNECTION_FAILED)});
  }
  // Any status the client reports outside 200 to 299 becomes a Status error that carries the code.
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(RequestError{RequestError::Kind::Status, response->status, status_text(response->status)});
  }
  return std::move(*response);
}

std::optional<nlohmann::json> read_json(const platform::HttpResponse& response) {
  // A body that was cut short or went over its cap is never parsed, so a partial document cannot
  // pass as JSON.
  if (response.body_state != platform::BodyState::Complete) return std::nullopt;
  auto parsed = support::json::parse(response.body);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

Result<nlohmann::json> json_answer(const platform::HttpRequest& request, std::string_view unreadable) {
  DROVANE_TRY(http, client());
  auto response = checked(**http, request);
  // Only the message is passed on; the kind and status are dropped here.
  if (!response) return std::unexpected(std::move(response).error().message);
  auto answer = read_json(*response);
  if (!answer) return std::unexpected(std::string(unreadable));
  return std::move(*answer);
}

Result<nlohmann::json> authorized_get(std::string_view origin, std::string_view path, std::string_view token,
                                      std::string_view unreadable) {
  DROVANE_TRY(base, base_url(origin));
  return json_answer(authorized("GET", *base + std::string(path), token), unreadable);
}

std::string bearer(std::string_view token) { return "Bearer " + std::string(token); }

platform::HttpRequest authorized(std::string method, std::string url, std::string_view token) {
  platform::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers.emplace_back("Authorization", bearer(token));
  return request;
}

}  // namespace service
