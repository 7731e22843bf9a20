#include "allocation_faults.hpp"

#include <cstdlib>
#include <new>

namespace allocation_faults {
namespace {
thread_local bool armed_here = false;
}  // namespace

void fail_large(bool armed) { armed_here = armed; }

}  // namespace allocation_faults

// In a file of its own, so that no caller inlines the pair and mistakes free for a mismatch.
void* operator new(std::size_t n) {
  if (allocation_faults::armed_here && n >= allocation_faults::LARGE) throw std::bad_alloc();
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
