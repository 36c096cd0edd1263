// The sceUtility dialogs through the guest registers with a stand-in for the
// service object: the status machine, screenshot names (gaps filled, no name
// left), the keyboard's limits and outcomes, module calls, and a savedata slot
// saved and loaded through the dialog calls.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/content/utility_dialogs.hpp"
#include "tests/host/content/temp_tree.hpp"

namespace orv {
namespace {

namespace fs = std::filesystem;
using test::TempTree;

// Guest addresses of the test's structures. The largest block written at kBlock is 1536 bytes, so
// the 0x1000 spacing keeps it clear of kField, and the keyboard record, initial text and output do
// not overlap either.
constexpr std::uint32_t kBlock = 0x08900000;
constexpr std::uint32_t kField = 0x08901000;
constexpr std::uint32_t kText = 0x08902000;
constexpr std::uint32_t kOutput = 0x08903000;
constexpr std::uint32_t kData = 0x08910000;

// Records what the dialogs ask of the host and answers from fields the test sets beforehand, so a
// test controls time, capture failures and keyboard outcomes without a window or codec.
class FakeHost : public UtilityDialogHost {
public:
    std::uint64_t guest_clock() override { return now; }
    void log(std::string line) override { lines.push_back(std::move(line)); }
    void save_screenshot(const fs::path &path) override {
        // Throws before the stream is opened, so a failed capture leaves no file behind.
        if (fail_capture) throw std::runtime_error("Cannot write bitmap");
        std::ofstream(path) << "frame";
    }
    void begin_text_input(std::u16string title, std::u16string initial, std::uint32_t max_length) override {
        started = {title, initial, max_length};
    }
    // The exchange empties the field, so an outcome is delivered once and later polls see nothing,
    // as while the user is still typing.
    std::optional<TextInput> take_text_input() override { return std::exchange(outcome, std::nullopt); }
    std::uint32_t load_module(std::uint32_t id) override {
        ++media_calls;
        // 0x305 is 773 in decimal, the form the message uses. The throw comes after the call has
        // been counted.
        if (id == 0x305) throw std::runtime_error("Unsupported native AV module id=773");
        // Only the first load succeeds, whatever its id: the counter is shared by all ids, so a
        // test has to make its successful load first.
        return loaded++ == 0 ? 0 : 0x80111102;
    }
    std::uint32_t unload_module(std::uint32_t) override { return 0x80111103; }
    std::string media_version() override { return "5.1"; }

