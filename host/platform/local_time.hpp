#pragma once
// The host's time zone: conversion of a PSP tick (microseconds since
// 0001-01-01 00:00:00 UTC, proleptic Gregorian) to local time, and the two
// facts the system parameters report (standard offset, daylight saving now).
//
// The zone is the C library's: TZ when set, else the system zone, re-read on
// every call (tzset), so a changed TZ takes effect at the next call. time_t is
// 64-bit, so the whole supported range 1601..9999 converts, dates before 1970
// included. Not thread-safe against another thread changing TZ.

#include <cstdint>

namespace orv::platform {

// A fixed zone that replaces the host's rules: local = UTC + offset.
struct TimeZoneRecord {
    std::int32_t utc_offset_seconds = 0;
};

inline constexpr std::uint64_t kTick1601 = 50491123200000000ull;  // 1601-01-01 00:00:00
inline constexpr std::uint64_t kTickLast = 315537897599999999ull; // 9999-12-31 23:59:59.999999
inline constexpr std::uint64_t kTick1970 = 62135596800000000ull;  // 1970-01-01 00:00:00

// The tick in local time, with the given zone or (null) the host's zone and
// its rules for that date. Sub-second digits are carried unchanged. Throws
// std::out_of_range "UTC calendar outside Windows time-zone conversion range"
// for a tick outside 1601-01-01 .. 9999-12-31, std::runtime_error "Windows UTC
// to local calendar conversion failed" when the C library cannot convert.
std::uint64_t utc_to_local_tick(std::uint64_t tick, const TimeZoneRecord *zone = nullptr);

// The host zone's standard-time offset from UTC in minutes, east positive
// (daylight saving not included).
std::int32_t local_standard_offset_minutes();

// Whether the host zone is in daylight saving time at `unix_seconds`, and now.
bool local_daylight_saving_at(std::int64_t unix_seconds);
bool local_daylight_saving_now();

} // namespace orv::platform
