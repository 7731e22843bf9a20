/*
 * Runs an HTTP or HTTPS server on a loopback port in a background thread; it records every request
 * and answers from, in order, replies programmed by method and path, a device sign-in route, a
 * built-in cloud of per-game, per-project event tables, or a 404. Every test-facing setter and
 * reader takes the one mutex the request handler also holds while choosing a reply, so tests can
 * program and inspect while requests run. Helpers for fault tests sit alongside: a self-signed
 * certificate maker, a socket that listens but never accepts, a port left unbound, and a relay
 * that forwards raw bytes upstream or holds whole requests until a test ends them with a chosen
 * fault or releases them.
 */
#include "fake_service.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <httplib.h>
#include <regex>
#include <set>
#include <strings.h>

namespace fake {

// Header names are matched without regard to case, comparing lengths first. The first matching
// header wins.
std::optional<std::string> Recorded::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return std::nullopt;
}

// start runs in the constructor, so the port is bound and the accept loop running before the
// object is usable.
FakeService::FakeService() : server_(std::make_unique<httplib::Server>()) { start(); }

// The TLS variant differs only in the server type and the scheme that origin reports.
FakeService::FakeService(const std::filesystem::path& cert, const std::filesystem::path& key)
    : server_(std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str())), tls_(true) {
  start();
}

FakeService::~FakeService() {
  // Stopping before joining is needed because listen_after_bind only returns once stop is seen.
  // start waits for is_running so that this stop cannot be missed.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeService::origin() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

// Keyed by method and path only, so a query string doesn't affect the match. A later call for the
// same pair replaces the reply.
void FakeService::on(std::string method, std::string path, Reply reply) {
  std::lock_guard lock(mutex_);
  programmed_[{std::move(method), std::move(path)}] = std::move(reply);
}

// The token and code the next device POST hands out. The token also gets a "pending" state unless
// set_state already gave it one.
void FakeService::next_sign_in(std::string token, std::string code) {
  std::lock_guard lock(mutex_);
  next_sign_in_ = {std::move(token), std::move(code)};
}

void FakeService::set_state(const std::string& token, std::string state) {
  std::lock_guard lock(mutex_);
  states_[token] = std::move(state);
}

// A copy is taken under the lock, so a test can read it while requests keep arriving.
std::vector<Recorded> FakeService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Compares the path without its query, so "/x?a=1" and "/x" both count as "/x".
std::size_t FakeService::hits(std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& r : requests_) n += r.path == path ? 1 : 0;
  return n;
}

// For example, game "game-1" becomes GAMES_PATH + "/game-1/drovane". cloud recognises game routes
// through its own literal regex, so this prefix and that pattern must agree.
std::string game_path(std::string_view game) {
  return std::string(GAMES_PATH) + "/" + std::string(game) + "/drovane";
}

// Used by cloud for any game without its own document. rateVersion must equal an upload's
// rateVersion, and maxBatchEvents caps the events per upload.
nlohmann::json default_capabilities() {
  return {{"enabled", true},       {"schemaVersion", 1},         {"retentionDays", 7},
          {"rateVersion", "rate-2026-1"}, {"eventUnitsPerRecord", 1000}, {"maxBatchEvents", 5000}};
}

// While the token is empty, every cloud route answers 401, whatever Authorization is sent.
void FakeService::set_token(std::string token) {
  std::lock_guard lock(mutex_);
  token_ = std::move(token);
}

// Served unchanged as the body of the games list route.
void FakeService::set_games(nlohmann::json list) {
  std::lock_guard lock(mutex_);
  games_ = std::move(list);
}

void FakeService::set_capabilities(const std::string& game, nlohmann::json document) {
  std::lock_guard lock(mutex_);
  capabilities_[game] = std::move(document);
}

// Every upload containing this id lists it as rejected and doesn't store it, but its receipt is
// still counted.
void FakeService::reject(std::string event_id) {
  std::lock_guard lock(mutex_);
  rejected_.push_back(std::move(event_id));
}

