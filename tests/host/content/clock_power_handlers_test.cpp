// The clock, power, headphone, language and system-parameter handlers through
// the guest registers, with a stand-in for the service object whose guest
// clock moves only when a test moves it: date records, ticks and the local
// conversion, the power-callback slot table, the headphone cache, the clock
// request table and the parameters.

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/content/clock_power_handlers.hpp"
#include "host/platform/headphones.hpp"
#include "host/platform/local_time.hpp"
#include "tests/host/platform/fixed_time_zone.hpp"

namespace orv {
namespace {

using test::FixedTimeZone;

// The three buffers lie 0x100 bytes apart, so a 16-byte date record or a 64-bit tick written to
// one can't reach the next.
constexpr std::uint32_t kRecord = 0x08800000;
constexpr std::uint32_t kOut = 0x08800100;
constexpr std::uint32_t kOut2 = 0x08800200;
constexpr std::uint32_t kOutside = 0x00001000; // below guest RAM
// Works out to 0x09FFFFFC, the last word of the 32 MiB guest RAM. The address itself is valid, but
// anything longer than four bytes runs past the end, which tests that a handler checks the whole
// range and not just its start.
constexpr std::uint32_t kLastWord = 0x08000000 + 0x2000000 - 4;
constexpr std::uint64_t kSecond = 1000000;
// 2024-02-29 13:14:15.123456 UTC.
constexpr std::uint64_t kLeapDayTick = platform::kTick1970 + 1709212455ull * kSecond + 123456;

// Answers from plain fields that a test sets before a call, and records what the handlers report
// for checking afterwards. Nothing here advances on its own, so results don't depend on real time
// or on the machine's power state.
class FakeHost : public ClockPowerHost {
public:
    std::uint64_t guest_clock() override { return clock_us; }
    std::uint64_t real_time_base() override { return base_tick; }
    void count_current_tick() override { ++tick_calls; }
    void log(std::string line) override { lines.push_back(std::move(line)); }
    bool is_guest_callback(std::uint32_t uid) override { return callbacks.contains(uid); }
    void notify_callback(std::uint32_t uid, std::uint32_t argument) override { notified.push_back({uid, argument}); }
    platform::PowerStatus power_status() override { return power; }
    // Each query takes the next scripted answer. at() throws std::out_of_range once they run out,
    // so a test that expects no further query fails if one is made.
    std::uint64_t query_headphones() override { return headphone_answers.at(headphone_queries++); }

    std::uint64_t clock_us = 0;
    std::uint64_t base_tick = kLeapDayTick;
    int tick_calls = 0;
    std::vector<std::string> lines;
    std::set<std::uint32_t> callbacks{101, 102, 103};
    std::vector<std::pair<std::uint32_t, std::uint32_t>> notified;
    platform::PowerStatus power;
    std::vector<std::uint64_t> headphone_answers;
    std::size_t headphone_queries = 0;
};

// GoogleTest builds a new fixture for each test, so guest memory, slots, language and headphone
// cache start fresh. Tests drive the handlers through guest registers and memory, and look at the
// shared state directly.
class ClockPowerTest : public ::testing::Test {
protected:
    // Passes the arguments in registers 4 upward and returns register 2, as the MIPS calling
    // convention does. Registers beyond the given arguments keep their values from earlier calls.
    std::uint32_t call(std::uint32_t nid, std::vector<std::uint32_t> args) {
        for (std::size_t i = 0; i < args.size(); ++i) ctx.gpr[4 + i] = args[i];
        // A marker in the result register, so a handler that sets no result can't pass on a value
        // left by the previous call.
        ctx.gpr[2] = 0xDEADDEAD;
        EXPECT_TRUE(handlers.call(nid, runtime, ctx));
        return ctx.gpr[2];
    }
    strata::GuestMemory &memory() { return runtime.memory(); }
    // Guest memory holds 64-bit values as two words with the low word first; store64 writes the
    // same layout.
    std::uint64_t load64(std::uint32_t at) {
        return memory().load32(at) | static_cast<std::uint64_t>(memory().load32(at + 4)) << 32;
    }
    void store64(std::uint32_t at, std::uint64_t value) {
        memory().store32(at, static_cast<std::uint32_t>(value));
        memory().store32(at + 4, static_cast<std::uint32_t>(value >> 32));
    }
    void record(std::uint16_t year, std::uint16_t month, std::uint16_t day, std::uint16_t hour = 0,
                std::uint16_t minute = 0, std::uint16_t second = 0) {
        const std::uint16_t fields[] = {year, month, day, hour, minute, second};
        for (std::uint32_t i = 0; i < 6; ++i) memory().store16(kRecord + i * 2, fields[i]);
        // The largest microsecond value makes rounding visible: 1970-01-01 must still convert to 0
        // seconds, not 1.
        memory().store32(kRecord + 12, 999999);
    }
    // Reads back the layout that record() writes, six 16-bit fields and then the 32-bit
    // microseconds at offset 12, as seven values for one comparison.
    std::vector<std::uint32_t> record_fields(std::uint32_t at) {
        std::vector<std::uint32_t> out;
        for (std::uint32_t i = 0; i < 6; ++i) out.push_back(memory().load16(at + i * 2));
        out.push_back(memory().load32(at + 12));
        return out;
    }

