// The file and disc functions as the service object registers them: the
// registration rows reach the handlers, which work on the service object's
// own state (the archive index, asynchronous results, the memory-stick and
// disc callbacks), and refused guest paths reach the system-call log.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "tests/host/content/cpk_writer.hpp"
#include "tests/host/content/services_fixture.hpp"

namespace orv {
namespace {

using test::ServicesTest;

// The same split as in the handler tests: path text, transfer data and written results, each in
// its own 64 KiB.
constexpr std::uint32_t kPath = 0x08E00000;
constexpr std::uint32_t kBuffer = 0x08E10000;
constexpr std::uint32_t kOut = 0x08E20000;

// Adds disc files to the sample content and calls by library and NID, so a test can compare guest
// results with the fields of `services` and with its log.
class ServicesFiles : public ServicesTest {
protected:
    // The files are written before the base SetUp runs, so they are in place when the service
    // object starts.
    void SetUp() override {
        const auto usrdir = sample.content.root() / "analysis/extracted/jp/PSP_GAME/USRDIR";
        std::ofstream(usrdir / "data.bin") << "0123456789";
        // The only member starts at 0x800 + 0x10 = 0x810 and is 0x20 bytes long; the seek in the
        // state test goes there.
        auto archive = test::cpk_archive({{"songs", "result.bin", 0x10, 0x20}}, 0x800, 0);
        archive.resize(0x1000, 0);
        std::ofstream(usrdir / "std.cpk", std::ios::binary)
            .write(reinterpret_cast<const char *>(archive.data()), static_cast<std::streamsize>(archive.size()));
        ServicesTest::SetUp();
    }
    void text(std::uint32_t at, const std::string &s) {
        sample.runtime.memory().copy_in(at, std::span(reinterpret_cast<const std::uint8_t *>(s.c_str()), s.size() + 1));
    }
    std::uint32_t io(std::uint32_t nid, std::vector<std::uint32_t> args) {
        return call("IoFileMgrForUser", nid, std::move(args));
    }
    std::uint32_t open(const std::string &path, std::uint32_t flags) {
        text(kPath, path);
        return io(0x109F50BC, {kPath, flags});
    }
    // Compares whole lines among those recent(160) returns, so a line pushed out by later ones
    // would count as not logged.
    bool logged(const std::string &line) const {
        const auto lines = services->diagnostics.recent(160);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
};

TEST_F(ServicesFiles, DiscAndMemoryStickThroughTheRegistrations) {
    ASSERT_EQ(open("disc0:/PSP_GAME/USRDIR/data.bin", 1), 3u);
    EXPECT_EQ(io(0x6A638D83, {3, kBuffer, 4}), 4u);
    // The bytes "0123" are 0x30 to 0x33; read as a little-endian word the first byte ends up
    // lowest.
    EXPECT_EQ(sample.runtime.memory().load32(kBuffer), 0x33323130u);
    EXPECT_TRUE(logged("IoOpen path=disc0:/PSP_GAME/USRDIR/data.bin flags=0x00000001 descriptor=0x00000003"));

    ASSERT_EQ(open("ms0:/note.txt", 0x0602), 4u);
    text(kBuffer, "saved");
    EXPECT_EQ(io(0x42EC03AC, {4, kBuffer, 5}), 5u);
    EXPECT_EQ(io(0x810C4BC3, {4}), 0u);
    // No storage folder is named here, so the file must appear under the default userdata/ms0.
    std::ifstream written(sample.content.root() / "userdata/ms0/note.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "saved");
}

TEST_F(ServicesFiles, HandlerStateIsTheServiceObjects) {
    ASSERT_EQ(open("disc0:/PSP_GAME/USRDIR/std.cpk", 1), 3u);
    // Offset 0x810 goes in the third argument as the low word, after the skipped register.
    call("IoFileMgrForUser", 0x27EB27B8, {3, 0, 0x810, 0, 0});
    EXPECT_EQ(io(0x6A638D83, {3, kBuffer, 1}), 1u);
    EXPECT_TRUE(services->cpk_index_loaded);
    ASSERT_TRUE(services->cpk_index);
    EXPECT_EQ(services->cpk_index->members.size(), 1u);
    EXPECT_EQ(services->last_cpk_member, "songs/result.bin");
    EXPECT_TRUE(logged("CpkIndex std members=1"));

    EXPECT_EQ(io(0xA0B5A7C2, {3, kBuffer, 2}), 0u);
    // The two bytes read are kept under the descriptor number; fetching them below empties the
    // map.
    EXPECT_EQ(services->async_results.at(3), 2);
    EXPECT_EQ(io(0x3251EA56, {3, kOut}), 0u);
    EXPECT_TRUE(services->async_results.empty());

    // The uid must exist among the service object's callbacks, or the registration would be
    // refused.
    services->callbacks[0x50] = BootstrapServices::Callback{0x50, 0x08804100, 0, 1, "storage", 0, 0};
    text(kPath, "fatms0:");
    sample.runtime.memory().store32(kBuffer, 0x50);
    EXPECT_EQ(io(0x54F5FB11, {kPath, 0x02415821, kBuffer, 4, 0}), 0u);
    EXPECT_EQ(services->memory_stick_callbacks, std::vector<std::uint32_t>{0x50});
    EXPECT_EQ(services->callbacks[0x50].notify_argument, 1u);
    // The log prints the uid in decimal: 0x50 is 80.
    EXPECT_TRUE(logged("MemoryStorageCallback uid=80 folder=userdata/ms0 mounted=1"));

    EXPECT_EQ(call("sceUmdUser", 0xAEE7404D, {0x50}), 0u);
    EXPECT_EQ(services->umd_callback_uid, 0x50u);
    // Registering a callback does not activate the disc, so the state still lacks 0x20.
    EXPECT_EQ(call("sceUmdUser", 0x6B4A146C, {}), 0x12u);
}

TEST_F(ServicesFiles, RefusedGuestPathsReachTheLogAndTheRunGoesOn) {
    EXPECT_EQ(open("ms0:/../escape.txt", 0x0602), 0x80010016u);
    const auto lines = services->diagnostics.recent(160);
    EXPECT_TRUE(
        std::any_of(lines.begin(), lines.end(), [](const std::string &l) { return l.starts_with("IoRefused"); }));
    // Followed literally from userdata/ms0, the ".." would have put the file here.
    EXPECT_FALSE(std::filesystem::exists(sample.content.root() / "userdata/escape.txt"));
}

TEST_F(ServicesFiles, SavedataIsTheServicesOwn) {
    // With no savedata call made, the object reports that nothing has started.
    EXPECT_EQ(services->savedata.status(services->now_us()), psp_savedata::kNotStarted);
}

} // namespace
} // namespace orv
