/*
 * Keeps free space as an ordered map from start to length, which gives both first-fit search
 * directions and cheap neighbour lookup. An allocation picks one free range, cuts the block out of
 * it and puts back what is left on either side; a release joins the block with the free ranges it
 * touches. Callers hold only the id and get the address through find.
 */
#include "host/kernel/guest_arena.hpp"

#include <iterator>
#include <stdexcept>

namespace orv {

namespace {

constexpr std::uint64_t round_up(std::uint64_t value, std::uint64_t multiple) {
    return (value + multiple - 1) / multiple * multiple;
}
constexpr std::uint64_t round_down(std::uint64_t value, std::uint64_t multiple) { return value / multiple * multiple; }

} // namespace

GuestArena::GuestArena(std::uint32_t start, std::uint32_t end) : start_(start), end_(end) {
    if (end <= start || start % kGranule != 0 || end % kGranule != 0) {
        throw std::invalid_argument("Invalid guest arena bounds");
    }
    free_ranges_.emplace(start, end - start);
}

std::uint32_t GuestArena::allocate(std::uint32_t type, std::uint32_t size, std::uint32_t x) {
    if (type > kHighestAligned) {
        return kErrorBadType;
    }
    std::uint64_t alignment = kGranule;
    if (type == kLowestAligned || type == kHighestAligned) {
        if (x == 0 || (x & (x - 1)) != 0) {
            return kErrorBadAlignment;
        }
        if (x > kGranule) {
            alignment = x;
        }
    }
    // In 64 bits: a size of 0xFFFFFFFF rounds to 2^32, which no arena holds.
    const std::uint64_t rounded = round_up(size, kGranule);
    if (size == 0 || rounded > static_cast<std::uint64_t>(end_ - start_)) {
        return kErrorNoMemory;
    }

    // Computes where the block would lie in one free range and tells whether it fits. For the
    // highest aligned type, a range 0x1000 to 0x2000, size 0x300 and alignment 0x400 give 0x1D00,
    // rounded down to 0x1C00.
    auto fits = [&](const std::pair<const std::uint32_t, std::uint32_t> &range, std::uint64_t &placed) {
        const std::uint64_t a = range.first;
        const std::uint64_t n = range.second;
        switch (type) {
        case kLowest:
        case kLowestAligned: placed = round_up(a, alignment); break;
        case kHighest:
        case kHighestAligned:
            // Without this test the unsigned subtraction below could wrap for a short range near
            // address 0.
            if (a + n < rounded) {
                return false;
            }
            placed = round_down(a + n - rounded, alignment);
            break;
        default: placed = round_down(x, kGranule); break;
        }
        // Rounding can push the start out of the range at either end, so both ends are checked.
        return placed >= a && placed + rounded <= a + n;
    };

    std::uint64_t placed = 0;
    auto chosen = free_ranges_.end();
    if (type == kHighest || type == kHighestAligned) {
        for (auto it = free_ranges_.rbegin(); it != free_ranges_.rend(); ++it) {
            if (fits(*it, placed)) {
                // A reverse iterator's base points one element past it, hence the step back.
                chosen = std::prev(it.base());
                break;
            }
        }
    } else {
        for (auto it = free_ranges_.begin(); it != free_ranges_.end(); ++it) {
            if (fits(*it, placed)) {
                chosen = it;
                break;
            }
        }
    }
    if (chosen == free_ranges_.end()) {
        return kErrorNoMemory;
    }

    const std::uint64_t a = chosen->first;
    const std::uint64_t n = chosen->second;
    // The bounds were copied first because erasing invalidates chosen. In the example above,
    // 0x1000 to 0x1C00 and 0x1F00 to 0x2000 go back as free ranges.
    free_ranges_.erase(chosen);
    if (placed > a) {
        free_ranges_.emplace(static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(placed - a));
    }
    if (placed + rounded < a + n) {
        free_ranges_.emplace(static_cast<std::uint32_t>(placed + rounded),
                             static_cast<std::uint32_t>(a + n - placed - rounded));
    }
    const std::uint32_t id = next_id_++;
    blocks_[id] = Block{static_cast<std::uint32_t>(placed), static_cast<std::uint32_t>(rounded)};
    return id;
}

std::uint32_t GuestArena::release(std::uint32_t id) {
    const auto block = blocks_.find(id);
    if (block == blocks_.end()) {
        return kErrorUnknownBlock;
    }
    std::uint32_t span_start = block->second.address;
    std::uint32_t span_end = span_start + block->second.size;
    blocks_.erase(block);

    // The first free range at or behind the block; its predecessor is the only one that can end at
    // the block's start. Releasing 0x1100 to 0x1200 between free ranges 0x1000 to 0x1100 and
    // 0x1200 to 0x1300 leaves one range of length 0x300.
    auto after = free_ranges_.lower_bound(span_start);
    if (after != free_ranges_.begin()) {
        const auto before = std::prev(after);
        if (before->first + before->second == span_start) {
            span_start = before->first;
            free_ranges_.erase(before);
        }
    }
    if (after != free_ranges_.end() && after->first == span_end) {
        span_end = after->first + after->second;
        free_ranges_.erase(after);
    }
    free_ranges_.emplace(span_start, span_end - span_start);
    return 0;
}

// The pointer stays valid until this block is released; changes to other blocks do not move map
// entries.
const GuestArena::Block *GuestArena::find(std::uint32_t id) const {
    const auto it = blocks_.find(id);
    return it == blocks_.end() ? nullptr : &it->second;
}

} // namespace orv
