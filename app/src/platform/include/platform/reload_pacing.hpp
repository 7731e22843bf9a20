// When a window loads its page again after the page's process ended on its own: at once after a page that
// stayed up, later and later for one that keeps ending soon after it was loaded, so a page that cannot stay
// up never keeps the app busy.
#pragma once

#include <chrono>
#include <optional>

namespace platform {

class ReloadPacing {
 public:
  using Clock = std::chrono::steady_clock;

  // A page that lived this long since its last reload counts as one that stays up.
  static constexpr std::chrono::seconds STAYED_UP{60};
  static constexpr std::chrono::milliseconds FIRST_WAIT{1000};
  static constexpr std::chrono::milliseconds LONGEST_WAIT{30000};

  // The page's process ended at `now`: how long to wait before loading the page again.
  std::chrono::milliseconds ended(Clock::time_point now);

  // The page was loaded again at `now`.
  void reloaded(Clock::time_point now);

 private:
  std::optional<Clock::time_point> last_reload_;
  std::chrono::milliseconds next_wait_ = FIRST_WAIT;
};

}  // namespace platform