    strata::Runtime runtime{0x2000000};
    strata::AllegrexContext ctx{};
    FakeHost host;
    std::array<std::uint32_t, 16> slots{};
    std::uint32_t language = 0;
    std::uint32_t confirm = 0;
    HeadphoneCache headphones;
    // Declared last because members are built in declaration order, and the handlers work on the
    // host and the four state fields above. Those are shared, not copied: tests see registrations
    // appear in slots and can fill it themselves.
    ClockPowerHandlers handlers{host, {slots, language, confirm, headphones}};
};

// ---- dates and ticks --------------------------------------------------------

TEST_F(ClockPowerTest, DateRecordsToSeconds) {
    constexpr std::uint32_t kInvalid = 0x80250001;
    // The rows cover both sides of each field's limit and the century rule: 2000 has a February
    // 29, 1900 has not. Year -1 lies 672 days before the year 1 row, which is 306 days from March
    // 1 to the end of that year plus 366 for year 0, so year 0 exists and is a leap year.
    const struct {
        std::int16_t year;
        std::uint16_t month, day, hour, minute, second;
        std::uint32_t result;
        std::int64_t seconds;
    } cases[] = {
        {1970, 1, 1, 0, 0, 0, 0, 0},
        {1969, 12, 31, 23, 59, 59, 0, -1},
        {2024, 2, 29, 13, 14, 15, 0, 1709212455},
        {2023, 2, 29, 0, 0, 0, kInvalid, 0},
        {2000, 2, 29, 0, 0, 0, 0, 951782400},
        {1900, 2, 29, 0, 0, 0, kInvalid, 0},
        {1900, 2, 28, 0, 0, 0, 0, -2203977600},
        {2023, 0x0101, 0x0201, 0, 0, 0, 0, 1672531200}, // only the low bytes count
        {2023, 0, 1, 0, 0, 0, kInvalid, 0},
        {2023, 13, 1, 0, 0, 0, kInvalid, 0},
        {2023, 1, 0, 0, 0, 0, kInvalid, 0},
        {2023, 1, 31, 0, 0, 0, 0, 1675123200},
        {2023, 1, 32, 0, 0, 0, kInvalid, 0},
        {2023, 4, 31, 0, 0, 0, kInvalid, 0},
        {2023, 12, 31, 0, 0, 0, 0, 1703980800},
        {2023, 1, 1, 24, 0, 0, kInvalid, 0},
        {2023, 1, 1, 0, 60, 0, kInvalid, 0},
        {2023, 1, 1, 0, 0, 60, kInvalid, 0},
        {9999, 12, 31, 23, 59, 59, 0, 253402300799},
        {1, 1, 1, 0, 0, 0, 0, -62135596800},
        {-1, 3, 1, 0, 0, 0, 0, -62193657600},
        {-32768, 1, 1, 0, 0, 0, kInvalid, 0},
    };
    for (const auto &c : cases) {
        // The signed year is stored as raw 16 bits, so -1 becomes 0xFFFF and the handler has to
        // read it back as signed.
        record(static_cast<std::uint16_t>(c.year), c.month, c.day, c.hour, c.minute, c.second);
        // A known pattern in the output shows that a refused date leaves it untouched.
        store64(kOut, 0x1111111111111111);
        EXPECT_EQ(call(0xE1C93E47, {kRecord, kOut}), c.result) << c.year << "-" << c.month << "-" << c.day;
        // Negative seconds are compared in two's complement: -1 is expected as 0xFFFFFFFFFFFFFFFF.
        const std::uint64_t expected = c.result == 0 ? static_cast<std::uint64_t>(c.seconds) : 0x1111111111111111;
        EXPECT_EQ(load64(kOut), expected) << c.year << "-" << c.month << "-" << c.day;
    }
    EXPECT_TRUE(host.lines.empty());
}

TEST_F(ClockPowerTest, DateRecordRangesOutsideMemoryAnswerBadAddress) {
    record(1970, 1, 1);
    EXPECT_EQ(call(0xE1C93E47, {kOutside, kOut}), 0x80000103u);
    EXPECT_EQ(call(0xE1C93E47, {kRecord, kOutside}), 0x80000103u);
    // Both buffers start inside RAM in this call and the next, but only four bytes remain there,
    // too few for the record or for the 64-bit result.
    EXPECT_EQ(call(0xE1C93E47, {kLastWord, kOut}), 0x80000103u);
    EXPECT_EQ(call(0xE1C93E47, {kRecord, kLastWord}), 0x80000103u);
}

TEST_F(ClockPowerTest, SetTickSplitsTheTickIntoARecord) {
    // This call takes the record first and the tick pointer second, so kOut is the input here.
    store64(kOut, kLeapDayTick);
    EXPECT_EQ(call(0x7ED29E40, {kRecord, kOut}), 0u);
    EXPECT_EQ(record_fields(kRecord), (std::vector<std::uint32_t>{2024, 2, 29, 13, 14, 15, 123456}));
    store64(kOut, platform::kTickLast);
    EXPECT_EQ(call(0x7ED29E40, {kRecord, kOut}), 0u);
    EXPECT_EQ(record_fields(kRecord), (std::vector<std::uint32_t>{9999, 12, 31, 23, 59, 59, 999999}));
    // Tick 0 is midnight on January 1 of year 1, the earliest value an unsigned tick can hold.
    store64(kOut, 0);
    EXPECT_EQ(call(0x7ED29E40, {kRecord, kOut}), 0u);
    EXPECT_EQ(record_fields(kRecord), (std::vector<std::uint32_t>{1, 1, 1, 0, 0, 0, 0}));
    EXPECT_EQ(host.lines, (std::vector<std::string>{"RtcSetTick date=2024-2-29", "RtcSetTick date=9999-12-31",
                                                    "RtcSetTick date=1-1-1"}));

    // One microsecond past the last supported tick raises a host exception instead of returning a
    // guest error code.
    store64(kOut, platform::kTickLast + 1);
    EXPECT_THROW(
        {
            try {
                call(0x7ED29E40, {kRecord, kOut});
            } catch (const std::out_of_range &e) {
                EXPECT_STREQ(e.what(), "PSP calendar year exceeds 9999");
                // Rethrown so that the surrounding EXPECT_THROW still sees the exception once its
                // text has been checked.
                throw;
            }
        },
        std::out_of_range);
}

TEST_F(ClockPowerTest, SetTickWithBadPointersStopsTheRun) {
    // The third pair leaves 12 bytes of RAM for a 16-byte record. Bad pointers stop the run here,
    // whereas the date-to-seconds call answers with an error code.
    for (const auto &[record_at, tick_at] :
         {std::pair{kRecord, kOutside}, std::pair{kOutside, kOut}, std::pair{kLastWord - 8, kOut}}) {
        runtime.run(0, 0); // clears the last stop
        call(0x7ED29E40, {record_at, tick_at});
        EXPECT_TRUE(runtime.stopped());
        EXPECT_EQ(runtime.stop_reason(), "RtcSetTick invalid calendar pointer");
    }
    EXPECT_TRUE(host.lines.empty());
}

TEST_F(ClockPowerTest, CurrentTickIsTheBasePlusTheGuestClockAndCounted) {
    host.clock_us = 5 * kSecond;
    EXPECT_EQ(call(0x3F7AD767, {kOut}), 0u);
    EXPECT_EQ(load64(kOut), kLeapDayTick + 5 * kSecond);
    // The clock held still (settings menu open): the same tick again.
    EXPECT_EQ(call(0x3F7AD767, {kOut2}), 0u);
    EXPECT_EQ(load64(kOut2), kLeapDayTick + 5 * kSecond);
    EXPECT_EQ(host.tick_calls, 2);
    EXPECT_EQ(host.lines, (std::vector<std::string>{"RtcGetCurrentTick destination=0x08800100",
                                                    "RtcGetCurrentTick destination=0x08800200"}));

    // In turn: an address that isn't word-aligned, one below RAM, and one with room for only half
    // of the 64-bit tick.
    for (const std::uint32_t bad : {kOut + 2, kOutside, kLastWord}) {
        runtime.run(0, 0);
        call(0x3F7AD767, {bad});
        EXPECT_EQ(runtime.stop_reason(), "RtcGetCurrentTick invalid output pointer") << bad;
    }
    // Two good calls and three refused ones make five, so a call is counted even when its pointer
    // is bad. Log lines stay at two, one for each success.
    EXPECT_EQ(host.tick_calls, 5);
    EXPECT_EQ(host.lines.size(), 2u);
}

TEST_F(ClockPowerTest, GuestClockIsA64BitResult) {
    // Wider than 32 bits on purpose: the low word 0x456789AB belongs in register 2 and the high
    // word 0x123 in register 3, the MIPS pair for 64-bit results.
    host.clock_us = 0x123456789AB;
    call(0x011F03C1, {});
    EXPECT_EQ(ctx.gpr[2], 0x456789ABu);
    EXPECT_EQ(ctx.gpr[3], 0x123u);
}

TEST_F(ClockPowerTest, LocalConversionKeepsTheMicroseconds) {
    // POSIX zone strings count hours west of UTC, so "JST-9" means nine hours ahead.
    FixedTimeZone zone("JST-9");
    store64(kOut, kLeapDayTick);
    EXPECT_EQ(call(0x34885E0D, {kOut, kOut2}), 0u);
    EXPECT_EQ(load64(kOut2), kLeapDayTick + 9 * 3600 * kSecond);
    EXPECT_EQ(load64(kOut2) % kSecond, 123456u);
    EXPECT_EQ(host.lines,
              (std::vector<std::string>{"RtcConvertUtcToLocalTime source=0x08800100 destination=0x08800200"}));

    // The current local time as a record: 22:14:15 in Tokyo.
    host.clock_us = 2 * kSecond + 1;
    EXPECT_EQ(call(0xE7C27D1B, {kRecord}), 0u);
    // The base 13:14:15.123456 plus 2.000001 seconds of guest clock and nine hours gives
    // 22:14:17.123457.
    EXPECT_EQ(record_fields(kRecord), (std::vector<std::uint32_t>{2024, 2, 29, 22, 14, 17, 123457}));
}

TEST_F(ClockPowerTest, LocalConversionRangesAndTheSupportedYears) {
    FixedTimeZone zone("UTC0");
    store64(kOut, kLeapDayTick);
    // A bad range answers 1 here, with no log line, unlike the calls above that stop the run or
    // return 0x80000103.
    EXPECT_EQ(call(0x34885E0D, {kOutside, kOut2}), 1u);
    EXPECT_EQ(call(0x34885E0D, {kOut, kLastWord}), 1u);
    EXPECT_TRUE(host.lines.empty());
    // One microsecond before the earliest supported tick must throw, not yield a wrong local time.
    store64(kOut, platform::kTick1601 - 1);
    EXPECT_THROW(call(0x34885E0D, {kOut, kOut2}), std::out_of_range);
}

// ---- power -----------------------------------------------------------------

TEST(PowerFlags, FromTheHostPowerStatus) {
    // The first three status fields map to 0x1000, 0x0080 and 0x0100, and the charge percentage
    // goes in the low bits. Even 100 stays below 0x0080, so the sum can't carry into a flag.
    const struct {
        platform::PowerStatus status;
        std::uint32_t flags;
    } cases[] = {
        {{true, false, false, std::nullopt}, 0x1000},         {{false, true, false, 57}, 0x0080 + 57},
        {{false, true, true, 20}, 0x0080 + 0x0100 + 20},      {{true, true, false, 100}, 0x1000 + 0x0080 + 100},
        {{true, true, false, std::nullopt}, 0x1000 + 0x0080},
    };
    for (const auto &c : cases) EXPECT_EQ(power_flags(c.status), c.flags);
}

TEST_F(ClockPowerTest, PowerSlotTable) {
    host.power = {false, true, false, 57};
    // The steps run in order against one table, so later rows depend on earlier ones. Slot
    // 0xFFFFFFFF asks for the lowest free slot and answers its index, while a named slot answers
    // 0. Slot 5 is refused the second time because it is taken. Slot 16 with the unknown uid 999
    // gets the slot error, so the slot is checked before the uid.
    const struct {
        std::uint32_t slot;
        std::uint32_t uid;
        std::uint32_t result;
    } steps[] = {
        {0xFFFFFFFF, 101, 0},          {0xFFFFFFFF, 102, 1},
        {0xFFFFFFFF, 103, 2},          {5, 101, 0},
        {5, 102, 0x80000020},          {15, 103, 0},
        {16, 101, 0x80000023},         {31, 101, 0x80000023},
        {32, 101, 0x80000102},         {0xFFFFFFFE, 101, 0x80000102},
        {0x80000000, 101, 0x80000102}, {3, 999, 0x80000100},
        {16, 999, 0x80000023},         {0xFFFFFFFF, 999, 0x80000100},
    };
    for (const auto &s : steps) EXPECT_EQ(call(0x04B7766E, {s.slot, s.uid}), s.result) << s.slot;
    // Unlisted elements are zero, which is how the table marks a free slot.
    std::array<std::uint32_t, 16> expected{101, 102, 103};
    expected[5] = 101;
    expected[15] = 103;
    EXPECT_EQ(slots, expected);
    const std::uint32_t flags = 0x0080 + 57;
    // Each accepted registration notifies its callback at once with the current power flags, here
    // 0x80 + 57 = 0xB9. The refused steps add neither a notification nor a log line.
    EXPECT_EQ(host.notified, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                                 {101, flags}, {102, flags}, {103, flags}, {101, flags}, {103, flags}}));
    EXPECT_EQ(host.lines, (std::vector<std::string>{
                              "PowerRegisterCallback slot=-1 uid=101 host_flags=0x000000B9",
                              "PowerRegisterCallback slot=-1 uid=102 host_flags=0x000000B9",
                              "PowerRegisterCallback slot=-1 uid=103 host_flags=0x000000B9",
                              "PowerRegisterCallback slot=5 uid=101 host_flags=0x000000B9",
                              "PowerRegisterCallback slot=15 uid=103 host_flags=0x000000B9",
                          }));
}

