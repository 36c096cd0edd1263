#pragma once
// A guest thread as the scheduler keeps it, why it waits, and the fixed guest
// addresses and uids the kernel emulation is built around.

#include <cstdint>
#include <string>

#include "strata/allegrex_context.hpp"
#include "strata/thread_identity.hpp"

namespace orv {

// The boot context that runs the module entry; it has no Thread record.
inline constexpr std::uint32_t kBootThreadUid = 1;
// The uid of the guest thread whose context is live.
inline std::uint32_t current_uid() { return static_cast<std::uint32_t>(strata::runtime_thread_uid()); }
// Return address of new threads and of the module entry; guest_return is
// registered there.
inline constexpr std::uint32_t kThreadReturnSentinel = 0x08000100;
// Return address planted for nested guest callbacks; nothing is registered there.
inline constexpr std::uint32_t kCallbackReturnAddress = 0x08000140;
// The internal event flag whose bits are the audio channels' completions.
inline constexpr std::uint32_t kAudioCompletionEvent = 0x7F000001;

// Why a thread waits; 0 means it does not.
enum class WaitKind : std::uint32_t {
    None = 0,
    EventFlag = 1,
    Semaphore = 2,
    Mutex = 3,
    Delay = 4,
    ThreadEnd = 5,
    GeListSync = 6,
    GeDrawSync = 7,
    AudioOutput = 8,
    LwMutex = 9,
    CtrlRead = 10,
    Codec = 11,
    Sleep = 12,
    NetCall = 13,
};

// PSP results of waits.
inline constexpr std::uint32_t kWaitTimeout = 0x800201A8;
inline constexpr std::uint32_t kNetCallTimeout = 0x80410715;
inline constexpr std::uint32_t kWaitObjectDeleted = 0x800201B5;
inline constexpr std::uint32_t kWaitCancelled = 0x800201A9;
// PSP results of the thread calls shared by the scheduler.
inline constexpr std::uint32_t kErrorNoThread = 0x80020198;
inline constexpr std::uint32_t kErrorNotDormant = 0x800201A4;

struct alignas(16) Thread {
    std::uint32_t uid = 0;
    std::uint32_t entry = 0;
    std::uint32_t priority = 0; // lower runs first, compared unsigned
    std::uint32_t stack_base = 0;
    std::uint32_t stack_size = 0;
    std::uint32_t attr = 0;
    std::string name;
    bool ready = false;
    bool terminated = false;
    bool callbacks_allowed = false;
    bool in_callback = false;
    bool started = false;
    bool suspended = false;
    bool interrupts_enabled = true;
    WaitKind wait_kind = WaitKind::None;
    std::uint32_t wait_object = 0;
    std::uint32_t wait_value = 0;
    std::uint32_t wait_mode = 0;
    std::uint32_t wait_out = 0;
    std::uint32_t wait_timeout_ptr = 0;
    std::uint32_t exit_status = 0x800201A2;
    std::uint64_t sequence = 0;
    std::uint64_t deadline_us = 0; // 0 = no timeout
    strata::AllegrexContext context{};
    std::uint32_t stack_block = 0; // guest arena block id; 0 = none
    std::uint32_t initial_priority = 0;
    std::uint32_t preempt_count = 0;
    std::uint32_t wake_count = 0;
    std::uint32_t wakeup_count = 0;
    std::uint64_t run_us = 0;
};

} // namespace orv
