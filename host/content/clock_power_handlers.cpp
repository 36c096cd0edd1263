/*
 * Answers a fixed set of guest system calls about time, power, headphones, language and system
 * parameters with data from the host. A call is looked up by its NID in a table, and the matching
 * handler reads its arguments from gpr[4] upwards and leaves a status or value in gpr[2]. Bad
 * input is answered with an error value by some handlers and stops the runtime in others. Callback
 * slots, the headphone cache and the language settings live in state_, so what one handler stores
 * a later call reads back. The calendar and flag arithmetic sits in free functions that touch
 * neither guest memory nor that state.
 */
#include "host/content/clock_power_handlers.hpp"

#include <stdexcept>

#include "host/content/guest_words.hpp"
#include "host/content/native_files.hpp"
#include "host/platform/local_time.hpp"
#include "strata/hex.hpp"

namespace orv {

namespace {

using strata::hex32;

constexpr std::uint32_t kBadAddress = 0x80000103;
constexpr std::uint32_t kInvalidDate = 0x80250001;
constexpr std::uint32_t kSlotOutOfRange = 0x80000102;
constexpr std::uint32_t kSlotReserved = 0x80000023;
constexpr std::uint32_t kNoSuchCallback = 0x80000100;
// Also serves as the "nothing found" marker while power_register_callback searches, which works
// because the value is far above any slot index.
constexpr std::uint32_t kNoFreeSlot = 0x80000022;
constexpr std::uint32_t kSlotInUse = 0x80000020;
constexpr std::uint32_t kSlotFree = 0x80000025;
constexpr std::uint32_t kFrequencyRefused = 0x80000107;
constexpr std::uint32_t kUnsupportedParam = 0x80110103;
constexpr std::uint32_t kTextBufferRefused = 0x80110104;

constexpr std::uint32_t kAnySlot = 0xFFFFFFFF;
// Slot numbers from the size of the slot array up to this bound get kSlotReserved; from here on
// they get kSlotOutOfRange.
constexpr std::uint32_t kReservedSlotsEnd = 32;
// In guest clock units, the same ones HeadphoneCache::next_query_us is kept in.
constexpr std::uint64_t kHeadphoneInterval = 1000000;
constexpr std::int64_t kMicrosecondsPerDay = 86400000000;
// Days from 0001-01-01 to 1970-01-01.
constexpr std::int64_t kDaysBefore1970 = 719162;

// The lookup in call compares the NID alone and takes the first match, so a NID must not appear
// twice here, even under different module names.
const ClockPowerHandlers::Entry kTable[] = {
    {"sceRtc", 0x011F03C1, &ClockPowerHandlers::rtc_guest_clock},
    {"sceRtc", 0xE7C27D1B, &ClockPowerHandlers::rtc_current_local_record},
    {"sceRtc", 0xE1C93E47, &ClockPowerHandlers::rtc_record_to_seconds},
    {"sceRtc", 0x3F7AD767, &ClockPowerHandlers::rtc_get_current_tick},
    {"sceRtc", 0x34885E0D, &ClockPowerHandlers::rtc_utc_to_local},
    {"sceRtc", 0x7ED29E40, &ClockPowerHandlers::rtc_set_tick},
    {"scePower", 0x04B7766E, &ClockPowerHandlers::power_register_callback},
    {"scePower", 0xDFA8BAF8, &ClockPowerHandlers::power_unregister_callback},
    {"scePower", 0xEBD177D6, &ClockPowerHandlers::power_clock_request},
    {"sceHprm", 0x7E69EDA4, &ClockPowerHandlers::hprm_headphone_exist},
    {"sceImpose", 0x36AA6E91, &ClockPowerHandlers::impose_set_language},
    {"sceImpose", 0x24FD7BCF, &ClockPowerHandlers::impose_get_language},
    {"sceUtility", 0xA5DA2406, &ClockPowerHandlers::utility_integer_param},
    {"sceUtility", 0x34B78343, &ClockPowerHandlers::utility_text_param},
};

// Days since 1970-01-01 of a proleptic Gregorian date (negative before).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
    // Years are counted from March, so January and February belong to the year before and the leap
    // day falls at the very end. For 1970-01-01 this gives year 1969, era 4, year_of_era 369,
    // day_of_year 306 and day_of_era 135080; 4 * 146097 + 135080 - 719468 = 0.
    year -= month <= 2 ? 1 : 0;
    // Division truncates toward zero, so negative years are shifted first to round down: year -1
    // gives era -1 and year_of_era 399, which keeps the unsigned value below in 0..399.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto year_of_era = static_cast<unsigned>(year - era * 400);
    // (153 * m + 2) / 5 is the number of days before month m counted from March: 0 for March, 31
    // for April, 61 for May.
    const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

// Remainders are only compared with zero, so the test holds for negative years too. 1900 is not a
// leap year, 2000 is.
bool leap_year(std::int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// The month must be 1 to 12, as it indexes the table unchecked; psp_date_seconds tests the month
// before it calls this.
unsigned month_length(std::int64_t year, unsigned month) {
    static constexpr unsigned kLengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap_year(year) ? 29 : kLengths[month - 1];
}

// Builds the 16-byte record in a host buffer, then copies it bytewise, so the guest address needs
// no alignment. The range is not checked here; that is up to the caller.
void store_record(strata::GuestMemory &memory, std::uint32_t address, const platform::CalendarTime &date) {
    std::array<std::uint8_t, 16> record{};
    write_psp_time(record, date);
    for (std::uint32_t i = 0; i < record.size(); ++i) {
        memory.store8(address + i, record[i]);
    }
}

} // namespace

// The charge is added into the low seven bits: at most 100, it cannot carry into 0x0080. On mains
// with a battery at 75 percent that is not low, the result is 0x1000 + 0x0080 + 0x4B = 0x10CB.
std::uint32_t power_flags(const platform::PowerStatus &status) {
    std::uint32_t flags = status.on_mains ? 0x1000u : 0u;
    // Without a battery, the low flag and the percentage are ignored, whatever the host reports.
    if (status.has_battery) {
        flags |= 0x0080u;
        if (status.battery_low) {
            flags |= 0x0100u;
        }
        // An unknown or out-of-range percentage leaves the low bits zero, which reads the same as
        // an empty battery.
        if (status.battery_percent && *status.battery_percent >= 0 && *status.battery_percent <= 100) {
            flags += static_cast<std::uint32_t>(*status.battery_percent);
        }
    }
    return flags;
}

// Seconds since 1970-01-01 00:00:00, negative before it, or nullopt for a date that does not
// exist. 1970-01-02 00:00:01 gives 86401; 1900-02-29 is refused, and so is a leap second (second
// 60).
std::optional<std::int64_t> psp_date_seconds(std::int16_t year, std::uint8_t month, std::uint8_t day,
                                             std::uint16_t hour, std::uint16_t minute, std::uint16_t second) {
    if (year == INT16_MIN || month < 1 || month > 12 || day == 0 || day > month_length(year, month) || hour > 23 ||
        minute > 59 || second > 59) {
        return std::nullopt;
    }
    return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

// Splits a tick, counted in microseconds from 0001-01-01, into date and time. Tick 0 gives z =
// 306, era 0, year_of_era 0, day_of_year 306, mp 10, and so day 1, month 1, year 1. Throws
// std::out_of_range past platform::kTickLast.
platform::CalendarTime calendar_date(std::uint64_t tick) {
    if (tick > platform::kTickLast) {
        throw std::out_of_range("PSP calendar year exceeds 9999");
    }
    // The quotient is made signed before the subtraction, because days before 1970 must come out
    // negative.
    const auto days = static_cast<std::int64_t>(tick / kMicrosecondsPerDay) - kDaysBefore1970;
    const std::uint64_t in_day = tick % kMicrosecondsPerDay;
    // The inverse of days_from_civil.
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto day_of_era = static_cast<unsigned>(z - era * 146097);
    // The corrections take out the leap days before dividing by 365. The last term matters for the
    // final day of an era: 146096 - 100 + 4 - 1 = 145999 gives year 399, where 146000 would give
    // 400.
    const unsigned year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const unsigned mp = (5 * day_of_year + 2) / 153;
    const unsigned day = day_of_year - (153 * mp + 2) / 5 + 1;
    // mp counts months from March, so 0..9 are March to December and 10..11 are January and
    // February, which belong to the next calendar year; hence the added 1 below.
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);

    platform::CalendarTime out;
    out.year = static_cast<std::uint16_t>(year);
    out.month = static_cast<std::uint16_t>(month);
    out.day = static_cast<std::uint16_t>(day);
    out.hour = static_cast<std::uint16_t>(in_day / 3600000000);
    out.minute = static_cast<std::uint16_t>(in_day / 60000000 % 60);
    out.second = static_cast<std::uint16_t>(in_day / 1000000 % 60);
    out.microsecond = static_cast<std::uint32_t>(in_day % 1000000);
    return out;
}

// Each clock has its own range, and the PLL must reach both the CPU clock and twice the bus clock.
// 333/333/166 passes, since 333 >= 332; 222/222/112 fails, since 222 < 224.
bool clock_request_accepted(std::uint32_t pll, std::uint32_t cpu, std::uint32_t bus) {
    return bus >= 1 && bus <= 166 && cpu >= 1 && cpu <= 333 && pll >= 19 && pll <= 333 && pll >= cpu &&
           static_cast<std::uint64_t>(pll) >= 2ull * bus;
}

std::span<const ClockPowerHandlers::Entry> ClockPowerHandlers::table() { return kTable; }

// Returns false, with the context untouched, when the NID is not in the table, so the caller can
// tell an unhandled call from one that returned an error in gpr[2].
bool ClockPowerHandlers::call(std::uint32_t nid, strata::Runtime &runtime, strata::AllegrexContext &ctx) {
    for (const Entry &entry : kTable) {
        if (entry.nid == nid) {
            (this->*entry.handler)(runtime, ctx);
            return true;
        }
    }
    return false;
}

// ---- sceRtc ----------------------------------------------------------------

void ClockPowerHandlers::rtc_guest_clock(strata::Runtime &, strata::AllegrexContext &ctx) {
    set64(ctx, host_.guest_clock());
}

void ClockPowerHandlers::rtc_current_local_record(strata::Runtime &runtime, strata::AllegrexContext &ctx) {
    store_record(runtime.memory(), ctx.gpr[4], calendar_date(platform::utc_to_local_tick(current_tick())));
    ctx.gpr[2] = 0;
}

void ClockPowerHandlers::rtc_record_to_seconds(strata::Runtime &runtime, strata::AllegrexContext &ctx) {
    strata::GuestMemory &memory = runtime.memory();
    const std::uint32_t record = ctx.gpr[4];
    const std::uint32_t out = ctx.gpr[5];
    if (!memory.contains(record, 16) || !memory.contains(out, 8)) {
        ctx.gpr[2] = kBadAddress;
        return;
    }
    // The record begins with six 16-bit fields: year, month, day, hour, minute, second. The last
    // four of its 16 bytes must be addressable but do not affect the result.
    const auto field = [&](std::uint32_t index) { return memory.load16(record + index * 2); };
    const std::optional<std::int64_t> seconds =
        psp_date_seconds(static_cast<std::int16_t>(field(0)), static_cast<std::uint8_t>(field(1)),
                         static_cast<std::uint8_t>(field(2)), field(3), field(4), field(5));
    if (!seconds) {
        ctx.gpr[2] = kInvalidDate;
        return;
    }
    // Dates before 1970 are stored as two's complement, so the guest has to read the value as
    // signed.
    store64(memory, out, static_cast<std::uint64_t>(*seconds));
    ctx.gpr[2] = 0;
}

void ClockPowerHandlers::rtc_get_current_tick(strata::Runtime &runtime, strata::AllegrexContext &ctx) {
    // Counted before the pointer check, so a call that stops the runtime is included.
    host_.count_current_tick();
    const std::uint32_t out = ctx.gpr[4];
    if (out % 4 != 0 || !runtime.memory().contains(out, 8)) {
        runtime.stop("RtcGetCurrentTick invalid output pointer");
        return;
    }
    store64(runtime.memory(), out, current_tick());
    host_.log("RtcGetCurrentTick destination=" + hex32(out));
    ctx.gpr[2] = 0;
}

void ClockPowerHandlers::rtc_utc_to_local(strata::Runtime &runtime, strata::AllegrexContext &ctx) {
    strata::GuestMemory &memory = runtime.memory();
    const std::uint32_t source = ctx.gpr[4];
    const std::uint32_t destination = ctx.gpr[5];
    if (!memory.contains(source, 8) || !memory.contains(destination, 8)) {
        // This call reports a bad pointer as 1, not as kBadAddress.
        ctx.gpr[2] = 1;
        return;
    }
    // The source is read before the destination is written, so both may be the same address.
    store64(memory, destination, platform::utc_to_local_tick(load64(memory, source)));
    host_.log("RtcConvertUtcToLocalTime source=" + hex32(source) + " destination=" + hex32(destination));
    ctx.gpr[2] = 0;
}

void ClockPowerHandlers::rtc_set_tick(strata::Runtime &runtime, strata::AllegrexContext &ctx) {
    strata::GuestMemory &memory = runtime.memory();
    const std::uint32_t record = ctx.gpr[4];
    const std::uint32_t tick_address = ctx.gpr[5];
    if (!memory.contains(tick_address, 8) || !memory.contains(record, 16)) {
        runtime.stop("RtcSetTick invalid calendar pointer");
        return;
    }
    const platform::CalendarTime date = calendar_date(load64(memory, tick_address));
    store_record(memory, record, date);
    ctx.gpr[2] = 0;
    host_.log("RtcSetTick date=" + std::to_string(date.year) + "-" + std::to_string(date.month) + "-" +
              std::to_string(date.day));
}

// ---- scePower --------------------------------------------------------------

void ClockPowerHandlers::power_register_callback(strata::Runtime &, strata::AllegrexContext &ctx) {
    const std::uint32_t requested = ctx.gpr[4];
    const std::uint32_t uid = ctx.gpr[5];
    auto &slots = state_.power_callback_slots;
    // The checks run from slot number to callback to occupancy, and the order decides which error
    // a call with several faults gets. No slot changes until all have passed.
    if (requested != kAnySlot && requested >= kReservedSlotsEnd) {
        ctx.gpr[2] = kSlotOutOfRange;
        return;
    }
    if (requested != kAnySlot && requested >= slots.size()) {
        ctx.gpr[2] = kSlotReserved;
        return;
    }
    if (!host_.is_guest_callback(uid)) {
        ctx.gpr[2] = kNoSuchCallback;
        return;
    }
    std::uint32_t slot = requested;
    if (requested == kAnySlot) {
        slot = kNoFreeSlot;
        for (std::uint32_t i = 0; i < slots.size(); ++i) {
            // Zero marks a free slot, and the lowest free one is taken.
            if (slots[i] == 0) {
                slot = i;
                break;
            }
        }
        if (slot == kNoFreeSlot) {
            ctx.gpr[2] = kNoFreeSlot;
            return;
        }
    } else if (slots[slot] != 0) {
        ctx.gpr[2] = kSlotInUse;
        return;
    }
    const std::uint32_t flags = power_flags(host_.power_status());
    slots[slot] = uid;
    // The callback is notified at once with the present power state, so the guest need not wait
    // for a change to learn it.
    host_.notify_callback(uid, flags);
    host_.log("PowerRegisterCallback slot=" + std::to_string(static_cast<std::int32_t>(requested)) +
              " uid=" + std::to_string(uid) + " host_flags=" + hex32(flags));
    // The slot index is returned only when the guest let the handler choose; for a slot it named
    // itself, success is 0.
    ctx.gpr[2] = requested == kAnySlot ? slot : 0;
}

void ClockPowerHandlers::power_unregister_callback(strata::Runtime &, strata::AllegrexContext &ctx) {
    const std::uint32_t slot = ctx.gpr[4];
    auto &slots = state_.power_callback_slots;
    if (slot >= kReservedSlotsEnd) {
        ctx.gpr[2] = kSlotOutOfRange;
    } else if (slot >= slots.size()) {
        ctx.gpr[2] = kSlotReserved;
    } else if (slots[slot] == 0) {
        ctx.gpr[2] = kSlotFree;
    } else {
        slots[slot] = 0;
        ctx.gpr[2] = 0;
    }
}

void ClockPowerHandlers::power_clock_request(strata::Runtime &, strata::AllegrexContext &ctx) {
    const std::uint32_t pll = ctx.gpr[4];
    const std::uint32_t cpu = ctx.gpr[5];
    const std::uint32_t bus = ctx.gpr[6];
    if (!clock_request_accepted(pll, cpu, bus)) {
        ctx.gpr[2] = kFrequencyRefused;
        return;
    }
    // The request is only checked and logged; no clock speed is stored or changed.
    host_.log("EncoreClockRequest pll=" + std::to_string(pll) + " cpu=" + std::to_string(cpu) +
              " bus=" + std::to_string(bus) + " (native host clock)");
    ctx.gpr[2] = 0;
}

// ---- sceHprm ---------------------------------------------------------------

void ClockPowerHandlers::hprm_headphone_exist(strata::Runtime &, strata::AllegrexContext &ctx) {
    HeadphoneCache &cache = state_.headphones;
    const std::uint64_t now = host_.guest_clock();
    // The host is asked at most once per interval of guest time. After a query at 5000000, a call
    // at 5999999 still gets the cached answer and one at 6000000 asks again.
    if (!cache.valid || now >= cache.next_query_us) {
        cache.answer = host_.query_headphones();
        cache.valid = true;
        cache.next_query_us = now + kHeadphoneInterval;
        cache.query_count += 1;
        // The answer is packed: the guest's result in bits 0 to 7, endpoint availability in bits 8
        // to 15 and the form factor from bit 32 up. Only the lowest byte reaches the guest.
        host_.log("HprmIsHeadphoneExist windows_endpoint_available=" + std::to_string((cache.answer >> 8) & 0xFF) +
                  " form_factor=" + std::to_string(cache.answer >> 32) +
                  " result=" + std::to_string(cache.answer & 0xFF));
    }
    ctx.gpr[2] = static_cast<std::uint32_t>(cache.answer & 0xFF);
}

// ---- sceImpose -------------------------------------------------------------

void ClockPowerHandlers::impose_set_language(strata::Runtime &, strata::AllegrexContext &ctx) {
    // Both values are kept as given, without a range check. impose_get_language returns them, and
    // so does utility_integer_param under ids 7 and 9.
    state_.system_language = ctx.gpr[4];
    state_.confirm_button = ctx.gpr[5];
    host_.log("SetLanguageMode system_language=" + std::to_string(state_.system_language) +
              " confirm_button=" + std::to_string(state_.confirm_button));
    ctx.gpr[2] = 0;
}

void ClockPowerHandlers::impose_get_language(strata::Runtime &runtime, strata::AllegrexContext &ctx) {
    strata::GuestMemory &memory = runtime.memory();
    // Both pointers are checked before either is written, so a bad second pointer leaves no
    // half-finished result.
    if (!memory.contains(ctx.gpr[4], 4) || !memory.contains(ctx.gpr[5], 4)) {
        runtime.stop("GetLanguageMode invalid output pointers");
        return;
    }
    memory.store32(ctx.gpr[4], state_.system_language);
    memory.store32(ctx.gpr[5], state_.confirm_button);
    ctx.gpr[2] = 0;
}

// ---- sceUtility system parameters ------------------------------------------

void ClockPowerHandlers::utility_integer_param(strata::Runtime &runtime, strata::AllegrexContext &ctx) {
    strata::GuestMemory &memory = runtime.memory();
    const std::uint32_t id = ctx.gpr[4];
    const std::uint32_t out = ctx.gpr[5];
    if (!memory.contains(out, 4)) {
        ctx.gpr[2] = kBadAddress;
        return;
    }
    std::uint32_t value = 0;
    switch (id) {
    case 1:
    case 3: value = 0; break;
    case 2:
    case 4: value = 1; break;
    // A negative offset wraps to its 32-bit two's complement form: -300 minutes is stored as
    // 0xFFFFFED4.
    case 5: value = static_cast<std::uint32_t>(platform::local_standard_offset_minutes()); break;
    case 6: value = platform::local_daylight_saving_now() ? 1 : 0; break;
    case 7: value = state_.system_language; break;
    case 9: value = state_.confirm_button; break;
    // Returns before the store below, so the guest's output word keeps its old value.
    default: ctx.gpr[2] = kUnsupportedParam; return;
    }
    memory.store32(out, value);
    host_.log("EncoreSystemParam id=" + std::to_string(id) + " value=" + std::to_string(value));
    ctx.gpr[2] = 0;
}

void ClockPowerHandlers::utility_text_param(strata::Runtime &runtime, strata::AllegrexContext &ctx) {
    static constexpr char kNickname[] = "Player";
    const std::uint32_t id = ctx.gpr[4];
    const std::uint32_t buffer = ctx.gpr[5];
    const std::uint32_t length = ctx.gpr[6];
    if (id != 1) {
        ctx.gpr[2] = kUnsupportedParam;
        return;
    }
    // sizeof counts the terminating zero, so at least 7 bytes are needed and a length of 6 is
    // refused. The whole stated length must be valid guest memory, though only 7 bytes are written
    // and the rest stays as it was.
    if (length < sizeof(kNickname) || !runtime.memory().contains(buffer, length)) {
        ctx.gpr[2] = kTextBufferRefused;
        return;
    }
    for (std::uint32_t i = 0; i < sizeof(kNickname); ++i) {
        runtime.memory().store8(buffer + i, static_cast<std::uint8_t>(kNickname[i]));
    }
    ctx.gpr[2] = 0;
}

} // namespace orv