TEST_F(ClockPowerTest, AFullSlotTableAnswersNoFreeSlot) {
    // One uid may hold several slots: the same callback fills all 16, and the answers count up
    // from 0.
    for (std::uint32_t i = 0; i < 16; ++i) EXPECT_EQ(call(0x04B7766E, {0xFFFFFFFF, 101}), i);
    EXPECT_EQ(call(0x04B7766E, {0xFFFFFFFF, 102}), 0x80000022u);
    EXPECT_EQ(host.notified.size(), 16u);
    // Freeing one makes it the next choice.
    EXPECT_EQ(call(0xDFA8BAF8, {9}), 0u);
    EXPECT_EQ(call(0x04B7766E, {0xFFFFFFFF, 102}), 9u);
}

TEST_F(ClockPowerTest, PowerSlotRemoval) {
    // Set directly instead of by registering, so the checks below that nothing was notified or
    // logged concern removal alone.
    slots[4] = 101;
    // Removing slot 4 twice succeeds once and then finds it empty. 0xFFFFFFFF has no special
    // meaning here, unlike in registration, and is refused as out of range.
    const struct {
        std::uint32_t slot;
        std::uint32_t result;
    } steps[] = {{4, 0},           {4, 0x80000025},  {0, 0x80000025},  {15, 0x80000025},
                 {16, 0x80000023}, {31, 0x80000023}, {32, 0x80000102}, {0xFFFFFFFF, 0x80000102}};
    for (const auto &s : steps) EXPECT_EQ(call(0xDFA8BAF8, {s.slot}), s.result) << s.slot;
    EXPECT_EQ(slots, (std::array<std::uint32_t, 16>{}));
    EXPECT_TRUE(host.notified.empty());
    EXPECT_TRUE(host.lines.empty());
}

