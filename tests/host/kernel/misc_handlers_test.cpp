// The small kernel queries through the runtime's import binding: guest time,
// module identity, standard streams, cache write-back, exit.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "strata/hex.hpp"
#include "tests/host/kernel/kernel_fixture.hpp"

namespace {

using orv::test::SampleRuntime;
using orv::test::ScriptedClock;

// Each test makes calls through the same import binding a guest uses and checks the registers that
// come back, the stop state or the kept log lines.
class MiscHandlers : public ::testing::Test {
protected:
    void SetUp() override {
        services = sample.make_services(&clock);
        services->install();
    }
    // Returns the whole context because a 64-bit result spans registers 2 and 3.
    strata::AllegrexContext call(const char *library, std::uint32_t nid, std::uint32_t a0 = 0) {
        sample.runtime.run(0, 0); // clears the last stop
        strata::AllegrexContext ctx{};
        // Preset so that a handler that sets no result can be told from one that returns 0.
        ctx.gpr[2] = ctx.gpr[3] = 0xDEADBEEF;
        ctx.gpr[4] = a0;
        sample.runtime.invoke_import(library, nid, ctx);
        return ctx;
    }

    SampleRuntime sample;
    ScriptedClock clock;
    std::unique_ptr<orv::BootstrapServices> services;
};

TEST_F(MiscHandlers, GuestTimeQueries) {
    // Just over 32 bits, so the low word is 5 and the high word 1. The 32-bit queries must return
    // the low word alone.
    clock.advance(0x100000005ull);
    EXPECT_EQ(call("ThreadManForUser", 0x369ED59D).gpr[2], 5u);
    const auto wide = call("ThreadManForUser", 0x82BC5777);
    EXPECT_EQ(wide.gpr[2], 5u);
    EXPECT_EQ(wide.gpr[3], 1u);
    EXPECT_EQ(call("UtilsForUser", 0x91E4F6A7).gpr[2], 5u);
    // Three queries were made but the counters add up to two, so one of them is not counted here.
    EXPECT_EQ(services->time_call_counts, (std::array<std::uint64_t, 4>{1, 1, 0, 0}));
}

TEST_F(MiscHandlers, StandardStreamsShareOneBody) {
    struct Case {
        std::uint32_t nid;
        std::uint32_t stream;
    };
    for (const Case &c : {Case{0x172D316E, 0}, Case{0xA6BAB2E9, 1}, Case{0xF78BA90A, 2}}) {
        EXPECT_EQ(call("StdioForUser", c.nid).gpr[2], c.stream);
    }
}

TEST_F(MiscHandlers, ModuleIdentity) {
    EXPECT_EQ(call("ModuleMgrForUser", 0xF0A26395).gpr[2], 0x00100000u);
    // The handler drops the high bit of the alias before the lookup, and the log line shows the
    // reduced address.
    const std::uint32_t inside = 0x48804100; // a cached alias of an address in the first segment
    EXPECT_EQ(call("ModuleMgrForUser", 0xD8B73127, inside).gpr[2], 0x00100000u);
    EXPECT_EQ(services->diagnostics.recent(1).at(0), "GetModuleIdByAddress=0x08804100 id=0x00100000");
    EXPECT_EQ(call("ModuleMgrForUser", 0xD8B73127, 0x09F00000).gpr[2], 0x8002012Eu);
    // The failed lookup adds no line, so the newest one is still that of the lookup before.
    EXPECT_EQ(services->diagnostics.recent(1).at(0), "GetModuleIdByAddress=0x08804100 id=0x00100000");
}

TEST_F(MiscHandlers, CacheWritebackAndExit) {
    EXPECT_EQ(call("UtilsForUser", 0x79D1C3FA).gpr[2], 0u);
    EXPECT_FALSE(sample.runtime.stopped());
    // The exit call stops the run and leaves the result register as it was.
    EXPECT_EQ(call("LoadExecForUser", 0x05572A5F).gpr[2], 0xDEADBEEFu);
    EXPECT_EQ(sample.runtime.stop_reason(), "ENCORE requested ExitGame");
}

} // namespace
