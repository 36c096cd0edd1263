#pragma once
// The allocator of the guest's user memory: one range of guest RAM above the
// loaded executable, cut into blocks on 256-byte granules. It serves the
// game's partition calls, the stacks of new guest threads and scratch blocks
// of other components. Blocks are named by ids from 4096 up, never reused.
//
// Invariants: the free ranges and the blocks never overlap and together cover
// exactly [start, end); everything starts and ends on a multiple of 256; no two
// free ranges touch. Guest memory itself is never touched.

#include <cstdint>
#include <map>

namespace orv {

class GuestArena {
public:
    struct Block {
        std::uint32_t address = 0;
        std::uint32_t size = 0; // the requested size rounded up to 256
    };

    // Allocation types of allocate.
    static constexpr std::uint32_t kLowest = 0;
    static constexpr std::uint32_t kHighest = 1;
    static constexpr std::uint32_t kAtAddress = 2;
    static constexpr std::uint32_t kLowestAligned = 3;
    static constexpr std::uint32_t kHighestAligned = 4;

    static constexpr std::uint32_t kFirstId = 4096;
    static constexpr std::uint32_t kGranule = 256;

    // PSP error codes.
    static constexpr std::uint32_t kErrorBadType = 0x800200D8;
    static constexpr std::uint32_t kErrorNoMemory = 0x800200D9;
    static constexpr std::uint32_t kErrorBadAlignment = 0x800200E4;
    static constexpr std::uint32_t kErrorUnknownBlock = 0x800200CB;

    // Throws std::invalid_argument "Invalid guest arena bounds" unless end is
    // above start and both are multiples of 256.
    GuestArena(std::uint32_t start, std::uint32_t end);

    // A block id (4096 or more), or one of the error codes above. `x` is the
    // wanted address for type 2, the alignment for types 3 and 4 (a non-zero
    // power of two; below 256 it counts as 256), ignored otherwise.
    std::uint32_t allocate(std::uint32_t type, std::uint32_t size, std::uint32_t x);
    // 0, or kErrorUnknownBlock.
    std::uint32_t release(std::uint32_t id);

    const Block *find(std::uint32_t id) const;

    std::uint32_t start() const { return start_; }
    std::uint32_t end() const { return end_; }
    std::uint32_t next_id() const { return next_id_; }
    const std::map<std::uint32_t, std::uint32_t> &free_ranges() const { return free_ranges_; }
    const std::map<std::uint32_t, Block> &blocks() const { return blocks_; }

private:
    std::uint32_t start_;
    std::uint32_t end_;
    std::uint32_t next_id_ = kFirstId;
    std::map<std::uint32_t, std::uint32_t> free_ranges_; // start -> length
    std::map<std::uint32_t, Block> blocks_;
};

} // namespace orv
