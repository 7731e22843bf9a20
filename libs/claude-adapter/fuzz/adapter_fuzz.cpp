// Arbitrary bytes through the hook payload and report readers and a real adapter; no input may crash,
// throw, or yield an event that fails its own gate or does not survive its record form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "claude_adapter/adapter.hpp"

namespace {

const claude_adapter::Adapter& adapter() {
  // Rooted at "/" so that any existing "cwd" lies inside and the fuzzer reaches the event building.
  static const claude_adapter::Adapter instance = [] {
    telemetry_core::Identity::Key key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
    auto made = claude_adapter::Adapter::create("/", telemetry_core::Identity(key), "fuzz");
    if (!made) std::abort();
    return std::move(*made);
  }();
  return instance;
}

void check(const telemetry_core::Event& event) {
  if (!event.validate()) std::abort();
  auto again = telemetry_core::Event::from_record(event.to_record());
  if (!again || !(*again == event)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const bool hook_read = claude_adapter::read_hook(bytes).has_value();
  const bool report_read = claude_adapter::read_report(bytes).has_value();

  auto observed = adapter().observe(bytes, 1'700'000'000'000);
  if (observed && !hook_read) std::abort();
  if (observed && *observed) check(**observed);

  auto reported = adapter().report(bytes, 1'700'000'000'000);
  if (reported && !report_read) std::abort();
  if (reported) check(*reported);
  return 0;
}
