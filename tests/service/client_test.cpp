// The service client against a loopback service: the origin rule, the fixed texts of a sent request, what
// never leaves the process, and the body caps.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>

#include "service/client.hpp"
#include "fake_service.hpp"
#include "allocation_faults.hpp"
#include "name_lookups.hpp"
#include "test_support.hpp"

namespace service {
namespace {

// Copies of the fixed error texts as std::string, so that they can sit in the unexpected side of a
// Result<std::string> and compare equal with what base_url and send give back.
const std::string USE_HTTPS(text::USE_HTTPS);
const std::string INVALID(text::INVALID_SERVER_URL);
const std::string FAILED(text::CONNECTION_FAILED);

// One origin as a user might type it and what base_url must return: the normalised origin, or the
// USE_HTTPS or INVALID text.
struct OriginCase {
  std::string given;
  Result<std::string> expected;
};

// The cases show the rule: surrounding blanks and one trailing slash go, letter case stays, and
// plain http passes only for loopback spellings. A path, query, fragment, user part, backslash,
// control byte, other scheme or non-loopback plain-http host gets USE_HTTPS; a missing scheme or
// host, a bad port, a blank inside the host or an unparsable address gets INVALID.
TEST(OriginRule, AcceptsOriginsAndRefusesEverythingElse) {
  const std::vector<OriginCase> cases = {
      {"https://api.example.com", "https://api.example.com"},
      {"https://api.example.com/", "https://api.example.com"},
      {"https://api.example.com:8443", "https://api.example.com:8443"},
      {"  https://api.example.com/ \n", "https://api.example.com"},
      {"HTTPS://API.EXAMPLE.COM/", "HTTPS://API.EXAMPLE.COM"},
      {"https://api.example.com:", "https://api.example.com:"},
      {"http://localhost", "http://localhost"},
      {"http://LocalHost:3000/", "http://LocalHost:3000"},
      {"http://127.0.0.1", "http://127.0.0.1"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"http://[0:0:0:0:0:0:0:1]", "http://[0:0:0:0:0:0:0:1]"},  // parses to [::1]
      {"http://127.1", "http://127.1"},                          // parses to 127.0.0.1
      {"https://api.example.com/v1", std::unexpected(USE_HTTPS)},
      {"https://api.example.com?", std::unexpected(USE_HTTPS)},
      {"https://api.example.com/?", std::unexpected(USE_HTTPS)},
      {"https://api.example.com#", std::unexpected(USE_HTTPS)},
      {"https://user@api.example.com", std::unexpected(USE_HTTPS)},
      {"https://user:pw@api.example.com", std::unexpected(USE_HTTPS)},
      {"https://api.example.com//", std::unexpected(USE_HTTPS)},
      {"ftp://api.example.com", std::unexpected(USE_HTTPS)},
      {"file:///etc/passwd", std::unexpected(USE_HTTPS)},
      {"javascript:alert(1)", std::unexpected(USE_HTTPS)},
      {"http://example.com", std::unexpected(USE_HTTPS)},
      {"http://192.168.1.10", std::unexpected(USE_HTTPS)},
      {"http://127.0.0.2", std::unexpected(USE_HTTPS)},
      {"http://localhost.", std::unexpected(USE_HTTPS)},
      {"http://localhost.evil.example", std::unexpected(USE_HTTPS)},
      {"http://[::2]", std::unexpected(USE_HTTPS)},
      {"https://api.example.com\\", std::unexpected(USE_HTTPS)},
      {"https://api.exa\tmple.com", std::unexpected(USE_HTTPS)},
      {"https://api.example.com\r\nX-Evil: 1", std::unexpected(USE_HTTPS)},
      {"http://evil.example\\@localhost", std::unexpected(USE_HTTPS)},
      {"api.example.com", std::unexpected(INVALID)},
      {"", std::unexpected(INVALID)},
      {"   ", std::unexpected(INVALID)},
      {"//api.example.com", std::unexpected(INVALID)},
      {"https://", std::unexpected(INVALID)},
      {"https://:443", std::unexpected(INVALID)},
      {"https://api.example.com:99999", std::unexpected(INVALID)},
      {"https://api.example.com:8x", std::unexpected(INVALID)},
      {"https://exa mple.com", std::unexpected(INVALID)},
      {"http://[::1", std::unexpected(INVALID)},
      {"http://256.0.0.1", std::unexpected(INVALID)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base_url(c.given), c.expected) << "origin: " << c.given;
  }
}

// A bare GET with only the URL set; tests that need headers, a body cap or a deadline set those
// fields on the result.
platform::HttpRequest get(const std::string& url) {
  platform::HttpRequest r;
  r.url = url;
  return r;
}

// The path a real caller takes: client() can fail with a text, and checked() can fail with a
// RequestError whose message is taken, so every failure reaches the test as one string.
Result<platform::HttpResponse> send(const platform::HttpRequest& request) {
  auto http = client();
  if (!http) return std::unexpected(http.error());
  auto sent = checked(**http, request);
  if (!sent) return std::unexpected(sent.error().message);
  return std::move(*sent);
}

// Each test gets its own loopback service; at() joins its origin with a path.
class ServiceClient : public ::testing::Test {
 protected:
  fake::FakeService service;
  std::string at(std::string_view path) const { return service.origin() + std::string(path); }
};

// The service records each request it receives, so the first one shows what actually went over the
// wire: the fixed User-Agent, the caller's Authorization, and no Expect or Accept-Encoding header.
TEST_F(ServiceClient, SendsOnlyItsOwnHeadersAndReadsTheBody) {
  service.on("GET", "/ok", {200, R"({"a":1})"});
  auto request = get(at("/ok"));
  request.headers = {{"Authorization", bearer("tvk_live_secret")}};
  auto response = send(request);
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(read_json(*response), nlohmann::json({{"a", 1}}));
  const auto seen = service.requests().at(0);
  EXPECT_EQ(seen.header("User-Agent"), "Tollerwick-Tavik/0.1.0-rc.1");
  EXPECT_EQ(seen.header("Authorization"), "Bearer tvk_live_secret");
  EXPECT_FALSE(seen.header("Expect"));
  EXPECT_FALSE(seen.header("Accept-Encoding"));
}

// Each status outside 2xx, redirects included, must give the same sentence with its number; the
// Location header points at /target, so a followed redirect would show up as a hit there.
TEST_F(ServiceClient, EveryStatusOutside2xxGivesItsText) {
  for (int status : {301, 302, 304, 400, 401, 402, 403, 404, 409, 429, 500, 503}) {
    const std::string path = "/status/" + std::to_string(status);
    service.on("GET", path, {status, R"({"error":"x"})", {{"Location", at("/target")}}});
    auto response = send(get(at(path)));
    ASSERT_FALSE(response) << status;
    EXPECT_EQ(response.error(), "Server returned HTTP " + std::to_string(status) +
                                    ". Check connection, permissions and balance.");
    auto http = client();
    ASSERT_TRUE(http);
    // Beneath send's text, checked reports the failure as a Status kind carrying the number.
    const auto refused = checked(**http, get(at(path)));
    ASSERT_FALSE(refused) << status;
    EXPECT_EQ(refused.error().kind, RequestError::Kind::Status);
    EXPECT_EQ(refused.error().status, status);
  }
  // Every 2xx passes, 204 with an empty body too.
  for (int status : {200, 201, 204, 299}) {
    const std::string path = "/status/" + std::to_string(status);
    service.on("GET", path, {status, status == 204 ? "" : "{}"});
    EXPECT_TRUE(send(get(at(path)))) << status;
  }
  // No redirect was followed.
  EXPECT_EQ(service.hits("/target"), 0u);
}

TEST_F(ServiceClient, ABodyIsReadUpToItsCapAndNoFurther) {
  const std::size_t cap = 4096;
  // The quote, 4094 letters and the closing quote make exactly 4096 bytes, a valid JSON string;
  // /over is the same plus one blank, 4097 bytes.
  std::string exact = "\"" + std::string(cap - 2, 'a') + "\"";
  service.on("GET", "/exact", {200, exact});
  service.on("GET", "/over", {200, exact + " "});
  auto request = get(at("/exact"));
  request.max_body = cap;
  auto ok = send(request);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body_state, platform::BodyState::Complete);
  EXPECT_TRUE(read_json(*ok));
  request.url = at("/over");
  auto over = send(request);
  ASSERT_TRUE(over);
  // One byte past the cap still yields a response, marked Oversize, and read_json refuses it
  // rather than parse a truncated body.
  EXPECT_EQ(over->body_state, platform::BodyState::Oversize);
  EXPECT_FALSE(read_json(*over));
}

TEST_F(ServiceClient, ABodyCutMidStreamIsInterrupted) {
  // A body of roughly 100 KB whose transfer ends early: the response itself succeeds but is marked
  // Interrupted, so read_json must not trust it.
  service.on("GET", "/cut", {200, R"({"version":"0.2.0","pad":")" + std::string(100000, 'x') + "\"}", {}, 5000});
  auto response = send(get(at("/cut")));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body_state, platform::BodyState::Interrupted);
  EXPECT_FALSE(read_json(*response));
}

