/*
 * Turns the time between logic frames into whole 60 Hz ticks and 30 Hz steps. `pace` moves the
 * schedule forward, measures the period, adds it to two carried remainders and publishes the whole
 * parts in the globals, while the object keeps the running totals. `step30` publishes the fixed
 * step instead and drops schedule and remainders, so the next `pace` starts from its own time.
 */
#include "host/graphics/native_logic_rate.hpp"

#include <algorithm>
#include <cmath>

extern "C" {
std::int32_t orv_logic_frame_ticks = 2;
float orv_logic_frame_ticks_f = 2.0f;
std::int32_t orv_logic_step30 = 1;
std::int32_t orv_logic_fps = 30;
float orv_logic_smooth_factor = 0.5f;
std::uint64_t orv_logic_frame_index = 0;
}

namespace orv {

namespace {

constexpr double kVblankUs = 16683.333333333332; // 1001000 / 60
constexpr double kMaxTicks = 4.0;
constexpr double kSlack = 1e-9;

} // namespace

std::uint64_t NativeLogicRate::pace(std::uint64_t now_us) {
    const double now = static_cast<double>(now_us);
    double period = 1000000.0 / fps;
    double t = now;
    if (started) {
        double target = scheduled_us + period;
        if (now - target > 2 * period) {
            target = now;
        }
        scheduled_us = target;
        t = std::max(target, now);
        // A frame called early is measured from its due time, a late one from the real time, so
        // waiting is never granted twice.
        if (!fixed_step) {
            period = t - last_us;
        }
    } else {
        scheduled_us = now;
    }
    last_us = t;
    started = true;

    const double e = std::min(kMaxTicks, period / kVblankUs);
    const double a = tick_fraction + e;
    // The slack lets a sum a rounding error short of a whole tick count as one. At a steady 120
    // fps, e is about 0.4995, so the sums 0.4995, 0.999 and 1.4985 grant 0, 0 and 1.
    const double n = std::floor(a + kSlack);
    tick_fraction = a - n;
    const double b = step30_fraction + 0.5 * e;
    const double h = std::floor(b + kSlack);
    step30_fraction = b - h;
    logic_ticks += static_cast<std::uint64_t>(n);
    logic_steps30 += static_cast<std::uint64_t>(h);

    orv_logic_frame_ticks = static_cast<std::int32_t>(n);
    orv_logic_frame_ticks_f = static_cast<float>(e);
    orv_logic_step30 = static_cast<std::int32_t>(h);
    // Two paces at one instant grant nothing (e = 0): the rate is then the
    // target, never 60 / 0. Below the target 60 / e is small enough to round.
    const double rate = e > 0 ? 60.0 / e : 0;
    if (e <= 0 || rate >= fps) {
        orv_logic_fps = static_cast<std::int32_t>(fps);
    } else {
        orv_logic_fps = static_cast<std::int32_t>(std::max(15L, std::lround(rate)));
    }
    orv_logic_smooth_factor = static_cast<float>(1.0 - std::exp2(-e / 2));
    return static_cast<std::uint64_t>(std::ceil(t));
}

void NativeLogicRate::step30() {
    logic_ticks += 2;
    logic_steps30 += 1;
    orv_logic_frame_ticks = 2;
    orv_logic_frame_ticks_f = 2.0f;
    orv_logic_step30 = 1;
    orv_logic_fps = 30;
    orv_logic_smooth_factor = 0.5f;
    started = false;
    tick_fraction = 0;
    step30_fraction = 0;
}

} // namespace orv
