/*
 * Tests the controller input path from its sources to guest memory. NativeControls samples a pad
 * source at a fixed period into a bounded queue, and read copies the newest samples out as 16-byte
 * records. host_pad_source supplies such readings from a replay, with anchored, chart and
 * diagnostic presses added, or from the live keyboard. The replay and chart loaders are tested on
 * small files, and times are passed in by hand, so nothing depends on the real clock.
 */
#include "host/shell/controls.hpp"

#include "host/shell/settings.hpp"
#include "tests/host/shell/shell_test_support.hpp"

#include "strata/guest_memory"

#include <gtest/gtest.h>

#include <bit>
#include <stdexcept>

namespace orv {
namespace {

using namespace psp;
using test::TempDir;
using test::write_file;

constexpr std::uint32_t kDest = 0x08800000;

struct Record {
    std::uint32_t time, buttons;
    std::uint8_t lx, ly;
};

// A record holds the time at offset 0, the buttons at 4 and the stick bytes at 8 and 9. The other
// six bytes must be zero, which is checked at each call.
Record record_at(const strata::GuestMemory &memory, std::uint32_t address) {
    Record r{memory.load32(address), memory.load32(address + 4), memory.load8(address + 8), memory.load8(address + 9)};
    for (std::uint32_t i = 10; i < 16; ++i) EXPECT_EQ(memory.load8(address + i), 0) << i;
    return r;
}

// With no cycle set the default period applies, a set cycle replaces it, and the override wins
// over both.
TEST(NativeControls, PeriodRules) {
    NativeControls controls;
    EXPECT_EQ(controls.period(), 16683u);
    controls.cycle = 5555;
    EXPECT_EQ(controls.period(), 5555u);
    controls.period_override = 1000000 / 60;
    EXPECT_EQ(controls.period(), 16666u);
}

TEST(NativeControls, LongGapGivesAtMost63Samples) {
    NativeControls controls;
    std::uint64_t calls = 0;
    controls.timed_pad_source = [&](std::uint64_t t) {
        ++calls;
        return HostPad{static_cast<std::uint32_t>(t), 1, 2};
    };
    controls.update(1000);
    ASSERT_EQ(controls.queue.size(), 1u);
    EXPECT_EQ(controls.queue[0].time, 1000u);
    // The gap covers 599 whole periods, since 599 * 16683 = 9993117 and one more would pass
    // 10000000. Only the newest 63 are kept, periods 537 to 599, and the first sample is pushed
    // out too. The schedule stays on the period grid instead of restarting at the update time.
    controls.update(1000 + 10000000);
    ASSERT_EQ(controls.queue.size(), 63u);
    const std::uint64_t newest = 1000 + 599 * 16683ull; // the last period due by then
    EXPECT_EQ(controls.queue.back().full_time, newest);
    EXPECT_EQ(controls.queue.front().full_time, newest - 62 * 16683ull);
    EXPECT_EQ(controls.next_time, newest + 16683);
    EXPECT_EQ(calls, 64u);                          // one reading per sample, skipped periods not read
    EXPECT_EQ(controls.queue.back().stick, 0x8080); // digital mode
    controls.update(controls.next_time - 1);
    EXPECT_EQ(controls.queue.size(), 63u);
}

TEST(NativeControls, QueueNeverHoldsMoreThan63) {
    NativeControls controls;
    // This makes 200 updates one period apart, so the limit is reached by adding single samples
    // instead of by one long gap.
    for (std::uint64_t t = 1; t < 200 * 16683ull; t += 16683) controls.update(t);
    EXPECT_EQ(controls.queue.size(), 63u);
}

TEST(NativeControls, ReadWritesTheNewestAndEmptiesTheQueue) {
    strata::GuestMemory memory(strata::GuestMemory::kRamSize32);
    NativeControls controls;
    controls.analog = 1;
    controls.period_override = 100;
    controls.timed_pad_source = [](std::uint64_t t) {
        // The reading's own time goes into the low button bits, so a record whose buttons and time
        // came from different samples would show.
        return HostPad{static_cast<std::uint32_t>(t) | 0x10000u, 10, 20};
    };
    controls.update(100);
    controls.update(300);
    ASSERT_EQ(controls.queue.size(), 3u);
    EXPECT_EQ(controls.read(memory, kDest, 10), 3u);
    EXPECT_TRUE(controls.queue.empty());
    for (std::uint32_t i = 0; i < 3; ++i) {
        const Record r = record_at(memory, kDest + 16 * i);
        EXPECT_EQ(r.time, 100 + 100 * i);
        EXPECT_EQ(r.buttons, (100 + 100 * i) | 0x10000u);
        EXPECT_EQ(r.lx, 10);
        EXPECT_EQ(r.ly, 20);
    }
    EXPECT_EQ(controls.last_delivery.count, 3u);
    EXPECT_EQ(controls.last_delivery.last_time, 300u);

    // Sampling goes on from 400, giving 400 to 800. With room for two, read writes the newest two,
    // oldest first, and drops the other three. The memory is cleared first because the earlier
    // read left a record at kDest + 32.
    controls.update(800);
    ASSERT_EQ(controls.queue.size(), 5u);
    memory.zero(kDest, 64);
    EXPECT_EQ(controls.read(memory, kDest, 2), 2u);
    EXPECT_TRUE(controls.queue.empty());
    EXPECT_EQ(record_at(memory, kDest).time, 700u);
    EXPECT_EQ(record_at(memory, kDest + 16).time, 800u);
    EXPECT_EQ(memory.load32(kDest + 32), 0u);
    EXPECT_EQ(controls.read(memory, kDest, 2), 0u);
}

TEST(NativeControls, ReadRefreshesTheNewestSampleAndAppliesTheOffset) {
    strata::GuestMemory memory(strata::GuestMemory::kRamSize32);
    NativeControls controls;
    controls.period_override = 100;
    // The offset is held unsigned, so -50 wraps around. It is taken off the sample time: the
    // samples of updates 1000 and 1100 are stamped 1050 and 1150.
    controls.input_offset = static_cast<std::uint64_t>(-std::int64_t{50}); // a negative offset
    std::uint32_t pressed = kCross;
    std::vector<std::uint64_t> asked;
    controls.timed_pad_source = [&](std::uint64_t t) {
        asked.push_back(t);
        return HostPad{pressed, 0, 255};
    };
    controls.update(1000);
    controls.update(1100);
    // The change comes after both samples were queued. Only the newest is read again on delivery,
    // so the older record keeps cross, the newer has circle, and no button is common to both.
    pressed = kCircle;
    ASSERT_EQ(controls.read(memory, kDest, 2), 2u);
    EXPECT_EQ(asked.back(), 1150u); // the newest sample's own time
    const Record older = record_at(memory, kDest);
    const Record newest = record_at(memory, kDest + 16);
    EXPECT_EQ(older.time, 1050u);
    EXPECT_EQ(older.buttons, kCross);
    EXPECT_EQ(newest.time, 1150u);
    EXPECT_EQ(newest.buttons, kCircle);
    EXPECT_EQ(newest.lx, 128); // digital mode
    EXPECT_EQ(controls.last_delivery.common_buttons, 0u);
}

TEST(ControlReplay, LoadsAndLooksUp) {
    TempDir dir;
    // The text mixes a comment, a blank line, CRLF, tabs and a last line without a newline, all of
    // which must load.
    write_file(dir / "r.txt", "# menu\r\n\r\n1000000 16384 128 128\r\n1500000\t0 0 255\n2000000 8 10 20");
    ControlReplay replay;
    replay.load(dir / "r.txt");
    ASSERT_EQ(replay.events.size(), 3u);
    // A lookup returns the last event at or before the time: null before the first event, and the
    // final event for as long as time goes on.
    EXPECT_EQ(replay.at(999999), nullptr);
    EXPECT_EQ(replay.at(1000000)->buttons, 16384u);
    EXPECT_EQ(replay.at(1499999)->buttons, 16384u);
    EXPECT_EQ(replay.at(1500000)->ly, 255);
    EXPECT_EQ(replay.at(99999999)->lx, 10);
}

TEST(ControlReplay, Refusals) {
    TempDir dir;
    struct Case {
        std::string text;
        std::string error;
    };
    // Line numbers in the errors count comment lines as well. A '#' after a space does not start a
    // comment, times must rise strictly, stick values end at 255, and 4294967296 is one more than
    // 32 bits can hold.
    const Case cases[] = {
        {"1 0 128 128 9\n", "Invalid controller replay event (line 1)"},
        {"# c\n1 0 128 128\n #2 0 128 128\n", "Invalid controller replay event (line 3)"},
        {"5 0 128 128\n5 0 128 128\n", "Invalid controller replay event (line 2)"},
        {"5 0 128 128\n4 0 128 128\n", "Invalid controller replay event (line 2)"},
        {"1 0 256 128\n", "Invalid controller replay event (line 1)"},
        {"1 0 128\n", "Invalid controller replay event (line 1)"},
        {"1 x 128 128\n", "Invalid controller replay event (line 1)"},
        {"-1 0 128 128\n", "Invalid controller replay event (line 1)"},
        {"1 4294967296 128 128\n", "Invalid controller replay event (line 1)"},
        {"# only\n#comments\n\n", "Empty controller replay"},
        {"", "Empty controller replay"},
    };
    for (const Case &c : cases) {
        write_file(dir / "r.txt", c.text);
        ControlReplay replay;
        try {
            replay.load(dir / "r.txt");
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const std::runtime_error &error) {
            EXPECT_EQ(std::string(error.what()), c.error) << c.text;
        }
    }
    ControlReplay replay;
    // The inner handler checks the text and rethrows, so that the outer macro can check the type.
    EXPECT_THROW(
        {
            try {
                replay.load(dir / "missing.txt");
            } catch (const std::runtime_error &error) {
                EXPECT_STREQ(error.what(), "Cannot read controller replay");
                throw;
            }
        },
        std::runtime_error);
}

TEST(ControlReplay, HoldsAtMost10001Events) {
    TempDir dir;
    std::string text;
    for (int i = 1; i <= 10001; ++i) text += std::to_string(i) + " 0 128 128\n";
    write_file(dir / "r.txt", text);
    ControlReplay replay;
    replay.load(dir / "r.txt");
    EXPECT_EQ(replay.events.size(), 10001u);
    write_file(dir / "r.txt", text + "10002 0 128 128\n");
    try {
        replay.load(dir / "r.txt");
        ADD_FAILURE() << "10002 events accepted";
    } catch (const std::runtime_error &error) {
        EXPECT_STREQ(error.what(), "Invalid controller replay event (line 10002)");
    }
    EXPECT_EQ(replay.events.size(), 10001u); // a refused file leaves the loaded one
}

class PadSource : public ::testing::Test {
protected:
    // The steady clock is fixed at 777, which makes a stamp easy to tell from the sample time
    // passed to host_pad_source.
    void SetUp() override {
        state.memory = &memory;
        state.log = [this](const std::string &line) { logged.push_back(line); };
        state.stamp_input_time = [this](std::uint64_t t) { stamps.push_back(t); };
        state.steady_now_us = [] { return std::uint64_t{777}; };
    }
    // Sets the events directly, without the parser's checks, so the caller must list them in
    // rising time order.
    void replay(std::initializer_list<ControlReplay::Event> events) { state.input_replay.events = events; }

