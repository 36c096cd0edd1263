#pragma once
// The kernel object tables that the handlers fill and the scheduler consults
// when it re-tests waiters: event flags and semaphores (KernelSignals),
// mutexes (KernelMutexes) and lightweight mutexes (KernelLwMutexes). The
// tables check what a creation asks for and hold the records; the rules by
// which a waiter is satisfied live here too, so that the wait handlers and the
// scheduler's wake-ups apply the same ones. Nothing here blocks or logs.

#include <cstdint>
#include <map>
#include <string>

namespace strata {
class GuestMemory;
}

namespace orv {

// PSP results shared by the kernel object handlers and the waits' re-tests.
inline constexpr std::uint32_t kErrorIllegalAttribute = 0x80020191;
inline constexpr std::uint32_t kErrorIllegalCount = 0x800201BD;
inline constexpr std::uint32_t kErrorIllegalMode = 0x80020195;
inline constexpr std::uint32_t kErrorZeroBits = 0x800201B1;
inline constexpr std::uint32_t kErrorNoEventFlag = 0x8002019A;
inline constexpr std::uint32_t kErrorNoSemaphore = 0x80020199;
inline constexpr std::uint32_t kErrorNoMutex = 0x800201C3;

struct EventFlag {
    std::uint32_t uid = 0;
    std::string name;             // at most 31 bytes
    std::uint32_t attributes = 0; // 0x200: several waiters allowed
    std::uint32_t bits = 0;       // the current pattern
    std::uint32_t initial_pattern = 0;
};

struct Semaphore {
    std::uint32_t uid = 0;
    std::string name;             // at most 31 bytes
    std::uint32_t attributes = 0; // 0x100: waiters served by priority
    std::int32_t count = 0;       // 0 <= count <= max_count
    std::int32_t max_count = 0;   // at least 1
    std::int32_t initial_count = 0;
};

// The outcome of testing a wait's bits and mode against a pattern.
struct PatternTest {
    bool passed = false;
    std::uint32_t reported = 0; // the pattern before any clearing
    std::uint32_t after = 0;    // the pattern once the mode's clearing is done
};

class KernelSignals {
public:
    using Event = EventFlag;
    static constexpr std::uint32_t kMultipleWaiters = 0x200;
    static constexpr std::uint32_t kPriorityOrder = 0x100;
    static constexpr std::uint32_t kModeOr = 0x01;
    static constexpr std::uint32_t kModeClearAll = 0x10;
    static constexpr std::uint32_t kModeClearBits = 0x20;
    static constexpr std::uint32_t kLegalModeBits = kModeOr | kModeClearAll | kModeClearBits;

    // Bit 0x01 of the mode: any requested bit (else all of them); when the
    // test passes, 0x10 clears the whole pattern and otherwise 0x20 clears the
    // requested bits.
    static PatternTest pattern_test(std::uint32_t pattern, std::uint32_t bits, std::uint32_t mode);

    // kErrorIllegalAttribute for attr 0x300 or more or with bit 0x100, else 0;
    // a uid already present keeps its flag.
    std::uint32_t create_event(std::uint32_t uid, std::string name, std::uint32_t attributes,
                               std::uint32_t initial_pattern);
    // kErrorIllegalAttribute for attr above 0x1FF; kErrorIllegalCount for a
    // negative initial count, one above the maximum or a maximum below 1; else
    // 0 (a uid already present keeps its semaphore).
    std::uint32_t create_semaphore(std::uint32_t uid, std::string name, std::uint32_t attributes,
                                   std::int32_t initial_count, std::int32_t max_count);

