#pragma once
// The calling thread's own processor time, the host's stand-in for a thread
// cycle counter: it grows only while the thread runs, so frame profiles can
// tell the guest thread's work from its waits.

#include <cstdint>

namespace orv::platform {

// Nanoseconds of processor time the calling thread has used (0 when the host
// cannot tell).
std::uint64_t thread_cycle_time();

} // namespace orv::platform