TEST_F(ClockPowerTest, ClockRequestTable) {
    // Bus 166 passes with pll 333 but not with 300, whose half is 150, and 167 fails with 333,
    // whose half rounds down to 166. The row with cpu 201 and pll 200 shows that the cpu clock may
    // not exceed the pll.
    const struct {
        std::uint32_t pll, cpu, bus;
        bool accepted;
    } cases[] = {
        {333, 333, 166, true}, {300, 300, 166, false}, {222, 222, 111, true},  {19, 19, 9, true},
        {18, 18, 9, false},    {334, 333, 166, false}, {333, 334, 166, false}, {333, 0, 166, false},
        {333, 333, 0, false},  {333, 333, 167, false}, {200, 201, 100, false}, {0xFFFFFFFF, 1, 1, false},
    };
    for (const auto &c : cases) {
        // Cleared for each row, so the count below tells whether this request alone was logged.
        host.lines.clear();
        EXPECT_EQ(call(0xEBD177D6, {c.pll, c.cpu, c.bus}), c.accepted ? 0u : 0x80000107u) << c.pll << " " << c.cpu;
        EXPECT_EQ(host.lines.size(), c.accepted ? 1u : 0u);
    }
    call(0xEBD177D6, {333, 333, 166});
    EXPECT_EQ(host.lines.back(), "EncoreClockRequest pll=333 cpu=333 bus=166 (native host clock)");
}

