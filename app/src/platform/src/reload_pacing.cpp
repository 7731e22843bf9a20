#include "platform/reload_pacing.hpp"

#include <algorithm>

namespace platform {

std::chrono::milliseconds ReloadPacing::ended(Clock::time_point now) {
  // The window's first load is not a reload: a page that ends soon after the app started has not yet shown
  // that it cannot stay up.
  if (!last_reload_ || now - *last_reload_ >= STAYED_UP) {
    next_wait_ = FIRST_WAIT;
    return std::chrono::milliseconds(0);
  }
  const std::chrono::milliseconds wait = next_wait_;
  next_wait_ = std::min(next_wait_ * 2, LONGEST_WAIT);
  return wait;
}

void ReloadPacing::reloaded(Clock::time_point now) { last_reload_ = now; }

}  // namespace platform
