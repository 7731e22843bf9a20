// One HTTP exchange per client over libcurl: no redirects, http and https only, a deadline over the whole
// exchange, a byte cap enforced while the body streams, and no body read from an answer outside 2xx.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent as it is; absent means no body at all.
  std::optional<std::string> body;
  std::chrono::milliseconds timeout{240'000};
  std::size_t max_body = 8u * 1024u * 1024u;
};

enum class BodyState {
  Complete,
  NotRead,      // the status was outside 2xx
  Oversize,     // the body grew past the request's cap
  Interrupted,  // the stream broke or the deadline passed after the status line
};

struct HttpResponse {
  long status = 0;
  BodyState body_state = BodyState::NotRead;
  std::string body;
};

// No status line came back: the request could not be formed (a header value holding a control byte, an
// address curl refuses), or name resolution, connection, TLS, proxy or the deadline failed first.
struct HttpNoResponse {};

class HttpClient {
 public:
  // Empty when libcurl cannot give a handle.
  static std::unique_ptr<HttpClient> create(std::string user_agent);
  virtual ~HttpClient() = default;

  virtual std::expected<HttpResponse, HttpNoResponse> send(const HttpRequest& request) = 0;
};

// libcurl's process-wide set-up; must run before any thread that could use it starts.
void http_global_init();

enum class HostKind { Invalid, Loopback, Other };

// A URL's host text as a browser would parse it (any case, IPv4 in its short, hex and octal forms, IPv6
// in any spelling): Loopback exactly where the parsed host is "localhost", "127.0.0.1" or "[::1]" and no
// trailing dot makes the name one the resolver would look up ("127.0.0.1." goes to DNS). The one
// reading both of the origin rule, which lets plain HTTP reach only these hosts, and of the client, which
// keeps every proxy away from them: a host the two read differently would carry the token through a
// proxy in the clear.
HostKind classify_host(std::string_view host);

}  // namespace platform