    struct Started {
        std::u16string title, initial;
        std::uint32_t max_length = 0;
    };
    std::uint64_t now = 1000000;
    std::vector<std::string> lines;
    bool fail_capture = false;
    std::optional<Started> started;
    std::optional<TextInput> outcome;
    int media_calls = 0;
    int loaded = 0;
};

// Builds the dialogs on real guest memory, storage and savedata, with only the host faked. Tests
// drive it through call() and then look at guest memory, the host's records and the status words.
class DialogsTest : public ::testing::Test {
protected:
    DialogsTest() {
        tree.write("analysis/extracted/jp/PSP_GAME/USRDIR/media/afs/EncoreDataList.afs", "x");
        // Each object is constructed from the one before it, so this order is fixed: the mount
        // needs the tree, the files need the mount, the savedata needs the files, and the dialogs
        // need the last two.
        mount.emplace(tree.root(), "ja");
        files.emplace(*mount, fs::path());
        savedata.emplace(runtime.memory(), *files);
        dialogs.emplace(host, *savedata, files->storage_root,
                        UtilityDialogState{screenshot_status, screenshot_params, keyboard_status, keyboard_params});
    }
    std::uint32_t call(std::uint32_t nid, std::uint32_t a0 = 0) {
        ctx.gpr[4] = a0;
        // Seeds the result register with a value no handler returns here, so a call that never
        // writes its result is visible to the test.
        ctx.gpr[2] = 0xDEADDEAD;
        EXPECT_TRUE(dialogs->call(nid, runtime, ctx));
        return ctx.gpr[2];
    }
    strata::GuestMemory &memory() { return runtime.memory(); }
    void utf16(std::uint32_t at, const std::u16string &text) {
        // The loop runs one step past the text to store the terminating zero: "Ana" takes units at
        // offsets 0, 2 and 4, and the zero goes to offset 6.
        for (std::size_t i = 0; i <= text.size(); ++i)
            memory().store16(at + 2 * static_cast<std::uint32_t>(i), i < text.size() ? text[i] : 0);
    }
    std::u16string utf16_at(std::uint32_t at) {
        std::u16string text;
        // Stops only at a zero unit, so the text read must be terminated in guest memory.
        for (std::uint16_t unit; (unit = memory().load16(at)) != 0; at += 2)
            text.push_back(static_cast<char16_t>(unit));
        return text;
    }
    // Fills the parameter block and the one field record it points to. `length` is the output
    // buffer's size in UTF-16 units, terminator included; `limit` is the separate cap on
    // characters, with 0 for none. `fields` is 1 in a valid block.
    void keyboard_block(std::uint32_t length, std::uint32_t limit, std::uint32_t fields = 1) {
        memory().store32(kBlock + 48, fields);
        memory().store32(kBlock + 52, kField);
        memory().store32(kField + 16, 0x3);
        memory().store32(kField + 28, 0);
        memory().store32(kField + 32, kText);
        memory().store32(kField + 36, length);
        memory().store32(kField + 40, kOutput);
        memory().store32(kField + 48, limit);
        utf16(kText, u"Ana");
    }
    fs::path pictures() { return files->storage_root / "PICTURE" / "ULXX00000"; }
    // The screenshot dialog from InitStart to idle; the block's result.
    std::uint32_t screenshot() {
        // Polling the status moves the dialog along: the first poll after InitStart reports 1 and
        // the next 2, so both come before Update. After ShutdownStart, 4 is reported once and then
        // 0, which leaves the dialog ready for another start.
        EXPECT_EQ(call(0x0251B134, kBlock), 0u);
        EXPECT_EQ(call(0xD81957B7), 1u);
        EXPECT_EQ(call(0xD81957B7), 2u);
        // Update returns 0 even when the capture fails; the failure is reported only in the
        // block's result word at offset 28.
        EXPECT_EQ(call(0xAB083EA9), 0u);
        EXPECT_EQ(call(0xF9E0008C), 0u);
        EXPECT_EQ(call(0xD81957B7), 4u);
        EXPECT_EQ(call(0xD81957B7), 0u);
        return memory().load32(kBlock + 28);
    }

