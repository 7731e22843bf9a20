// The pool the asynchronous commands run on: one worker per core, and one more whenever every worker is
// busy, up to a ceiling, so a task that blocks on a lock or a dialog never holds up the tasks behind it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace platform {

class TaskPool {
 public:
  // Past `max_workers` (never below `core_workers`) a task waits in the queue for a worker to come free.
  TaskPool(std::size_t core_workers, std::size_t max_workers);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // False when no worker could be started for the task; the task is then dropped unrun.
  bool spawn(std::function<void()> task);

  // Workers alive now, and those of them waiting for work (for tests of the growth rule).
  std::size_t workers() const;
  std::size_t idle() const;

  // The process-wide pool, created on first use; it is never torn down, since a worker may still be
  // waiting for a dialog when the loop ends.
  static TaskPool& shared();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform
