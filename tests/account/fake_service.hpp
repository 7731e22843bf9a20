// A loopback stand-in for the maker's service and downloads site: device sign-in (pending, active,
// expired), programmed answers for any other path, and a record of every request it was sent.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace fake {

struct Recorded {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header, names compared without case; none when it was not sent.
  std::optional<std::string> header(std::string_view name) const;
};

struct Reply {
  Reply() = default;
  Reply(int status_, std::string body_, std::vector<std::pair<std::string, std::string>> headers_ = {},
        std::optional<std::size_t> cut_after_ = std::nullopt)
      : status(status_), body(std::move(body_)), headers(std::move(headers_)), cut_after(cut_after_) {}

  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Announce the whole body's length, send only this many bytes of it, then drop the connection.
  std::optional<std::size_t> cut_after;
};

inline constexpr std::string_view DEVICE_PATH = "/api/v1/desktop/device";

class FakeService {
 public:
  // Plain HTTP on 127.0.0.1 with an ephemeral port.
  FakeService();
  // HTTPS with the given certificate and key files.
  FakeService(const std::filesystem::path& cert, const std::filesystem::path& key);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" (or https).
  std::string origin() const;

  // Answer `method path` with `reply` from now on (replaces the device sign-in's own answers too).
  void on(std::string method, std::string path, Reply reply);

  // What the next device sign-in start hands out, and the state its token is in when polled.
  void next_sign_in(std::string token, std::string code);
  void set_state(const std::string& token, std::string state);  // "pending", "active", "expired"

  std::vector<Recorded> requests() const;
  std::size_t hits(std::string_view path) const;

 private:
  void start();

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  bool tls_ = false;

  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Reply> programmed_;
  std::pair<std::string, std::string> next_sign_in_{"tvk_live_signin-token", "AB12-cd34"};
  std::map<std::string, std::string> states_;
  std::vector<Recorded> requests_;
};

// A certificate for 127.0.0.1 and localhost signed by nothing but itself, made with the openssl command.
// False when it could not be made.
bool make_self_signed(const std::filesystem::path& cert, const std::filesystem::path& key);

// A loopback listener that accepts connections and never answers on them.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port on which nothing listens (bound, then closed again).
int closed_port();

}  // namespace fake
