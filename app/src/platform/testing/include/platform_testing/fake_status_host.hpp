// A status-notifier watcher with a host on the session bus, standing in for a desktop panel in tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace platform_testing {

class FakeStatusHost {
 public:
  // Takes the watcher's well-known name on the session bus at once; null when the bus or name is not to
  // be had. Call before the status-bar icon is created.
  static std::unique_ptr<FakeStatusHost> start();
  ~FakeStatusHost();

  // The services that registered an item so far.
  std::vector<std::string> items() const;

  struct Impl;

 private:
  explicit FakeStatusHost(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform_testing
