/*
 * Validates the creation of event flags, semaphores, mutexes and lightweight mutexes, and works
 * out pattern tests and lightweight locking. The first three live entirely in host tables, while a
 * lightweight mutex keeps its count and owner in a guest work area that its table entry points to.
 * Locking and unlocking therefore first go through lookup, which ties the area to its table entry,
 * and then read and rewrite the guest words. Nothing here suspends or wakes a thread: a lock that
 * can't be taken is reported through must_wait.
 */
#include "host/kernel/kernel_objects.hpp"

#include <limits>
#include <stdexcept>
#include <utility>

#include "strata/guest_memory"

namespace orv {

namespace {

constexpr std::size_t kNameLimit = 31;

// Cuts by bytes: a 32-byte name loses its last byte, one of 31 or fewer passes unchanged.
std::string cut_name(std::string name) {
    if (name.size() > kNameLimit) {
        name.resize(kNameLimit);
    }
    return name;
}

// A count of 1, or any positive count where recursion is allowed.
bool count_allowed(std::uint32_t count, std::uint32_t attributes, std::uint32_t recursive) {
    // Read as signed, so a guest count of 0xFFFFFFFF is -1 and is refused.
    const auto n = static_cast<std::int32_t>(count);
    return n >= 1 && (n == 1 || (attributes & recursive) != 0);
}

} // namespace

// Works on values alone; storing `after` is left to the caller. Pattern 6 with bits 3 fails when
// all bits are required, since 6 & 3 is 2. With mode 0x21 it passes and leaves 4.
PatternTest KernelSignals::pattern_test(std::uint32_t pattern, std::uint32_t bits, std::uint32_t mode) {
    PatternTest test;
    test.reported = pattern;
    test.after = pattern;
    test.passed = (mode & kModeOr) != 0 ? (pattern & bits) != 0 : (pattern & bits) == bits;
    // Within the legal mode bits, a mode of 0x10 or more has at least one clear bit set. A failed
    // test clears nothing.
    if (test.passed && mode >= kModeClearAll) {
        test.after = (mode & kModeClearAll) != 0 ? 0 : pattern & ~bits;
    }
    return test;
}

std::uint32_t KernelSignals::create_event(std::uint32_t uid, std::string name, std::uint32_t attributes,
                                          std::uint32_t initial_pattern) {
    // Leaves 0 to 0xFF and 0x200 to 0x2FF.
    if (attributes >= 0x300 || (attributes & 0x100) != 0) {
        return kErrorIllegalAttribute;
    }
    // The pattern is stored twice: as the current bits, which may change, and as the initial
    // value.
    events.try_emplace(uid, EventFlag{uid, cut_name(std::move(name)), attributes, initial_pattern, initial_pattern});
    return 0;
}

std::uint32_t KernelSignals::create_semaphore(std::uint32_t uid, std::string name, std::uint32_t attributes,
                                              std::int32_t initial_count, std::int32_t max_count) {
    if (attributes > 0x1FF) {
        return kErrorIllegalAttribute;
    }
    if (initial_count > max_count || initial_count < 0 || max_count < 1) {
        return kErrorIllegalCount;
    }
    semaphores.try_emplace(
        uid, Semaphore{uid, cut_name(std::move(name)), attributes, initial_count, max_count, initial_count});
    return 0;
}

std::uint32_t KernelMutexes::create(std::uint32_t uid, std::string name, std::uint32_t attributes,
                                    std::int32_t initial_count, std::uint32_t owner) {
    if ((attributes & ~0xBFFu) != 0) {
        return kErrorIllegalAttribute;
    }
    // A non-recursive mutex can start free or held once; a higher count needs 0x200.
    if (initial_count < 0 || (initial_count >= 2 && (attributes & kRecursive) == 0)) {
        return kErrorIllegalCount;
    }
    // The given owner is recorded only for a mutex that starts held.
    mutexes.try_emplace(uid,
                        KernelMutex{uid, cut_name(std::move(name)), attributes,
                                    static_cast<std::uint32_t>(initial_count), initial_count != 0 ? owner : kNoOwner});
    return 0;
}

bool KernelLwMutexes::area_mapped(std::uint32_t area) const {
    return (area & 3) == 0 && memory_.contains(area, kAreaSize);
}

std::uint32_t KernelLwMutexes::create(std::uint32_t uid, std::uint32_t area, std::string name, std::uint32_t attributes,
                                      std::int32_t initial_count, std::uint32_t owner) {
    if (!area_mapped(area)) {
        return kErrorBadCreateArea;
    }
    if (attributes > 0x3FF) {
        return kErrorIllegalAttribute;
    }
    // Attributes are at most 0x3FF here, so being below 0x200 is the same as lacking the recursive
    // bit.
    if (initial_count < 0 || (initial_count >= 2 && attributes < kRecursive)) {
        return kErrorIllegalCount;
    }
    // Registered before the area is written, so a duplicate uid throws with guest memory
    // unchanged.
    if (!mutexes.try_emplace(uid, KernelLwMutex{uid, area, attributes, std::move(name), initial_count}).second) {
        throw std::runtime_error("Duplicate native lightweight mutex UID");
    }
    for (std::uint32_t offset = 0; offset < kAreaSize; offset += 4) {
        memory_.store32(area + offset, 0);
    }
    memory_.store32(area + kCountOffset, static_cast<std::uint32_t>(initial_count));
    // A free lightweight mutex has owner 0, unlike the kNoOwner of KernelMutexes.
    memory_.store32(area + kOwnerOffset, initial_count != 0 ? owner : 0);
    memory_.store32(area + kAttrOffset, attributes);
    memory_.store32(area + kUidOffset, uid);
    return 0;
}

KernelLwMutexes::Outcome KernelLwMutexes::lookup(std::uint32_t area) const {
    if (!area_mapped(area)) {
        return {kErrorBadArea, 0, false};
    }
    const std::uint32_t uid = memory_.load32(area + kUidOffset);
    const auto object = mutexes.find(uid);
    // Dropping the top three address bits makes 0x08900000 and 0x48900000 the same area. A record
    // copied to another address still carries the uid but fails this comparison.
    const bool same_area = object != mutexes.end() && (object->second.work_area & 0x1FFFFFFF) == (area & 0x1FFFFFFC);
    return {same_area ? 0u : kErrorUnknown, uid, false};
}

// The order of tests decides which error wins: an overflowing count is reported even when another
// thread holds the lock. Refusals and must_wait leave the work area unchanged.
KernelLwMutexes::Outcome KernelLwMutexes::acquire(std::uint32_t area, std::uint32_t thread, std::uint32_t count) {
    Outcome outcome = lookup(area);
    if (outcome.psp_result != 0) {
        return outcome;
    }
    const auto c = static_cast<std::int32_t>(memory_.load32(area + kCountOffset));
    const std::uint32_t owner = memory_.load32(area + kOwnerOffset);
    const std::uint32_t attributes = memory_.load32(area + kAttrOffset);
    if (!count_allowed(count, attributes, kRecursive)) {
        outcome.psp_result = kErrorIllegalCount;
    } else if (c < 0) {
        throw std::runtime_error("Negative lightweight mutex counter in game memory");
    } else if (static_cast<std::int32_t>(count) > std::numeric_limits<std::int32_t>::max() - c) {
        outcome.psp_result = kErrorCountOverflow;
    } else if ((attributes & kRecursive) == 0 && owner == thread && c != 0) {
        outcome.psp_result = kErrorRecursion;
    } else if (c != 0 && owner != thread) {
        outcome.must_wait = true;
    } else {
        // Reached when the mutex is free or a recursive one is already held by this thread; both
        // cases add to the count.
        memory_.store32(area + kCountOffset, static_cast<std::uint32_t>(c) + count);
        memory_.store32(area + kOwnerOffset, thread);
    }
    return outcome;
}

KernelLwMutexes::Outcome KernelLwMutexes::release(std::uint32_t area, std::uint32_t thread, std::uint32_t count) {
    Outcome outcome = lookup(area);
    if (outcome.psp_result != 0) {
        return outcome;
    }
    const auto c = static_cast<std::int32_t>(memory_.load32(area + kCountOffset));
    const std::uint32_t owner = memory_.load32(area + kOwnerOffset);
    const std::uint32_t attributes = memory_.load32(area + kAttrOffset);
    const auto n = static_cast<std::int32_t>(count);
    if (!count_allowed(count, attributes, kRecursive)) {
        outcome.psp_result = kErrorIllegalCount;
    } else if (c <= 0 || owner != thread) {
        outcome.psp_result = kErrorNotOwner;
    } else if (c < n) {
        outcome.psp_result = kErrorUnlockUnderflow;
    } else {
        memory_.store32(area + kCountOffset, static_cast<std::uint32_t>(c - n));
        // The owner goes only with the last hold: from 3, releasing 2 leaves 1 and the owner, and
        // releasing 1 more frees it.
        if (c == n) {
            memory_.store32(area + kOwnerOffset, 0);
        }
    }
    return outcome;
}

} // namespace orv