    // Members are destroyed in reverse order, so the dialogs go before the savedata, files, mount
    // and runtime they were built on, and the folder is removed last.
    TempTree tree;
    strata::Runtime runtime{0x2000000};
    strata::AllegrexContext ctx{};
    FakeHost host;
    std::optional<ContentMount> mount;
    std::optional<NativeFiles> files;
    std::optional<NativeSavedata> savedata;
    // The dialogs work directly on these words, which is how a test can read keyboard_status after
    // a call.
    std::uint32_t screenshot_status = 0, screenshot_params = 0, keyboard_status = 0, keyboard_params = 0;
    std::optional<UtilityDialogs> dialogs;
};

TEST_F(DialogsTest, ScreenshotStatusMachine) {
    EXPECT_EQ(call(0xF9E0008C), UtilityDialogs::kWrongState);
    // This address is 16 bytes below the end of the 32 MiB of RAM, so the block's result word at
    // offset 28 would lie outside. The refusal leaves the dialog idle, and the next InitStart
    // succeeds.
    EXPECT_EQ(call(0x0251B134, 0x09FFFFF0), UtilityDialogs::kBadParams);
    EXPECT_EQ(call(0x0251B134, kBlock), 0u);
    EXPECT_EQ(call(0x0251B134, kBlock), UtilityDialogs::kWrongState);
    EXPECT_EQ(call(0xAB083EA9), 0u); // still starting: nothing written
    EXPECT_FALSE(fs::exists(pictures()));
    EXPECT_EQ(call(0xF9E0008C), UtilityDialogs::kWrongState);
    // The refused calls before the successful InitStart wrote no log line, so its line is the
    // first.
    EXPECT_EQ(host.lines.front(), "ScreenshotInitStart params=0x08900000");
}

TEST_F(DialogsTest, ScreenshotsTakeTheFirstFreeName) {
    // Junk in the result word proves that a successful run writes the 0 itself.
    memory().store32(kBlock + 28, 0xCAFEF00D);
    EXPECT_EQ(screenshot(), 0u);
    EXPECT_EQ(host.lines.back(), "ScreenshotUpdate saved=" + (pictures() / "SCRN0001.BMP").string());
    // With 0001 taken by the first run and 0003 placed by hand, the next run fills the gap at 0002
    // and the one after it skips to 0004.
    std::ofstream(pictures() / "SCRN0003.BMP") << "old";
    EXPECT_EQ(screenshot(), 0u);
    EXPECT_TRUE(fs::exists(pictures() / "SCRN0002.BMP"));
    EXPECT_EQ(screenshot(), 0u);
    EXPECT_TRUE(fs::exists(pictures() / "SCRN0004.BMP"));
}

TEST_F(DialogsTest, NoNameLeftOrAFailedCaptureFailsTheDialogAndKeepsTheFiles) {
    fs::create_directories(pictures());
    // Takes every name from 0001 to 9999, so the search has to run to its end and give up. Each
    // name is 12 characters plus the terminator, which fits the 16 bytes.
    for (int n = 1; n <= 9999; ++n) {
        char name[16];
        std::snprintf(name, sizeof name, "SCRN%04d.BMP", n);
        std::ofstream(pictures() / name) << "old";
    }
    EXPECT_EQ(screenshot(), UtilityDialogs::kScreenshotFailed);
    EXPECT_EQ(host.lines.back(), "ScreenshotUpdate failed: no free screenshot name up to SCRN9999.BMP");
    // The last file still has its old content, so running out of names does not overwrite it.
    std::ifstream last(pictures() / "SCRN9999.BMP");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(last), {}), "old");

    // One free name lets the search succeed, so this second failure can come only from the
    // capture.
    fs::remove(pictures() / "SCRN0005.BMP");
    host.fail_capture = true;
    EXPECT_EQ(screenshot(), UtilityDialogs::kScreenshotFailed);
    EXPECT_EQ(host.lines.back(), "ScreenshotUpdate failed: Cannot write bitmap");
}

// The buffer keeps one unit for the terminator, so the maximum is length - 1, lowered to the limit
// if that is smaller and not 0. Length 10 gives 9 with limit 0, 10 or 12, and 4 with limit 4.
// Length 0 gives 0 instead of wrapping around.
TEST_F(DialogsTest, KeyboardMaximum) {
    struct Case {
        std::uint32_t length, limit, maximum;
    };
    for (const Case &c :
         {Case{0, 5, 0}, Case{1, 0, 0}, Case{10, 0, 9}, Case{10, 4, 4}, Case{10, 10, 9}, Case{10, 12, 9}}) {
        EXPECT_EQ(UtilityDialogs::keyboard_maximum(c.length, c.limit), c.maximum) << c.length << " " << c.limit;
    }
}

