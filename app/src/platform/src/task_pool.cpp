#include "platform/task_pool.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace platform {
namespace {
// Workers beyond the core count leave after this long without work.
constexpr auto SPARE_IDLE = std::chrono::seconds(20);
// Blocked tasks are few (a dialog, the cloud lock's waiters); a burst past this many is a fault to absorb
// by queueing, not by starting threads without end.
constexpr std::size_t SHARED_CEILING = 64;
}  // namespace

struct TaskPool::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  std::size_t core = 1;
  std::size_t ceiling = 1;
  std::size_t workers = 0;
  std::size_t idle = 0;
  bool stopping = false;
};

namespace {

void work(std::shared_ptr<TaskPool::State> s) {
  std::unique_lock lock(s->mutex);
  for (;;) {
    if (s->queue.empty()) {
      if (s->stopping) break;
      ++s->idle;
      const bool spare = s->workers > s->core;
      bool woke = true;
      if (spare) {
        woke = s->wake.wait_for(lock, SPARE_IDLE, [&] { return !s->queue.empty() || s->stopping; });
      } else {
        s->wake.wait(lock, [&] { return !s->queue.empty() || s->stopping; });
      }
      --s->idle;
      if (!woke && s->queue.empty() && s->workers > s->core) break;
      continue;
    }
    auto task = std::move(s->queue.front());
    s->queue.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
    }
    task = nullptr;  // whatever the task owned goes before the worker waits again
    lock.lock();
  }
  --s->workers;
}

}  // namespace

TaskPool::TaskPool(std::size_t core_workers, std::size_t max_workers) : state_(std::make_shared<State>()) {
  state_->core = core_workers == 0 ? 1 : core_workers;
  state_->ceiling = std::max(state_->core, max_workers);
}

TaskPool::~TaskPool() {
  std::lock_guard lock(state_->mutex);
  state_->stopping = true;
  state_->wake.notify_all();
}

bool TaskPool::spawn(std::function<void()> task) {
  std::unique_lock lock(state_->mutex);
  if (state_->stopping) return false;
  state_->queue.push_back(std::move(task));
  // Every idle worker may already be spoken for by queued tasks; only a spare one takes this task at once.
  if (state_->idle >= state_->queue.size() || state_->workers >= state_->ceiling) {
    state_->wake.notify_one();
    return true;
  }
  try {
    std::thread(work, state_).detach();
    ++state_->workers;
  } catch (const std::system_error&) {
    // No new thread: a busy worker takes the task when it is free, unless there is none at all.
    if (state_->workers == 0) {
      state_->queue.pop_back();
      return false;
    }
  }
  return true;
}

std::size_t TaskPool::workers() const {
  std::lock_guard lock(state_->mutex);
  return state_->workers;
}

std::size_t TaskPool::idle() const {
  std::lock_guard lock(state_->mutex);
  return state_->idle;
}

TaskPool& TaskPool::shared() {
  const std::size_t cores = std::thread::hardware_concurrency();
  static TaskPool* pool = new TaskPool(cores, std::max(SHARED_CEILING, 2 * cores));
  return *pool;
}

}  // namespace platform