// The throw must not unwind through libcurl: the transfer ends inside it, and the same client then sends
// the next request as usual.
TEST_F(ServiceClient, LackOfMemoryWhileTheBodyArrivesEndsTheTransferAndFailsTheCaller) {
  // Two quotes around 2 MiB of letters, 2097154 bytes, far past allocation_faults::LARGE (512
  // KiB), so growing the body buffer throws while armed.
  const std::string big = "\"" + std::string(std::size_t{2} << 20, 'a') + "\"";
  service.on("GET", "/big", {200, big});
  auto http = client();
  ASSERT_TRUE(http);
  // Armed only on this thread; the fake service's threads keep allocating and keep serving the
  // body.
  allocation_faults::fail_large(true);
  bool thrown = false;
  try {
    (void)checked(**http, get(at("/big")));
  } catch (const std::bad_alloc&) {
    thrown = true;
  }
  // Disarmed before any check, so that gtest's own allocations for a failing expectation cannot
  // throw too.
  allocation_faults::fail_large(false);
  EXPECT_TRUE(thrown);
  // The same client object is used again: the aborted transfer must have left it able to fetch the
  // full 2097154 bytes.
  auto again = checked(**http, get(at("/big")));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->body_state, platform::BodyState::Complete);
  EXPECT_EQ(again->body.size(), big.size());
}

