#pragma once
// The emulated system functions that tell the game the time and date, the
// power state, whether headphones are plugged in, the language and confirm
// button, and a few system settings: sceRtc, scePower, sceHprm, sceImpose and
// the system-parameter functions of sceUtility. They answer from the host:
// its clock and time zone (platform/local_time), its power status
// (platform/power) and its audio endpoint (query_host_headphones).
//
// Time: the guest clock is microseconds since start-up that stand still while
// the settings menu holds the guest; a tick is microseconds since 0001-01-01
// 00:00:00 UTC; the current tick is the real-time base (UTC at start-up as a
// tick) plus the guest clock, so the game's date stands still with it.
//
// Arguments come from gpr 4..7, the result goes to gpr 2 (2 and 3 for 64-bit
// results). Bad output addresses of the current-tick, set-tick and
// get-language calls stop the run with a reason; other bad ranges answer PSP
// codes. Power-callback slots outside -1..15 answer PSP codes and never index
// the slot table. Errors of the local-time conversion, of the calendar split
// (a tick beyond 9999) and of the headphone query pass out of the handler and
// end the run.
//
// The state lives in the service object (ClockPowerState refers to it); what
// the handlers need of the kernel is the ClockPowerHost seam. Guest thread only.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "host/platform/file.hpp"
#include "host/platform/power.hpp"
#include "strata/runtime"

namespace orv {

// The answer of the host headphone query, renewed at most once a second of
// guest time.
struct HeadphoneCache {
    bool valid = false;
    std::uint64_t next_query_us = 0;
    std::uint32_t query_count = 0;
    std::uint64_t answer = 0; // packed as query_host_headphones gives it
};

struct ClockPowerState {
    std::array<std::uint32_t, 16> &power_callback_slots; // callback uid, 0 = free
    std::uint32_t &system_language;
    std::uint32_t &confirm_button;
    HeadphoneCache &headphones;
};

class ClockPowerHost {
public:
    virtual ~ClockPowerHost() = default;
    // Guest clock in microseconds.
    virtual std::uint64_t guest_clock() = 0;
    // The host's UTC time at start-up as a tick.
    virtual std::uint64_t real_time_base() = 0;
    // Counts one current-tick query in the kernel's clock-call statistics.
    virtual void count_current_tick() = 0;
    virtual void log(std::string line) = 0;
    virtual bool is_guest_callback(std::uint32_t uid) = 0;
    // Notifies a callback with an argument; its owner runs it at its next
    // callback point.
    virtual void notify_callback(std::uint32_t uid, std::uint32_t argument) = 0;
    virtual platform::PowerStatus power_status() = 0;
    // The packed answer of query_host_headphones.
    virtual std::uint64_t query_headphones() = 0;
};

class ClockPowerHandlers {
public:
    using Handler = void (ClockPowerHandlers::*)(strata::Runtime &, strata::AllegrexContext &);
    struct Entry {
        const char *library;
        std::uint32_t nid;
        Handler handler;
    };

    ClockPowerHandlers(ClockPowerHost &host, ClockPowerState state) : host_(host), state_(state) {}

    // Every handler with its library and NID (the NIDs are distinct).
    static std::span<const Entry> table();
    // Calls the handler registered under `nid`; false when none.
    bool call(std::uint32_t nid, strata::Runtime &runtime, strata::AllegrexContext &ctx);

    void rtc_guest_clock(strata::Runtime &, strata::AllegrexContext &);
    void rtc_current_local_record(strata::Runtime &, strata::AllegrexContext &);
    void rtc_record_to_seconds(strata::Runtime &, strata::AllegrexContext &);
    void rtc_get_current_tick(strata::Runtime &, strata::AllegrexContext &);
    void rtc_utc_to_local(strata::Runtime &, strata::AllegrexContext &);
    void rtc_set_tick(strata::Runtime &, strata::AllegrexContext &);
    void power_register_callback(strata::Runtime &, strata::AllegrexContext &);
    void power_unregister_callback(strata::Runtime &, strata::AllegrexContext &);
    void power_clock_request(strata::Runtime &, strata::AllegrexContext &);
    void hprm_headphone_exist(strata::Runtime &, strata::AllegrexContext &);
    void impose_set_language(strata::Runtime &, strata::AllegrexContext &);
    void impose_get_language(strata::Runtime &, strata::AllegrexContext &);
    void utility_integer_param(strata::Runtime &, strata::AllegrexContext &);
    void utility_text_param(strata::Runtime &, strata::AllegrexContext &);

private:
    std::uint64_t current_tick() { return host_.real_time_base() + host_.guest_clock(); }

    ClockPowerHost &host_;
    ClockPowerState state_;
};

// The word a power callback is given: 0x1000 on mains; with a battery 0x0080,
// plus 0x0100 when it is low, plus its percentage when known.
std::uint32_t power_flags(const platform::PowerStatus &status);

// Seconds since 1970-01-01 (negative before) of a PSP date, or none when the
// date or time is invalid (year -32768, month outside 1..12, day 0 or past the
// month, hour > 23, minute > 59, second > 59).
std::optional<std::int64_t> psp_date_seconds(std::int16_t year, std::uint8_t month, std::uint8_t day,
                                             std::uint16_t hour, std::uint16_t minute, std::uint16_t second);

// The calendar fields of a tick (proleptic Gregorian). Throws std::out_of_range
// "PSP calendar year exceeds 9999" beyond 9999-12-31 23:59:59.999999.
platform::CalendarTime calendar_date(std::uint64_t tick);

// Whether a CPU clock request is within what the PSP accepts.
bool clock_request_accepted(std::uint32_t pll, std::uint32_t cpu, std::uint32_t bus);

} // namespace orv
