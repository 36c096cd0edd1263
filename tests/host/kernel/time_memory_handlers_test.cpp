// Wall clock and time zone (under fixed TZ strings and a scripted clock), the
// memory copy, the power tick and the volatile memory lock.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "host/kernel/time_memory_handlers.hpp"
#include "tests/host/kernel/kernel_fixture.hpp"
#include "tests/host/platform/fixed_time_zone.hpp"

namespace {

using orv::test::FixedTimeZone;
using orv::test::SampleRuntime;
using orv::test::ScriptedClock;

constexpr std::uint32_t kOut = 0x09000000;
// Sixteen bytes above kOut, so it still lies inside the 32 bytes that SetUp fills and one
// words(kOut, 8) covers both output places.
constexpr std::uint32_t kZone = 0x09000010;
constexpr std::uint32_t kUnmapped = 0x0C000000;
constexpr std::uint32_t kUntouched = 0x5A5A5A5A;
// 2024-07-15 12:00:00.250000 UTC: summer in the central European zone.
constexpr std::int64_t kSummerUs = 1721044800LL * 1000000 + 250000;
constexpr std::int64_t kWinterUs = 1705320000LL * 1000000;

// Builds a fresh runtime, scripted clock and service set for each test and reaches the handlers by
// library name and number, as a guest import does. The services receive a pointer to the clock, so
// it is declared before them and outlives them.
class TimeMemoryHandlers : public ::testing::Test {
protected:
    void SetUp() override {
        clock.system_us = kSummerUs;
        services = sample.make_services(&clock);
        services->install();
        // Fills kOut to kOut + 0x1F with a known pattern, so a test can tell a word that was left
        // alone from one that was written with zero.
        for (std::uint32_t i = 0; i < 8; ++i) {
            memory().store32(kOut + 4 * i, kUntouched);
        }
    }
    strata::GuestMemory &memory() { return sample.runtime.memory(); }
    // Invokes one import with its arguments in registers 4 to 6 and returns what the handler
    // leaves in register 2.
    std::uint32_t call(const char *library, std::uint32_t nid, std::uint32_t a0 = 0, std::uint32_t a1 = 0,
                       std::uint32_t a2 = 0) {
        sample.runtime.run(0, 0); // clears the last stop
        strata::AllegrexContext ctx{};
        // Register 2 starts with a value that no test expects, so a handler that sets no result
        // cannot pass for one that answers zero.
        ctx.gpr[2] = 0xDEADBEEF;
        ctx.gpr[4] = a0;
        ctx.gpr[5] = a1;
        ctx.gpr[6] = a2;
        sample.runtime.invoke_import(library, nid, ctx);
        return ctx.gpr[2];
    }
    // Reads consecutive guest words, four bytes apart, so a whole output block can be compared at
    // once.
    std::vector<std::uint32_t> words(std::uint32_t address, std::uint32_t count) {
        std::vector<std::uint32_t> out;
        for (std::uint32_t i = 0; i < count; ++i) {
            out.push_back(memory().load32(address + 4 * i));
        }
        return out;
    }

