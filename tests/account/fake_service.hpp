// A loopback stand-in for the maker's service and downloads site: device sign-in (pending, active,
// expired), an in-memory cloud per game (games list, capabilities, event uploads with acknowledgement,
// history pages, deletion), programmed answers for any path, and a record of every request it was sent.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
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

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
}

namespace fake {

struct Recorded {
  std::string method;
  std::string path;
  std::string target;  // path and query as sent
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
inline constexpr std::string_view GAMES_PATH = "/api/v1/desktop/games";

// "/api/v1/desktop/games/<game>/drovane", the address of one game's cloud.
std::string game_path(std::string_view game);

// What consent requires of a game's capabilities; every game answers it until told otherwise.
nlohmann::json default_capabilities();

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

  // The cloud. Programmed answers (`on`) still win over it. Every cloud call must carry this bearer
  // token; with none configured every one is answered 401.
  void set_token(std::string token);
  void set_games(nlohmann::json list);  // the games list; {"games":[]} until set
  void set_capabilities(const std::string& game, nlohmann::json document);
  // Uploads list this id among the rejected ones and never store it.
  void reject(std::string event_id);
  // Every cloud call of `method` is answered with this status (0: answered normally again).
  void fail(std::string method, int status);
  // Runs inside each upload after it was recorded and before it is answered (on the server's thread).
  void before_upload(std::function<void()> hook);

  // What the cloud holds for one game's project, in the order it was first accepted.
  std::vector<nlohmann::json> stored(const std::string& game, const std::string& project) const;
  // The project id the last upload to `game` named; empty when none came.
  std::string uploaded_project(const std::string& game) const;
  // How often an event id was sent in an upload, accepted or not.
  std::size_t receipts(const std::string& event_id) const;
  // Ids sent in more than one upload.
  std::vector<std::string> sent_twice() const;
  // Puts events into a game's project table as if an earlier upload had brought them.
  void seed(const std::string& game, const std::string& project, std::vector<nlohmann::json> events);

 private:
  void start();
  struct Answer {
    int status;
    std::string body;
  };
  // Under mutex_; nullopt when the path is not one of the cloud's.
  std::optional<Answer> cloud(const Recorded& request);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  bool tls_ = false;

  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Reply> programmed_;
  std::pair<std::string, std::string> next_sign_in_{"tvk_live_signin-token", "AB12-cd34"};
  std::map<std::string, std::string> states_;
  std::vector<Recorded> requests_;

  std::string token_;
  nlohmann::json games_ = {{"games", nlohmann::json::array()}};
  std::map<std::string, nlohmann::json> capabilities_;
  std::map<std::string, int> failing_;
  std::vector<std::string> rejected_;
  std::function<void()> before_upload_;
  std::map<std::pair<std::string, std::string>, std::vector<nlohmann::json>> tables_;
  std::map<std::string, std::size_t> receipts_;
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

// How a relay ends a connection it holds: closed, reset, after half a status line, or after the headers
// and half the body they announce.
enum class Fault { Close, Reset, HalfStatusLine, HalfBody };

// A loopback relay in front of another origin on 127.0.0.1. While passing it carries every connection
// through unchanged; while holding it reads each new request and answers nothing until `end_held` or
// `release_held`.
class FaultRelay {
 public:
  explicit FaultRelay(int upstream_port);
  ~FaultRelay();
  FaultRelay(const FaultRelay&) = delete;
  FaultRelay& operator=(const FaultRelay&) = delete;

  std::string origin() const;
  void pass();
  void hold();
  // Ends every connection held now with the fault; the count of those ended.
  std::size_t end_held(Fault fault);
  // Carries every connection held now on to the service, as if it had passed; the count of those carried.
  std::size_t release_held();
  // Requests that arrived while holding, ended or not.
  std::size_t held_total() const;
  // Connections held now.
  std::size_t holding() const;

 private:
  struct Held;
  void accept_loop();
  void serve(int fd);

  int upstream_port_ = 0;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  bool holding_ = false;
  std::vector<std::shared_ptr<Held>> held_;
  std::size_t held_total_ = 0;
  std::vector<std::thread> workers_;
};

}  // namespace fake
