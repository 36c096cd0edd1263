// The calendar split of a PSP time (microseconds since 0001-01-01 00:00:00)
// that the clock handlers use: the range ends, the leap-year rules at century
// boundaries and the digits below the second.
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "host/content/clock_power_handlers.hpp"

namespace {

constexpr std::uint64_t kDay = 86400000000ull;

std::vector<unsigned> fields(std::uint64_t tick) {
    const orv::platform::CalendarTime d = orv::calendar_date(tick);
    return {d.year, d.month, d.day, d.hour, d.minute, d.second, d.microsecond};
}

TEST(Calendar, SplitsTicksInTheProlepticGregorianCalendar) {
    struct Case {
        std::uint64_t tick;
        std::vector<unsigned> date;
    };
    const Case cases[] = {
        {0, {1, 1, 1, 0, 0, 0, 0}},
        {62135596800000000ull, {1970, 1, 1, 0, 0, 0, 0}},
        {0x461040BCB9F1FFFull, {9999, 12, 31, 23, 59, 59, 999999}},
        {63087379199000000ull + 999999, {2000, 2, 28, 23, 59, 59, 999999}},
        {63087379200000000ull, {2000, 2, 29, 0, 0, 0, 0}}, // 2000 is a leap year
        {63087379200000000ull + kDay, {2000, 3, 1, 0, 0, 0, 0}},
        {59931619200000000ull, {1900, 2, 28, 0, 0, 0, 0}},
        {59931619200000000ull + kDay, {1900, 3, 1, 0, 0, 0, 0}}, // 1900 is not
        {50464598400000000ull, {1600, 2, 29, 0, 0, 0, 0}},
        {63871245296000000ull + 42, {2024, 12, 31, 12, 34, 56, 42}},
        {365 * kDay - 1, {1, 12, 31, 23, 59, 59, 999999}},
        {365 * kDay, {2, 1, 1, 0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(fields(c.tick), c.date) << c.tick;
    }
}

TEST(Calendar, TheYear10000IsRefused) {
    try {
        orv::calendar_date(0x461040BCB9F1FFFull + 1);
        ADD_FAILURE() << "no error";
    } catch (const std::out_of_range &e) {
        EXPECT_STREQ(e.what(), "PSP calendar year exceeds 9999");
    }
}

} // namespace
