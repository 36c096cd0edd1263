#pragma once
// Handler bodies of the interrupt state, the vblank sub-interrupt registry,
// the cache and kernel memory helpers, event flags, semaphores, mutexes and
// lightweight mutexes, as the registration table names them. Arguments come
// from gpr 4..8, the result goes to gpr 2; `value` is the row's NID where one
// body serves two rows.

#include "host/kernel/kernel_handlers.hpp"
#include "host/kernel/thread.hpp"

namespace orv {

// Interrupt state, sub-interrupts, cache and kernel memory.
KernelHandler cpu_suspend_interrupts;
KernelHandler cpu_resume_interrupts;
KernelHandler register_sub_interrupt;
KernelHandler enable_sub_interrupt;
KernelHandler release_sub_interrupt;
KernelHandler dcache_range; // value: the NID
KernelHandler kernel_memset;
KernelHandler kernel_memcpy;

// Event flags.
KernelHandler create_event_flag;
KernelHandler delete_event_flag;
KernelHandler set_event_flag;
KernelHandler clear_event_flag;
KernelHandler wait_event_flag; // value: 1 for the CB variant
KernelHandler poll_event_flag;
KernelHandler refer_event_flag_status;

// Semaphores.
KernelHandler create_sema;
KernelHandler delete_sema;
KernelHandler signal_sema;
KernelHandler wait_sema; // value: 1 for the CB variant
KernelHandler poll_sema;
KernelHandler refer_sema_status;
KernelHandler cancel_sema;

// Mutexes and lightweight mutexes.
KernelHandler create_mutex;
KernelHandler delete_mutex;
KernelHandler lock_mutex; // value: 1 for the CB variant
KernelHandler unlock_mutex;
KernelHandler create_lw_mutex;
KernelHandler delete_lw_mutex;
KernelHandler lock_lw_mutex;
KernelHandler unlock_lw_mutex;

// Runs the calling thread's pending callbacks before a CB wait; false when
// the run is stopping and the handler must return at once.
bool run_callbacks_before_wait(BootstrapServices &services, strata::AllegrexContext &ctx);

// Ends, with `result` and in ascending thread uid, every wait of `kind` on
// `object`, also of threads running a callback inside the wait. Returns how
// many it ended.
std::uint32_t end_all_waits(BootstrapServices &services, WaitKind kind, std::uint32_t object, std::uint32_t result);

} // namespace orv