// Tokens with LF, CR, CR LF plus an injected header, a NUL (the explicit length 11 keeps the NUL
// and the x after it) and DEL: each send must fail with the connection text.
TEST_F(ServiceClient, AHeaderValueWithAControlByteSendsNothing) {
  for (const std::string& token : std::vector<std::string>{"tvk_live_a\nb", "tvk_live_a\rb", "tvk_live_a\r\nX-Evil: 1", std::string("tvk_live_\0x", 11),
                            "tvk_live_\x7f"}) {
    auto request = get(at("/ok"));
    request.headers = {{"Authorization", bearer(token)}};
    auto response = send(request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error(), FAILED);
  }
  // The service saw no request at all, so the token was refused before any connection carried it.
  EXPECT_TRUE(service.requests().empty());
}

// A closed port, an ftp URL and a file URL all give the same connection text.
TEST(ServiceTransport, ARefusedConnectionAndAnUnsupportedSchemeGiveTheConnectionText) {
  for (const std::string& url : std::vector<std::string>{"http://127.0.0.1:" + std::to_string(fake::closed_port()) + "/x",
                                                         "ftp://127.0.0.1/x", "file:///etc/hostname"}) {
    auto response = send(get(url));
    ASSERT_FALSE(response) << url;
    EXPECT_EQ(response.error(), FAILED);
    auto http = client();
    ASSERT_TRUE(http);
    const auto unanswered = checked(**http, get(url));
    ASSERT_FALSE(unanswered) << url;
    // No HTTP status was ever received, so the kind is Connection and the status stays 0.
    EXPECT_EQ(unanswered.error().kind, RequestError::Kind::Connection);
    EXPECT_EQ(unanswered.error().status, 0);
  }
}