// ---- headphones ------------------------------------------------------------

TEST_F(ClockPowerTest, HeadphoneAnswerRenewedAtMostOncePerGuestSecond) {
    // Three scripted answers for six calls. The calls at 0, 1000000 and 5000000 query the host,
    // and those between repeat the cached result, so 999999 still answers 1 although the next
    // script entry says 0.
    host.headphone_answers = {pack_headphone_answer(true, true, 3), pack_headphone_answer(false, true, 1),
                              pack_headphone_answer(true, true, 5)};
    const struct {
        std::uint64_t clock_us;
        std::uint32_t result;
    } calls[] = {{0, 1}, {500000, 1}, {999999, 1}, {1000000, 0}, {1999999, 0}, {5000000, 1}};
    for (const auto &c : calls) {
        host.clock_us = c.clock_us;
        EXPECT_EQ(call(0x7E69EDA4, {}), c.result) << c.clock_us;
    }
    EXPECT_EQ(host.headphone_queries, 3u);
    EXPECT_EQ(headphones.query_count, 3u);
    EXPECT_EQ(host.lines, (std::vector<std::string>{
                              "HprmIsHeadphoneExist windows_endpoint_available=1 form_factor=3 result=1",
                              "HprmIsHeadphoneExist windows_endpoint_available=1 form_factor=1 result=0",
                              "HprmIsHeadphoneExist windows_endpoint_available=1 form_factor=5 result=1",
                          }));
}

