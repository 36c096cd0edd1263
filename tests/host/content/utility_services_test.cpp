// The sceUtility dialogs as the service object registers them: the rows reach
// the handlers, the dialogs' status words are the service object's, the
// savedata dialog is served by its own NativeSavedata, and without a game
// window the keyboard finishes at once with the initial text, not accepted.

#include <gtest/gtest.h>

#include "host/kernel/bootstrap_services.hpp"
#include "tests/host/kernel/kernel_fixture.hpp"

namespace orv {
namespace {

using test::SampleRuntime;
using test::ScriptedClock;

constexpr std::uint32_t kBlock = 0x08E00000;
constexpr std::uint32_t kField = 0x08E01000;
constexpr std::uint32_t kText = 0x08E02000;
constexpr std::uint32_t kOutput = 0x08E03000;

class ServicesUtility : public ::testing::Test {
protected:
    void SetUp() override {
        services = sample.make_services(&clock);
        active_services = services.get();
        services->install();
    }
    std::uint32_t call(std::uint32_t nid, std::uint32_t a0 = 0) {
        strata::AllegrexContext ctx{};
        ctx.gpr[4] = a0;
        sample.runtime.invoke_import("sceUtility", nid, ctx);
        EXPECT_FALSE(sample.runtime.stopped()) << sample.runtime.stop_reason();
        return ctx.gpr[2];
    }

    SampleRuntime sample;
    ScriptedClock clock;
    std::unique_ptr<BootstrapServices> services;
};

TEST_F(ServicesUtility, KeyboardWithoutAWindowReturnsTheInitialText) {
    strata::GuestMemory &memory = sample.runtime.memory();
    memory.store32(kBlock + 48, 1);
    memory.store32(kBlock + 52, kField);
    memory.store32(kField + 32, kText);
    memory.store32(kField + 36, 8);
    memory.store32(kField + 40, kOutput);
    memory.store16(kText, u'P');
    memory.store16(kText + 2, u'i');
    memory.store16(kText + 4, 0);
    EXPECT_EQ(call(0xF6269B82, kBlock), 0u);
    EXPECT_EQ(services->utility_dialog_fields[2], 1u);
    EXPECT_EQ(call(0xF3F76017), 1u);
    EXPECT_EQ(call(0x4B85C861), 0u);
    EXPECT_EQ(services->utility_dialog_fields[2], 3u);
    EXPECT_EQ(memory.load16(kOutput), u'P');
    EXPECT_EQ(memory.load16(kOutput + 2), u'i');
    EXPECT_EQ(memory.load16(kOutput + 4), 0u);
    EXPECT_EQ(memory.load32(kField + 44), 1u);
    EXPECT_EQ(memory.load32(kBlock + 28), 1u);
}

TEST_F(ServicesUtility, SavedataDialogIsTheServicesSavedata) {
    EXPECT_EQ(call(0x8874DBE0), psp_savedata::kNotStarted);
    EXPECT_EQ(call(0x9790B33C), psp_savedata::kNotStarted);
    EXPECT_EQ(call(0x2A2B3DE0, 0x100), 0u);
    EXPECT_EQ(call(0xE49BFE92, 0x302), 0x80111103u);
}

} // namespace
} // namespace orv