// A service whose certificate nothing vouches for: the TLS handshake must fail, and the service's
// empty request list shows the bearer token never left.
TEST(ServiceTransport, ASelfSignedServerIsRefusedBeforeAnythingIsSent) {
  test_support::TempDir dir;
  ASSERT_TRUE(fake::make_self_signed(dir / "cert.pem", dir / "key.pem"));
  fake::FakeService tls(dir / "cert.pem", dir / "key.pem");
  tls.on("GET", "/ok", {200, "{}"});
  auto request = get(tls.origin() + "/ok");
  request.headers = {{"Authorization", bearer("tvk_live_secret")}};
  auto response = send(request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error(), FAILED);
  EXPECT_TRUE(tls.requests().empty());
}

TEST_F(ServiceClient, AProxyInTheEnvironmentIsNotUsedForPlainLoopback) {
  // Every proxy variable points at a port nothing listens on, so a send that went through a proxy
  // would fail; both the address and the localhost name must go direct.
  const std::string proxy = "http://127.0.0.1:" + std::to_string(fake::closed_port());
  ::setenv("http_proxy", proxy.c_str(), 1);
  ::setenv("HTTP_PROXY", proxy.c_str(), 1);
  ::setenv("all_proxy", proxy.c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  service.on("GET", "/ok", {200, "{}"});
  for (const std::string& origin :
       std::vector<std::string>{service.origin(), "http://localhost:" + std::to_string(service.port())}) {
    EXPECT_TRUE(send(get(origin + "/ok"))) << origin;
  }
}

// Every spelling the origin rule lets through as plain-HTTP loopback must also keep the proxy away, or the
// bearer token would cross it in the clear.
TEST_F(ServiceClient, EveryLoopbackSpellingTheOriginRuleAcceptsBypassesTheProxy) {
  // A second fake service stands as the proxy, so any use of it is recorded.
  fake::FakeService proxy;
  ::setenv("http_proxy", proxy.origin().c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  service.on("GET", "/ok", {200, "{}"});
  const std::string port = std::to_string(service.port());
  for (const std::string& origin : {"http://127.1:" + port, "http://LOCALHOST:" + port, "http://0x7f.0.0.1:" + port,
                                    "http://127.0.1:" + port}) {
    ASSERT_TRUE(base_url(origin)) << origin;
    auto request = get(origin + "/ok");
    request.headers = {{"Authorization", bearer("tvk_live_secret")}};
    EXPECT_TRUE(send(request)) << origin;
  }
  // All four requests reached the service directly, none the proxy.
  EXPECT_TRUE(proxy.requests().empty());
  EXPECT_EQ(service.requests().size(), 4u);
}

TEST_F(ServiceClient, AProxyInTheEnvironmentIsHonouredForOtherAddresses) {
  fake::FakeService proxy;
  ::setenv("http_proxy", proxy.origin().c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  // A name that resolves nowhere: only the proxy can have answered.
  auto response = send(get("http://drovane-test.invalid/probe"));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error(), status_text(404));
  ASSERT_EQ(proxy.requests().size(), 1u);
  // The proxy saw the request with /probe in the path it received.
  EXPECT_NE(proxy.requests()[0].path.find("/probe"), std::string::npos);
}

// One port on both loopback addresses, answering every request with "{}" and noting the address each
// connection came in on: where the client actually connected.
class LoopbackPair {
 public:
  LoopbackPair() {
    for (int attempt = 0; attempt < 50 && v6_ < 0; ++attempt) {
      if (v4_ >= 0) ::close(v4_);
      v4_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a4{};
      a4.sin_family = AF_INET;
      a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a4;
      // A failed IPv4 bind leaves v6_ below zero, so the loop goes round and the socket is closed
      // at its top.
      if (::bind(v4_, reinterpret_cast<sockaddr*>(&a4), sizeof a4) != 0 || ::listen(v4_, 16) != 0) continue;
      ::getsockname(v4_, reinterpret_cast<sockaddr*>(&a4), &len);
      port_ = ntohs(a4.sin_port);
      const int v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // V6ONLY keeps the ::1 listener to IPv6 alone, so it cannot clash with the IPv4 listener on
      // the same port.
      const int only = 1;
      ::setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
      sockaddr_in6 a6{};
      a6.sin6_family = AF_INET6;
      a6.sin6_addr = in6addr_loopback;
      a6.sin6_port = htons(static_cast<std::uint16_t>(port_));
      if (::bind(v6, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0 && ::listen(v6, 16) == 0) {
        v6_ = v6;
      } else {
        ::close(v6);
      }
    }
    if (v6_ < 0 || ::pipe2(wake_, O_CLOEXEC) != 0) std::abort();
    thread_ = std::thread([this] { serve(); });
  }
  // A byte on the wake pipe makes serve return; the thread is joined before the descriptors it
  // polls are closed.
  ~LoopbackPair() {
    (void)!::write(wake_[1], "x", 1);
    thread_.join();
    for (int fd : {v4_, v6_, wake_[0], wake_[1]}) ::close(fd);
  }
  LoopbackPair(const LoopbackPair&) = delete;
  LoopbackPair& operator=(const LoopbackPair&) = delete;

  int port() const { return port_; }
  // A copy under the lock, since serve appends from its own thread.
  std::vector<std::string> reached() {
    std::lock_guard lock(mutex_);
    return reached_;
  }

 private:
  // Waits with no timeout on both listeners and the wake pipe; a wake ends the loop before any
  // pending connection is taken, and each accepted connection is answered in full before the next.
  void serve() {
    while (true) {
      pollfd fds[] = {{v4_, POLLIN, 0}, {v6_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      // A failed poll, such as one interrupted by a signal, just waits again.
      if (::poll(fds, 3, -1) < 0) continue;
      if (fds[2].revents != 0) return;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) continue;
        const int c = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        answer(c);
        ::close(c);
      }
    }
  }

  // Reads until the blank line that ends the headers, waiting at most 10 seconds per read; a
  // silent or closed peer is dropped without being recorded.
  void answer(int c) {
    std::string request;
    char buffer[1024];
    while (request.find("\r\n\r\n") == std::string::npos) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 10'000) <= 0) return;
      const ssize_t n = ::read(c, buffer, sizeof buffer);
      if (n <= 0) return;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    ::getsockname(c, reinterpret_cast<sockaddr*>(&local), &len);
    char text[INET6_ADDRSTRLEN] = {};
    const void* address = local.ss_family == AF_INET6
                              ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr)
                              : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&local)->sin_addr);
    ::inet_ntop(local.ss_family, address, text, sizeof text);
    {
      std::lock_guard lock(mutex_);
      reached_.emplace_back(text);
    }
    // A fixed 200 with "{}" and Connection: close, whatever was asked.
    const std::string_view reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    (void)!::write(c, reply.data(), reply.size());
  }

  int v4_ = -1;
  int v6_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> reached_;
};

