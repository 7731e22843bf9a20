/*
 * Holds one process-wide poisonable mutex and hands out its guard, returning an error when locking
 * fails.
 */
#include "skill_monitor/command_lock.hpp"

namespace skill_monitor {

support::PoisonableMutex LOCK;

Result<support::PoisonableMutex::Guard> take_lock() {
  auto guard = LOCK.lock();
  if (!guard) return std::unexpected(err());
  return std::move(*guard);
}

}  // namespace skill_monitor
