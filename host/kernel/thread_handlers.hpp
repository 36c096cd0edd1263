#pragma once
// The thread-manager handlers (threads created, started, ended, deleted,
// delayed, put to sleep and woken, suspended, re-prioritised and inspected)
// and the callback handlers (create, delete, notify, check, exit-callback
// registration), as the registration table names them; and the nested guest
// call that runs callbacks of every origin on the stack of the thread they
// run for. Handler arguments come from gpr 4..9, the result goes to gpr 2;
// `value` is the row's NID where one body serves two rows, or 1 for the
// callback-enabled variant of a wait.

#include <cstdint>

#include "host/kernel/kernel_handlers.hpp"
#include "strata/runtime"

namespace orv {

// The boot context has no Thread record; its callbacks run on the boot stack,
// which lies above the guest arena.
inline constexpr std::uint32_t kBootStackFloor = 0x09FF0000;
// Translated functions a nested call may run before it counts as runaway.
inline constexpr std::uint32_t kNativeCallbackBudget = 10000;

struct NativeCallbackResult {
    bool ok = false;
    std::uint32_t v0 = 0;
};

// Runs the guest function at `entry` with a0..a2 nested on the live context:
// a 256-byte frame below the 16-byte aligned sp, ra at kCallbackReturnAddress,
// then translated functions until the PC comes back there. On success the
// whole context is restored and the callback's v0 is returned. On failure the
// run is stopped (a frame closer than 512 bytes to `stack_floor`, a thread
// switch, a PC without a translated function, the budget) and the context is
// left as the failure found it. The caller raises callback_depth around it.
NativeCallbackResult run_native_callback(strata::Runtime &runtime, strata::AllegrexContext &ctx, std::uint32_t entry,
                                         std::uint32_t a0, std::uint32_t a1, std::uint32_t a2,
                                         std::uint32_t stack_floor);

KernelHandler thread_create;
KernelHandler thread_start;
KernelHandler thread_exit;
KernelHandler thread_exit_delete;
KernelHandler thread_terminate; // value: 0x616403BA terminate, 0x383F7BCC terminate and delete
KernelHandler thread_delete;
KernelHandler thread_delay; // value 1: callbacks run first and while waiting
KernelHandler thread_sleep; // value 1: callbacks run first and while waiting
KernelHandler thread_wakeup;
KernelHandler thread_wait_end; // value 1: callbacks run first and while waiting
KernelHandler thread_suspend;  // value: 0x9944F31F suspend, 0x75156E8F resume
KernelHandler thread_change_priority;
KernelHandler thread_current_priority;
KernelHandler thread_change_current_attr;
KernelHandler thread_refer_status;
KernelHandler thread_exit_status;

KernelHandler callback_create;
KernelHandler callback_delete;
KernelHandler callback_notify;
KernelHandler callback_check;
KernelHandler callback_register_exit;

} // namespace orv