TEST_F(DialogsTest, KeyboardOutcomes) {
    struct Case {
        std::uint32_t length, limit;
        std::u16string text;
        bool accepted;
        std::u16string written;
        std::uint32_t field_outcome, block_result;
    };
    // The first case cuts the 7 characters of "Beatriz" to the limit of 4. The second is a
    // cancelled input, which still writes its text but reports 1 in both the field and the block.
    // The third has room for the terminator only, so an accepted "Ana" becomes empty.
    const Case cases[] = {
        {10, 4, u"Beatriz", true, u"Beat", 2, 0},
        {10, 0, u"Ana", false, u"Ana", 1, 1},
        {1, 0, u"Ana", true, u"", 2, 0},
    };
    // All cases run on the same dialogs object, so each also relies on the one before having
    // returned to idle.
    for (const Case &c : cases) {
        keyboard_block(c.length, c.limit);
        // Fills the first two output units with nonzero values, so that the empty text of the
        // third case must really be written as a zero.
        memory().store32(kOutput, 0x41414141);
        ASSERT_EQ(call(0xF6269B82, kBlock), 0u);
        ASSERT_TRUE(host.started);
        // The initial text reaches the host uncut: in the third case it is still "Ana" although
        // the maximum is 0.
        EXPECT_EQ(host.started->initial, u"Ana");
        EXPECT_EQ(host.started->max_length, UtilityDialogs::keyboard_maximum(c.length, c.limit));
        EXPECT_EQ(call(0xF3F76017), 1u);
        EXPECT_EQ(call(0x4B85C861), 0u); // starting: the outcome is not asked for
        EXPECT_EQ(call(0xF3F76017), 2u);
        EXPECT_EQ(call(0x4B85C861), 0u); // no outcome yet: still running
        EXPECT_EQ(keyboard_status, 2u);
        host.outcome = UtilityDialogHost::TextInput{c.text, c.accepted};
        EXPECT_EQ(call(0x4B85C861), 0u);
        EXPECT_EQ(utf16_at(kOutput), c.written);
        EXPECT_EQ(memory().load32(kField + 44), c.field_outcome);
        EXPECT_EQ(memory().load32(kBlock + 28), c.block_result);
        // The count is of the characters written after cutting, so "Beatriz" logs 4 and not 7.
        EXPECT_EQ(host.lines.back(), "OskUpdate finished accepted=" + std::to_string(c.accepted ? 1 : 0) +
                                         " chars=" + std::to_string(c.written.size()));
        EXPECT_EQ(call(0x3DFAEBA9), 0u);
        EXPECT_EQ(call(0xF3F76017), 4u);
        EXPECT_EQ(call(0xF3F76017), 0u);
    }
    EXPECT_EQ(host.lines[0], "OskInitStart params=0x08900000 fields=1 input_type=0x00000003 max_chars=4");
}

TEST_F(DialogsTest, KeyboardRefusesBadBlocks) {
    keyboard_block(10, 0, 0);
    EXPECT_EQ(call(0xF6269B82, kBlock), UtilityDialogs::kBadParams);
    keyboard_block(10, 0);
    // The block itself is readable here, but the field record it points to would run past the end
    // of RAM.
    memory().store32(kBlock + 52, 0x09FFFFF0);
    EXPECT_EQ(call(0xF6269B82, kBlock), UtilityDialogs::kBadParams);
    EXPECT_EQ(call(0xF6269B82, 0x09FFFFF0), UtilityDialogs::kBadParams);
    // None of the three refusals changed the status or asked the host for text input.
    EXPECT_EQ(keyboard_status, 0u);
    EXPECT_FALSE(host.started);
}

// Network ids such as 0x104 and 0x107 are answered with 0 without the host, while the 0x30x ids
// are passed on to it and return its codes.
TEST_F(DialogsTest, ModuleCalls) {
    EXPECT_EQ(call(0x2A2B3DE0, 0x104), 0u);
    EXPECT_EQ(host.media_calls, 0);
    EXPECT_EQ(host.lines.back(), "UtilityLoadModule id=0x00000104 result=0x00000000 native_network");
    EXPECT_EQ(call(0x2A2B3DE0, 0x302), 0u);
    EXPECT_EQ(call(0x2A2B3DE0, 0x302), 0x80111102u);
    EXPECT_EQ(host.lines.back(), "UtilityLoadModule id=0x00000302 result=0x80111102 native_codec=5.1");
    EXPECT_EQ(call(0xE49BFE92, 0x303), 0x80111103u);
    EXPECT_EQ(host.lines.back(), "UtilityUnloadModule id=0x00000303 result=0x80111103");
    // The fake's unload returns 0x80111103 for any id, so a 0 here shows the host was not asked.
    EXPECT_EQ(call(0xE49BFE92, 0x107), 0u);
    const std::size_t logged = host.lines.size();
    // The host's exception becomes the runtime's stop reason. The result register keeps the seed
    // from call(), and no log line is written.
    EXPECT_EQ(call(0x2A2B3DE0, 0x305), 0xDEADDEADu);
    EXPECT_EQ(runtime.stop_reason(), "Unsupported native AV module id=773");
    EXPECT_EQ(host.lines.size(), logged);
}