// A status of 0 removes the forced failure. Any other status answers every cloud request of that
// method, once authorised, with that status.
void FakeService::fail(std::string method, int status) {
  std::lock_guard lock(mutex_);
  if (status == 0) {
    failing_.erase(method);
  } else {
    failing_[std::move(method)] = status;
  }
}

// The hook runs for each POST that cloud answers, whatever the status. It runs after the mutex is
// released and before the reply is sent, so it may call back into the service.
void FakeService::before_upload(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  before_upload_ = std::move(hook);
}

// Returns a copy. An unknown game and project pair gives an empty list without creating a table.
std::vector<nlohmann::json> FakeService::stored(const std::string& game, const std::string& project) const {
  std::lock_guard lock(mutex_);
  auto found = tables_.find({game, project});
  return found == tables_.end() ? std::vector<nlohmann::json>{} : found->second;
}

// The projectId of the last upload POST to this game's route, or empty if there was none.
std::string FakeService::uploaded_project(const std::string& game) const {
  std::lock_guard lock(mutex_);
  std::string project;
  for (const auto& r : requests_) {
    if (r.method == "POST" && r.path == game_path(game)) project = nlohmann::json::parse(r.body)["projectId"];
  }
  return project;
}

// Counts every time the id was received: resends, and ids rejected by the service.
std::size_t FakeService::receipts(const std::string& event_id) const {
  std::lock_guard lock(mutex_);
  auto found = receipts_.find(event_id);
  return found == receipts_.end() ? 0 : found->second;
}

std::vector<std::string> FakeService::sent_twice() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  for (const auto& [id, n] : receipts_) {
    if (n > 1) ids.push_back(id);
  }
  return ids;
}

// Appended as given, with no duplicate check, unlike uploads.
void FakeService::seed(const std::string& game, const std::string& project, std::vector<nlohmann::json> events) {
  std::lock_guard lock(mutex_);
  auto& table = tables_[{game, project}];
  for (auto& e : events) table.push_back(std::move(e));
}

namespace {

// The first query value with this name. Absent means nullopt, which is different from an empty
// value.
std::optional<std::string> param(const Recorded& r, std::string_view name) {
  for (const auto& [k, v] : r.query) {
    if (k == name) return v;
  }
  return std::nullopt;
}

std::string error_body(std::string_view message) { return nlohmann::json{{"error", message}}.dump(); }

// A page ends after an event; the next one starts behind it. The id alone keeps the cursor valid when
// events are added meanwhile.
constexpr std::string_view CURSOR_PREFIX = "after-";

}  // namespace

