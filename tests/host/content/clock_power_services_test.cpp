// The clock, power, headphone and language functions as the service object
// registers them: the registration rows reach the handlers, which work on the
// service object's own state (slots, language, callbacks, clock statistics).

#include <gtest/gtest.h>

#include "tests/host/content/services_fixture.hpp"

namespace orv {
namespace {

using test::ServicesTest;

constexpr std::uint32_t kOut = 0x08E00000;

class ServicesClockPower : public ServicesTest {};

TEST_F(ServicesClockPower, CurrentTickFromTheRealTimeBaseAndTheGuestClock) {
    clock.advance(2500000);
    clock.system_us += 777; // the base was taken at construction
    EXPECT_EQ(call("sceRtc", 0x3F7AD767, {kOut}), 0u);
    const std::uint64_t tick = sample.runtime.memory().load32(kOut) |
                               static_cast<std::uint64_t>(sample.runtime.memory().load32(kOut + 4)) << 32;
    EXPECT_EQ(tick, 1700000000000000ull + BootstrapServices::kMicrosecondsBefore1970 + 2500000);
    EXPECT_EQ(services->time_call_counts[2], 1u);
}

TEST_F(ServicesClockPower, PowerCallbacksUseTheSlotsAndNotifyTheCallback) {
    services->callbacks[0x50] = BootstrapServices::Callback{0x50, 0x08804100, 0, 1, "power", 0, 0};
    EXPECT_EQ(call("scePower", 0x04B7766E, {0xFFFFFFFF, 0x50}), 0u);
    EXPECT_EQ(call("scePower", 0x04B7766E, {3, 0x50}), 0u);
    EXPECT_EQ(call("scePower", 0x04B7766E, {3, 0x51}), 0x80000100u);
    EXPECT_EQ(services->power_callback_slots[0], 0x50u);
    EXPECT_EQ(services->power_callback_slots[3], 0x50u);
    EXPECT_EQ(services->callbacks[0x50].notify_count, 2u);
    EXPECT_NE(services->callbacks[0x50].notify_argument & 0x1080u, 0u); // mains or a battery
    EXPECT_EQ(call("scePower", 0xDFA8BAF8, {3}), 0u);
    EXPECT_EQ(services->power_callback_slots[3], 0u);
}

TEST_F(ServicesClockPower, LanguageAndHeadphonesLiveInTheServiceObject) {
    EXPECT_EQ(call("sceImpose", 0x36AA6E91, {1, 0}), 0u);
    EXPECT_EQ(services->system_language, 1u);
    EXPECT_EQ(services->confirm_button, 0u);
    EXPECT_EQ(call("sceHprm", 0x7E69EDA4, {}), 0u);
    EXPECT_EQ(call("sceHprm", 0x7E69EDA4, {}), 0u);
    EXPECT_EQ(services->headphone_cache.query_count, 1u);
    clock.advance(1000000);
    EXPECT_EQ(call("sceHprm", 0x7E69EDA4, {}), 0u);
    EXPECT_EQ(services->headphone_cache.query_count, 2u);
}

} // namespace
} // namespace orv
