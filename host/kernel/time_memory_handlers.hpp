#pragma once
// The wall-clock queries, the memory copy, the power tick and the volatile
// memory lock (UtilsForUser, sceDmac, sceSuspendForUser).
//
// Wall-clock time is the service object's wall_clock_origin_us plus guest time,
// so it stands still with guest time. The time-of-day query reports the host
// zone in effect at that moment (TZ when set), as minutes west of UTC with
// daylight saving included, and whether daylight saving is in effect.

#include "host/kernel/kernel_handlers.hpp"

namespace orv {

inline constexpr std::uint32_t kErrorBadAddress = 0x80000103;
inline constexpr std::uint32_t kErrorVolatileArgument = 0x80000107;
inline constexpr std::uint32_t kErrorVolatileState = 0x802B0200;
inline constexpr std::uint32_t kVolatileMemoryBase = 0x08400000;
inline constexpr std::uint32_t kVolatileMemorySize = 0x00400000;

KernelHandler wall_clock_seconds; // UtilsForUser 0x27CC57F0
KernelHandler time_of_day;        // UtilsForUser 0x71EC4271
KernelHandler dmac_memcpy;        // sceDmac 0x617F3FE6
KernelHandler power_tick;
KernelHandler volatile_mem_lock;
KernelHandler volatile_mem_unlock;

} // namespace orv
