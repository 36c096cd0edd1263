/*
 * Runs ControllerCalls over a NativeControls queue and guest memory, with a scripted pad and
 * explicit times so the expected numbers are exact. A read takes the samples due by its time,
 * drains the queue into 16-byte records, and blocks when nothing is queued; heartbeat updates
 * followed by deliver then finish it. A peek writes a current reading and leaves the queue alone.
 * Both report which buttons the game has seen, which decides what the keyboard latch drops.
 */
#include "host/shell/controller_calls.hpp"

#include "strata/guest_memory"

#include <gtest/gtest.h>

namespace orv {
namespace {

using namespace psp;

constexpr std::uint32_t kDest = 0x08800000;

class ControllerCallsTest : public ::testing::Test {
protected:
    // Members are built in declaration order, so controls and logged exist before calls. The
    // source reads pad at each sampling, so a test can change the pad between calls.
    ControllerCallsTest() : calls(controls, cycle, mode, [this](const std::string &line) { logged.push_back(line); }) {
        controls.timed_pad_source = [this](std::uint64_t) { return pad; };
    }

    strata::GuestMemory memory{strata::GuestMemory::kRamSize32};
    NativeControls controls;
    std::uint32_t cycle = 0;
    std::uint32_t mode = 0;
    std::vector<std::string> logged;
    ControllerCalls calls;
    HostPad pad;
};

TEST_F(ControllerCallsTest, SamplingCycleAndMode) {
    // The result is the previous cycle, which is why each accepted row expects the value of the
    // row before. Zero and 5555 to 20000 are accepted; the refused rows come first and leave the
    // cycle at 0.
    const std::pair<std::uint32_t, std::uint32_t> cycles[] = {
        {5554, kCtrlErrorInvalidCycle}, {20001, kCtrlErrorInvalidCycle}, {0, 0}, {5555, 0}, {20000, 5555}, {0, 20000}};
    for (const auto &[cycle, result] : cycles) EXPECT_EQ(calls.set_sampling_cycle(cycle, 1000), result) << cycle;
    // Setting a cycle also restarts the schedule: the next sample is due at 5000 + 10000 = 15000.
    calls.set_sampling_cycle(10000, 5000);
    EXPECT_EQ(controls.cycle, 10000u);
    EXPECT_EQ(controls.next_time, 15000u);
    controls.period_override = 16666; // a logic rate other than 30 wins over the cycle
    calls.set_sampling_cycle(5555, 5000);
    EXPECT_EQ(controls.next_time, 5000u + 16666);

    EXPECT_EQ(calls.set_sampling_mode(2), kCtrlErrorInvalidMode);
    EXPECT_EQ(calls.set_sampling_mode(1), 0u);
    EXPECT_EQ(controls.analog, 1);
    EXPECT_EQ(calls.set_sampling_mode(0), 1u);
    // The two refused cycles came first, so this front entry shows that a refused call logs
    // nothing.
    EXPECT_EQ(logged.front(), "CtrlSetSamplingCycle=0");
    EXPECT_EQ(logged.back(), "CtrlSetSamplingMode=0");
}

TEST_F(ControllerCallsTest, CountAndDestinationChecks) {
    EXPECT_EQ(calls.read_buffer_positive(memory, kDest, 64, 1).value, kCtrlErrorInvalidCount);
    const CtrlOutcome zero = calls.read_buffer_positive(memory, kDest, 0, 1);
    EXPECT_EQ(zero.kind, CtrlOutcome::Kind::stop);
    EXPECT_EQ(zero.stop_reason, "CtrlReadBufferPositive zero count requires firmware contract verification");
    // The first 16-byte record would fill up to 0x0A000000 and the second would start there, past
    // the end of RAM.
    const CtrlOutcome bad = calls.read_buffer_positive(memory, 0x09FFFFF0, 2, 1);
    EXPECT_EQ(bad.kind, CtrlOutcome::Kind::stop);
    EXPECT_EQ(bad.stop_reason, "CtrlReadBufferPositive invalid sample destination");
    // The count is only an upper limit: one sample is due at time 1, so one is returned.
    const CtrlOutcome full = calls.read_buffer_positive(memory, kDest, 63, 1);
    EXPECT_EQ(full.kind, CtrlOutcome::Kind::result);
    EXPECT_EQ(full.value, 1u);

    // Peek answers a zero count or a bad destination with an error code, where read stops the run.
    EXPECT_EQ(calls.peek_buffer_positive(memory, kDest, 64, 1), kCtrlErrorInvalidCount);
    EXPECT_EQ(calls.peek_buffer_positive(memory, kDest, 0, 1), kCtrlErrorInvalidPointer);
    EXPECT_EQ(calls.peek_buffer_positive(memory, 0x09FFFFF0, 2, 1), kCtrlErrorInvalidPointer);
    EXPECT_EQ(calls.peek_buffer_positive(memory, kDest, 63, 1), 1u);
}

TEST_F(ControllerCallsTest, ReadBlocksUntilTheHeartbeatDelivers) {
    pad.buttons = kCross;
    ASSERT_EQ(calls.read_buffer_positive(memory, kDest, 4, 1000).value, 1u);
    EXPECT_EQ(logged.back(), "CtrlReadBufferPositive samples=1 destination=0x08800000 last_timestamp=1000 "
                             "last_buttons=0x00004000");
    // The sample at 1000 was consumed and the next is due at 1000 + 16683 = 17683, hence a timeout
    // of 17683 - 1001 = 16682.
    const CtrlOutcome blocked = calls.read_buffer_positive(memory, kDest, 4, 1001);
    ASSERT_EQ(blocked.kind, CtrlOutcome::Kind::block);
    EXPECT_EQ(blocked.timeout_us, 16682u);

    // Heartbeats before the next sample is due leave the reader blocked.
    controls.update(17000);
    EXPECT_EQ(calls.deliver(memory, kDest, 4), 0u);
    controls.update(1000 + 2 * 16683);
    EXPECT_EQ(calls.deliver(memory, kDest, 4), 2u);
    EXPECT_EQ(logged.back(), "CtrlReadBufferPositive resumed_samples=2");
    EXPECT_EQ(memory.load32(kDest), 1000u + 16683);
    EXPECT_EQ(memory.load32(kDest + 16), 1000u + 2 * 16683);
    EXPECT_TRUE(controls.queue.empty());
}

TEST_F(ControllerCallsTest, PeekLeavesTheQueueAndWritesOneRecord) {
    controls.analog = 1;
    pad = {kCircle, 3, 250};
    controls.update(100);
    controls.update(100 + 16683);
    ASSERT_EQ(controls.queue.size(), 2u);
    memory.store32(kDest + 16, 0xDEADBEEF);
    // The record carries the time of the call, 20000, not that of a queued sample, and the marker
    // one record further on must survive although five were asked for.
    EXPECT_EQ(calls.peek_buffer_positive(memory, kDest, 5, 20000), 1u);
    EXPECT_EQ(controls.queue.size(), 2u);
    EXPECT_EQ(memory.load32(kDest), 20000u);
    EXPECT_EQ(memory.load32(kDest + 4), kCircle);
    EXPECT_EQ(memory.load8(kDest + 8), 3);
    EXPECT_EQ(memory.load8(kDest + 9), 250);
    EXPECT_EQ(memory.load32(kDest + 16), 0xDEADBEEFu);
    EXPECT_EQ(logged.back(), "CtrlPeekBufferPositive destination=0x08800000 last_buttons=0x00002000");
    EXPECT_EQ(calls.read_buffer_positive(memory, kDest, 10, 20000).value, 2u);
}

TEST_F(ControllerCallsTest, LatchLosesOnlyBitsSeenInEveryDeliveredRecord) {
    NativeKeyboard window;
    calls.window = &window;
    std::vector<std::uint32_t> presses{kCross | kCircle, kCross, kCross | kSquare};
    std::size_t next = 0;
    // Each reading takes the next entry: two for the updates and the third for the refresh that
    // read gives its newest sample.
    controls.timed_pad_source = [&](std::uint64_t) { return HostPad{presses[std::min(next++, presses.size() - 1)]}; };
    window.down(0x5A, false); // Z: cross
    window.down(0x58, false); // X: circle
    controls.period_override = 100;
    controls.update(100);
    controls.update(200);
    // Two records (cross|circle, then cross refreshed to cross|square): only cross was in both.
    ASSERT_EQ(calls.read_buffer_positive(memory, kDest, 2, 200).value, 2u);
    EXPECT_EQ(window.bits(), kCircle);
    controls.timed_pad_source = [&](std::uint64_t) { return HostPad{kCircle}; };
    EXPECT_EQ(calls.peek_buffer_positive(memory, kDest, 1, 250), 1u);
    EXPECT_EQ(window.bits(), 0u);
}

} // namespace
} // namespace orv