// Called from the request handler with mutex_ held. Paths other than the games list and game
// routes return nullopt, so the handler falls through to 404. The checks run in this order:
// authorisation, forced failure, then the list, capabilities, upload, and history or delete
// routes.
std::optional<FakeService::Answer> FakeService::cloud(const Recorded& r) {
  // Game ids allow letters, digits, '_' and '-'. The optional "/capabilities" suffix is captured
  // as the second group.
  static const std::regex game_route("/api/v1/desktop/games/([A-Za-z0-9_-]+)/drovane(/capabilities)?");
  std::smatch m;
  const bool list = r.path == GAMES_PATH;
  const bool game = std::regex_match(r.path, m, game_route);
  if (!list && !game) return std::nullopt;

  const auto auth = r.header("Authorization").value_or("");
  if (token_.empty() || auth != "Bearer " + token_) return Answer{401, error_body("unauthorized")};
  // The forced failure applies only after authorisation, so a wrong token still gets 401 rather
  // than the forced status.
  if (auto failing = failing_.find(r.method); failing != failing_.end()) {
    return Answer{failing->second, error_body("failing on purpose")};
  }
  if (list) {
    if (r.method != "GET") return Answer{405, error_body("method")};
    return Answer{200, games_.dump()};
  }

  const std::string game_id = m[1];
  const auto caps_found = capabilities_.find(game_id);
  const nlohmann::json caps = caps_found == capabilities_.end() ? default_capabilities() : caps_found->second;
  if (m[2].matched) {
    if (r.method != "GET") return Answer{405, error_body("method")};
    return Answer{200, caps.dump()};
  }

  if (r.method == "POST") {
    // Parsing doesn't throw, and text that isn't JSON yields a value that is not an object, which
    // the next check refuses with 400.
    const auto body = nlohmann::json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("projectId") || !body["projectId"].is_string() ||
        !body.contains("events") || !body["events"].is_array() || !body.contains("rateVersion") ||
        !body.contains("allowBalance") || !body["allowBalance"].is_boolean()) {
      return Answer{400, error_body("invalid batch")};
    }
    // Compared as JSON values. If the document lacks rateVersion, only a null rateVersion in the
    // batch would match.
    if (body["rateVersion"] != caps.value("rateVersion", nlohmann::json())) {
      return Answer{409, error_body("rate changed")};
    }
    // A document without maxBatchEvents gives 0, which refuses any non-empty batch. With the
    // default, 5001 events exceed 5000 and get 400.
    const auto max = caps.value("maxBatchEvents", std::uint64_t{0});
    if (body["events"].size() > max) return Answer{400, error_body("batch too large")};
    const std::string project = body["projectId"];
    // Every event is validated before any is stored, so one bad event leaves the whole batch
    // unstored.
    for (const auto& e : body["events"]) {
      if (!e.is_object() || !e.contains("event_id") || !e["event_id"].is_string() ||
          e.value("project_id", nlohmann::json()) != project) {
        return Answer{400, error_body("invalid event")};
      }
    }
    auto& table = tables_[{game_id, project}];
    nlohmann::json accepted = nlohmann::json::array();
    nlohmann::json rejected = nlohmann::json::array();
    for (const auto& e : body["events"]) {
      const std::string id = e["event_id"];
      // The receipt is counted before the rejection check, so refused ids are counted too.
      ++receipts_[id];
      if (std::find(rejected_.begin(), rejected_.end(), id) != rejected_.end()) {
        rejected.push_back(id);
        continue;
      }
      // An id already in the table is not stored again but is still reported as accepted, so a
      // resend after a lost answer succeeds. The lookup scans the whole table.
      const bool known = std::any_of(table.begin(), table.end(), [&](const auto& s) { return s["event_id"] == id; });
      if (!known) table.push_back(e);
      accepted.push_back(id);
    }
    return Answer{200, nlohmann::json{{"acceptedEventIds", accepted}, {"rejectedEventIds", rejected}}.dump()};
  }

  // History and delete both need projectId. operator[] then creates an empty table for a pair not
  // seen before.
  const auto project = param(r, "projectId");
  if (!project) return Answer{400, error_body("projectId required")};
  auto& table = tables_[{game_id, *project}];
  if (r.method == "GET") {
    // The default page is 100. A limit must be decimal digits only, from 1 to 100, so "", "0",
    // "101" and "5x" all give 400.
    std::size_t limit = 100;
    if (auto l = param(r, "limit")) {
      char* end = nullptr;
      const unsigned long n = std::strtoul(l->c_str(), &end, 10);
      if (l->empty() || *end != '\0' || n == 0 || n > 100) return Answer{400, error_body("limit")};
      limit = n;
    }
    std::size_t from = 0;
    // The cursor names the last id already sent, and the page starts right after it. An id not in
    // the table gives 400 rather than an empty page.
    if (auto cursor = param(r, "cursor")) {
      if (!cursor->starts_with(CURSOR_PREFIX)) return Answer{400, error_body("cursor")};
      const std::string after = cursor->substr(CURSOR_PREFIX.size());
      auto at = std::find_if(table.begin(), table.end(), [&](const auto& s) { return s["event_id"] == after; });
      if (at == table.end()) return Answer{400, error_body("cursor")};
      from = static_cast<std::size_t>(at - table.begin()) + 1;
    }
    nlohmann::json events = nlohmann::json::array();
    for (std::size_t i = from; i < table.size() && events.size() < limit; ++i) events.push_back(table[i]);
    nlohmann::json next = nullptr;
    // A cursor is given only while events remain after this page. For five events with limit 2,
    // the page from 4 holds e4, and 4 + 1 is not below 5, so nextCursor is null. Whenever this
    // test passes, the page holds at least one event, so back() is never called on an empty page.
    if (from + events.size() < table.size()) next = std::string(CURSOR_PREFIX) + events.back()["event_id"].get<std::string>();
    return Answer{200, nlohmann::json{{"events", events}, {"nextCursor", next}}.dump()};
  }
  if (r.method == "DELETE") {
    // The count is taken before clearing, and a second delete reports 0.
    const std::size_t n = table.size();
    table.clear();
    return Answer{200, nlohmann::json{{"deleted", n}}.dump()};
  }
  // Any other method, such as PUT, gets 405.
  return Answer{405, error_body("method")};
}