    SampleRuntime sample;
    ScriptedClock clock;
    std::unique_ptr<orv::BootstrapServices> services;
};

TEST_F(TimeMemoryHandlers, SecondsFollowGuestTime) {
    const auto seconds = static_cast<std::uint32_t>(kSummerUs / 1000000);
    EXPECT_EQ(call("UtilsForUser", 0x27CC57F0), seconds);
    EXPECT_EQ(memory().load32(kOut), kUntouched);
    // The clock starts a quarter of a second past the whole second: 250000 + 2750000 = 3000000
    // microseconds, which is exactly three seconds more.
    clock.advance(2750000);
    EXPECT_EQ(call("UtilsForUser", 0x27CC57F0, kOut), seconds + 3);
    EXPECT_EQ(memory().load32(kOut), seconds + 3);
    EXPECT_EQ(call("UtilsForUser", 0x27CC57F0, kUnmapped), orv::kErrorBadAddress);
    // A four-byte result at this address would run past 0x0A000000, so a mapped first byte is not
    // enough.
    EXPECT_EQ(call("UtilsForUser", 0x27CC57F0, 0x09FFFFFE), orv::kErrorBadAddress);
}

TEST_F(TimeMemoryHandlers, TimeOfDayReportsTheZoneInEffect) {
    struct Case {
        const char *zone;
        std::int64_t system_us;
        // Minutes count west of UTC as positive, the opposite sign of an offset to the east: nine
        // hours east is -540. Daylight saving is included, so the last row gives 300 - 60 = 240.
        std::int32_t minutes_west;
        std::uint32_t daylight;
    };
    const Case cases[] = {
        {"UTC0", kSummerUs, 0, 0},
        {"JST-9", kSummerUs, -540, 0},
        {"EST5", kWinterUs, 300, 0},
        {"IST-5:30", kWinterUs, -330, 0},
        {orv::test::kCentralEurope, kWinterUs, -60, 0},
        {orv::test::kCentralEurope, kSummerUs, -120, 1},
        {"EST5EDT,M3.2.0,M11.1.0", kSummerUs, 240, 1},
    };
    for (const Case &c : cases) {
        FixedTimeZone zone(c.zone);
        // Guest wall time is this origin plus now_us(). Subtracting the current now_us() makes the
        // sum come out as the row's time, counted from the earlier epoch, without touching the
        // clock.
        services->wall_clock_origin_us =
            static_cast<std::uint64_t>(c.system_us + orv::BootstrapServices::kMicrosecondsBefore1970) -
            services->now_us();
        EXPECT_EQ(call("UtilsForUser", 0x71EC4271, kOut, kZone), 0u) << c.zone;
        // The time is two words, whole seconds and the remaining microseconds: the summer rows
        // give 1721044800 and 250000.
        EXPECT_EQ(words(kOut, 2), (std::vector<std::uint32_t>{static_cast<std::uint32_t>(c.system_us / 1000000),
                                                              static_cast<std::uint32_t>(c.system_us % 1000000)}))
            << c.zone;
        // A negative offset is stored in two's complement, so -540 is compared as 0xFFFFFDE4.
        EXPECT_EQ(words(kZone, 2), (std::vector<std::uint32_t>{static_cast<std::uint32_t>(c.minutes_west), c.daylight}))
            << c.zone;
    }
}

TEST_F(TimeMemoryHandlers, TimeOfDayKeepsTheTimeWrittenBeforeABadZoneAddress) {
    FixedTimeZone zone("UTC0");
    // Both addresses are optional: with two zeros the call succeeds and writes nothing.
    EXPECT_EQ(call("UtilsForUser", 0x71EC4271), 0u);
    EXPECT_EQ(words(kOut, 8), std::vector<std::uint32_t>(8, kUntouched));
    // The time address is dealt with first, so when it is bad the valid zone address stays
    // unwritten.
    EXPECT_EQ(call("UtilsForUser", 0x71EC4271, kUnmapped, kZone), orv::kErrorBadAddress);
    EXPECT_EQ(words(kZone, 2), std::vector<std::uint32_t>(2, kUntouched));
    // Here the time is already stored when the zone address is refused, and the error does not
    // undo it.
    EXPECT_EQ(call("UtilsForUser", 0x71EC4271, kOut, kUnmapped), orv::kErrorBadAddress);
    EXPECT_EQ(memory().load32(kOut), static_cast<std::uint32_t>(kSummerUs / 1000000));
    // The zone takes eight bytes. Its first word would fit at 0x09FFFFFC but the second would
    // start at 0x0A000000, so the range is refused as a whole.
    EXPECT_EQ(call("UtilsForUser", 0x71EC4271, 0, 0x09FFFFFC), orv::kErrorBadAddress);
}

TEST_F(TimeMemoryHandlers, MemoryCopyGoesThroughABuffer) {
    for (std::uint32_t i = 0; i < 20; ++i) {
        memory().store8(kOut + i, static_cast<std::uint8_t>(i + 1));
    }
    // Source and target overlap by 12 bytes. A plain forward byte copy would read back what it had
    // just written and repeat 1, 2, 3, 4; the expected result is 1 to 16.
    EXPECT_EQ(call("sceDmac", 0x617F3FE6, kOut + 4, kOut, 16), 0u);
    for (std::uint32_t i = 0; i < 16; ++i) {
        EXPECT_EQ(memory().load8(kOut + 4 + i), i + 1) << i; // no smearing
    }
    // A length of zero succeeds. The snapshot for the refused copies is taken after it.
    EXPECT_EQ(call("sceDmac", 0x617F3FE6, kOut, kZone, 0), 0u);
    const std::vector<std::uint32_t> before = words(kOut, 8);
    // Either end may be at fault: unmapped from the start, or mapped for only the first 8 of the
    // 16 bytes, as at 0x09FFFFF8.
    for (const auto &[to, from] : {std::pair{kUnmapped, kOut}, std::pair{kOut, kUnmapped}, std::pair{kOut, 0x09FFFFF8u},
                                   std::pair{0x09FFFFF8u, kOut}}) {
        EXPECT_EQ(call("sceDmac", 0x617F3FE6, to, from, 16), orv::kErrorBadAddress);
    }
    // A refused copy moves nothing, not even the part that would have fitted.
    EXPECT_EQ(words(kOut, 8), before);
}

TEST_F(TimeMemoryHandlers, PowerTickAnswersZero) { EXPECT_EQ(call("sceSuspendForUser", 0x090CCB3F, 7), 0u); }

TEST_F(TimeMemoryHandlers, VolatileMemoryIsLockedOnceAtATime) {
    constexpr std::uint32_t kLock = 0x3E0271D3;
    constexpr std::uint32_t kUnlock = 0xA569E425;
    // One call with its expected result, and the lock state that must hold after it.
    struct Step {
        std::uint32_t nid, a0, a1, a2, result;
        bool locked;
    };
    // The rows run in order on the same services, so each starts from the state the previous one
    // left. A nonzero first argument is reported ahead of the lock state, as the lock and unlock
    // rows made while locked show.
    const Step steps[] = {
        {kUnlock, 0, 0, 0, orv::kErrorVolatileState, false},
        {kLock, 1, 0, 0, orv::kErrorVolatileArgument, false},
        {kLock, 0, kUnmapped, 0, orv::kErrorBadAddress, false},
        {kLock, 0, kOut, kUnmapped, orv::kErrorBadAddress, false},
        {kLock, 0, 0, 0, 0, true},
        {kLock, 0, kOut, kZone, orv::kErrorVolatileState, true},
        {kLock, 1, 0, 0, orv::kErrorVolatileArgument, true},
        {kUnlock, 1, 0, 0, orv::kErrorVolatileArgument, true},
        {kUnlock, 0, 0, 0, 0, false},
    };
    for (const Step &s : steps) {
        EXPECT_EQ(call("sceSuspendForUser", s.nid, s.a0, s.a1, s.a2), s.result) << std::hex << s.nid << " " << s.a0;
        EXPECT_EQ(services->volatile_memory_locked, s.locked);
    }
    // The lock that succeeded had zero for both addresses, and the refused ones wrote nothing. The
    // row with a good kOut and an unmapped second address shows that both are checked before
    // either is stored.
    EXPECT_EQ(words(kOut, 8), std::vector<std::uint32_t>(8, kUntouched));
    // The table ended unlocked, so this lock succeeds and hands out base and size.
    EXPECT_EQ(call("sceSuspendForUser", kLock, 0, kOut, kZone), 0u);
    EXPECT_EQ(memory().load32(kOut), orv::kVolatileMemoryBase);
    EXPECT_EQ(memory().load32(kZone), orv::kVolatileMemorySize);
}

} // namespace