TEST(HostHeadphones, TheHostAnswersNoHeadphones) { EXPECT_EQ(query_host_headphones(), 10ull << 32); }

// ---- language and system parameters -----------------------------------------

TEST_F(ClockPowerTest, LanguageModeAndItsParameters) {
    // Returns the result code together with the stored word. The marker written first tells a
    // stored 0 from an output that was left alone.
    const auto param = [&](std::uint32_t id) {
        memory().store32(kOut, 0xAAAAAAAA);
        const std::uint32_t result = call(0xA5DA2406, {id, kOut});
        return std::pair{result, memory().load32(kOut)};
    };
    EXPECT_EQ(param(7), std::pair(0u, 0u));
    EXPECT_EQ(param(9), std::pair(0u, 0u));
    // Parameters 7 and 9 read the same state this call sets, so the new values must show up there
    // as well as through the paired getter.
    EXPECT_EQ(call(0x36AA6E91, {3, 1}), 0u);
    EXPECT_EQ(param(7), std::pair(0u, 3u));
    EXPECT_EQ(param(9), std::pair(0u, 1u));
    EXPECT_EQ(call(0x24FD7BCF, {kOut, kOut2}), 0u);
    EXPECT_EQ(memory().load32(kOut), 3u);
    EXPECT_EQ(memory().load32(kOut2), 1u);
    EXPECT_EQ(host.lines, (std::vector<std::string>{
                              "EncoreSystemParam id=7 value=0",
                              "EncoreSystemParam id=9 value=0",
                              "SetLanguageMode system_language=3 confirm_button=1",
                              "EncoreSystemParam id=7 value=3",
                              "EncoreSystemParam id=9 value=1",
                          }));
    // Each pair has just one bad pointer, so both outputs must be checked. kLastWord + 2 leaves
    // two bytes of RAM for a four-byte value.
    for (const auto &[a, b] : {std::pair{kOut, kOutside}, std::pair{kLastWord + 2, kOut}}) {
        runtime.run(0, 0);
        call(0x24FD7BCF, {a, b});
        EXPECT_EQ(runtime.stop_reason(), "GetLanguageMode invalid output pointers");
    }
}

