// The small kernel queries: guest time, the main module's id, the standard
// stream descriptors, the data-cache write-back and the exit request.
#include "host/kernel/bootstrap_services.hpp"
#include "host/kernel/kernel_handlers.hpp"
#include "strata/hex.hpp"

namespace orv {

namespace {

constexpr std::uint32_t kErrorUnknownModule = 0x8002012E;

} // namespace

void system_time_low(BootstrapServices &services, strata::Runtime &, strata::AllegrexContext &ctx, std::uint32_t) {
    services.time_call_counts[0] += 1;
    // Only the low 32 bits are returned, so the guest sees the value wrap to 0 after 0xFFFFFFFF.
    ctx.gpr[2] = static_cast<std::uint32_t>(services.now_us());
}

void system_time_wide(BootstrapServices &services, strata::Runtime &, strata::AllegrexContext &ctx, std::uint32_t) {
    services.time_call_counts[1] += 1;
    // Read once so that both halves come from the same instant. A time of 0x100000005 gives 5 in
    // gpr 2 and 1 in gpr 3.
    const std::uint64_t now = services.now_us();
    ctx.gpr[2] = static_cast<std::uint32_t>(now);
    ctx.gpr[3] = static_cast<std::uint32_t>(now >> 32);
}

// Same value as system_time_low, but the call isn't counted.
void guest_clock(BootstrapServices &services, strata::Runtime &, strata::AllegrexContext &ctx, std::uint32_t) {
    ctx.gpr[2] = static_cast<std::uint32_t>(services.now_us());
}

void dcache_writeback_all(BootstrapServices &, strata::Runtime &, strata::AllegrexContext &ctx, std::uint32_t) {
    // Guest memory is host memory: a fence makes the stores visible to the
    // raster workers, nothing else is needed.
    strata::GuestMemory::memory_barrier();
    ctx.gpr[2] = 0;
}

// The answer comes from the registration, so one handler can serve several streams.
void standard_stream(BootstrapServices &, strata::Runtime &, strata::AllegrexContext &ctx, std::uint32_t value) {
    ctx.gpr[2] = value;
}

void module_id_query(BootstrapServices &services, strata::Runtime &, strata::AllegrexContext &ctx, std::uint32_t) {
    ctx.gpr[2] = services.module_id;
}

void module_id_by_address(BootstrapServices &services, strata::Runtime &, strata::AllegrexContext &ctx, std::uint32_t) {
    // Drops the top three address bits, so cached and uncached aliases of an address find the same
    // segment.
    const std::uint32_t m = ctx.gpr[4] & 0x1FFFFFFFu;
    const auto &segments = services.image.segments();
    for (std::size_t i = 0; i < segments.size(); ++i) {
        // Only loadable segments are matched against the address.
        if (segments[i].type != strata::kElfSegmentLoad) {
            continue;
        }
        const std::uint32_t start = services.image.segment_runtime_address(i, BootstrapServices::kLoadBase);
        // Testing start first keeps m - start from wrapping, and comparing the difference avoids
        // adding start and memsz, which could overflow. For start 0x08804000 and memsz 0x1000,
        // 0x08804FFF matches and 0x08805000 doesn't.
        if (start <= m && m - start < segments[i].memsz) {
            services.log("GetModuleIdByAddress=" + strata::hex32(m) + " id=" + strata::hex32(services.module_id));
            ctx.gpr[2] = services.module_id;
            return;
        }
    }
    ctx.gpr[2] = kErrorUnknownModule;
}

// Leaves gpr 2 as it was; the request only reaches the runtime as a stop.
void exit_game(BootstrapServices &, strata::Runtime &runtime, strata::AllegrexContext &, std::uint32_t) {
    runtime.stop("ENCORE requested ExitGame");
}

} // namespace orv
