// The monitor's process-wide command lock, held for the whole body of every project-changing command.
#pragma once

#include <type_traits>

#include "skill_monitor/error.hpp"
#include "support/poisonable_mutex.hpp"
#include "support/try.hpp"

namespace skill_monitor {

// Guards no data; it serialises the commands that read or change the project list and private files.
extern support::PoisonableMutex LOCK;

// A broken lock answers with the generic text.
Result<support::PoisonableMutex::Guard> take_lock();

// Runs a body that returns a Result; an exception that escapes it becomes the generic text.
template <class F>
auto contained(F&& body) -> std::invoke_result_t<F&> {
  try {
    return body();
  } catch (...) {
    return std::unexpected(err());
  }
}

// Runs a command body under LOCK. An exception escaping the body breaks LOCK for the rest of the
// process (the guard sees the unwinding) and answers with the generic text.
template <class F>
auto locked(F&& body) -> std::invoke_result_t<F&> {
  return contained([&]() -> std::invoke_result_t<F&> {
    DROVANE_TRY(guard, take_lock());
    return body();
  });
}

}  // namespace skill_monitor