    std::map<std::uint32_t, EventFlag> events;
    std::map<std::uint32_t, Semaphore> semaphores;
};

struct KernelMutex {
    std::uint32_t uid = 0;
    std::string name;             // at most 31 bytes
    std::uint32_t attributes = 0; // 0x100 priority order, 0x200 recursive
    std::uint32_t lock_count = 0; // 0 when free
    std::uint32_t owner = 0;      // 0xFFFFFFFF (-1) when free
};

class KernelMutexes {
public:
    using Mutex = KernelMutex;
    static constexpr std::uint32_t kRecursive = 0x200;
    static constexpr std::uint32_t kPriorityOrder = 0x100;
    static constexpr std::uint32_t kNoOwner = 0xFFFFFFFF;

    // kErrorIllegalAttribute for a bit outside 0xBFF; kErrorIllegalCount for
    // a negative initial count, or 2 or more without 0x200; else 0 (a uid
    // already present keeps its mutex). A mutex created held belongs to
    // `owner`.
    std::uint32_t create(std::uint32_t uid, std::string name, std::uint32_t attributes, std::int32_t initial_count,
                         std::uint32_t owner);

    std::map<std::uint32_t, KernelMutex> mutexes;
};

// A lightweight mutex keeps its lock state in a 32-byte guest record (the
// work area: count, owner, attr, waiters, uid, 12 unused bytes); the table
// maps its uid to the record's address and the attributes given at creation,
// which order its waiters.
struct KernelLwMutex {
    std::uint32_t uid = 0;
    std::uint32_t work_area = 0;
    std::uint32_t attributes = 0;
    std::string name; // as the guest gave it, not cut
    std::int32_t initial_count = 0;
};

class KernelLwMutexes {
public:
    using Object = KernelLwMutex;
    struct Outcome {
        std::uint32_t psp_result = 0;
        std::uint32_t uid = 0; // read from the work area; 0 when the area is refused
        bool must_wait = false;
    };
    static constexpr std::uint32_t kAreaSize = 32;
    static constexpr std::uint32_t kCountOffset = 0;
    static constexpr std::uint32_t kOwnerOffset = 4;
    static constexpr std::uint32_t kAttrOffset = 8;
    static constexpr std::uint32_t kWaitersOffset = 12;
    static constexpr std::uint32_t kUidOffset = 16;
    static constexpr std::uint32_t kRecursive = 0x200;
    static constexpr std::uint32_t kPriorityOrder = 0x100;
    static constexpr std::uint32_t kDeleted = 0xFFFFFFFF;

    static constexpr std::uint32_t kErrorBadCreateArea = 0x800200D3;
    static constexpr std::uint32_t kErrorBadArea = 0x8000020D;
    static constexpr std::uint32_t kErrorUnknown = 0x800201CA;
    static constexpr std::uint32_t kErrorNotOwner = 0x800201CC;
    static constexpr std::uint32_t kErrorCountOverflow = 0x800201CD;
    static constexpr std::uint32_t kErrorUnlockUnderflow = 0x800201CE;
    static constexpr std::uint32_t kErrorRecursion = 0x800201CF;

    explicit KernelLwMutexes(strata::GuestMemory &memory) : memory_(memory) {}
    strata::GuestMemory &memory() { return memory_; }

    // Checks and lays out the work area; throws "Duplicate native lightweight
    // mutex UID" for a uid already present.
    std::uint32_t create(std::uint32_t uid, std::uint32_t area, std::string name, std::uint32_t attributes,
                         std::int32_t initial_count, std::uint32_t owner);
    // The area's uid, and whether it names a mutex created on this area
    // (cached and uncached aliases match).
    Outcome lookup(std::uint32_t area) const;
    // Takes or re-takes the lock for `thread`, or says it must wait; throws
    // "Negative lightweight mutex counter in game memory".
    Outcome acquire(std::uint32_t area, std::uint32_t thread, std::uint32_t count);
    Outcome release(std::uint32_t area, std::uint32_t thread, std::uint32_t count);

    std::map<std::uint32_t, KernelLwMutex> mutexes;

private:
    bool area_mapped(std::uint32_t area) const;
    strata::GuestMemory &memory_;
};

} // namespace orv
