#include "fake_service.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <httplib.h>
#include <strings.h>

namespace fake {

std::optional<std::string> Recorded::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return std::nullopt;
}

FakeService::FakeService() : server_(std::make_unique<httplib::Server>()) { start(); }

FakeService::FakeService(const std::filesystem::path& cert, const std::filesystem::path& key)
    : server_(std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str())), tls_(true) {
  start();
}

FakeService::~FakeService() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeService::origin() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void FakeService::on(std::string method, std::string path, Reply reply) {
  std::lock_guard lock(mutex_);
  programmed_[{std::move(method), std::move(path)}] = std::move(reply);
}

void FakeService::next_sign_in(std::string token, std::string code) {
  std::lock_guard lock(mutex_);
  next_sign_in_ = {std::move(token), std::move(code)};
}

void FakeService::set_state(const std::string& token, std::string state) {
  std::lock_guard lock(mutex_);
  states_[token] = std::move(state);
}

std::vector<Recorded> FakeService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakeService::hits(std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& r : requests_) n += r.path == path ? 1 : 0;
  return n;
}

void FakeService::start() {
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    Recorded rec{req.method, req.path, {}, {}, req.body};
    for (const auto& [k, v] : req.params) rec.query.emplace_back(k, v);
    for (const auto& [k, v] : req.headers) rec.headers.emplace_back(k, v);
    std::optional<Reply> reply;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(rec);
      auto found = programmed_.find({req.method, req.path});
      if (found != programmed_.end()) {
        reply = found->second;
      } else if (req.path == DEVICE_PATH && req.method == "POST") {
        states_.try_emplace(next_sign_in_.first, "pending");
        reply = Reply{200, R"({"token":")" + next_sign_in_.first + R"(","code":")" + next_sign_in_.second + "\"}"};
      } else if (req.path == DEVICE_PATH && req.method == "GET") {
        const auto auth = rec.header("Authorization").value_or("");
        const std::string token = auth.starts_with("Bearer ") ? auth.substr(7) : "";
        auto state = states_.find(token);
        reply = state == states_.end() ? Reply{401, R"({"error":"unknown token"})"}
                                       : Reply{200, R"({"status":")" + state->second + "\"}"};
      } else {
        reply = Reply{404, R"({"error":"not found"})"};
      }
    }
    res.status = reply->status;
    for (const auto& [k, v] : reply->headers) res.set_header(k, v);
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

}  // namespace fake