TEST_F(DialogsTest, SavedataSlotSavedAndLoadedThroughTheDialog) {
    EXPECT_EQ(call(0x8874DBE0), psp_savedata::kNotStarted);
    // Clears the whole block before filling it, so nothing from the previous run, its result word
    // included, carries over. The sizeof counts include the terminators of the strings.
    auto block = [&](std::uint32_t mode) {
        std::vector<std::uint8_t> zero(1536, 0);
        memory().copy_in(kBlock, zero);
        memory().store32(kBlock, 1536);
        memory().store32(kBlock + 48, mode);
        const char game[] = "ULJM05000", slot[] = "0000", file[] = "DATA.BIN";
        memory().copy_in(kBlock + 60, std::span(reinterpret_cast<const std::uint8_t *>(game), sizeof game));
        memory().copy_in(kBlock + 76, std::span(reinterpret_cast<const std::uint8_t *>(slot), sizeof slot));
        memory().copy_in(kBlock + 100, std::span(reinterpret_cast<const std::uint8_t *>(file), sizeof file));
        memory().store32(kBlock + 116, kData);
        memory().store32(kBlock + 120, 64);
        memory().store32(kBlock + 124, 16);
    };
    // One full dialog run. The savedata dialog's start and shutdown take guest time, so the fake
    // clock is moved on before the status is expected to change; polling alone is not relied on
    // here.
    auto run = [&](std::uint32_t mode) {
        block(mode);
        EXPECT_EQ(call(0x50C4CD57, kBlock), 0u);
        EXPECT_EQ(call(0x8874DBE0), 1u);
        host.now += NativeSavedata::kStartUs;
        EXPECT_EQ(call(0x8874DBE0), 2u);
        EXPECT_EQ(call(0xD4B95FFB), 0u);
        EXPECT_EQ(call(0x9790B33C), 0u);
        host.now += NativeSavedata::kShutdownUs;
        EXPECT_EQ(call(0x8874DBE0), 0u);
        return memory().load32(kBlock + 28);
    };
    const char saved[] = "partida guardada";
    // The text is exactly 16 bytes without its terminator, which matches the data size stored at
    // offset 124.
    memory().copy_in(kData, std::span(reinterpret_cast<const std::uint8_t *>(saved), 16));
    ASSERT_EQ(run(1), 0u);
    // The folder name is the game name followed directly by the slot: "ULJM05000" and "0000".
    const fs::path folder = files->storage_root / "PSP/SAVEDATA/ULJM050000000";
    EXPECT_EQ(host.lines[1], "SavedataInitStart mode=1 save='0000' path=" + (folder / "DATA.BIN").string() +
                                 " native_path=" + (folder / "DATA.BIN.orvpc").string() +
                                 " data_size=16 result=0x00000000");
    EXPECT_EQ(host.lines[4], "SavedataUpdate result=0x00000000 request_result=0x00000000");

    // Wipes the guest buffer between saving and loading, so the text found afterwards can only
    // have come from the saved file.
    std::vector<std::uint8_t> cleared(16, 0);
    memory().copy_in(kData, cleared);
    ASSERT_EQ(run(0), 0u);
    std::vector<std::uint8_t> loaded(16);
    memory().copy_out(kData, loaded);
    EXPECT_EQ(std::string(loaded.begin(), loaded.end()), "partida guardada");
}

} // namespace
} // namespace orv
