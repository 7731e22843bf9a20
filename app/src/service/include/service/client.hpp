// The service's HTTP client as the account, cloud sharing and the update check use it: one fresh client per
// operation, the two fixed failure texts of a sent request, and the origin rule for service addresses.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/http.hpp"

namespace service {

template <class T>
using Result = std::expected<T, std::string>;

namespace text {
inline constexpr std::string_view CLIENT_FAILED = "Could not create network client";
inline constexpr std::string_view CONNECTION_FAILED =
    "Connection failed. The request may have run; do not resend a paid request blindly.";
inline constexpr std::string_view INVALID_SERVER_URL = "Invalid server URL";
inline constexpr std::string_view USE_HTTPS = "Use an HTTPS server origin, or localhost for development";
}  // namespace text

// A sent request that failed: no answer, or an answer outside 2xx with its status. Callers branch on the
// kind and status; the message is the fixed text the page is shown.
struct RequestError {
  enum class Kind { Connection, Status };
  Kind kind;
  long status = 0;
  std::string message;
};

// "Server returned HTTP <status>. Check connection, permissions and balance."
std::string status_text(long status);

// The accepted origin: the text as given, without the blanks and control bytes around it and without its
// trailing "/". Refuses the texts a browser would quietly repair (tab, CR, LF, backslash inside).
Result<std::string> base_url(std::string_view text);

// A new client with the application's user agent, for one operation.
Result<std::unique_ptr<platform::HttpClient>> client();

// Sends the request. A 2xx answer comes back with its body as far as it was read; no answer, or any other
// status, becomes its fixed text.
std::expected<platform::HttpResponse, RequestError> checked(platform::HttpClient& http, const platform::HttpRequest& request);

// The whole body of a checked answer as one JSON value (strict reader); none when it was cut, over its cap
// or not JSON.
std::optional<nlohmann::json> read_json(const platform::HttpResponse& response);

// Sends the request on a fresh client and reads the whole answer as one JSON value: the client's or the
// request's fixed text when that fails, `unreadable` when the answer is cut, over its cap or not JSON.
Result<nlohmann::json> json_answer(const platform::HttpRequest& request, std::string_view unreadable);

// The GET of `path` below a saved origin with the token as its bearer, read as json_answer reads it. The
// origin is checked again here: a record another process edited never sends its token where the origin
// rule refuses, plain HTTP to another host above all.
Result<nlohmann::json> authorized_get(std::string_view origin, std::string_view path, std::string_view token,
                                      std::string_view unreadable);

// The Authorization header's value for a token.
std::string bearer(std::string_view token);

// A request to the service carrying the token as its bearer.
platform::HttpRequest authorized(std::string method, std::string url, std::string_view token);

}  // namespace service
