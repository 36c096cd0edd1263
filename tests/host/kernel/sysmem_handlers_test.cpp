// The six SysMemUserForUser handlers through the runtime's import binding:
// results, log lines and stop texts.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "strata/hex.hpp"
#include "tests/host/kernel/kernel_fixture.hpp"

namespace {

using orv::test::SampleRuntime;
using orv::test::ScriptedClock;

// Drives the handlers the way guest code does: arguments go into a0 onward of a fresh register
// context, the runtime picks the handler by library name and NID, and v0 carries the result back.
// The tests then read log lines and recorded versions from the services object and the stop state
// from the runtime. Each test gets a new fixture, so the arena and its block numbering start over
// and the first block id is 4096.
constexpr const char *kLibrary = "SysMemUserForUser";
constexpr std::uint32_t kAlloc = 0x237DBD4F;
constexpr std::uint32_t kHead = 0x9D9A5BA1;
constexpr std::uint32_t kFree = 0xB6D61D02;
constexpr std::uint32_t kSdk500 = 0x91DE343C;
constexpr std::uint32_t kSdk600 = 0x35669D4C;
constexpr std::uint32_t kCompiler = 0xF77D77CB;

class SysMem : public ::testing::Test {
protected:
    void SetUp() override {
        services = sample.make_services(&clock);
        services->install();
        name_address = services->guest_arena.start() - 0x100; // below the arena, inside the sample's image
        // The bound is inclusive: five letters plus the literal's terminating zero at index 5,
        // which ends the name for the handler.
        for (std::size_t i = 0; i <= 5; ++i) {
            sample.runtime.memory().store8(name_address + static_cast<std::uint32_t>(i), "stack"[i]);
        }
    }

    // Calls nid with a0.. = args; the result register and the stop reason.
    std::uint32_t call(std::uint32_t nid, std::vector<std::uint32_t> args) {
        ctx = {};
        // Arguments continue past a3 in consecutive registers, so a fifth one lands in gpr[8].
        for (std::size_t i = 0; i < args.size(); ++i) {
            ctx.gpr[4 + i] = args[i];
        }
        // Poisons v0, so a handler that returns without writing a result cannot pass for one that
        // returned 0.
        ctx.gpr[2] = 0xDEADBEEF;
        sample.runtime.invoke_import(kLibrary, nid, ctx);
        return ctx.gpr[2];
    }
    std::optional<std::string> stop() const {
        return sample.runtime.stopped() ? std::optional(sample.runtime.stop_reason()) : std::nullopt;
    }
    std::string last_line() const { return services->diagnostics.recent(1).at(0); }

    // Members are destroyed in reverse order, so the services go before the clock and runtime they
    // were built on.
    SampleRuntime sample;
    ScriptedClock clock;
    std::unique_ptr<orv::BootstrapServices> services;
    std::uint32_t name_address = 0;
    strata::AllegrexContext ctx{};
};

TEST_F(SysMem, AllocateReadHeadAndFree) {
    const std::uint32_t start = services->guest_arena.start();
    EXPECT_EQ(call(kAlloc, {2, name_address, 0, 1, 0}), 4096u);
    EXPECT_EQ(last_line(), "AllocPartitionMemory name=stack size=1 result=0x00001000");
    EXPECT_EQ(call(kAlloc, {2, name_address, 1, 0x4000, 0}), 4097u);
    EXPECT_EQ(call(kHead, {4096}), start);
    EXPECT_EQ(last_line(), "GetBlockHeadAddr=" + strata::hex32(start));
    // Type 1 places the block at the high end: 0x4000 bytes below 0x09FF0000 give 0x09FEC000,
    // while the type 0 block above sits at the arena's start.
    EXPECT_EQ(call(kHead, {4097}), 0x09FF0000u - 0x4000u);
    const std::size_t lines = services->diagnostics.total();
    EXPECT_EQ(call(kFree, {4096}), 0u);
    // The id is dead after the first free, so repeating it yields an error result, not a stop.
    EXPECT_EQ(call(kFree, {4096}), 0x800200CBu);
    EXPECT_EQ(services->diagnostics.total(), lines); // freeing logs nothing
    // A refused request still logs a line, with the error code as its result and the size in
    // decimal (0x100 becomes 256).
    EXPECT_EQ(call(kAlloc, {2, name_address, 3, 0x100, 0x30}), 0x800200E4u);
    EXPECT_EQ(last_line(), "AllocPartitionMemory name=stack size=256 result=0x800200E4");
    EXPECT_EQ(stop(), std::nullopt);
}

TEST_F(SysMem, Stops) {
    struct Case {
        std::uint32_t nid;
        std::vector<std::uint32_t> args;
        const char *reason;
    };
    // Nothing has been allocated here, so even 4096 is an unknown id. 0x05FFFFFF lies one below
    // 0x06000000, which VersionRecords shows being accepted.
    const std::vector<Case> cases = {
        {kAlloc, {1, 0, 0, 0x100, 0}, "Memory partition other than user partition 2 unimplemented"},
        {kHead, {4096}, "GetBlockHeadAddr unknown memory UID"},
        {kSdk600, {0x06030000}, "SDK600_602 version outside implemented range"},
        {kSdk600, {0x05FFFFFF}, "SDK600_602 version outside implemented range"},
    };
    for (const Case &c : cases) {
        sample.runtime.run(0, 0); // clears the last stop
        call(c.nid, c.args);
        EXPECT_EQ(stop(), std::optional<std::string>(c.reason));
    }
}

TEST_F(SysMem, VersionRecords) {
    struct Case {
        std::uint32_t nid;
        std::uint32_t version;
        const char *line;
        std::uint32_t orv::BootstrapServices::*field;
    };
    const std::vector<Case> cases = {
        {kSdk500, 0x05050010, "EncoreSdk=0x05050010", &orv::BootstrapServices::compiled_sdk_version},
        {kSdk500, 0x01000000, "EncoreSdk=0x01000000", &orv::BootstrapServices::compiled_sdk_version},
        {kSdk600, 0x06000000, "SetCompiledSdkVersion600_602=0x06000000", &orv::BootstrapServices::compiled_sdk_version},
        {kCompiler, 0x00040306, "SetCompilerVersion=0x00040306", &orv::BootstrapServices::compiler_version},
    };
    // The services persist across the cases and the first three share a field, so a later version
    // must overwrite the earlier one.
    for (const Case &c : cases) {
        EXPECT_EQ(call(c.nid, {c.version}), 0u);
        EXPECT_EQ(last_line(), c.line);
        EXPECT_EQ((*services).*(c.field), c.version);
    }
}

TEST_F(SysMem, UnterminatedNameEndsTheRunBeforeAllocating) {
    // The name is 128 nonzero bytes with no terminator. An unchanged next_id shows that the
    // exception came before a block number was used up.
    const std::uint32_t at = services->guest_arena.start();
    for (std::uint32_t i = 0; i < 128; ++i) {
        sample.runtime.memory().store8(at + i, 'x');
    }
    EXPECT_THROW(call(kAlloc, {2, at, 0, 0x100, 0}), std::runtime_error);
    EXPECT_EQ(services->guest_arena.next_id(), 4096u);
}

} // namespace
