// Lack of memory on demand for a test binary: its replacement of the global operator new fails large
// allocations of the calling thread while armed, as a buffer's growth would on a machine out of memory.
#pragma once

#include <cstddef>

namespace allocation_faults {

// Allocations of at least this many bytes fail with std::bad_alloc while armed.
inline constexpr std::size_t LARGE = std::size_t{1} << 19;

// Arms or disarms it for the calling thread only; other threads (a loopback service) are untouched.
void fail_large(bool armed);

}  // namespace allocation_faults
