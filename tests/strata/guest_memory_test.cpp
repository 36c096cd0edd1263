/*
 * Checks strata::GuestMemory through its public calls, from range classification and plain loads
 * and stores to LZ copies, the VRAM access hook and write watching. Failures are turned into text
 * by error_of, so success and the exact error compare as strings. Tests that compare access paths
 * fill memories from one seed, run the same operations on each and then compare the buffers. The
 * two fixtures install hooks, observers or watch words that live outside the memory object, and
 * remove them in TearDown so that later tests do not see them.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "strata/error.hpp"
#include "strata/guest_memory"
#include "strata/thread_identity.hpp"

namespace {

using strata::GuestMemory;
// RAM of this size covers 0x08000000 to 0x09FFFFFF, which is why 0x0A000000 is the failing edge in
// many cases below.
constexpr std::uint32_t k32MiB = 0x2000000u;

// The error text of a call, or "" when it succeeds.
std::string error_of(const std::function<void()> &call) {
    // Only strata::Error becomes text; another exception type passes through and fails the test.
    try {
        call();
    } catch (const strata::Error &e) {
        return e.what();
    }
    return "";
}

// The address is given as text, so it must be spelled as in the message: 0x and eight upper-case
// digits, with the mirror bits kept.
std::string outside(const char *address) {
    return std::string("Guest memory access outside PSP RAM/EDRAM at ") + address;
}

// Fills every buffer with the same pseudo-random bytes in each memory built by it.
void fill_random(GuestMemory &memory, std::uint32_t seed) {
    // The output of mt19937 is fixed by the standard, so a seed gives the same bytes on every
    // platform. One generator runs through the three buffers in turn, so memories match only if
    // their sizes match too.
    std::mt19937 random(seed);
    const auto fill = [&](std::uint8_t *p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            p[i] = static_cast<std::uint8_t>(random());
        }
    };
    fill(memory.bytes(), memory.size());
    fill(memory.vram_bytes(), memory.vram_size());
    fill(memory.region_bytes(GuestMemory::Region::scratchpad), GuestMemory::kScratchpadSize);
}

// The lengths come from a alone, so both memories must have the same RAM size.
bool same_contents(const GuestMemory &a, const GuestMemory &b) {
    return std::memcmp(a.bytes(), b.bytes(), a.size()) == 0 &&
           std::memcmp(a.vram_bytes(), b.vram_bytes(), a.vram_size()) == 0 &&
           std::memcmp(a.region_bytes(GuestMemory::Region::scratchpad), b.region_bytes(GuestMemory::Region::scratchpad),
                       GuestMemory::kScratchpadSize) == 0;
}

TEST(GuestMemory, OnlyThe32And64MiBSizesAreAccepted) {
    // Half and double the accepted sizes are refused, and 32 MiB + 1 shows that a size is not
    // rounded down.
    for (std::uint32_t size : {0u, 0x1000000u, k32MiB + 1, 0x8000000u, 0xFFFFFFFFu}) {
        EXPECT_EQ(error_of([&] { GuestMemory m(size); }), "PSP RAM size must be 32 MiB or 64 MiB") << size;
    }
    GuestMemory m32(k32MiB);
    GuestMemory m64(0x4000000u);
    EXPECT_EQ(m32.size(), k32MiB);
    EXPECT_EQ(m64.size(), 0x4000000u);
    EXPECT_EQ(m32.vram_size(), 0x200000u);
    EXPECT_EQ(m32.load32(0x09FFFFFCu), 0u); // zero-filled
}

TEST(GuestMemory, ClassifiesRangesAtEveryRegionEdge) {
    GuestMemory m(k32MiB);
    GuestMemory big(0x4000000u);
    // Ranges are checked without the top three address bits, so 0xE4000000 counts as 0x04000000.
    // An empty range exactly at a region's end is inside for RAM (0x0A000000) but outside for the
    // scratchpad (0x00014000) and the VRAM window (0x04800000).
    const struct {
        std::uint32_t address;
        std::uint64_t size;
        bool inside;
    } cases[] = {
        {0x00010000u, 0x4000, true},
        {0x00013FFFu, 1, true},
        {0x00013FFFu, 2, false},
        {0x00014000u, 0, false},
        {0x0000FFFFu, 1, false},
        {0x00000000u, 0, false},
        {0x04000000u, 0x800000, true},
        {0x041FFFFFu, 2, true},
        {0x047FFFFFu, 1, true},
        {0x047FFFFFu, 2, false},
        {0x04800000u, 0, false},
        {0x03FFFFFFu, 1, false},
        {0x07FFFFFFu, 2, false},
        {0x08000000u, k32MiB, true},
        {0x09FFFFFCu, 4, true},
        {0x09FFFFFDu, 4, false},
        {0x0A000000u, 0, true},
        {0x0A000000u, 1, false},
        {0x48000000u, 4, true},
        {0x88000000u, 4, true},
        {0xE4000000u, 4, true},
        {0x80010000u, 4, true},
        {0x1FFFFFFFu, 1, false},
        // A size near 2^64 must not wrap the end of the range back into a region.
        {0x08000000u, ~std::uint64_t{0}, false},
        {0x04000000u, ~std::uint64_t{0} - 0x10, false},
        {0x00010000u, ~std::uint64_t{0}, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(m.contains(c.address, c.size), c.inside) << std::hex << c.address << " +" << c.size;
    }
    // The larger memory moves only the end of RAM, to 0x0C000000.
    EXPECT_TRUE(big.contains(0x0BFFFFFFu, 1));
    EXPECT_FALSE(big.contains(0x0C000000u, 1));

    EXPECT_EQ(m.resolve(0x00013FFFu, 1).region, GuestMemory::Region::scratchpad);
    EXPECT_EQ(m.resolve(0x00013FFFu, 1).offset, 0x3FFFu);
    // Dropping the mirror bits gives 0x04600010, which is 0x600010 into the window; modulo the
    // 0x200000 bytes of VRAM that leaves offset 0x10.
    EXPECT_EQ(m.resolve(0x44600010u, 4).region, GuestMemory::Region::vram);
    EXPECT_EQ(m.resolve(0x44600010u, 4).offset, 0x10u);
    EXPECT_EQ(m.resolve(0xA8000040u, 4).region, GuestMemory::Region::ram);
    EXPECT_EQ(m.resolve(0xA8000040u, 4).offset, 0x40u);
    EXPECT_EQ(error_of([&] { m.resolve(0x8A000000u, 1); }), outside("0x8A000000"));
}

TEST(GuestMemory, ErrorsNameTheFaultingAddress) {
    GuestMemory m(k32MiB);
    std::array<std::uint8_t, 8> buffer{};
    // Two rules decide which address is named. Single loads and stores name the first byte that
    // fails, so load16 at 0x00013FFF names 0x00014000. Copies, zero and LZ matches name the start
    // of the range they were given. In both cases the mirror bits stay in the text: load32 at
    // 0x89FFFFFD names 0x8A000000. The backward LZ case has two addresses that differ only in
    // mirror bits, so source and destination are the same byte.
    const struct {
        const char *what;
        std::function<void()> call;
        std::string error;
    } cases[] = {
        {"load8 below scratchpad", [&] { m.load8(0x00000000u); }, outside("0x00000000")},
        {"load16 past scratchpad", [&] { m.load16(0x00013FFFu); }, outside("0x00014000")},
        {"load16 wholly outside", [&] { m.load16(0x00000000u); }, outside("0x00000000")},
        {"store16 wholly outside", [&] { m.store16(0x05000000u, 1); }, outside("0x05000000")},
        {"load16 past VRAM window", [&] { m.load16(0x047FFFFFu); }, outside("0x04800000")},
        {"load32 past RAM", [&] { m.load32(0x89FFFFFDu); }, outside("0x8A000000")},
        {"aot_load32 past RAM", [&] { m.aot_load32(0x09FFFFFDu); }, outside("0x0A000000")},
        {"aot_store16 past RAM", [&] { m.aot_store16(0x09FFFFFFu, 1); }, outside("0x0A000000")},
        {"aot_load8 gap", [&] { m.aot_load8(0x05000000u); }, outside("0x05000000")},
        {"copy_in past RAM", [&] { m.copy_in(0x09FFFFFCu, buffer); }, outside("0x09FFFFFC")},
        {"copy_out past scratchpad", [&] { m.copy_out(0x00013FFCu, buffer); }, outside("0x00013FFC")},
        {"zero past VRAM window", [&] { m.zero(0x047FFFF0u, 0x20); }, outside("0x047FFFF0")},
        {"zero-length past scratchpad", [&] { m.zero(0x00014000u, 0); }, outside("0x00014000")},
        {"unterminated string", [&] { m.read_c_string(0x08000000u, 0); }, "Unterminated guest string at 0x08000000"},
        {"backward LZ", [&] { m.aot_copy_lz_match(0x08000010u, 0x88000010u, 4); },
         "Invalid forward LZ match from 0x88000010 to 0x08000010"},
        {"LZ past RAM", [&] { m.aot_copy_lz_match(0x09FFFFFEu, 0x09FFFFF0u, 4); }, outside("0x09FFFFFE")},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(error_of(c.call), c.error) << c.what;
    }
}

TEST(GuestMemory, FailedStoresChangeNoByte) {
    GuestMemory m(k32MiB);
    // Marks the last two bytes of RAM. The stores below begin on them and run past the end, so a
    // store that wrote before checking its whole range would change them.
    m.store8(0x09FFFFFEu, 0x11);
    m.store8(0x09FFFFFFu, 0x22);
    EXPECT_EQ(error_of([&] { m.store32(0x09FFFFFEu, 0xAABBCCDDu); }), outside("0x0A000000"));
    EXPECT_EQ(error_of([&] { m.aot_store32(0x09FFFFFEu, 0xAABBCCDDu); }), outside("0x0A000000"));
    EXPECT_EQ(error_of([&] { m.store16(0x09FFFFFFu, 0xAABBu); }), outside("0x0A000000"));
    // Little-endian: 0x11 at the lower address is the low byte.
    EXPECT_EQ(m.load16(0x09FFFFFEu), 0x2211u);
}

// Addresses within a few bytes of every region edge, under random mirror bits,
// plus random ones anywhere in the regions.
std::vector<std::uint32_t> probe_addresses(std::mt19937 &random) {
    // 0x04200000 and 0x04400000 are not ends of a region but borders between VRAM repeats, where
    // an access must succeed and wrap.
    const std::uint32_t edges[] = {0x00010000u, 0x00014000u, 0x04000000u, 0x04200000u,
                                   0x04400000u, 0x04800000u, 0x08000000u, 0x0A000000u};
    std::vector<std::uint32_t> addresses;
    for (std::uint32_t edge : edges) {
        // Five bytes either way covers each way a 4-byte access can straddle an edge (starting 1
        // to 3 bytes before it) as well as accesses wholly on one side.
        for (int delta = -5; delta <= 5; ++delta) {
            // The edges lie below 0x20000000, so the three random mirror bits never collide with
            // address bits.
            addresses.push_back((edge + static_cast<std::uint32_t>(delta)) | ((random() & 7u) << 29));
        }
    }
    for (int i = 0; i < 200; ++i) {
        const std::uint32_t bases[] = {0x00010000u, 0x04000000u, 0x08000000u};
        const std::uint32_t spans[] = {0x4000u, 0x800000u, k32MiB};
        const std::size_t which = random() % 3;
        addresses.push_back((bases[which] + random() % spans[which]) | ((random() & 7u) << 29));
    }
    return addresses;
}

TEST(GuestMemory, FastSlowAndByteWiseLoadsAgree) {
    GuestMemory m(k32MiB);
    fill_random(m, 1);
    GuestMemory::AotFastView view = m.aot_fast_view();
    std::mt19937 random(7);
    for (std::uint32_t a : probe_addresses(random)) {
        // The byte-wise load sets both the expected value and the expected error. When a load
        // throws, expected and got both keep their initial 0, so the value check still holds.
        // std::function lets lambdas of different types share one loop.
        const auto check = [&](auto byte_wise, auto fast, auto through_view, auto slow) {
            std::uint32_t expected = 0;
            const std::string expected_error = error_of([&] { expected = byte_wise(); });
            for (const auto &path : {std::function<std::uint32_t()>(fast), std::function<std::uint32_t()>(through_view),
                                     std::function<std::uint32_t()>(slow)}) {
                std::uint32_t got = 0;
                EXPECT_EQ(error_of([&] { got = path(); }), expected_error) << std::hex << a;
                EXPECT_EQ(got, expected) << std::hex << a;
            }
        };
        // Narrow results are widened to 32 bits so that one check serves the three widths.
        check([&] { return std::uint32_t{m.load8(a)}; }, [&] { return std::uint32_t{m.aot_load8(a)}; },
              [&] { return std::uint32_t{view.aot_load8(a)}; }, [&] { return std::uint32_t{m.aot_load8_slow(a)}; });
        check([&] { return std::uint32_t{m.load16(a)}; }, [&] { return std::uint32_t{m.aot_load16(a)}; },
              [&] { return std::uint32_t{view.aot_load16(a)}; }, [&] { return std::uint32_t{m.aot_load16_slow(a)}; });
        check([&] { return m.load32(a); }, [&] { return m.aot_load32(a); }, [&] { return view.aot_load32(a); },
              [&] { return m.aot_load32_slow(a); });
    }
}

TEST(GuestMemory, FastSlowAndByteWiseStoresAgree) {
    // Four memories with the same contents take the same stores by four paths.
    GuestMemory byte_wise(k32MiB), fast(k32MiB), through_view(k32MiB), slow(k32MiB);
    for (GuestMemory *m : {&byte_wise, &fast, &through_view, &slow}) {
        fill_random(*m, 2);
    }
    // Stores through the view must land in through_view, the memory compared at the end.
    GuestMemory::AotFastView view = through_view.aot_fast_view();
    std::mt19937 random(11);
    for (std::uint32_t a : probe_addresses(random)) {
        // One value serves the three widths; the narrower stores take its low 8 or 16 bits.
        const std::uint32_t value = random();
        for (int width : {1, 2, 4}) {
            std::string expected;
            // Filled in the order fast, view, slow; slots are compared with the byte-wise error
            // only.
            std::string got[3];
            if (width == 1) {
                const auto v = static_cast<std::uint8_t>(value);
                expected = error_of([&] { byte_wise.store8(a, v); });
                got[0] = error_of([&] { fast.aot_store8(a, v); });
                got[1] = error_of([&] { view.aot_store8(a, v); });
                got[2] = error_of([&] { slow.aot_store8_slow(a, v); });
            } else if (width == 2) {
                const auto v = static_cast<std::uint16_t>(value);
                expected = error_of([&] { byte_wise.store16(a, v); });
                got[0] = error_of([&] { fast.aot_store16(a, v); });
                got[1] = error_of([&] { view.aot_store16(a, v); });
                got[2] = error_of([&] { slow.aot_store16_slow(a, v); });
            } else {
                expected = error_of([&] { byte_wise.store32(a, value); });
                got[0] = error_of([&] { fast.aot_store32(a, value); });
                got[1] = error_of([&] { view.aot_store32(a, value); });
                got[2] = error_of([&] { slow.aot_store32_slow(a, value); });
            }
            for (const std::string &error : got) {
                EXPECT_EQ(error, expected) << std::hex << a << " width " << width;
            }
        }
    }
    // The error texts cannot show a store that went to a wrong place or left part of its bytes
    // behind on failure; comparing whole buffers does.
    EXPECT_TRUE(same_contents(byte_wise, fast));
    EXPECT_TRUE(same_contents(byte_wise, through_view));
    EXPECT_TRUE(same_contents(byte_wise, slow));
}

TEST(GuestMemory, VramWindowShowsFourRepeatsAndWrapsBetweenThem) {
    GuestMemory m(k32MiB);
    std::uint8_t *vram = m.vram_bytes();
    // The last and first bytes of the buffer are neighbours in the window: the load at 0x041FFFFF
    // takes 0xAA as its low byte and 0xBB from 0x04200000 as its high byte.
    vram[0x1FFFFF] = 0xAA;
    vram[0] = 0xBB;
    EXPECT_EQ(m.load16(0x041FFFFFu), 0xBBAAu);
    EXPECT_EQ(m.aot_load16(0x041FFFFFu), 0xBBAAu);
    EXPECT_EQ(m.load8(0x04600000u), 0xBBu); // the fourth repeat aliases the first

    const std::array<std::uint8_t, 8> in = {1, 2, 3, 4, 5, 6, 7, 8};
    // Offset 0x5FFFFC is 0x1FFFFC within its repeat, so four bytes fit before the end of the
    // buffer and the other four must go to its start.
    m.copy_in(0x045FFFFCu, in);
    EXPECT_EQ(std::memcmp(vram + 0x1FFFFC, in.data(), 4), 0);
    EXPECT_EQ(std::memcmp(vram, in.data() + 4, 4), 0);
    std::array<std::uint8_t, 8> out{};
    // Reads through the first repeat what was written through the third, so the copy has to split
    // at the border here too.
    m.copy_out(0x041FFFFCu, out);
    EXPECT_EQ(out, in);

    // Clears the last two and first two bytes of VRAM, which held 3, 4, 5 and 6 from the copy
    // above.
    m.zero(0x043FFFFEu, 4);
    EXPECT_EQ(m.load32(0x041FFFFEu), 0u);
    EXPECT_EQ(m.aot_load32(0x041FFFFEu), 0u);
    m.aot_store32(0x047FFFFCu, 0x11223344u); // last word of the window
    EXPECT_EQ(m.load32(0x041FFFFCu), 0x11223344u);
}

TEST(GuestMemory, UnalignedWordMergesFollowTheLittleEndianRules) {
    const std::uint32_t reg = 0xAABBCCDDu;
    // Rows are indexed by the low two address bits. At offset 1, with 0x44332211 in memory, a left
    // load puts bytes 0 and 1 on top of the register (0x2211CCDD) and a right load puts bytes 1 to
    // 3 at the bottom (0xAA443322). The stores mirror this: left writes 0xAABB into bytes 0 and 1,
    // right writes 0xBBCCDD into bytes 1 to 3.
    const struct {
        std::uint32_t lwl, lwr, swl, swr;
    } by_offset[4] = {
        {0x11BBCCDDu, 0x44332211u, 0x443322AAu, 0xAABBCCDDu},
        {0x2211CCDDu, 0xAA443322u, 0x4433AABBu, 0xBBCCDD11u},
        {0x332211DDu, 0xAABB4433u, 0x44AABBCCu, 0xCCDD2211u},
        {0x44332211u, 0xAABBCC44u, 0xAABBCCDDu, 0xDD332211u},
    };
    // Includes the last word of RAM and of the scratchpad: a merge touches only the aligned word
    // around its address, so no offset within these words may fail.
    const std::uint32_t words[] = {0x08000100u, 0x89FFFFFCu, 0x04000100u, 0x44600000u, 0x00013FFCu};
    GuestMemory m(k32MiB);
    for (std::uint32_t word : words) {
        for (std::uint32_t i = 0; i < 4; ++i) {
            const std::uint32_t a = word + i;
            // Each store changes the word, so it is put back before the next one; the loads leave
            // it alone.
            const auto reset = [&] { m.store32(word, 0x44332211u); };
            reset();
            EXPECT_EQ(m.load_word_left(a, reg), by_offset[i].lwl) << std::hex << a;
            EXPECT_EQ(m.aot_load_word_left(a, reg), by_offset[i].lwl) << std::hex << a;
            EXPECT_EQ(m.load_word_right(a, reg), by_offset[i].lwr) << std::hex << a;
            EXPECT_EQ(m.aot_load_word_right(a, reg), by_offset[i].lwr) << std::hex << a;
            m.store_word_left(a, reg);
            EXPECT_EQ(m.load32(word), by_offset[i].swl) << std::hex << a;
            reset();
            m.aot_store_word_left(a, reg);
            EXPECT_EQ(m.load32(word), by_offset[i].swl) << std::hex << a;
            reset();
            m.store_word_right(a, reg);
            EXPECT_EQ(m.load32(word), by_offset[i].swr) << std::hex << a;
            reset();
            m.aot_store_word_right(a, reg);
            EXPECT_EQ(m.load32(word), by_offset[i].swr) << std::hex << a;
        }
    }
    // The error names the aligned word, not the address passed in: 0x0A000001 becomes 0x0A000000.
    EXPECT_EQ(error_of([&] { m.aot_load_word_left(0x0A000001u, 0); }), outside("0x0A000000"));
    EXPECT_EQ(error_of([&] { m.aot_store_word_right(0x00014002u, 0); }), outside("0x00014000"));
}

TEST(GuestMemory, ReadCStringCountsTheTerminatorInTheMaximum) {
    GuestMemory m(k32MiB);
    const std::array<std::uint8_t, 4> abc = {'a', 'b', 'c', 0};
    m.copy_in(0x08000000u, abc);
    // Four is just enough for three characters and the terminator; with 3 the limit is reached
    // before the terminator is read.
    EXPECT_EQ(m.read_c_string(0x88000000u, 4), "abc");
    EXPECT_EQ(m.read_c_string(0x08000000u, 1000), "abc");
    EXPECT_EQ(error_of([&] { m.read_c_string(0x88000000u, 3); }), "Unterminated guest string at 0x88000000");
    // The string starts on the last byte of RAM, so the read leaves memory before the limit of 8
    // is reached and the access error is the one reported.
    m.store8(0x09FFFFFFu, 'x');
    EXPECT_EQ(error_of([&] { m.read_c_string(0x09FFFFFFu, 8); }), outside("0x0A000000"));
}

TEST(GuestMemory, RawPointersCoverOnlyWholeRanges) {
    GuestMemory m(k32MiB);
    // Selects the const overload, which must give the same answers.
    const GuestMemory &c = m;
    // A pointer is given only when the range is contiguous in the host buffer, which is stricter
    // than contains(): 8 bytes at 0x041FFFFC are valid guest memory but wrap. An empty range at
    // the end of RAM gives the one-past-the-end pointer.
    const struct {
        std::uint32_t address;
        std::uint64_t size;
        const std::uint8_t *expected;
    } cases[] = {
        {0x88000010u, 16, m.bytes() + 0x10},
        {0x09FFFFF0u, 16, m.bytes() + k32MiB - 16},
        {0x09FFFFF1u, 16, nullptr},
        {0x0A000000u, 0, m.bytes() + k32MiB},
        {0x07FFFFFFu, 1, nullptr},
        {0x00013FF0u, 16, m.region_bytes(GuestMemory::Region::scratchpad) + 0x3FF0},
        {0x00013FF1u, 16, nullptr},
        {0x04600004u, 8, m.vram_bytes() + 4},
        {0x041FFFFCu, 8, nullptr}, // would run past the end of a repeat
        {0x05000000u, 1, nullptr},
        {0x08000000u, ~std::uint64_t{0}, nullptr},
    };
    for (const auto &x : cases) {
        EXPECT_EQ(m.raw_pointer(x.address, x.size), x.expected) << std::hex << x.address;
        EXPECT_EQ(c.raw_pointer(x.address, x.size), x.expected) << std::hex << x.address;
    }
}

// Reference: the byte-by-byte copy an LZ decoder means.
void lz_reference(GuestMemory &m, std::uint32_t destination, std::uint32_t source, std::uint32_t length) {
    // The ascending order matters: when the ranges overlap, bytes written early are read again as
    // source, so a distance of 1 repeats a single byte.
    for (std::uint32_t i = 0; i < length; ++i) {
        m.store8(destination + i, m.load8(source + i));
    }
}

TEST(GuestMemory, LzMatchEqualsTheByteByByteCopy) {
    GuestMemory m(k32MiB);
    m.store8(0x08000100u, 0x5A);
    // Distance 1 and length 5 fill 0x101 to 0x105, which makes six equal bytes with the original;
    // 0x106 must stay zero.
    m.aot_copy_lz_match(0x08000101u, 0x08000100u, 5);
    for (std::uint32_t i = 0; i < 6; ++i) {
        EXPECT_EQ(m.load8(0x08000100u + i), 0x5A);
    }
    EXPECT_NE(m.load8(0x08000106u), 0x5A);

    GuestMemory reference(k32MiB);
    fill_random(m, 3);
    fill_random(reference, 3);
    // The cases run one after another on the same two memories, so each starts from the result of
    // the one before. In the reversed case the destination address is higher, yet it maps to VRAM
    // offset 4 and the source to 0x10. In the last case the mirror bits must be dropped before the
    // distance of 0x10 appears, and the pattern then repeats four times.
    const struct {
        std::uint32_t destination, source, length;
    } cases[] = {
        {0x08000103u, 0x08000100u, 50},     // distance 3, repeated
        {0x08001000u, 0x08000000u, 0x100},  // distance longer than the length
        {0x08002007u, 0x08002000u, 0x1000}, // many doublings
        {0x00010010u, 0x00010000u, 0x40},   // scratchpad
        {0x04000020u, 0x04000000u, 0x30},   // VRAM
        {0x04200008u, 0x041FFFF8u, 0x20},   // source runs past the end of a repeat
        {0x04200004u, 0x04000010u, 0x10},   // offsets reversed by the repeat
        {0x04200010u, 0x04000010u, 0x10},   // the same bytes through two repeats
        {0x08000040u, 0x00010000u, 0x40},   // different buffers
        {0x89000010u, 0x09000000u, 0x40},   // mirrors of the same buffer
    };
    for (const auto &c : cases) {
        m.aot_copy_lz_match(c.destination, c.source, c.length);
        lz_reference(reference, c.destination, c.source, c.length);
        EXPECT_TRUE(same_contents(m, reference)) << std::hex << c.destination << " <- " << c.source;
    }
    // Length 0 checks nothing.
    EXPECT_EQ(error_of([&] { m.aot_copy_lz_match(0, 0xFFFFFFFFu, 0); }), "");
}

// answer is what the hook returns, so a test can switch from allowing to refusing while the hook
// stays installed.
struct HookLog {
    bool answer = true;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> calls;
};

bool record_hook(void *argument, std::uint32_t address, std::uint64_t size) {
    // The hook is a plain function, so its log arrives through the untyped argument given at
    // installation and must outlive the hook.
    auto *log = static_cast<HookLog *>(argument);
    log->calls.emplace_back(address, size);
    return log->answer;
}

class VramHook : public ::testing::Test {
protected:
    // Runs before the members are destroyed, so the hook never keeps pointers to a dead memory or
    // log.
    void TearDown() override { strata::set_native_vram_access_hook(nullptr, nullptr, nullptr); }
    GuestMemory m{k32MiB};
    HookLog log;
};

TEST_F(VramHook, RunsBeforeVramAccessesWithTheUnmaskedAddressAndSize) {
    strata::set_native_vram_access_hook(&m, record_hook, &log);
    m.aot_load32(0x44000010u);
    m.copy_out(0x04000000u, std::span<std::uint8_t>()); // zero bytes: no check
    m.aot_load8(0x08000000u);                           // RAM: no check
    // Classifying a VRAM range is not an access and must leave no entry in the log.
    EXPECT_TRUE(m.contains(0x04000000u, 4));
    std::array<std::uint8_t, 4> buffer{};
    m.copy_out(0x04000020u, buffer);
    using Call = std::pair<std::uint32_t, std::uint64_t>;
    const std::vector<Call> expected = {
        {0x44000010u, 4}, // slow path, once
        {0x04000020u, 4},
        {0x04000020u, 1}, // whole range, then the one chunk
    };
    EXPECT_EQ(log.calls, expected);

    // Starts the log afresh so that the byte-wise calls are compared on their own.
    log.calls.clear();
    m.load16(0x04000000u); // byte-wise: once per byte
    EXPECT_EQ(log.calls, (std::vector<Call>{{0x04000000u, 1}, {0x04000001u, 1}}));
}

TEST_F(VramHook, RefusalThrowsOrGivesNull) {
    strata::set_native_vram_access_hook(&m, record_hook, &log);
    log.answer = false;
    const std::string refused = "Native GPU ownership synchronization failed before original VRAM access";
    EXPECT_EQ(error_of([&] { m.aot_store32(0x04000000u, 1); }), refused);
    EXPECT_EQ(error_of([&] { m.load8(0x04000000u); }), refused);
    EXPECT_EQ(error_of([&] { m.aot_load_word_left(0x04000003u, 0); }), refused);
    // A refusal here gives null instead of an exception.
    EXPECT_EQ(m.raw_pointer(0x04000000u, 4), nullptr);
    EXPECT_EQ(m.raw_pointer(0x04000000u, 0), m.vram_bytes()); // zero bytes ask nothing

    // Suppression nests like a counter: after two calls with true and one with false it is still
    // active, so the load succeeds although the hook would refuse.
    strata::suppress_native_vram_access(true);
    strata::suppress_native_vram_access(true);
    strata::suppress_native_vram_access(false);
    EXPECT_EQ(error_of([&] { m.load8(0x04000000u); }), "");
    strata::suppress_native_vram_access(false);
    // This extra release must have no effect; the hook is asked again and refuses.
    strata::suppress_native_vram_access(false); // not below zero
    EXPECT_EQ(error_of([&] { m.load8(0x04000000u); }), refused);

    GuestMemory other(k32MiB);
    EXPECT_EQ(error_of([&] { other.load8(0x04000000u); }), ""); // not the guarded memory
    // Success is the empty string, so this start value shows whether the thread ran the load at
    // all. join() finishes before the text is read.
    std::string on_other_thread = "not run";
    std::thread([&] { on_other_thread = error_of([&] { m.load8(0x04000000u); }); }).join();
    EXPECT_EQ(on_other_thread, ""); // the guard is the installing thread's own
}

struct Reported {
    std::uint32_t address;
    std::uint64_t size, old_value, new_value;
    // Lets whole vectors of reports be compared, which also checks their order and number.
    bool operator==(const Reported &) const = default;
};
// Global because the observer signature has no argument through which a test could pass its own
// list.
std::vector<Reported> g_reported;

void observe(std::uint32_t address, std::uint64_t size, std::uint64_t old_value, std::uint64_t new_value) {
    g_reported.push_back({address, size, old_value, new_value});
}

class WatchWords : public ::testing::Test {
protected:
    void SetUp() override {
        g_reported.clear();
        // One word is given with mirror bits; stores through other mirrors must still match it.
        strata::set_write_watch_words({0x88000104u, 0x08000200u});
    }
    void TearDown() override {
        // Both settings are undone here, even for tests that installed no observer.
        strata::set_write_watch_observer(nullptr);
        strata::set_write_watch_words({});
    }
    GuestMemory m{k32MiB};
};

TEST_F(WatchWords, ReportStoresTouchingAWatchedWord) {
    strata::set_write_watch_observer(observe);
    m.store8(0x48000107u, 0x7F);         // inside the word, mirrored
    // The store covers 0x102 to 0x105. The report carries the address and size of the store
    // itself, not of the watched word.
    m.store32(0x08000102u, 0x01020304u); // spans the words at 0x100 and 0x104: one report
    m.store8(0x08000108u, 1);            // next word
    m.store16(0x08000202u, 0xBEEF);
    const std::array<std::uint8_t, 16> bytes{};
    // Runs from 0x0F8 to 0x107. The word at 0x104 is no longer zero by now, yet the expected
    // report has zero for old and new: for this bulk copy only address and size tell something.
    m.copy_in(0x080000F8u, bytes); // covers 0x104
    m.zero(0x08000300u, 0x100);    // no watched word
    m.aot_store32(0x08000104u, 5); // the watch flag is off: the fast path reports nothing
    const std::vector<Reported> expected = {
        {0x48000107u, 1, 0, 0x7F},
        {0x08000102u, 4, 0, 0x01020304u},
        {0x08000202u, 2, 0, 0xBEEF},
        {0x080000F8u, 16, 0, 0},
    };
    EXPECT_EQ(g_reported, expected);
}

TEST_F(WatchWords, LogLineNamesThreadPcAndOperation) {
    strata::set_runtime_thread_identity(3, "worker");
    strata::set_runtime_dispatch_pc(0x08804010u);
    // This store touches a watched word itself, so it comes before the capture starts to keep its
    // line out of the compared text. No observer is set, so reports go to standard error.
    m.store32(0x08000104u, 0xA0B0C0D0u);
    testing::internal::CaptureStderr();
    // Offset 1 replaces the two low bytes of the word with the top half of the register:
    // 0xA0B0C0D0 becomes 0xA0B01122. The line therefore shows a store32 at 0x08000104.
    m.store_word_left(0x08000105u, 0x11223344u); // SWL reports the aligned word
    // A store that leaves the value as it was must still be logged.
    m.store8(0x08000200u, 0);                    // old and new zero
    const std::string lines = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines,
              "[watch-write] uid=3 name=worker pc=0x08804010 op=store32 address=0x08000104 size=4 "
              "old=0xa0b0c0d0 new=0xa0b01122\n"
              "[watch-write] uid=3 name=worker pc=0x08804010 op=store8 address=0x08000200 size=1 old=0x0 new=0x0\n");
}

TEST_F(WatchWords, AnEmptyListReportsNothing) {
    strata::set_write_watch_observer(observe);
    // Replaces the words set in SetUp, one of which is the address stored to next. The observer
    // stays installed, so a report would be recorded.
    strata::set_write_watch_words({});
    m.store32(0x08000104u, 1);
    EXPECT_TRUE(g_reported.empty());
}

} // namespace
