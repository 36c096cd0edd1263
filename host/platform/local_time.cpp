#include "host/platform/local_time.hpp"

#include <ctime>
#include <stdexcept>

namespace orv::platform {

namespace {

static_assert(sizeof(std::time_t) == 8, "dates before 1901 and after 2038 need a 64-bit time_t");

bool local_fields(std::int64_t unix_seconds, std::tm &out) {
    tzset();
    const std::time_t t = static_cast<std::time_t>(unix_seconds);
    return localtime_r(&t, &out) != nullptr;
}

// Floor division: ticks before 1970 still map to the second that holds them.
std::int64_t unix_seconds_of(std::uint64_t tick) {
    const std::int64_t since = static_cast<std::int64_t>(tick) - static_cast<std::int64_t>(kTick1970);
    std::int64_t seconds = since / 1000000;
    if (since % 1000000 < 0) {
        --seconds;
    }
    return seconds;
}

} // namespace

std::uint64_t utc_to_local_tick(std::uint64_t tick, const TimeZoneRecord *zone) {
    if (tick < kTick1601 || tick > kTickLast) {
        throw std::out_of_range("UTC calendar outside Windows time-zone conversion range");
    }
    std::int64_t offset = 0;
    if (zone != nullptr) {
        offset = zone->utc_offset_seconds;
    } else {
        std::tm fields{};
        if (!local_fields(unix_seconds_of(tick), fields)) {
            throw std::runtime_error("Windows UTC to local calendar conversion failed");
        }
        offset = fields.tm_gmtoff;
    }
    // Zone offsets are whole seconds, so adding them keeps every digit below
    // the second, which is what the specified millisecond round trip keeps.
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(tick) + offset * 1000000);
}

std::int32_t local_standard_offset_minutes() {
    tzset();
    // `timezone` is seconds west of UTC in standard time.
    return static_cast<std::int32_t>(-timezone / 60);
}

bool local_daylight_saving_at(std::int64_t unix_seconds) {
    std::tm fields{};
    return local_fields(unix_seconds, fields) && fields.tm_isdst > 0;
}

bool local_daylight_saving_now() { return local_daylight_saving_at(static_cast<std::int64_t>(std::time(nullptr))); }

} // namespace orv::platform
