/*
 * Tests NativeDisplay without a window, from guest frame buffers to host pixels and bitmap files.
 * A buffer given to set_buffer is shown at once or waits as pending until update() reaches a
 * vertical blank, and pixels_into and save_bitmap turn frames into opaque 32-bit pixels. The clock
 * tests pass the time in as microseconds, so their results do not depend on the real clock. Each
 * fixture test starts with its own memory and display.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "host/graphics/native_display.hpp"
#include "tests/host/platform/small_disk.hpp"

namespace {

using orv::NativeDisplay;
using orv::psp_pixel_bgra;

constexpr std::uint32_t kVram = strata::GuestMemory::kVramBase;
constexpr std::uint32_t kRam = strata::GuestMemory::kRamBase;
constexpr std::uint32_t kRamSize = 0x2000000u;

// The memory is declared first because the display is constructed with it and must be destroyed
// before it.
struct DisplayTest : ::testing::Test {
    strata::GuestMemory memory{kRamSize};
    NativeDisplay display{memory, false};
};

// A channel of `bits` bits widened to 8 by repeating its bits from the top:
// the channel written twice side by side, then the low bits dropped.
std::uint32_t widen(std::uint32_t c, int bits) { return ((c << bits) | c) >> (2 * bits - 8); }

// Computes the result separately from the code under test. Red sits in the lowest bits of the
// guest word and moves to bits 16-23 of the result. In format 2, 0x1234 splits into alpha 1, blue
// 2, green 3 and red 4, which widen to 0x11443322.
std::uint32_t expected_pixel(std::uint32_t v, std::uint32_t format) {
    auto argb = [](std::uint32_t a, std::uint32_t r, std::uint32_t g, std::uint32_t b) {
        return (a << 24) | (r << 16) | (g << 8) | b;
    };
    switch (format) {
    case 0: return argb(255, widen(v & 31, 5), widen((v >> 5) & 63, 6), widen((v >> 11) & 31, 5));
    // The single alpha bit becomes 0 or 255.
    case 1: return argb((v >> 15) * 255, widen(v & 31, 5), widen((v >> 5) & 31, 5), widen((v >> 10) & 31, 5));
    default: return argb(widen(v >> 12, 4), widen(v & 15, 4), widen((v >> 4) & 15, 4), widen((v >> 8) & 15, 4));
    }
}

// Goes through all 65536 values of the three 16-bit formats. The tables are indexed by the raw
// value and differ from the function in one way: their alpha is forced to 255.
TEST(PspPixel, EverySixteenBitValueOfEachFormatAndItsTable) {
    const auto &tables = NativeDisplay::bgra_tables();
    for (std::uint32_t format = 0; format < 3; ++format) {
        ASSERT_EQ(tables[format].size(), 65536u);
        for (std::uint32_t v = 0; v < 65536; ++v) {
            ASSERT_EQ(psp_pixel_bgra(v, format), expected_pixel(v, format)) << "format " << format << " value " << v;
            ASSERT_EQ(tables[format][v], expected_pixel(v, format) | 0xFF000000u) << "format " << format;
        }
    }
}

TEST(PspPixel, GoldenValues) {
    // Widening 3 from 5 bits gives ((3 << 5) | 3) >> 2 = 99 >> 2 = 24, while rounding 3 * 255 / 31
    // = 24.7 would give 25.
    EXPECT_EQ(psp_pixel_bgra(0x0003, 0), 0xFF180000u); // red 3 of 31 is 24, not 25
    EXPECT_EQ(psp_pixel_bgra(0xFFFF, 0), 0xFFFFFFFFu);
    EXPECT_EQ(psp_pixel_bgra(0x07E0, 0), 0xFF00FF00u);
    EXPECT_EQ(psp_pixel_bgra(0xF800, 0), 0xFF0000FFu);
    // 0xFC00 is bit 15 plus the five blue bits 10-14, so this format gives opaque blue where
    // format 0 would also see part of green.
    EXPECT_EQ(psp_pixel_bgra(0xFC00, 1), 0xFF0000FFu);
    EXPECT_EQ(psp_pixel_bgra(0x1234, 2), 0x11443322u);
}

TEST(PspPixel, ThirtyTwoBitWordsAndUnknownFormats) {
    // Format 3 keeps the alpha byte and swaps red and blue: 0x11 is the lowest byte of the guest
    // word and ends in bits 16-23.
    EXPECT_EQ(psp_pixel_bgra(0x80332211u, 3), 0x80112233u);
    EXPECT_EQ(psp_pixel_bgra(0x00FF0000u, 3), 0x000000FFu);
    // 5-5-5-1 with bit 15 clear: alpha 0 here, opaque in the tables.
    EXPECT_EQ(psp_pixel_bgra(0x001F, 1), 0x00FF0000u);
    EXPECT_EQ(NativeDisplay::bgra_tables()[1][0x001F], 0xFFFF0000u);
    try {
        psp_pixel_bgra(0, 4);
        FAIL();
    } catch (const std::invalid_argument &e) {
        EXPECT_STREQ(e.what(), "Unknown framebuffer pixel format");
    }
}

// A random frame buffer of one format, written through guest memory at address.
std::vector<std::uint8_t> random_frame(std::uint32_t stride, std::uint32_t format, unsigned seed) {
    // Whole rows of `stride` pixels, including the part beyond 480 that is not shown: 512 * 272 *
    // 4 = 557056 bytes in format 3. The fixed seed gives the same bytes on each run.
    std::vector<std::uint8_t> bytes(std::size_t{stride} * 272 * (format == 3 ? 4 : 2));
    std::mt19937 random(seed);
    for (auto &b : bytes) {
        b = static_cast<std::uint8_t>(random());
    }
    return bytes;
}

// Builds each pixel from its bytes, lowest first, and takes only the first 480 of each row. It
// uses psp_pixel_bgra, which the PspPixel tests check on its own, so this covers addressing,
// stride and the forced alpha.
std::vector<std::uint32_t> expected_frame(const std::vector<std::uint8_t> &bytes, std::uint32_t stride,
                                          std::uint32_t format) {
    std::vector<std::uint32_t> out;
    const std::uint32_t size = format == 3 ? 4 : 2;
    for (std::uint32_t y = 0; y < 272; ++y) {
        for (std::uint32_t x = 0; x < 480; ++x) {
            // With stride 512 and 4-byte pixels, the first pixel of row 1 is at byte 2048, not at
            // 480 * 4 = 1920.
            const std::size_t at = (std::size_t{stride} * y + x) * size;
            std::uint32_t v = 0;
            for (std::uint32_t k = 0; k < size; ++k) {
                v |= std::uint32_t{bytes[at + k]} << (8 * k);
            }
            out.push_back(psp_pixel_bgra(v, format) | 0xFF000000u);
        }
    }
    return out;
}

TEST_F(DisplayTest, DirectAndIndirectConversionGiveTheSamePixels) {
    // RAM and a VRAM mirror give one host pointer; a buffer that runs past the
    // end of one 2 MiB repeat into the next has none and is read per pixel.
    for (std::uint32_t format = 0; format < 4; ++format) {
        const std::uint32_t stride = 512;
        const auto bytes = random_frame(stride, format, 7 + format);
        // The third place starts 0x20000 bytes before the end of a repeat. Even the smallest
        // frame, 512 * 272 * 2 = 0x44000 bytes, crosses that end, so all four formats take the
        // per-pixel path there. The second stays inside one repeat even with the largest frame,
        // 0x88000 bytes.
        const std::uint32_t places[] = {kRam + 0x100000u, kVram + 0x600000u + 0x40000u, kVram + 0x200000u - 0x20000u};
        // These three checks make sure both conversion paths are really exercised; without them, a
        // change in raw_pointer could quietly leave one of them untested.
        ASSERT_NE(memory.raw_pointer(places[0], bytes.size()), nullptr);
        ASSERT_NE(memory.raw_pointer(places[1], bytes.size()), nullptr);
        ASSERT_EQ(memory.raw_pointer(places[2], bytes.size()), nullptr);
        const auto want = expected_frame(bytes, stride, format);
        for (std::uint32_t address : places) {
            memory.copy_in(address, bytes);
            std::vector<std::uint32_t> pixels;
            display.pixels_into({address, stride, format, 0}, pixels);
            ASSERT_EQ(pixels, want) << "format " << format << " at " << std::hex << address;
        }
    }
}

TEST_F(DisplayTest, ConversionOfNoBufferAndOfUnmappedMemory) {
    // The vector starts with the wrong size and content, so the conversion has to resize it to 480
    // * 272 and overwrite what it held.
    std::vector<std::uint32_t> pixels(3, 0x12345678u);
    display.pixels_into({0, 512, 3, 0}, pixels);
    EXPECT_EQ(pixels, std::vector<std::uint32_t>(480 * 272, 0xFF000000u));
    try {
        // The last row's 480 pixels end past RAM.
        display.pixels_into({kRam + kRamSize - 512 * 271 * 4, 512, 3, 0}, pixels);
        FAIL();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Native drawing view outside mapped memory");
    }
    // Only the extent is needed: the unused tail of the last row may be unmapped.
    EXPECT_NO_THROW(display.pixels_into({kRam + kRamSize - (512 * 271 + 480) * 4, 512, 3, 0}, pixels));
}

TEST_F(DisplayTest, SetModeAcceptsOnlyThePspMode) {
    EXPECT_EQ(display.set_mode(0, 480, 272), 0u);
    EXPECT_EQ(display.set_mode(1, 480, 272), NativeDisplay::kErrorInvalidArgument);
    EXPECT_EQ(display.set_mode(0, 512, 272), NativeDisplay::kErrorInvalidArgument);
    EXPECT_EQ(display.set_mode(0, 480, 240), NativeDisplay::kErrorInvalidArgument);
    // Accepting the mode has not created a window.
    EXPECT_EQ(display.window, nullptr);
}

TEST_F(DisplayTest, SetBufferValidation) {
    const std::uint32_t full32 = 512 * 272 * 4;
    // Sync and format are checked first, so a bad format fails even with address 0. Address 0 then
    // skips the rest. Next come alignment and stride, where 8 bytes off is refused and 16 gets
    // through, and finally the range. The range counts full rows: 16 bytes too far fails here,
    // though pixels_into would accept it because the last row's 32 unused pixels are 128 bytes.
    struct Case {
        std::uint32_t address, stride, format, sync, result;
    } cases[] = {
        {kVram, 512, 3, 2, NativeDisplay::kErrorInvalidArgument},
        {kVram, 512, 4, 0, NativeDisplay::kErrorInvalidArgument},
        {0, 480, 9, 0, NativeDisplay::kErrorInvalidArgument},
        {kVram + 8, 512, 3, 0, NativeDisplay::kErrorInvalidMode},
        {kVram, 480, 3, 0, NativeDisplay::kErrorInvalidMode},
        {kVram, 256, 3, 0, NativeDisplay::kErrorInvalidMode},
        {kVram, 2048, 1, 0, NativeDisplay::kErrorInvalidMode},
        {kVram, 1024, 1, 0, 0},
        {kVram, 512, 0, 1, 0},
        {0, 480, 3, 0, 0}, // no buffer: nothing else is checked
        {kRam + kRamSize - full32, 512, 3, 0, 0},
        {kRam + kRamSize - full32 + 16, 512, 3, 0, NativeDisplay::kErrorInvalidPointer},
        {kRam + kRamSize - full32 / 2, 512, 2, 0, 0},
        {0x0A000000u, 512, 3, 0, NativeDisplay::kErrorInvalidPointer},
    };
    for (const Case &c : cases) {
        // A new display for each case, so a refusal can be seen to leave the address, the pending
        // flag and the frame count at their initial values.
        NativeDisplay fresh(memory, false);
        EXPECT_EQ(fresh.set_buffer(c.address, c.stride, c.format, c.sync), c.result)
            << std::hex << c.address << " stride " << std::dec << c.stride << " format " << c.format;
        if (c.result != 0) {
            EXPECT_EQ(fresh.current.address, 0u);
            EXPECT_FALSE(fresh.has_pending);
            EXPECT_EQ(fresh.submitted_frames, 0u);
        }
    }
}

// 60 vertical blanks take 1001000 us, so one takes 16683.33 and the first is counted from the next
// whole microsecond, 16684. From there, two blanks ahead is the third, at exactly 3 * 16683.33 =
// 50050.
TEST_F(DisplayTest, VblankClockAtRate60) {
    EXPECT_EQ(display.vblank_count(16683), 0u);
    EXPECT_EQ(display.vblank_count(16684), 1u);
    EXPECT_EQ(display.vblank_count(1001000), 60u);
    EXPECT_EQ(display.vblank_time(1), 16684u);
    EXPECT_EQ(display.vblank_time(60), 1001000u);
    EXPECT_EQ(display.until_vblank(0, 1), 16684u);
    EXPECT_EQ(display.until_vblank(16684, 2), 50050u - 16684u);
    // Zero is refused, and so are values with the top bit set, which would be negative as signed
    // numbers.
    for (std::uint32_t bad : {0u, 0x80000000u, 0xFFFFFFFFu}) {
        try {
            (void)display.until_vblank(0, bad);
            FAIL();
        } catch (const std::invalid_argument &e) {
            EXPECT_STREQ(e.what(), "Vblank count must be positive");
        }
    }
}

// A new rate starts counting from the blanks already passed. At 1000000 us and rate 60 that is
// 59.94, so the base is 59 and the fraction is dropped. At rate 120 a blank takes 8341.67 us, so
// the 60th comes 8342 us later. The 1001000 us until the second change hold exactly 120 more,
// giving 179.
TEST_F(DisplayTest, RateChangeRebasesTheClock) {
    display.apply_logic_rate(60, 1000000);
    EXPECT_EQ(display.vblank_rate, 120u);
    EXPECT_TRUE(display.latch);
    EXPECT_EQ(display.vblank_base_count, 59u);
    EXPECT_EQ(display.vblank_base_us, 1000000u);
    EXPECT_EQ(display.vblank_count(1000000 + 8342), 60u);
    // A time just before the new base gives the base count and does not wrap below it.
    EXPECT_EQ(display.vblank_count(999999), 59u);
    display.apply_logic_rate(30, 2001000);
    EXPECT_EQ(display.vblank_rate, 60u);
    EXPECT_FALSE(display.latch);
    EXPECT_EQ(display.vblank_base_count, 59u + 120u);
}

TEST_F(DisplayTest, SyncZeroShowsAtOnceAndSyncOneAtTheNextVblank) {
    display.input_time_us = 77;
    ASSERT_EQ(display.set_buffer(kVram, 512, 3, 0), 0u);
    EXPECT_EQ(display.current.address, kVram);
    // The shown frame carries the input time that was set when the buffer was submitted.
    EXPECT_EQ(display.current.time, 77u);
    EXPECT_EQ(display.submitted_frames, 1u);

    // Two buffers within one vertical blank: only the second is shown.
    ASSERT_EQ(display.set_buffer(kVram + 0x88000, 512, 3, 1), 0u);
    // Replaces the pending buffer, so the one before it is never shown and submitted_frames ends
    // at 2, not 3.
    ASSERT_EQ(display.set_buffer(kVram + 0x110000, 512, 3, 1), 0u);
    // The last microsecond before the first vertical blank, so the old frame must still be shown.
    display.update(16683);
    EXPECT_EQ(display.current.address, kVram);
    display.update(16684);
    EXPECT_EQ(display.current.address, kVram + 0x110000);
    EXPECT_EQ(display.submitted_frames, 2u);
    EXPECT_FALSE(display.has_pending);
    // Later vertical blanks repeat the frame without counting it.
    display.update(40000);
    EXPECT_EQ(display.submitted_frames, 2u);
}

TEST_F(DisplayTest, LatchShowsABufferAtTheThirdVblankOrWhenTheNextComes) {
    display.apply_logic_rate(60, 0);
    // 1001000 / 120 is 8341 in whole numbers; adding 1 rounds the period up, so each multiple used
    // below falls just after its vertical blank.
    const std::uint64_t period = 1001000 / 120 + 1; // one vertical blank at rate 120
    ASSERT_EQ(display.set_buffer(kVram, 512, 3, 0), 0u);
    // With the latch on, even sync 0 leaves the buffer waiting.
    EXPECT_TRUE(display.has_pending);
    display.update(1 * period);
    display.update(2 * period);
    EXPECT_EQ(display.submitted_frames, 0u);
    // Only new vertical blanks count towards the three, so extra updates within one do not bring
    // the frame forward.
    display.update(2 * period + 10); // no new vertical blank
    EXPECT_EQ(display.submitted_frames, 0u);
    display.update(3 * period);
    EXPECT_EQ(display.current.address, kVram);
    EXPECT_EQ(display.submitted_frames, 1u);

    ASSERT_EQ(display.set_buffer(kVram + 0x88000, 512, 3, 0), 0u);
    display.update(4 * period);
    // A new buffer pushes out the one that is waiting: the earlier one is shown after a single
    // vertical blank, the new one takes its place as pending, and the count starts again from 0.
    ASSERT_EQ(display.set_buffer(kVram + 0x110000, 512, 3, 0), 0u);
    EXPECT_EQ(display.current.address, kVram + 0x88000);
    EXPECT_EQ(display.latch_count, 0u);
    EXPECT_EQ(display.pending.address, kVram + 0x110000);
    EXPECT_EQ(display.submitted_frames, 2u);

    // Back at logic rate 30 the waiting buffer is shown at once.
    display.apply_latch(30);
    EXPECT_FALSE(display.latch);
    EXPECT_EQ(display.current.address, kVram + 0x110000);
    EXPECT_EQ(display.submitted_frames, 3u);
}

// Neither the immediate nor the vertical-blank path counts a frame for address 0, so blanking the
// screen does not raise the frame count.
TEST_F(DisplayTest, AddressZeroIsBlackAndCountsNoFrame) {
    ASSERT_EQ(display.set_buffer(0, 512, 3, 0), 0u);
    EXPECT_EQ(display.submitted_frames, 0u);
    ASSERT_EQ(display.set_buffer(0, 512, 3, 1), 0u);
    display.update(20000);
    EXPECT_EQ(display.submitted_frames, 0u);
}

TEST_F(DisplayTest, GameFrameRateOverOneSecondWindows) {
    for (int i = 0; i < 30; ++i) {
        display.set_buffer(kVram, 512, 3, 0);
    }
    // One microsecond short of a full second, so no rate is available yet.
    display.update(999999);
    EXPECT_FALSE(display.game_fps_valid);
    display.update(1000000);
    EXPECT_TRUE(display.game_fps_valid);
    EXPECT_DOUBLE_EQ(display.game_fps, 30.0);
    display.set_buffer(kVram, 512, 3, 0);
    // The window closes late, after 2000000 us, and its single frame is divided by the time that
    // really passed: 1 / 2 s = 0.5.
    display.update(3000000);
    EXPECT_DOUBLE_EQ(display.game_fps, 0.5);
}

// With no one to type, the initial text comes back at once marked as not accepted. It can be taken
// only once; before a request and after the answer there is nothing.
TEST_F(DisplayTest, TextInputWithoutAWindowAnswersAtOnce) {
    EXPECT_FALSE(display.take_text_input());
    display.begin_text_input(u"Nombre", u"ABC", 8);
    auto result = display.take_text_input();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->text, u"ABC");
    EXPECT_FALSE(result->accepted);
    EXPECT_FALSE(display.take_text_input());
}

std::vector<char> file_bytes(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The file is 54 bytes of headers and 2 * 2 * 4 = 16 bytes of pixels, 70 in all. The height is
// stored as -2, so the rows run from top to bottom in the order they are given. Numbers are stored
// lowest byte first, so 0xFF102030 appears as 30 20 10 FF.
TEST(Bitmap, ByteExactFile) {
    const auto path = std::filesystem::path(::testing::TempDir()) / "native_display_2x2.bmp";
    NativeDisplay::write_bitmap(path, {0xFF102030u, 0x00405060u, 0x80A0B0C0u, 0xFFFFFFFFu}, 2, 2);
    const std::vector<unsigned char> expected = {
        'B',  'M',  70,   0,    0,    0,    0,    0,    0,    0,    54,   0,    0,    0, // file header
        40,   0,    0,    0,    2,    0,    0,    0,    0xFE, 0xFF, 0xFF, 0xFF, 1,    0,
        32,   0, // size, width, -height, planes, bits
        0,    0,    0,    0,    16,   0,    0,    0,    0x13, 0x0B, 0,    0,    0x13, 0x0B,
        0,    0,                                     // compression, bytes, 2835 ppm twice
        0,    0,    0,    0,    0,    0,    0,    0, // colours
        0x30, 0x20, 0x10, 0xFF, 0x60, 0x50, 0x40, 0x00, 0xC0, 0xB0, 0xA0, 0x80, 0xFF, 0xFF,
        0xFF, 0xFF,
    };
    const auto bytes = file_bytes(path);
    ASSERT_EQ(bytes.size(), expected.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        EXPECT_EQ(static_cast<unsigned char>(bytes[i]), expected[i]) << "byte " << i;
    }
}

TEST(Bitmap, AFileThatCannotBeWritten) {
    // A folder at the path, and a path in a folder that does not exist (it is
    // not created).
    const auto dir = std::filesystem::path(::testing::TempDir());
    for (const auto &path : {dir, dir / "native_display_missing" / "shot.bmp"}) {
        try {
            NativeDisplay::write_bitmap(path, {0}, 1, 1);
            ADD_FAILURE() << path;
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "Cannot write bitmap");
        }
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "native_display_missing"));
}

// A bitmap larger than the disk: the write fails, over an old file and where
// there was none, and leaves only what was there (no partial or temporary file).
TEST(Bitmap, AFailedWriteLeavesTheOldFileOrNone) {
    const auto disk = std::filesystem::path(::testing::TempDir()) / "native_display_small_disk";
    std::filesystem::create_directories(disk);
    // The body reports through its return code, which with_small_disk passes back; each number
    // from 1 to 5 marks the step that failed.
    const int code = orv::test::with_small_disk(disk, 64 * 1024, [&] {
        const std::vector<std::uint32_t> small = {0xFF102030u, 0x00405060u, 0x80A0B0C0u, 0xFFFFFFFFu};
        // 200 * 200 * 4 = 160000 bytes of pixels cannot fit on the 65536-byte disk, while the
        // small bitmap takes only 70.
        const std::vector<std::uint32_t> large(200 * 200, 0xFF00FF00u);
        NativeDisplay::write_bitmap(disk / "old.bmp", small, 2, 2);
        const auto old = file_bytes(disk / "old.bmp");
        for (const char *name : {"old.bmp", "new.bmp"}) {
            try {
                NativeDisplay::write_bitmap(disk / name, large, 200, 200);
                return 1; // a bitmap larger than the disk was reported as written
            } catch (const std::runtime_error &e) {
                if (std::string(e.what()) != "Cannot write bitmap") return 2;
            }
        }
        // The old file must survive byte for byte, so a failed write may not have truncated it
        // first.
        if (file_bytes(disk / "old.bmp") != old) return 3;
        std::vector<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(disk)) {
            names.push_back(entry.path().filename().string());
        }
        if (names != std::vector<std::string>{"old.bmp"}) return 4;
        // The space of the failed attempts is free again.
        NativeDisplay::write_bitmap(disk / "new.bmp", small, 2, 2);
        // Both files hold the same pixels, so equal bytes show the second was written whole.
        return file_bytes(disk / "new.bmp") == old ? 0 : 5;
    });
    if (code == orv::test::kNoSmallDisk) GTEST_SKIP() << "no mount namespace for a small tmpfs here";
    EXPECT_EQ(code, 0);
}

TEST_F(DisplayTest, CaptureOfTheShownFrameWithAndWithoutTheOverlay) {
    std::vector<std::uint8_t> white(512 * 272 * 4, 0xFF);
    memory.copy_in(kVram, white);
    ASSERT_EQ(display.set_buffer(kVram, 512, 3, 0), 0u);
    const auto dir = std::filesystem::path(::testing::TempDir());
    display.save_bitmap(dir / "native_display_plain.bmp", false);
    const auto plain = file_bytes(dir / "native_display_plain.bmp");
    // 54 header bytes plus 480 * 272 * 4 = 522240 bytes of pixels; the 32 extra pixels in each
    // 512-pixel guest row are left out.
    ASSERT_EQ(plain.size(), 522294u);
    EXPECT_TRUE(std::all_of(plain.begin() + 54, plain.end(), [](char c) { return c == '\xFF'; }));

    display.save_bitmap(dir / "native_display_overlay.bmp", true);
    const auto overlay = file_bytes(dir / "native_display_overlay.bmp");
    ASSERT_EQ(overlay.size(), 522294u);
    // Rows run from the top, so a pixel is found by skipping the 54 header bytes and counting y
    // rows of 480 pixels.
    auto pixel = [&](int x, int y) {
        std::uint32_t p = 0;
        std::memcpy(&p, overlay.data() + 54 + (y * 480 + x) * 4, 4);
        return p;
    };
    // The box (8, 8)-(160, 34) is black where no text is, the rest untouched,
    // and the text "FPS juego: --" is drawn in its colour.
    EXPECT_EQ(pixel(8, 8), 0xFF000000u);
    // The box's right and bottom edges are exclusive: (159, 33) is its last pixel, while x = 160
    // and y = 34 already show the white frame.
    EXPECT_EQ(pixel(159, 33), 0xFF000000u);
    EXPECT_EQ(pixel(160, 20), 0xFFFFFFFFu);
    EXPECT_EQ(pixel(20, 34), 0xFFFFFFFFu);
    EXPECT_EQ(pixel(7, 20), 0xFFFFFFFFu);
    int text_pixels = 0;
    for (int y = 8; y < 34; ++y) {
        for (int x = 8; x < 160; ++x) {
            // This colour is neither the box's black nor the frame's white, so each match is a
            // text pixel. The check below asks only for more than 20, so it does not depend on the
            // exact letter shapes.
            text_pixels += pixel(x, y) == 0xFF64FFAAu;
        }
    }
    EXPECT_GT(text_pixels, 20);
}

} // namespace