TEST_F(ClockPowerTest, IntegerParameters) {
    // Five hours west of UTC, which parameter 5 reports in minutes as -300.
    FixedTimeZone zone("EST5");
    const struct {
        std::uint32_t id;
        std::uint32_t result;
        std::uint32_t value;
    } cases[] = {{1, 0, 0},
                 {2, 0, 1},
                 {3, 0, 0},
                 {4, 0, 1},
                 {5, 0, static_cast<std::uint32_t>(-300)},
                 {6, 0, 0},
                 {0, 0x80110103, 0xAAAAAAAA},
                 {8, 0x80110103, 0xAAAAAAAA},
                 {10, 0x80110103, 0xAAAAAAAA}};
    for (const auto &c : cases) {
        // Refused ids must leave this marker in place, which is why it is their expected value.
        memory().store32(kOut, 0xAAAAAAAA);
        EXPECT_EQ(call(0xA5DA2406, {c.id, kOut}), c.result) << c.id;
        EXPECT_EQ(memory().load32(kOut), c.value) << c.id;
    }
    // Ids 1 to 4 log one line each, so id 5 is at index 4. The log prints the value unsigned: 2^32
    // - 300 = 4294966996.
    EXPECT_EQ(host.lines[4], "EncoreSystemParam id=5 value=4294966996");
    EXPECT_EQ(host.lines.size(), 6u);
    EXPECT_EQ(call(0xA5DA2406, {1, kOutside}), 0x80000103u);
    EXPECT_EQ(call(0xA5DA2406, {1, kLastWord + 1}), 0x80000103u);
}

TEST_F(ClockPowerTest, TextParameterIsTheNickname) {
    memory().store32(kOut, 0xAAAAAAAA);
    // "Player" needs seven bytes with its closing zero, so a size of six is refused and nothing is
    // written, not even a shortened name.
    EXPECT_EQ(call(0x34B78343, {1, kOut, 6}), 0x80110104u);
    EXPECT_EQ(memory().load32(kOut), 0xAAAAAAAAu);
    EXPECT_EQ(call(0x34B78343, {2, kOut, 64}), 0x80110103u);
    // A buffer outside RAM gets the same code as one that is too small, not the 0x80000103 of the
    // integer parameters.
    EXPECT_EQ(call(0x34B78343, {1, kLastWord, 7}), 0x80110104u);
    EXPECT_EQ(call(0x34B78343, {1, kOutside, 7}), 0x80110104u);
    // A guard byte just past the seven-byte buffer, which must survive the write.
    memory().store8(kOut + 7, 0x55);
    EXPECT_EQ(call(0x34B78343, {1, kOut, 7}), 0u);
    std::string text;
    for (std::uint32_t i = 0; i < 8; ++i) text += static_cast<char>(memory().load8(kOut + i));
    // The explicit length of 8 keeps the zero and the guard byte in the comparison; without it the
    // string would end at the zero.
    EXPECT_EQ(text, std::string("Player\0\x55", 8));
}

TEST(ClockPowerTable, EveryNidOnce) {
    std::set<std::uint32_t> nids;
    // insert() reports false for a number already in the set, so a duplicate entry fails with its
    // NID printed.
    for (const auto &entry : ClockPowerHandlers::table()) EXPECT_TRUE(nids.insert(entry.nid).second) << entry.nid;
    // Update this count whenever a handler is added to the table or removed from it.
    EXPECT_EQ(nids.size(), 14u);
}

} // namespace
} // namespace orv
