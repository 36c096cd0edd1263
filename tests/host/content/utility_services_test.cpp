// The sceUtility dialogs as the service object registers them: the rows reach
// the handlers, the dialogs' status words are the service object's, the
// savedata dialog is served by its own NativeSavedata, and without a game
// window the keyboard finishes at once with the initial text, not accepted;
// a screenshot that does not fit on the memory stick leaves no file.

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/host/content/services_fixture.hpp"
#include "tests/host/platform/small_disk.hpp"

namespace orv {
namespace {

using test::ServicesTest;

constexpr std::uint32_t kBlock = 0x08E00000;
constexpr std::uint32_t kField = 0x08E01000;
constexpr std::uint32_t kText = 0x08E02000;
constexpr std::uint32_t kOutput = 0x08E03000;

class ServicesUtility : public ServicesTest {
protected:
    std::uint32_t call(std::uint32_t nid, std::uint32_t a0 = 0) { return ServicesTest::call("sceUtility", nid, {a0}); }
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

// A screenshot that does not fit on the memory stick fails the dialog and
// leaves no file: a partial bitmap would take the name SCRN0001.BMP.
TEST_F(ServicesUtility, AScreenshotOnAFullDiskFailsAndLeavesNoFile) {
    const std::filesystem::path disk = services->files.storage_root / "PICTURE";
    std::filesystem::create_directories(disk);
    ASSERT_EQ(services->display.set_buffer(strata::GuestMemory::kVramBase, 512, 3, 0), 0u);
    const int code = test::with_small_disk(disk, 64 * 1024, [&] {
        strata::GuestMemory &memory = sample.runtime.memory();
        memory.store32(kBlock + 28, 0xCAFEF00D);
        const auto step = [&](std::uint32_t nid, std::uint32_t a0 = 0) {
            strata::AllegrexContext ctx{};
            ctx.gpr[4] = a0;
            sample.runtime.invoke_import("sceUtility", nid, ctx);
            return ctx.gpr[2];
        };
        // InitStart, running, Update, ShutdownStart, finished, idle.
        if (step(0x0251B134, kBlock) != 0 || step(0xD81957B7) != 1 || step(0xD81957B7) != 2) return 1;
        if (step(0xAB083EA9) != 0 || step(0xF9E0008C) != 0 || step(0xD81957B7) != 4) return 2;
        if (memory.load32(kBlock + 28) != 0x80110301u) return 3;
        const std::filesystem::path folder = disk / "ULXX00000";
        if (!std::filesystem::is_directory(folder) || !std::filesystem::is_empty(folder)) return 4;
        return 0;
    });
    if (code == test::kNoSmallDisk) GTEST_SKIP() << "no mount namespace for a small tmpfs here";
    EXPECT_EQ(code, 0);
}

} // namespace
} // namespace orv
