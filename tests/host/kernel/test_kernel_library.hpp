#pragma once
// A test-only system library, "KernelTest", through which scripted guests and
// guest test programs start threads, yield, delay, sleep, wait on and signal
// a semaphore, wait for a thread's end, exit and finish a run, all on the
// scheduler's own primitives. Not part of the game host: the game reaches the
// scheduler through the thread-manager handlers.

#include <cstdint>
#include <string>

#include "host/kernel/bootstrap_services.hpp"

namespace orv::test {

inline constexpr const char *kTestLibrary = "KernelTest";

enum TestCall : std::uint32_t {
    kYield = 1,       // the caller goes behind the ready threads of its priority
    kStart = 2,       // a0 entry, a1 argument, a2 priority -> v0 uid; may preempt
    kDelay = 3,       // a0 microseconds
    kSleep = 4,       // waits with no deadline
    kExit = 5,        // a0 status
    kFinish = 6,      // a0 result: stops the run with "KernelTest finished result=<hex>"
    kNow = 7,         // v0 guest time (low word)
    kWaitSema = 8,    // a0 uid, a1 count, a2 timeout word address (0: none)
    kSignalSema = 9,  // a0 uid, a1 count; may preempt
    kWaitEnd = 10,    // a0 thread uid -> v0 its exit status
    kWaitLw = 11,     // a0 lightweight mutex uid, a1 timeout word address: waits until the time-out
    kInterrupts = 12, // a0: the new interrupt-enable state -> v0 the previous one
};
// Calls above kInterrupts up to this one are free for a test's own handlers.
inline constexpr std::uint32_t kLastTestCall = 24;

// Registers the library's handlers on the runtime.
void register_test_library(BootstrapServices &services);

// Creates and starts a thread as the thread-manager handlers do: a stack of
// 0x4000 bytes from the arena, filled with 0xFF and laid out, gp, ra at the
// return sentinel, PC at the entry, a0 = argument. Returns its uid.
std::uint32_t start_test_thread(BootstrapServices &services, std::uint32_t entry, std::uint32_t argument,
                                std::uint32_t priority, std::string name);

// What main does after the module entry returned: the first ready thread in
// uid order gets the CPU. False when there is none.
bool load_first_worker(BootstrapServices &services);

// Creates a semaphore in the kernel tables; returns its uid.
std::uint32_t create_test_semaphore(BootstrapServices &services, std::int32_t count, std::int32_t max_count,
                                    std::uint32_t attributes);

} // namespace orv::test
