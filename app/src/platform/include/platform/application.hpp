// The desktop application object: the display connection, the single-instance identity on the session bus
// and the main loop.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace platform {

class Application {
 public:
  // Opens the display; its absence (or any other reason the toolkit cannot start) is the error.
  static std::expected<std::unique_ptr<Application>, std::string> create(const std::string& identifier);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Runs the loop until `quit`. `ready` runs once when the loop first becomes active (its error ends the
  // run with "Failed to setup app: " on standard error and status 1); `reopen` runs whenever the running
  // instance is activated again, also by a second launch, which hands over and ends.
  int run(std::function<std::expected<void, std::string>()> ready, std::function<void()> reopen);

  // Ends the loop; `run` then answers `code`. Never vetoed.
  void quit(int code);

  struct Impl;

 private:
  explicit Application(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
