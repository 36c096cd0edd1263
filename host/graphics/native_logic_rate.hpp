#pragma once
// Logic-rate pacing: how many 60 Hz ticks and 30 Hz steps of game logic each
// logic frame is granted, published in the logic globals that the translated
// game code and the diagnostics read.
//
// At 30 logic frames per second every frame makes the fixed step (2 ticks, 1
// step). At other rates `pace` schedules frames 1,000,000 / fps us apart and
// grants the measured (or, with fixed_step, the nominal) period in vertical-
// blank units of 1001000 / 60 us, capped at 4, carrying fractions over; a pace
// more than two periods late resynchronises the schedule instead of granting
// a burst. Guest thread only.

#include <cstdint>

extern "C" {
// Whole 60 Hz ticks granted to this logic frame.
extern std::int32_t orv_logic_frame_ticks;
// The ticks as a fraction, capped at 4.
extern float orv_logic_frame_ticks_f;
// Whole 30 Hz steps granted.
extern std::int32_t orv_logic_step30;
// The effective logic rate.
extern std::int32_t orv_logic_fps;
// 1 - 2^(-ticks / 2).
extern float orv_logic_smooth_factor;
// Logic frames begun (advanced by the multi-vblank wait only).
extern std::uint64_t orv_logic_frame_index;
}

namespace orv {

struct NativeLogicRate {
    std::uint64_t logic_ticks = 0;
    std::uint64_t logic_steps30 = 0;
    std::uint32_t fps = 30; // 30..240
    double last_us = 0;
    double scheduled_us = 0;
    bool started = false;
    bool fixed_step = false;
    double tick_fraction = 0;
    double step30_fraction = 0;

    // Grants the ticks of one logic frame at now_us; returns the time (us,
    // rounded up) at which that frame is due.
    std::uint64_t pace(std::uint64_t now_us);
    // The fixed 30 Hz step: 2 ticks and 1 step, the globals at their 30 Hz
    // values, the schedule restarted.
    void step30();
};

} // namespace orv
