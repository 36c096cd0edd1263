// The guest arena: each allocation type, alignment, exhaustion, release and
// merging, the id sequence and the PSP error codes, as one table of scripted
// cases, plus the invariant after arbitrary release orders.
#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/kernel/guest_arena.hpp"

namespace {

using orv::GuestArena;

// Cases with larger alignments depend on this: the second block aligned to 0x10000 is expected at
// exactly kStart + 0x10000, leaving 0xFF00 bytes free after the first 0x100.
constexpr std::uint32_t kStart = 0x08900000; // a multiple of 0x10000
// Exclusive end: a 0x4000 block taken from the top starts at kEnd - 0x4000, and a request at kEnd
// itself is refused.
constexpr std::uint32_t kEnd = 0x09FF0000;

// One step: an allocation (type, size, x) or a release of the id made by step
// `release_of`; expected: the result, and for an allocation the block address.
struct Step {
    enum Op { Allocate, Release, ReleaseId } op;
    // A release names its id as a literal, so the table has to predict ids: 4096 for the first
    // success in an arena, then one more for each success. A refused allocation uses up no id.
    std::uint32_t type_or_id = 0;
    std::uint32_t size = 0;
    // The alignment for types 3 and 4, the wanted address for type 2; the table passes 0 for types
    // 0 and 1.
    std::uint32_t x = 0;
    std::uint32_t result = 0;
    // Compared only when the allocation succeeds, so refused steps leave it 0.
    std::uint32_t address = 0;
};

// Each case runs on an arena of its own, so its ids start again at 4096. The pairs in the free
// list are start and length, not start and end, in ascending order.
struct Case {
    const char *name;
    std::uint32_t start;
    std::uint32_t end;
    std::vector<Step> steps;
    // Free ranges afterwards.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> free;
};

Step alloc(std::uint32_t type, std::uint32_t size, std::uint32_t x, std::uint32_t result, std::uint32_t address = 0) {
    return Step{Step::Allocate, type, size, x, result, address};
}
Step release(std::uint32_t id, std::uint32_t result = 0) { return Step{Step::Release, id, 0, 0, result, 0}; }

// Sizes count in units of 256 bytes: a request for 1 byte moves the free start to kStart + 0x100.
// In the exhaustion case two 0x200 blocks fill 0x1000 to 0x1400, so even 1 byte is refused;
// releasing 4096 frees 0x1000 to 0x1200, and type 1 takes the top 0x100 of it at 0x1100, leaving
// 0x100 bytes at 0x1000.
const std::vector<Case> &cases() {
    static const std::vector<Case> table = {
        {"lowest then highest",
         kStart,
         kEnd,
         {alloc(0, 1, 0, 4096, kStart), alloc(1, 0x4000, 0, 4097, kEnd - 0x4000)},
         {{kStart + 0x100, kEnd - 0x4000 - kStart - 0x100}}},
        {"aligned lowest leaves the bytes before the boundary free",
         kStart,
         kEnd,
         {alloc(0, 0x100, 0, 4096, kStart), alloc(3, 0x200, 0x10000, 4097, kStart + 0x10000)},
         {{kStart + 0x100, 0xFF00}, {kStart + 0x10200, kEnd - kStart - 0x10200}}},
        {"aligned highest",
         kStart,
         kEnd,
         {alloc(4, 0x100, 0x100000, 4096, 0x09F00000)},
         {{kStart, 0x09F00000 - kStart}, {0x09F00100, kEnd - 0x09F00100}}},
        {"alignment not a power of two or zero, small alignment raised to 256",
         kStart,
         kEnd,
         {alloc(3, 0x100, 0x30, 0x800200E4), alloc(4, 0x100, 0, 0x800200E4), alloc(3, 0x10, 0x40, 4096, kStart)},
         {{kStart + 0x100, kEnd - kStart - 0x100}}},
        {"at an address: rounded down to 256; inside a block refused",
         kStart,
         kEnd,
         {alloc(2, 0x100, kStart + 0x1080, 4096, kStart + 0x1000), alloc(2, 0x100, kStart + 0x1010, 0x800200D9),
          alloc(2, 0x100, kEnd, 0x800200D9)},
         {{kStart, 0x1000}, {kStart + 0x1100, kEnd - kStart - 0x1100}}},
        {"bad type, zero size, larger than the arena, all ones",
         kStart,
         kEnd,
         {alloc(5, 0x100, 0, 0x800200D8), alloc(0, 0, 0, 0x800200D9), alloc(0, kEnd - kStart + 1, 0, 0x800200D9),
          alloc(1, 0xFFFFFFFFu, 0, 0x800200D9)},
         {{kStart, kEnd - kStart}}},
        {"exhaustion, then a release makes room again",
         0x1000,
         0x1400,
         {alloc(0, 0x200, 0, 4096, 0x1000), alloc(0, 0x200, 0, 4097, 0x1200), alloc(0, 1, 0, 0x800200D9), release(4096),
          alloc(1, 0x100, 0, 4098, 0x1100)},
         {{0x1000, 0x100}}},
        {"release between two free ranges merges all three; a second release is refused",
         0x1000,
         0x1500,
         {alloc(0, 0x100, 0, 4096, 0x1000), alloc(0, 0x100, 0, 4097, 0x1100), alloc(0, 0x100, 0, 4098, 0x1200),
          release(4096), release(4098), release(4097), release(4097, 0x800200CB), release(17, 0x800200CB)},
         {{0x1000, 0x500}}},
        {"ids only grow",
         0x1000,
         0x2000,
         {alloc(0, 0x100, 0, 4096, 0x1000), release(4096), alloc(0, 0x100, 0, 4097, 0x1000)},
         {{0x1100, 0xF00}}},
    };
    return table;
}

TEST(GuestArena, Cases) {
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.name);
        GuestArena arena(c.start, c.end);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const Step &step = c.steps[i];
            if (step.op == Step::Allocate) {
                const std::uint32_t id = arena.allocate(step.type_or_id, step.size, step.x);
                // Fatal, because later steps refer to ids by number and would mean nothing after a
                // mismatch.
                ASSERT_EQ(id, step.result);
                // Ids and error codes share one return value; the codes have the top bit set.
                if (id >= GuestArena::kFirstId && id < 0x80000000u) {
                    ASSERT_NE(arena.find(id), nullptr);
                    EXPECT_EQ(arena.find(id)->address, step.address);
                    EXPECT_EQ(arena.find(id)->size % GuestArena::kGranule, 0u);
                }
            } else {
                EXPECT_EQ(arena.release(step.type_or_id), step.result);
            }
        }
        const std::vector<std::pair<std::uint32_t, std::uint32_t>> free(arena.free_ranges().begin(),
                                                                        arena.free_ranges().end());
        // Compares the whole list, so neighbouring ranges left unmerged fail even when their total
        // size is right.
        EXPECT_EQ(free, c.free);
    }
}

