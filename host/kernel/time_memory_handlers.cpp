// Wall clock, time zone, memory copy, power tick and volatile memory.
#include "host/kernel/time_memory_handlers.hpp"

#include <vector>

#include "host/kernel/bootstrap_services.hpp"
#include "host/platform/local_time.hpp"

namespace orv {

namespace {

constexpr std::uint64_t kMicrosecondsPerSecond = 1000000;

// Microseconds since 1970-01-01 UTC of the guest's wall clock (unsigned, as
// the game sees it).
std::uint64_t unix_time_us(BootstrapServices &services) {
    return services.wall_clock_origin_us + services.now_us() -
           static_cast<std::uint64_t>(BootstrapServices::kMicrosecondsBefore1970);
}

} // namespace

void wall_clock_seconds(BootstrapServices &services, strata::Runtime &runtime, strata::AllegrexContext &ctx,
                        std::uint32_t) {
    const auto seconds = static_cast<std::uint32_t>(unix_time_us(services) / kMicrosecondsPerSecond);
    const std::uint32_t out = ctx.gpr[4];
    if (out != 0) {
        if (!runtime.memory().contains(out, 4)) {
            ctx.gpr[2] = kErrorBadAddress;
            return;
        }
        runtime.memory().store32(out, seconds);
    }
    ctx.gpr[2] = seconds;
}

void time_of_day(BootstrapServices &services, strata::Runtime &runtime, strata::AllegrexContext &ctx, std::uint32_t) {
    strata::GuestMemory &memory = runtime.memory();
    const std::uint64_t unix_us = unix_time_us(services);
    const std::uint32_t time_out = ctx.gpr[4];
    const std::uint32_t zone_out = ctx.gpr[5];
    if (time_out != 0) {
        if (!memory.contains(time_out, 8)) {
            ctx.gpr[2] = kErrorBadAddress;
            return;
        }
        memory.store32(time_out, static_cast<std::uint32_t>(unix_us / kMicrosecondsPerSecond));
        memory.store32(time_out + 4, static_cast<std::uint32_t>(unix_us % kMicrosecondsPerSecond));
    }
    if (zone_out != 0) {
        if (!memory.contains(zone_out, 8)) {
            ctx.gpr[2] = kErrorBadAddress; // the time written above stays
            return;
        }
        // The offset in effect now: the local tick of this moment less the
        // UTC tick is the standard offset plus any daylight saving.
        const std::uint64_t tick = unix_us + platform::kTick1970;
        const auto east_us = static_cast<std::int64_t>(platform::utc_to_local_tick(tick) - tick);
        const auto minutes_west =
            static_cast<std::int32_t>(-east_us / 60 / static_cast<std::int64_t>(kMicrosecondsPerSecond));
        const bool daylight =
            platform::local_daylight_saving_at(static_cast<std::int64_t>(unix_us / kMicrosecondsPerSecond));
        memory.store32(zone_out, static_cast<std::uint32_t>(minutes_west));
        memory.store32(zone_out + 4, daylight ? 1 : 0);
    }
    ctx.gpr[2] = 0;
}

void dmac_memcpy(BootstrapServices &, strata::Runtime &runtime, strata::AllegrexContext &ctx, std::uint32_t) {
    strata::GuestMemory &memory = runtime.memory();
    const std::uint32_t destination = ctx.gpr[4];
    const std::uint32_t source = ctx.gpr[5];
    const std::uint32_t size = ctx.gpr[6];
    if (!memory.contains(source, size) || !memory.contains(destination, size)) {
        ctx.gpr[2] = kErrorBadAddress;
        return;
    }
    // Through a buffer: overlapping ranges copy as the source was.
    std::vector<std::uint8_t> bytes(size);
    memory.copy_out(source, bytes);
    memory.copy_in(destination, bytes);
    ctx.gpr[2] = 0;
}

void power_tick(BootstrapServices &, strata::Runtime &, strata::AllegrexContext &ctx, std::uint32_t) {
    // The game window keeps the host's screen saver and idle sleep off for
    // as long as it is open, so there is no idle timer left to reset here.
    ctx.gpr[2] = 0;
}

void volatile_mem_lock(BootstrapServices &services, strata::Runtime &runtime, strata::AllegrexContext &ctx,
                       std::uint32_t) {
    strata::GuestMemory &memory = runtime.memory();
    const std::uint32_t address_out = ctx.gpr[5];
    const std::uint32_t size_out = ctx.gpr[6];
    if (ctx.gpr[4] != 0) {
        ctx.gpr[2] = kErrorVolatileArgument;
    } else if (services.volatile_memory_locked) {
        ctx.gpr[2] = kErrorVolatileState;
    } else if ((address_out != 0 && !memory.contains(address_out, 4)) ||
               (size_out != 0 && !memory.contains(size_out, 4))) {
        ctx.gpr[2] = kErrorBadAddress;
    } else {
        services.volatile_memory_locked = true;
        if (address_out != 0) {
            memory.store32(address_out, kVolatileMemoryBase);
        }
        if (size_out != 0) {
            memory.store32(size_out, kVolatileMemorySize);
        }
        ctx.gpr[2] = 0;
    }
}

void volatile_mem_unlock(BootstrapServices &services, strata::Runtime &, strata::AllegrexContext &ctx, std::uint32_t) {
    if (ctx.gpr[4] != 0) {
        ctx.gpr[2] = kErrorVolatileArgument;
    } else if (!services.volatile_memory_locked) {
        ctx.gpr[2] = kErrorVolatileState;
    } else {
        services.volatile_memory_locked = false;
        ctx.gpr[2] = 0;
    }
}

} // namespace orv