// Clears the proxy variables that earlier tests set, so the LoopbackPair tests connect directly.
void without_proxies() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::unsetenv(name);
  }
}

// The bearer token travels in the clear to a plain-HTTP origin, so such an origin must be reached on this
// machine without asking the name service: the origin rule refuses a spelling, or the client connects to
// a loopback address with no lookup at all. A trailing dot turns an address into a name glibc sends to
// DNS, so the rule refuses it though the URL Standard drops the dot.
TEST(LoopbackSpellings, AreRefusedOrReachThisMachineWithoutANameLookup) {
  without_proxies();
  LoopbackPair local;
  const std::string port = std::to_string(local.port());
  // true means the rule accepts and the send must reach a local listener with no lookup; false
  // means the rule refuses and nothing is sent. For example 2130706433 is 127 times 2 to the 24th
  // plus 1, and 0177 is octal 127, so both mean 127.0.0.1.
  const std::vector<std::pair<std::string, bool>> spellings = {
      {"localhost", true},         {"LOCALHOST", true},         {"LocalHost", true},
      {"127.0.0.1", true},         {"127.1", true},             {"127.0.1", true},
      {"2130706433", true},        {"0x7f000001", true},        {"0x7f.0.0.1", true},
      {"0X7F.0x0.0x0.0x1", true},  {"0177.0.0.1", true},        {"0177.1", true},
      {"127.000.000.001", true},   {"[::1]", true},             {"[0:0:0:0:0:0:0:1]", true},
      {"[0000::0001]", true},      {"[::0:1]", true},
      {"127.0.0.1.", false},       {"127.1.", false},           {"2130706433.", false},
      {"0x7f.0.0.1.", false},      {"localhost.", false},       {"LOCALHOST.", false},
      {"[::1].", false},           {"127.0.0.1..", false},      {"localhost..", false},
      {"localhost.localdomain", false}, {"app.localhost", false}, {"127.0.0.1.nip.io", false},
      {"127.0.0.2", false},        {"0.0.0.0", false},          {"0", false},
      {"[::]", false},             {"[::ffff:127.0.0.1]", false}, {"[::1%25lo]", false},
      {"%6cocalhost", false},      {"127.0.0.1%2e", false},
  };
  // Counts the accepted spellings so far; each one must add exactly one entry to what the
  // listeners saw.
  std::size_t reached = 0;
  for (const auto& [host, accepted] : spellings) {
    const std::string origin = "http://" + host + ":" + port;
    const auto rule = base_url(origin);
    EXPECT_EQ(rule.has_value(), accepted) << origin << (rule ? "" : " " + rule.error());
    if (!rule) continue;
    // The watch brackets only the send, so it lists exactly the names this request handed to the
    // resolver.
    name_lookups::watch();
    const auto response = send(get(*rule + "/ok"));
    const auto looked_up = name_lookups::stop();
    EXPECT_TRUE(response) << origin << ": " << (response ? "" : response.error());
    // gtest builds this message, and so calls front(), only when the expectation fails, that is
    // when the list is not empty.
    EXPECT_TRUE(looked_up.empty()) << origin << " asked the name service for " << looked_up.front();
    const auto seen = local.reached();
    // An assertion, because after one miss every later count would be off by one.
    ASSERT_EQ(seen.size(), ++reached) << origin << " reached no local listener";
    EXPECT_TRUE(seen.back() == "127.0.0.1" || seen.back() == "::1") << origin << " reached " << seen.back();
  }
}

