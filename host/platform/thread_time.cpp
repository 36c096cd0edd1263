/*
 * Folds the calling thread's CPU clock into one nanosecond count: 2 s and 5 ns give 2000000005.
 */
#include "host/platform/thread_time.hpp"

#include <ctime>

namespace orv::platform {

std::uint64_t thread_cycle_time() {
    timespec now{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) {
        return 0;
    }
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
}

} // namespace orv::platform