    strata::GuestMemory memory{strata::GuestMemory::kRamSize32};
    PadSourceState state;
    std::vector<std::string> logged;
    std::vector<std::uint64_t> stamps;
};

TEST_F(PadSource, ReplayBaseAndAnchoredOverlay) {
    replay({{1000000, kCross, 0, 255}, {2000000, 0, 128, 128}});
    EXPECT_EQ(host_pad_source(state, 999999), HostPad{});
    EXPECT_EQ(host_pad_source(state, 1000000), (HostPad{kCross, 0, 255}));
    // The stamp is the steady clock's time, and it is made even for a reading before the first
    // event.
    EXPECT_EQ(stamps, (std::vector<std::uint64_t>{777, 777}));

    // These event times count from anchor_time, so kR starts at 1999000 + 500 = 1999500, but only
    // once anchored is set. The overlay adds its buttons to those of the base replay; its stick
    // values of 1 are ignored.
    state.anchored_replay.events = {{0, kL, 1, 1}, {500, kR, 1, 1}};
    state.anchor_time = 1999000;
    EXPECT_EQ(host_pad_source(state, 1999500).buttons, kCross); // not anchored yet
    state.anchored = true;
    EXPECT_EQ(host_pad_source(state, 1998999).buttons, kCross);
    EXPECT_EQ(host_pad_source(state, 1999000), (HostPad{kCross | kL, 0, 255}));
    EXPECT_EQ(host_pad_source(state, 2000000), (HostPad{kR, 128, 128}));
}

TEST_F(PadSource, ChartPressesLastThreeCounterSteps) {
    replay({{0, 0, 128, 128}});
    state.chart_events = {{10, kCircle}, {20, kSquare}};
    state.chart_clock_address = 0x08900000;
    state.chart_offset = -5;
    state.anchored = true;
    // The first reading takes the counter as the chart's start. A press then begins at start +
    // event time + offset, here 1000 + 10 - 5 = 1005, and holds through 1007; the second runs from
    // 1015 to 1017.
    memory.store32(0x08900000, 1000);
    EXPECT_EQ(host_pad_source(state, 1).buttons, 0u);
    EXPECT_EQ(logged, std::vector<std::string>{"ChartAutoplayStart counter=1000"});
    const std::pair<std::uint32_t, std::uint32_t> steps[] = {{1004, 0}, {1005, kCircle}, {1007, kCircle},
                                                             {1008, 0}, {1015, kSquare}, {1018, 0}};
    for (const auto &[counter, buttons] : steps) {
        memory.store32(0x08900000, counter);
        EXPECT_EQ(host_pad_source(state, 1).buttons, buttons) << counter;
    }
    EXPECT_EQ(logged.size(), 1u);
    state.chart_clock_address = 0x1000; // not guest memory: no presses
    EXPECT_EQ(host_pad_source(state, 1).buttons, 0u);
}

TEST_F(PadSource, DiagnosticPressesFromNoteRecords) {
    replay({{0, kStart, 128, 128}});
    state.diagnostic_autoplay = true;
    state.diagnostic_base = 0x08A00000;
    const std::uint32_t note = 0x08A10000;
    // The note is found through a pointer at base + 52; its type and its remaining time, a float
    // stored as raw bits, are read from the record.
    memory.store32(state.diagnostic_base + 52, note);
    const auto set_note = [&](std::uint32_t type, float left) {
        memory.store32(note + 1112, type);
        memory.store32(note + 1132, std::bit_cast<std::uint32_t>(left));
    };
    set_note(7, 0.01f);
    EXPECT_EQ(host_pad_source(state, 5).buttons, kStart | kCircle);
    EXPECT_EQ(host_pad_source(state, 6).buttons, kStart | kCircle);
    EXPECT_EQ(logged, std::vector<std::string>{"EncoreDiagnosticPress count=1 type=7 left=0.010000"});
    // Types 5 and 10 lie outside the pressed range, while 0.03 and -0.06 lie outside the time
    // window, which still includes 0.01 and -0.05.
    const std::pair<std::uint32_t, float> misses[] = {{5, 0.0f}, {10, 0.0f}, {6, 0.03f}, {6, -0.06f}};
    for (const auto &[type, left] : misses) {
        set_note(type, left);
        EXPECT_EQ(host_pad_source(state, 5).buttons, kStart) << type << " " << left;
    }
    set_note(9, -0.05f);
    EXPECT_EQ(host_pad_source(state, 5).buttons, kStart | kSquare);
    EXPECT_EQ(state.diagnostic_presses, 1u); // the same note record: pressed, not counted or logged again
    EXPECT_EQ(logged.size(), 1u);
    // A new record address counts as a new press. Its time field was never written and reads as
    // zero, which is inside the window.
    memory.store32(state.diagnostic_base + 52, note + 0x2000);
    memory.store32(note + 0x2000 + 1112, 6);
    EXPECT_EQ(host_pad_source(state, 5).buttons, kStart | kTriangle);
    EXPECT_EQ(state.diagnostic_presses, 2u);
    EXPECT_EQ(logged.back(), "EncoreDiagnosticPress count=2 type=6 left=0.000000");
}

TEST_F(PadSource, LiveBranchLatchFocusAndMenu) {
    EXPECT_EQ(host_pad_source(state, 5), HostPad{}); // no game window: inactive
    NativeKeyboard window;
    state.window = &window;
    window.down(0x5A, false);
    EXPECT_EQ(host_pad_source(state, 5).buttons, kCross);
    EXPECT_EQ(window.bits(), kCross); // the controller calls clear consumed bits

    // An open menu or lost focus gives a neutral pad and also clears the latch, so a key pressed
    // earlier does not reach the game afterwards. Both flags are static and shared with other
    // tests, so each is put back.
    EncorePreferences::menu_open = true;
    EXPECT_EQ(host_pad_source(state, 5), HostPad{});
    EXPECT_EQ(window.bits(), 0u);
    EncorePreferences::menu_open = false;

    window.down(0x58, false);
    EncorePreferences::focused = false;
    EXPECT_EQ(host_pad_source(state, 5), HostPad{});
    EXPECT_EQ(window.bits(), 0u);
    EncorePreferences::focused = true;
    // All four readings are stamped, including the three that returned a neutral pad.
    EXPECT_EQ(stamps.size(), 4u);
}

TEST(ChartFile, PairsUntilTheFirstBadToken) {
    TempDir dir;
    // Pairs may span any white space, and times may be negative or out of order. Reading ends at
    // 4x, which drops the unpaired 20 and the valid pair after it. A missing file gives an empty
    // list, where the replay loader throws.
    write_file(dir / "chart.txt", "10 16384\n -5\t8192 20 4x 30 1");
    const auto events = read_chart_file(dir / "chart.txt");
    EXPECT_EQ(events, (std::vector<std::pair<std::int64_t, std::uint32_t>>{{10, 16384}, {-5, 8192}}));
    EXPECT_TRUE(read_chart_file(dir / "missing.txt").empty());
}

} // namespace
} // namespace orv