// The watch itself: what the rule now refuses is exactly what curl hands to the resolver, and the watch
// refuses it there, so nothing leaves the machine.
TEST(LoopbackSpellings, ATrailingDotIsLookedUpByName) {
  // Sends straight through the client, past the origin rule, to show what the rule guards against.
  without_proxies();
  LoopbackPair local;
  const std::string port = std::to_string(local.port());
  for (const std::string host : {"127.0.0.1.", "localhost."}) {
    name_lookups::watch();
    const auto response = send(get("http://" + host + ":" + port + "/ok"));
    const auto looked_up = name_lookups::stop();
    EXPECT_FALSE(response) << host;
    // Each host reaches the resolver exactly as written, dot included, the send fails, and neither
    // listener is reached.
    EXPECT_EQ(looked_up, std::vector<std::string>{host}) << host;
  }
  EXPECT_TRUE(local.reached().empty());
}

TEST(ServiceTransport, ADeadlineEndsAnExchangeThatNeverAnswers) {
  // A listener that accepts and never answers; the 300 ms deadline must end the exchange with the
  // connection text rather than hang.
  fake::SilentListener silent;
  auto request = get("http://127.0.0.1:" + std::to_string(silent.port()) + "/x");
  request.timeout = std::chrono::milliseconds(300);
  auto response = send(request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error(), FAILED);
}

}  // namespace
}  // namespace service