void FakeService::start() {
  // One handler serves every method. It chooses the reply under the lock, then runs the upload
  // hook and writes the response outside it.
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    Recorded rec{req.method, req.path, req.target, {}, {}, req.body};
    for (const auto& [k, v] : req.params) rec.query.emplace_back(k, v);
    for (const auto& [k, v] : req.headers) rec.headers.emplace_back(k, v);
    std::optional<Reply> reply;
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      // Recorded before a reply is chosen, so programmed, refused and 404 requests all appear in
      // requests() and hits().
      requests_.push_back(rec);
      // Programmed replies are checked first, so they override the sign-in and cloud routes.
      auto found = programmed_.find({req.method, req.path});
      if (found != programmed_.end()) {
        reply = found->second;
      } else if (req.path == DEVICE_PATH && req.method == "POST") {
        // try_emplace keeps any state set earlier with set_state. Only a token that has no state
        // yet starts as "pending".
        states_.try_emplace(next_sign_in_.first, "pending");
        reply = Reply{200, R"({"token":")" + next_sign_in_.first + R"(","code":")" + next_sign_in_.second + "\"}"};
      } else if (req.path == DEVICE_PATH && req.method == "GET") {
        const auto auth = rec.header("Authorization").value_or("");
        // Strips the 7-character "Bearer " prefix. A missing prefix yields an empty token, which
        // finds no state unless one was set for "".
        const std::string token = auth.starts_with("Bearer ") ? auth.substr(7) : "";
        auto state = states_.find(token);
        reply = state == states_.end() ? Reply{401, R"({"error":"unknown token"})"}
                                       : Reply{200, R"({"status":")" + state->second + "\"}"};
      } else if (auto answer = cloud(rec)) {
        reply = Reply{answer->status, std::move(answer->body)};
        // The hook is copied under the lock and called after it is released, so a hook that calls
        // the service can't deadlock on mutex_.
        if (req.method == "POST") hook = before_upload_;
      } else {
        reply = Reply{404, R"({"error":"not found"})"};
      }
    }
    if (hook) hook();
    res.status = reply->status;
    for (const auto& [k, v] : reply->headers) res.set_header(k, v);
    // The declared length is the whole body, but only the first cut bytes are written. For a
    // 40-byte body cut after 10, the provider writes bytes 0 to 9, and once the offset reaches 10
    // it returns false, so the client sees a short body.
    if (reply->cut_after) {
      auto body = std::make_shared<std::string>(reply->body);
      const std::size_t cut = *reply->cut_after;
      res.set_content_provider(body->size(), "application/json",
                               [body, cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset < cut) {
                                   sink.write(body->data() + offset, cut - offset);
                                   return true;
                                 }
                                 return false;  // drops the connection with the rest unsent
                               });
    } else {
      res.set_content(reply->body, "application/json");
    }
  };
  server_->Get(".*", handle);
  server_->Post(".*", handle);
  server_->Put(".*", handle);
  server_->Delete(".*", handle);
  // Binding first fixes the port before the loop starts. Without a port no test can run, hence the
  // abort.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) std::abort();
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop before the accept loop runs would be missed, and the loop would never end.
  while (!server_->is_running()) std::this_thread::yield();
}

