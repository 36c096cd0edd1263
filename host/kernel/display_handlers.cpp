// sceDisplay on the display controller of the service object. Waits park
// the calling thread with WaitKind::Delay and a time-out; the heartbeat
// advances the display to the guest time after every system call.
#include "host/kernel/display_handlers.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "host/kernel/bootstrap_services.hpp"
#include "host/kernel/sync_handlers.hpp"
#include "strata/hex.hpp"

namespace orv {

namespace {

constexpr std::uint32_t kErrorInvalidArgument = 0x80000107u;
constexpr std::uint64_t kEventVblankWait = 5;
constexpr std::uint64_t kEventFrameBuffer = 8;

// Read once, on the first plain wait.
bool lossy_vblank() {
    static const bool set = std::getenv("ORV_LOSSY_VBLANK") != nullptr;
    return set;
}

void wait_delay(BootstrapServices &s, strata::AllegrexContext &ctx, std::uint64_t timeout_us, bool callbacks) {
    ctx.gpr[2] = 0;
    s.block_wait(ctx, WaitKind::Delay, 0, 0, 0, 0, 0, timeout_us, callbacks);
}

} // namespace

void display_set_mode(BootstrapServices &s, strata::Runtime &, strata::AllegrexContext &ctx, std::uint32_t) {
    const std::uint32_t result = s.display.set_mode(ctx.gpr[4], ctx.gpr[5], ctx.gpr[6]);
    if (s.display.window) {
        // The heartbeat stops the run once the player closes the window; the
        // live pad and the key latch count from now on, and the pad reads
        // neutral while a dialog is over the window.
        s.window_closed = &s.display.window->closed;
        s.pad_source.window = s.pad_source.window_keys;
        s.pad_source.modal = &s.display.window->modal_open;
    }
    s.log("DisplaySetMode width=" + std::to_string(ctx.gpr[5]) + " height=" + std::to_string(ctx.gpr[6]));
    ctx.gpr[2] = result;
}

void display_set_frame_buffer(BootstrapServices &s, strata::Runtime &, strata::AllegrexContext &ctx, std::uint32_t) {
    const std::uint32_t address = ctx.gpr[4];
    s.record_event(kEventFrameBuffer, address);
    const std::uint32_t result = s.display.set_buffer(address, ctx.gpr[5], ctx.gpr[6], ctx.gpr[7]);
    // A frame stream (replay verification) would close its frame here; none
    // is ever attached in this build.
    s.log("DisplaySetFrameBuffer address=" + strata::hex32(address) + " stride=" + std::to_string(ctx.gpr[5]) +
          " format=" + std::to_string(ctx.gpr[6]) + " sync=" + std::to_string(ctx.gpr[7]));
    ctx.gpr[2] = result;
}

void display_vblank_count(BootstrapServices &s, strata::Runtime &, strata::AllegrexContext &ctx, std::uint32_t) {
    ctx.gpr[2] = static_cast<std::uint32_t>(s.vblank_count_now());
}

void display_wait_vblank(BootstrapServices &s, strata::Runtime &, strata::AllegrexContext &ctx, std::uint32_t) {
    const std::uint64_t now = s.now_us();
    const std::uint64_t v = s.display.vblank_count(now);
    std::uint64_t &target = s.vblank_waiters[current_uid()];
    const std::uint64_t from = target == 0 || lossy_vblank() ? v : target;
    const std::uint64_t next = v >= from + 5 ? v + 1 : from + 1;
    target = next;
    if (next <= v) {
        ++s.vblank_caught_up;
        ctx.gpr[2] = 0;
        return;
    }
    wait_delay(s, ctx, std::max<std::uint64_t>(1, s.display.vblank_time(next) - now), false);
}

void display_wait_vblank_cb(BootstrapServices &s, strata::Runtime &, strata::AllegrexContext &ctx, std::uint32_t) {
    if (!run_callbacks_before_wait(s, ctx)) {
        return;
    }
    ++s.vblank_waits[0];
    const std::uint64_t now = s.now_us();
    const std::uint32_t fps = s.logic_rate.fps;
    std::uint64_t timeout = 0;
    if (fps == 30) {
        s.vblank_wait_last_us = 0;
        const std::uint64_t v = s.display.vblank_count(now);
        timeout = static_cast<std::uint32_t>(s.display.vblank_time(v + 1) - now);
    } else {
        const std::uint64_t period = 1000000 / fps;
        std::uint64_t &deadline = s.vblank_wait_last_us;
        if (deadline <= now || deadline > now + 2 * period) {
            deadline = now + period;
        }
        timeout = deadline - now;
        s.display.latch_count = 0;
        s.display.show_pending();
    }
    wait_delay(s, ctx, timeout, true);
}

void display_wait_vblank_multi_cb(BootstrapServices &s, strata::Runtime &, strata::AllegrexContext &ctx,
                                  std::uint32_t) {
    const std::uint32_t cycles = ctx.gpr[4];
    if (static_cast<std::int32_t>(cycles) < 1) {
        ctx.gpr[2] = kErrorInvalidArgument;
        return;
    }
    if (!run_callbacks_before_wait(s, ctx)) {
        return;
    }
    // The render-scale schedule (ORV_SCALE_SCHEDULE) steps here once the
    // renderer has an internal scale to set.
    const std::uint32_t fps = s.logic_rate.fps;
    s.controls.period_override = fps == 30 ? 0 : 1000000 / fps;
    s.display.apply_latch(fps);
    std::uint32_t count = cycles;
    std::uint64_t due = 0;
    if (fps == 30) {
        s.logic_rate.step30();
    } else {
        s.display.latch_count = 0;
        s.display.show_pending();
        due = s.logic_rate.pace(s.now_us());
        // This frame is paced: the vertical-blank tick does not pace it again.
        s.vblank_wait_paced = true;
        count = 1;
    }
    // Outstanding presents are waited for here once a render thread exists.
    ++s.vblank_waits[std::min<std::uint32_t>(count, 3)];
    ++orv_logic_frame_index;
    const std::uint64_t now = s.now_us();
    const std::uint64_t delay = fps == 30 ? s.display.until_vblank(now, count) : due > now ? due - now : 1;
    s.record_event(kEventVblankWait, delay);
    s.log("DisplayWaitVblankStartMultiCB cycles=" + std::to_string(count) + " elapsed_us=" + std::to_string(now) +
          " delay_us=" + std::to_string(delay));
    wait_delay(s, ctx, delay, true);
}

} // namespace orv
