// Logic-rate pacing on given times: the fixed 30 Hz step, the 60 Hz fixed
// step's grants, resynchronisation after falling behind, an odd rate paced on
// schedule, and two paces at one instant.
#include <cmath>
#include <cstdint>

#include <gtest/gtest.h>

#include "host/graphics/native_logic_rate.hpp"

namespace {

using orv::NativeLogicRate;

TEST(NativeLogicRate, TheFixedStepGrantsTwoTicksAndOneStep) {
    NativeLogicRate rate;
    rate.started = true;
    rate.tick_fraction = 0.5;
    rate.pace(1000); // leaves globals of its own
    rate.step30();
    rate.step30();
    EXPECT_EQ(rate.logic_steps30, 2u);
    EXPECT_FALSE(rate.started);
    EXPECT_EQ(rate.tick_fraction, 0.0);
    EXPECT_EQ(rate.step30_fraction, 0.0);
    EXPECT_EQ(orv_logic_frame_ticks, 2);
    EXPECT_EQ(orv_logic_frame_ticks_f, 2.0f);
    EXPECT_EQ(orv_logic_step30, 1);
    EXPECT_EQ(orv_logic_fps, 30);
    EXPECT_EQ(orv_logic_smooth_factor, 0.5f);
}

TEST(NativeLogicRate, SixtyWithTheFixedStepGrantsOneTickAFrameWithARareZero) {
    NativeLogicRate rate;
    rate.fps = 60;
    rate.fixed_step = true;
    std::uint64_t now = 0;
    EXPECT_EQ(rate.pace(now), 0u);
    EXPECT_EQ(orv_logic_frame_ticks, 0); // e = 0.999
    EXPECT_EQ(orv_logic_fps, 60);
    int zeros = 0;
    for (int i = 1; i <= 3000; ++i) {
        now = rate.pace(now);
        if (orv_logic_frame_ticks == 0) {
            ++zeros;
        } else {
            EXPECT_EQ(orv_logic_frame_ticks, 1) << i;
        }
        EXPECT_EQ(orv_logic_fps, 60);
    }
    // About one in a thousand frames grants nothing.
    EXPECT_EQ(zeros, 2);
    EXPECT_NEAR(orv_logic_frame_ticks_f, 0.999, 1e-3);
}

TEST(NativeLogicRate, APaceMoreThanTwoPeriodsLateResynchronises) {
    NativeLogicRate rate;
    rate.fps = 60;
    rate.pace(0);
    EXPECT_EQ(rate.pace(16667), 16667u); // on time: the next period
    // Three periods late: the schedule moves to now, no burst beyond the cap.
    EXPECT_EQ(rate.pace(100000), 100000u);
    EXPECT_EQ(rate.scheduled_us, 100000.0);
    EXPECT_EQ(orv_logic_frame_ticks_f, 4.0f);
    EXPECT_EQ(orv_logic_fps, 15);
    EXPECT_EQ(rate.pace(100000), 116667u);
}

TEST(NativeLogicRate, AnOddRatePacedOnScheduleGrants5994TicksASecond) {
    NativeLogicRate rate;
    rate.fps = 45;
    std::uint64_t now = 1000;
    for (int i = 0; i < 45 * 10; ++i) {
        now = rate.pace(now);
        EXPECT_EQ(orv_logic_fps, 45);
    }
    // Ten seconds: 599.4 vertical-blank units.
    EXPECT_EQ(rate.logic_ticks, 599u);
    EXPECT_EQ(rate.logic_steps30, 299u);
    EXPECT_NEAR(orv_logic_smooth_factor, 1.0 - std::exp2(-1.332 / 2), 1e-3);
}

TEST(NativeLogicRate, TwoPacesAtOneInstantGrantNothingAndKeepTheRate) {
    NativeLogicRate rate;
    rate.fps = 60;
    rate.pace(0);
    // 1.5 periods late (not resynchronised): the frame takes the time now...
    rate.pace(41667);
    const std::uint64_t ticks = rate.logic_ticks;
    // ...and a second pace at that instant measures an empty period.
    rate.pace(41667);
    EXPECT_EQ(rate.logic_ticks, ticks);
    EXPECT_EQ(orv_logic_frame_ticks, 0);
    EXPECT_EQ(orv_logic_frame_ticks_f, 0.0f);
    EXPECT_EQ(orv_logic_fps, 60);
    EXPECT_EQ(orv_logic_smooth_factor, 0.0f);
}

} // namespace
