// The sceCtrl handlers on a real service object with a scripted clock: a
// replay drives the pad, a read that finds nothing blocks its guest thread
// until the heartbeat delivers, and the records are exact.

#include "host/kernel/kernel_handlers.hpp"
#include "tests/host/kernel/kernel_fixture.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace orv {
namespace {

using namespace psp;

constexpr std::uint32_t kDest = 0x08900000;
constexpr std::uint32_t kReader = 0x200;

class CtrlHandlers : public ::testing::Test {
protected:
    void SetUp() override {
        services = sample.make_services(&clock);
        services->diagnostics.set_output(&log);
        services->pad_source.input_replay.events = {
            {0, 0, 128, 128}, {40000, kCross, 0, 255}, {60000, kCircle, 128, 10}};
        // One guest worker, running, that the blocking read parks.
        Thread &reader = services->threads[kReader];
        reader.uid = kReader;
        reader.name = "reader";
        reader.started = true;
        services->running_uid = kReader;
        strata::set_runtime_thread_identity(static_cast<std::int32_t>(kReader), "reader");
    }
    void TearDown() override { strata::set_runtime_thread_identity(1, "module_start"); }

    std::uint32_t call(KernelHandler *handler, std::uint32_t a0, std::uint32_t a1) {
        strata::AllegrexContext &ctx = sample.runtime.cpu();
        ctx.gpr[4] = a0;
        ctx.gpr[5] = a1;
        ctx.gpr[31] = 0x08804100;
        handler(*services, sample.runtime, ctx, 0);
        return ctx.gpr[2];
    }
    std::string record(std::uint32_t index) const {
        std::ostringstream text;
        for (std::uint32_t i = 0; i < 16; ++i) {
            char byte[4];
            std::snprintf(byte, sizeof byte, "%02X", sample.runtime.memory().load8(kDest + 16 * index + i));
            text << byte;
        }
        return text.str();
    }

    test::SampleRuntime sample;
    test::ScriptedClock clock;
    std::unique_ptr<BootstrapServices> services;
    std::ostringstream log;
};

TEST_F(CtrlHandlers, SettersAnswerThePreviousValues) {
    EXPECT_EQ(call(&ctrl_set_sampling_cycle, 5554, 0), 0x800001FEu);
    EXPECT_EQ(call(&ctrl_set_sampling_cycle, 20000, 0), 0u);
    EXPECT_EQ(call(&ctrl_set_sampling_cycle, 0, 0), 20000u);
    EXPECT_EQ(call(&ctrl_set_sampling_mode, 2, 0), 0x80000107u);
    EXPECT_EQ(call(&ctrl_set_sampling_mode, 1, 0), 0u);
    EXPECT_EQ(services->controls.analog, 1);
    EXPECT_NE(log.str().find("HLE: CtrlSetSamplingCycle=20000\n"), std::string::npos);
}

TEST_F(CtrlHandlers, ReplayRecordsAndABlockedReadServedByTheHeartbeat) {
    call(&ctrl_set_sampling_mode, 1, 0);
    // The first read samples at once: the replay's first event.
    ASSERT_EQ(call(&ctrl_read_buffer_positive, kDest, 8), 1u);
    EXPECT_EQ(record(0), "00000000000000008080000000000000");

    // Nothing is due yet: the thread waits, the scripted clock runs to the
    // next due sample and the heartbeat wakes the reader with it.
    clock.advance(30000);
    ASSERT_EQ(call(&ctrl_read_buffer_positive, kDest, 8), 1u); // 16683 was due
    EXPECT_EQ(record(0), "2B410000000000008080000000000000");
    ASSERT_EQ(call(&ctrl_read_buffer_positive, kDest, 8), 1u); // blocks until 33366 falls due
    EXPECT_EQ(services->threads[kReader].wait_kind, WaitKind::None);
    EXPECT_EQ(services->now_us(), 33366u);
    EXPECT_EQ(record(0), "56820000000000008080000000000000");
    EXPECT_NE(log.str().find("HLE: CtrlReadBufferPositive resumed_samples=1\n"), std::string::npos);
    clock.advance(10000);
    ASSERT_EQ(call(&ctrl_read_buffer_positive, kDest, 8), 1u); // blocks until 50049: the replay's cross
    EXPECT_EQ(record(0), "81C300000040000000FF000000000000");

    // A peek writes one record of the next due time's reading and leaves the queue.
    clock.advance(30000);
    EXPECT_EQ(call(&ctrl_peek_buffer_positive, kDest, 5), 1u);
    EXPECT_FALSE(services->controls.queue.empty());
    EXPECT_EQ(sample.runtime.memory().load32(kDest + 4), kCircle);
}

TEST_F(CtrlHandlers, RefusalsAndStops) {
    EXPECT_EQ(call(&ctrl_read_buffer_positive, kDest, 64), 0x80000104u);
    EXPECT_EQ(call(&ctrl_peek_buffer_positive, kDest, 64), 0x80000104u);
    EXPECT_EQ(call(&ctrl_peek_buffer_positive, kDest, 0), 0x80000103u);
    call(&ctrl_read_buffer_positive, 0x00000010, 1);
    EXPECT_EQ(sample.runtime.stop_reason(), "CtrlReadBufferPositive invalid sample destination");
}

} // namespace
} // namespace orv
