// Test-only ways into the window's page. Defined only in drovane_platform_page_testing, which only test
// binaries link: the release window has no code that runs scripts in its page or widens its navigation lock.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/web_window.hpp"

namespace platform_testing {

struct PageSettings {
  // Added at document start before the bridge, for tests that watch the page from its first line.
  std::vector<std::string> early_scripts;
  // Lets the view reach an address the navigation lock would refuse, so the bridge's own origin check can
  // be seen to act alone.
  std::function<bool(std::string_view uri)> also_navigable;
};

// Applies to every window created after it, until the next call. Main thread.
void use_page_settings(PageSettings settings);

// Runs a script in the page (an async function body may `await`) and answers with its value as JSON text,
// or the script's error. Main thread.
void evaluate(platform::WebWindow& window, const std::string& body,
              std::function<void(std::expected<std::string, std::string>)> done);

// The same from another thread, which waits for the answer; none if there is none within `bound`. Not on
// the main thread, which has to run the script.
std::optional<std::expected<std::string, std::string>> evaluate_and_wait(platform::WebWindow& window,
                                                                         std::string body,
                                                                         std::chrono::milliseconds bound);

}  // namespace platform_testing
