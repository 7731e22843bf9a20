#include <curl/curl.h>

#include <exception>
#include <mutex>

#include "platform/http.hpp"

namespace platform {
namespace {

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct TextDeleter {
  void operator()(char* text) const { curl_free(text); }
};

// A byte a header line must not carry: it would end the line early or smuggle another header in.
bool has_control_byte(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

struct Exchange {
  CURL* handle = nullptr;
  std::size_t max_body = 0;
  bool status_seen = false;  // a final status line and its headers arrived
  long status = 0;
  BodyState state = BodyState::NotRead;
  std::string body;
  std::exception_ptr failed;  // what a callback caught; libcurl's C frames must never see it unwind
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* x = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line != "\r\n" && line != "\n") return n;
  long code = 0;
  curl_easy_getinfo(x->handle, CURLINFO_RESPONSE_CODE, &code);
  if (code >= 100 && code < 200) return n;  // an interim answer; the real one follows
  x->status_seen = true;
  x->status = code;
  if (code < 200 || code > 299) return 0;  // ends the exchange before any of the body is read
  x->state = BodyState::Complete;
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* x = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  if (x->body.size() + n > x->max_body) {
    x->state = BodyState::Oversize;
    return 0;
  }
  try {
    x->body.append(data, n);
  } catch (...) {
    // Ends the transfer; the caller rethrows once curl has returned.
    x->failed = std::current_exception();
    return 0;
  }
  return n;
}

// A proxy must never see a plain-HTTP exchange with a loopback service: the bearer token would cross it
// in the clear, and the service is on this machine anyway.
bool plain_loopback(const std::string& address) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) return false;
  char* scheme = nullptr;
  char* host = nullptr;
  curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0);
  curl_url_get(url.get(), CURLUPART_HOST, &host, 0);
  std::unique_ptr<char, TextDeleter> s(scheme), h(host);
  return s && h && std::string_view(s.get()) == "http" && classify_host(h.get()) == HostKind::Loopback;
}

class CurlClient final : public HttpClient {
 public:
  CurlClient(CURL* handle, std::string user_agent) : handle_(handle), user_agent_(std::move(user_agent)) {}

  std::expected<HttpResponse, HttpNoResponse> send(const HttpRequest& request) override {
    CURL* h = handle_.get();
    curl_easy_reset(h);
    std::unique_ptr<curl_slist, ListDeleter> headers;
    for (const auto& [name, value] : request.headers) {
      if (name.empty() || has_control_byte(name) || name.find(':') != std::string::npos || has_control_byte(value)) {
        return std::unexpected(HttpNoResponse{});
      }
      const std::string line = name + ": " + value;
      curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
      if (grown == nullptr) return std::unexpected(HttpNoResponse{});
      headers.release();
      headers.reset(grown);
    }
    // curl adds "Expect: 100-continue" to larger bodies on its own; this client sends no header unasked.
    curl_slist* grown = curl_slist_append(headers.get(), "Expect:");
    if (grown == nullptr) return std::unexpected(HttpNoResponse{});
    headers.release();
    headers.reset(grown);

    Exchange x;
    x.handle = h;
    x.max_body = request.max_body;
    bool ok = curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count())) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent_.c_str()) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_HEADERDATA, &x) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_WRITEDATA, &x) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, nullptr) == CURLE_OK;
    if (ok && plain_loopback(request.url)) ok = curl_easy_setopt(h, CURLOPT_NOPROXY, "*") == CURLE_OK;
    if (ok && request.method == "GET") {
      ok = curl_easy_setopt(h, CURLOPT_HTTPGET, 1L) == CURLE_OK;
    } else if (ok) {
      ok = curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str()) == CURLE_OK;
    }
    if (ok && request.body) {
      ok = curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size())) ==
               CURLE_OK &&
           curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data()) == CURLE_OK;
    }
    if (!ok) return std::unexpected(HttpNoResponse{});

    const CURLcode done = curl_easy_perform(h);
    // A body that could not be held (out of memory) fails the command like any other lack of memory, at its
    // edge, with the generic error.
    if (x.failed) std::rethrow_exception(x.failed);
    if (!x.status_seen) return std::unexpected(HttpNoResponse{});
    HttpResponse response;
    response.status = x.status;
    if (x.state == BodyState::Complete && done != CURLE_OK) x.state = BodyState::Interrupted;
    response.body_state = x.state;
    if (x.state == BodyState::Complete) response.body = std::move(x.body);
    return response;
  }

 private:
  std::unique_ptr<CURL, EasyDeleter> handle_;
  std::string user_agent_;
};

}  // namespace

void http_global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::unique_ptr<HttpClient> HttpClient::create(std::string user_agent) {
  http_global_init();
  CURL* handle = curl_easy_init();
  if (handle == nullptr) return nullptr;
  return std::make_unique<CurlClient>(handle, std::move(user_agent));
}

}  // namespace platform