bool make_self_signed(const std::filesystem::path& cert, const std::filesystem::path& key) {
  const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost"
                              " -addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout '" +
                              key.string() + "' -out '" + cert.string() + "' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0 && std::filesystem::exists(cert) && std::filesystem::exists(key);
}

SilentListener::SilentListener() {
  // Binds loopback port 0 so the kernel picks a free port, and listens without ever accepting
  // here, so connections can be made but no byte is ever answered.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) std::abort();
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

SilentListener::~SilentListener() { ::close(fd_); }

// Binds an ephemeral loopback port, reads its number, and closes the socket without listening, so
// nothing here listens on the returned port.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

namespace {

// A listening loopback socket on an ephemeral port.
int listen_loopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Aborts on failure because the relay is useless without its listening socket.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) std::abort();
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// Loops over partial sends. MSG_NOSIGNAL makes a vanished peer return an error instead of raising
// SIGPIPE, and any error or zero-byte send gives false.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One whole request: the head, then as much body as its Content-Length says. Empty when the peer left first
// or the relay is stopping.
std::string read_request(int fd, const std::function<bool()>& stopping) {
  std::string in;
  char buffer[4096];
  // Stays npos until the head is complete. For example, a head ending at index 100 with
  // Content-Length 20 gives 100 + 4 + 20 = 124 bytes wanted.
  std::size_t wanted = std::string::npos;
  while (!stopping()) {
    if (wanted == std::string::npos) {
      const std::size_t head = in.find("\r\n\r\n");
      if (head != std::string::npos) {
        std::size_t length = 0;
        std::smatch m;
        const std::string h = in.substr(0, head);
        // The leading CRLF keeps the request line from matching, and the match ignores case. A
        // head without Content-Length means an empty body.
        if (std::regex_search(h, m, std::regex("\r\ncontent-length:\\s*([0-9]+)", std::regex::icase))) {
          length = std::stoul(m[1]);
        }
        wanted = head + 4 + length;
      }
    }
    if (wanted != std::string::npos && in.size() >= wanted) return in;
    pollfd p{fd, POLLIN, 0};
    // A 100 ms timeout keeps the stopping check running even when the peer sends nothing.
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return {};
    in.append(buffer, static_cast<std::size_t>(n));
  }
  return {};
}

// Close just closes. Reset sets a zero linger so the close sends a reset. HalfStatusLine sends
// part of a status line. HalfBody declares 64 body bytes and sends far fewer. Every case ends in
// close.
void end_with(int fd, Fault fault) {
  switch (fault) {
    case Fault::Close: break;
    case Fault::Reset: {
      linger now{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
      break;
    }
    case Fault::HalfStatusLine: send_all(fd, "HTTP/1.1 20"); break;
    case Fault::HalfBody:
      send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 64\r\n\r\n{\"games\":[");
      break;
  }
  ::close(fd);
}

}  // namespace

// A held request waits until end_held gives it an ending, release_held releases it, or the relay
// stops.
struct FaultRelay::Held {
  std::optional<Fault> ending;
  bool released = false;  // carried on to the service after all
};

FaultRelay::FaultRelay(int upstream_port) : upstream_port_(upstream_port) {
  listener_ = listen_loopback(port_);
  // Writing to this pipe is how the destructor wakes accept_loop out of its unbounded poll.
  if (::pipe2(wake_, O_CLOEXEC) != 0) std::abort();
  acceptor_ = std::thread([this] { accept_loop(); });
}

// stopping_ is set under the lock, and the notify wakes held workers. The pipe write ends
// accept_loop, which is joined before workers_ is taken, so no worker is added afterwards. The
// remaining workers notice stopping within one 100 ms poll.
FaultRelay::~FaultRelay() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  (void)!::write(wake_[1], "x", 1);
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string FaultRelay::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FaultRelay::pass() {
  std::lock_guard lock(mutex_);
  holding_ = false;
}

void FaultRelay::hold() {
  std::lock_guard lock(mutex_);
  holding_ = true;
}

// Gives every currently held request this ending and returns how many got it. The list is cleared,
// so requests held later are unaffected.
std::size_t FaultRelay::end_held(Fault fault) {
  std::size_t ended = 0;
  {
    std::lock_guard lock(mutex_);
    for (auto& h : held_) {
      if (!h->ending) {
        h->ending = fault;
        ++ended;
      }
    }
    held_.clear();
  }
  changed_.notify_all();
  return ended;
}

// Lets every currently held request go on to the upstream service, counting those not already
// ended or released, then clears the list.
std::size_t FaultRelay::release_held() {
  std::size_t released = 0;
  {
    std::lock_guard lock(mutex_);
    for (auto& h : held_) {
      if (!h->ending && !h->released) {
        h->released = true;
        ++released;
      }
    }
    held_.clear();
  }
  changed_.notify_all();
  return released;
}

// Counts every request held since construction. Ending or releasing a request doesn't lower it.
std::size_t FaultRelay::held_total() const {
  std::lock_guard lock(mutex_);
  return held_total_;
}

// Requests held and not yet ended or released, since both operations clear the list.
std::size_t FaultRelay::holding() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

void FaultRelay::accept_loop() {
  for (;;) {
    pollfd p[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // An unbounded poll. Readiness on the pipe means the destructor is stopping, and it is checked
    // before accepting.
    if (::poll(p, 2, -1) <= 0) continue;
    if (p[1].revents) return;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    // Each connection gets its own worker thread, kept in workers_ so the destructor can join it.
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void FaultRelay::serve(int fd) {
  const auto stopping = [this] {
    std::lock_guard lock(mutex_);
    return stopping_;
  };
  // The whole request is read first, so holding is decided per complete request, and a peer that
  // leaves early is closed unanswered.
  const std::string request = read_request(fd, stopping);
  if (request.empty()) {
    ::close(fd);
    return;
  }
  std::unique_lock lock(mutex_);
  // holding_ is read when the request is complete, not when the connection was accepted.
  if (holding_) {
    ++held_total_;
    auto held = std::make_shared<Held>();
    held_.push_back(held);
    changed_.wait(lock, [&] { return held->ending.has_value() || held->released || stopping_; });
    // Stopping overrides a release. A request ended by neither end_held nor a release, which can
    // only happen on stop, is simply closed.
    if (!held->released || stopping_) {
      const Fault fault = held->ending.value_or(Fault::Close);
      lock.unlock();
      end_with(fd, fault);
      return;
    }
  }
  lock.unlock();
  // Passing: the request as it came, then both directions until either side is done.
  const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(upstream_port_));
  // If connecting or forwarding the request upstream fails, the client is closed with no response.
  if (up < 0 || ::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || !send_all(up, request)) {
    if (up >= 0) ::close(up);
    ::close(fd);
    return;
  }
  char buffer[16384];
  bool open = true;
  while (open && !stopping()) {
    pollfd p[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
    if (::poll(p, 2, 100) <= 0) continue;
    // Bytes are copied in both directions. The first closed side, receive error or failed send
    // ends the loop, and both sockets are closed.
    for (int i = 0; i < 2 && open; ++i) {
      if (!p[i].revents) continue;
      const ssize_t n = ::recv(p[i].fd, buffer, sizeof buffer, 0);
      open = n > 0 && send_all(p[1 - i].fd, std::string_view(buffer, static_cast<std::size_t>(n)));
    }
  }
  ::close(up);
  ::close(fd);
}

}  // namespace fake