TEST(GuestArena, RefusesBadBounds) {
    // In order: an empty range, a reversed one, a start and then an end that is not a multiple of
    // 256.
    for (const auto &[start, end] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
             {0x1000, 0x1000}, {0x2000, 0x1000}, {0x1080, 0x2000}, {0x1000, 0x2010}}) {
        try {
            GuestArena arena(start, end);
            FAIL() << "accepted " << start << ".." << end;
        } catch (const std::invalid_argument &error) {
            EXPECT_STREQ(error.what(), "Invalid guest arena bounds");
        }
    }
}

TEST(GuestArena, ReleasingEverythingInAnyOrderLeavesOneFreeRange) {
    // The fixed seed repeats the same requests on every run, though the shuffle order may differ
    // between standard libraries.
    std::mt19937 random(20261219);
    for (int round = 0; round < 20; ++round) {
        GuestArena arena(kStart, kEnd);
        std::vector<std::uint32_t> ids;
        for (std::uint32_t i = 0; i < 40; ++i) {
            const std::uint32_t type = random() % 5;
            // Type 2 gets an address in the first 0x100000 bytes, often not a multiple of 256; the
            // others get a power of two from 1 to 0x80000, which is a valid alignment.
            const std::uint32_t x = type == 2 ? kStart + (random() % 0x100000) : 1u << (random() % 20);
            const std::uint32_t id = arena.allocate(type, 1 + random() % 0x20000, x);
            // Refusals are normal here, for instance when a type 2 address falls inside a taken
            // block, so only successful ids are kept for release.
            if (id >= GuestArena::kFirstId && id < 0x80000000u) {
                ids.push_back(id);
            }
        }
        std::shuffle(ids.begin(), ids.end(), random);
        for (std::uint32_t id : ids) {
            ASSERT_EQ(arena.release(id), 0u);
            // Free ranges never touch and never overlap.
            std::uint64_t previous_end = 0;
            for (const auto &[start, length] : arena.free_ranges()) {
                // Strictly greater: an equal start would mean two touching ranges that were not
                // merged.
                ASSERT_GT(start, previous_end);
                // Widened to 64 bits before adding, so the sum cannot wrap.
                previous_end = static_cast<std::uint64_t>(start) + length;
            }
        }
        // Fatal, since the next two checks dereference the first range.
        ASSERT_EQ(arena.free_ranges().size(), 1u);
        EXPECT_EQ(arena.free_ranges().begin()->first, kStart);
        EXPECT_EQ(arena.free_ranges().begin()->second, kEnd - kStart);
    }
}

} // namespace
