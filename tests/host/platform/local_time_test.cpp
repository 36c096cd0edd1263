// The host time-zone conversion under fixed TZ strings: offsets with and
// without daylight saving, the sub-second digits, dates before 1970, the
// range bounds with their texts, and the standard-offset and daylight facts.

#include <gtest/gtest.h>

#include <stdexcept>

#include "host/platform/local_time.hpp"
#include "tests/host/platform/fixed_time_zone.hpp"

namespace orv::platform {
namespace {

using test::FixedTimeZone;

// Ticks are microseconds, so a second is 1000000 of them and kTick1970 shifts Unix times onto the
// tick scale.
constexpr std::uint64_t kSecond = 1000000;
constexpr std::uint64_t kHour = 3600 * kSecond;
// 2024-01-15 12:00:00 and 2024-07-15 12:00:00 UTC as ticks.
constexpr std::uint64_t kWinter = kTick1970 + 1705320000ull * kSecond;
constexpr std::uint64_t kSummer = kTick1970 + 1721044800ull * kSecond;
// 1900-03-01 00:00:00 UTC.
constexpr std::uint64_t kBefore1970 = kTick1970 - 2203891200ull * kSecond;

// A zone string, a UTC tick and the expected offset in hours, positive to the east. The TZ strings
// have the opposite sign: JST-9 is 9 and EST5 is -5.
struct ZoneCase {
    const char *zone;
    std::uint64_t tick;
    std::int64_t offset_hours;
};

TEST(LocalTime, ZonesShiftTheTickByTheirOffsetForThatDate) {
    const ZoneCase cases[] = {
        {"UTC0", kWinter, 0},
        {"JST-9", kWinter, 9},
        {"JST-9", kBefore1970, 9},
        {"EST5", kSummer, -5},
        {test::kCentralEurope, kWinter, 1},
        {test::kCentralEurope, kSummer, 2},
        {test::kCentralEurope, kBefore1970, 1},
    };
    for (const ZoneCase &c : cases) {
        FixedTimeZone zone(c.zone);
        // The unsigned difference wraps when local time is behind UTC; the cast turns it back into
        // a negative number, -18000000000 for EST5.
        EXPECT_EQ(static_cast<std::int64_t>(utc_to_local_tick(c.tick) - c.tick),
                  c.offset_hours * static_cast<std::int64_t>(kHour))
            << c.zone << " " << c.tick;
    }
}

TEST(LocalTime, DigitsBelowTheSecondAreCarried) {
    FixedTimeZone zone("JST-9");
    // Zone offsets are whole seconds, so the 123456 microseconds must come out unchanged.
    EXPECT_EQ(utc_to_local_tick(kWinter + 123456), kWinter + 9 * kHour + 123456);
    // Just before a whole second before 1970: the zone's rule for that second.
    EXPECT_EQ(utc_to_local_tick(kBefore1970 - 1), kBefore1970 - 1 + 9 * kHour);
}

TEST(LocalTime, AGivenZoneRecordReplacesTheHostZone) {
    FixedTimeZone zone("JST-9");
    // The record holds seconds east of UTC: -10800 - 1800 = -12600, three and a half hours west.
    // The host zone is set to nine hours east, so using it by mistake would show.
    const TimeZoneRecord record{-3 * 3600 - 1800};
    EXPECT_EQ(utc_to_local_tick(kSummer + 7, &record), kSummer + 7 - 3 * kHour - 1800 * kSecond);
}

TEST(LocalTime, TicksOutside1601To9999AreRefused) {
    FixedTimeZone zone("UTC0");
    // Both bounds are themselves valid; the loop below starts one tick outside each of them.
    EXPECT_EQ(utc_to_local_tick(kTick1601), kTick1601);
    EXPECT_EQ(utc_to_local_tick(kTickLast), kTickLast);
    for (const std::uint64_t tick : {kTick1601 - 1, kTickLast + 1, std::uint64_t{0}}) {
        try {
            utc_to_local_tick(tick);
            // Reached only when nothing was thrown; without it a missing exception would pass
            // unnoticed.
            ADD_FAILURE() << tick;
        } catch (const std::out_of_range &e) {
            EXPECT_STREQ(e.what(), "UTC calendar outside Windows time-zone conversion range");
        }
    }
}

TEST(LocalTime, StandardOffsetLeavesDaylightSavingOut) {
    // Minutes count east as positive here. Central Europe gives 60 whatever the date of the run,
    // because the summer hour is left out.
    const struct {
        const char *zone;
        std::int32_t minutes;
    } cases[] = {{"UTC0", 0}, {"JST-9", 540}, {"EST5", -300}, {"IST-5:30", 330}, {test::kCentralEurope, 60}};
    for (const auto &c : cases) {
        FixedTimeZone zone(c.zone);
        EXPECT_EQ(local_standard_offset_minutes(), c.minutes) << c.zone;
    }
}

TEST(LocalTime, DaylightSavingFollowsTheZoneRules) {
    constexpr std::int64_t winter = 1705320000;
    constexpr std::int64_t summer = 1721044800;
    {
        // The block ends this zone, and restores TZ, before the next one is set.
        FixedTimeZone zone(test::kCentralEurope);
        EXPECT_FALSE(local_daylight_saving_at(winter));
        EXPECT_TRUE(local_daylight_saving_at(summer));
    }
    FixedTimeZone zone("JST-9");
    EXPECT_FALSE(local_daylight_saving_at(summer));
    // This asks about the current date, so it uses a zone without a daylight rule to give the same
    // answer all year.
    EXPECT_FALSE(local_daylight_saving_now());
}

} // namespace
} // namespace orv::platform
