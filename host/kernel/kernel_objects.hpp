#pragma once
// The kernel object tables that the scheduler consults when it re-tests
// waiters: event flags and semaphores (KernelSignals), mutexes
// (KernelMutexes) and lightweight mutexes (KernelLwMutexes). The handlers that
// create, signal and delete them fill these tables; here are the records and
// the few operations the scheduler and install need.

#include <cstdint>
#include <map>
#include <string>

namespace strata {
class GuestMemory;
}

namespace orv {

struct EventFlag {
    std::uint32_t uid = 0;
    std::string name;
    std::uint32_t attributes = 0; // 0x200: several waiters allowed
    std::uint32_t bits = 0;
};

struct Semaphore {
    std::uint32_t uid = 0;
    std::string name;
    std::uint32_t attributes = 0; // 0x100: waiters served by priority
    std::int32_t count = 0;
    std::int32_t max_count = 0;
};

class KernelSignals {
public:
    static constexpr std::uint32_t kErrorDuplicateUid = 0x80020001;
    static constexpr std::uint32_t kMultipleWaiters = 0x200;

    // 0, or kErrorDuplicateUid when the uid is already an event flag.
    std::uint32_t create_event(std::uint32_t uid, std::string name, std::uint32_t attributes,
                               std::uint32_t initial_pattern);

    std::map<std::uint32_t, EventFlag> events;
    std::map<std::uint32_t, Semaphore> semaphores;
};

struct KernelMutex {
    std::uint32_t uid = 0;
    std::string name;
    std::uint32_t attributes = 0; // 0x100 priority order, 0x200 recursive
    std::uint32_t lock_count = 0;
    std::uint32_t owner = 0;
};

class KernelMutexes {
public:
    std::map<std::uint32_t, KernelMutex> mutexes;
};

// A lightweight mutex keeps its state in a 32-byte guest record (the work
// area); the table maps its uid to that record.
struct KernelLwMutex {
    std::uint32_t uid = 0;
    std::uint32_t work_area = 0;
    std::uint32_t attributes = 0;
    std::string name;
};

class KernelLwMutexes {
public:
    explicit KernelLwMutexes(strata::GuestMemory &memory) : memory_(memory) {}
    strata::GuestMemory &memory() { return memory_; }

    std::map<std::uint32_t, KernelLwMutex> mutexes;

private:
    strata::GuestMemory &memory_;
};

} // namespace orv
