// ThreadManForUser's thread functions. They work on the scheduler's thread
// table: a handler that makes a thread ready or changes a priority or a
// suspension writes v0 first and then lets a better thread preempt the
// caller; a handler that blocks calls block_wait last and returns at once.
#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/kernel/bootstrap_services.hpp"
#include "host/kernel/status_record.hpp"
#include "host/kernel/thread_handlers.hpp"
#include "strata/hex.hpp"

namespace orv {

namespace {

// These handlers read guest arguments from gpr 4 upward, work on Thread records looked up by uid,
// and answer in gpr 2, while requests that are not modelled stop the run. A record is dormant
// after thread_create, live once thread_start has run, and dormant again when it exits or is
// terminated; thread_start can then run it once more on the same stack. Suspension and waiting are
// kept apart from that, so a thread can be both. Waits, wake-ups and switches go through
// BootstrapServices, and a switch may change whose registers ctx holds.
constexpr std::uint32_t kErrorNoStack = 0x80020190;
constexpr std::uint32_t kErrorBadPriority = 0x80020193;
constexpr std::uint32_t kErrorNotOther = 0x80020197;
constexpr std::uint32_t kErrorDormant = 0x800201A2;
constexpr std::uint32_t kErrorSuspended = 0x800201A3;
constexpr std::uint32_t kErrorNotSuspended = 0x800201A5;
constexpr std::uint32_t kErrorSuspendInCallback = 0x800201A7;
constexpr std::uint32_t kErrorStatusSize = 0x800201BC;
constexpr std::uint32_t kErrorCannotSleep = 0x80020064;
constexpr std::uint32_t kTerminatedStatus = 0x800201AC;

// Two bodies serve two functions each and tell them apart by `value`: thread_terminate and
// thread_suspend compare it with one of these and take anything else as the other function.
constexpr std::uint32_t kTerminateAndDelete = 0x383F7BCC;
constexpr std::uint32_t kSuspend = 0x9944F31F;
// Shorter delays are raised to this, so a request for 50 or 0 waits 200 microseconds.
constexpr std::uint32_t kMinimumDelayUs = 200;
// Bytes of the stack an argument block may not use: the smallest stack, 512 bytes, takes at most
// 192 bytes of arguments.
constexpr std::uint32_t kArgumentReserve = 320;
constexpr std::uint32_t kStatusSdk = 0x02060011;
// The one attribute bit a running thread may set or clear on itself.
constexpr std::uint32_t kChangeableAttr = 0x4000;

// False both before the first start and after the end. A waiting or suspended thread is still
// live.
bool live(const Thread &thread) { return thread.started && !thread.terminated; }

// The context of a thread about to run from its entry: registers zero but the
// VFPU control state, the stack top laid out, gp, ra at the return sentinel.
void build_thread_context(BootstrapServices &s, Thread &thread) {
    strata::AllegrexContext &ctx = thread.context;
    // A restarted thread must not inherit registers from its earlier run.
    ctx = strata::AllegrexContext{};
    // From the low end 0xE4 holds the two-bit selectors 0, 1, 2, 3, so each vector lane reads
    // itself and the prefix changes nothing.
    ctx.vfpu_ctrl[strata::AllegrexContext::kVfpuSourcePrefix] = 0xE4;
    ctx.vfpu_ctrl[strata::AllegrexContext::kVfpuTargetPrefix] = 0xE4;
    ctx.vfpu_ctrl[strata::AllegrexContext::kVfpuCondition] = 0x3F;
    ctx.vfpu_ctrl[7] = 0x7772CEAB;
    for (std::uint32_t i = 8; i < 16; ++i) {
        ctx.vfpu_ctrl[i] = 0x3F800000u;
    }
    // Sets a different low bit in each of entries 8 to 11, giving 0x3F800001, 0x3F800002,
    // 0x3F800004 and 0x3F800008; entries 12 to 15 stay at 0x3F800000, which is 1.0f.
    for (std::uint32_t i = 0; i < 4; ++i) {
        ctx.vfpu_ctrl[8 + i] |= 1u << i;
    }
    // Has to follow the reset above, which would wipe what this writes to ctx, and needs
    // stack_base and stack_size already filled in. thread_start later carves the argument block
    // below this context's gpr 29.
    initialize_thread_stack(s.runtime.memory(), ctx, thread.uid, thread.stack_base, thread.stack_size);
    ctx.gpr[28] = s.module_gp;
    ctx.gpr[31] = kThreadReturnSentinel;
    ctx.pc = thread.entry;
}

// uid 0 and the caller name the caller where a handler allows it.
std::uint32_t target_or_caller(std::uint32_t uid) { return uid == 0 ? current_uid() : uid; }

// The thread a0 names when it is another existing one; else null, with
// the refusal in v0.
Thread *other_thread(BootstrapServices &s, strata::AllegrexContext &ctx) {
    const std::uint32_t uid = ctx.gpr[4];
    // Unlike target_or_caller, 0 is refused here instead of standing for the caller.
    if (uid == 0 || uid == current_uid()) {
        ctx.gpr[2] = kErrorNotOther;
        return nullptr;
    }
    // Only existence is checked, so a dormant thread is returned too and callers test live()
    // themselves. v0 is left alone on success.
    Thread *thread = s.find_thread(uid);
    if (thread == nullptr) {
        ctx.gpr[2] = kErrorNoThread;
    }
    return thread;
}

// The status word of the status record.
std::uint32_t thread_status(const Thread &thread) {
    if (!live(thread)) {
        return 16;
    }
    const bool waiting = thread.wait_kind != WaitKind::None;
    // Tested before ready, because a thread that suspended itself keeps ready set and must still
    // report 8, not 2. A suspended waiter combines 8 and 4 into 12.
    if (thread.suspended) {
        return waiting ? 12 : 8;
    }
    if (waiting) {
        return 4;
    }
    return thread.ready ? 2 : 1;
}

// The PSP wait type of a wait kind; none for the native device waits.
std::optional<std::uint32_t> wait_type(WaitKind kind) {
    // Some kinds share a number: semaphore and network call both give 3, event flag and audio
    // output both give 4.
    switch (kind) {
    case WaitKind::None: return 0;
    case WaitKind::EventFlag: return 4;
    case WaitKind::Semaphore: return 3;
    case WaitKind::Mutex: return 13;
    case WaitKind::Delay: return 2;
    case WaitKind::ThreadEnd: return 9;
    case WaitKind::AudioOutput: return 4;
    case WaitKind::LwMutex: return 14;
    case WaitKind::Sleep: return 1;
    case WaitKind::NetCall: return 3;
    default: return std::nullopt;
    }
}

// Ends a live thread from outside: no context saved, its pending device
// output dropped, its joiners woken with the terminated status.
void terminate_live(BootstrapServices &s, Thread &thread) {
    // Noted now because wait_kind is cleared below; the mutex's waiters are updated only once this
    // thread no longer counts as waiting.
    const bool lw_waiter = thread.wait_kind == WaitKind::LwMutex;
    const std::uint32_t lw_mutex = thread.wait_object;
    // started stays true, which is how thread_exit_status tells an ended thread from one that
    // never ran.
    thread.terminated = true;
    thread.callbacks_allowed = false;
    thread.ready = false;
    thread.suspended = false;
    thread.in_callback = false;
    thread.wait_kind = WaitKind::None;
    thread.deadline_us = 0;
    thread.wait_timeout_ptr = 0;
    // Stored before the joiners are woken, and kept in the record for later calls to
    // thread_wait_end and thread_exit_status.
    thread.exit_status = kTerminatedStatus;
    // Both tables are keyed by uid, and a restarted thread keeps its uid, so leftover entries
    // would be taken for the new run's.
    s.codec_writes.erase(thread.uid);
    s.net_call_polls.erase(thread.uid);
    if (lw_waiter) {
        s.update_lw_waiters(lw_mutex);
    }
    s.wake_waiters(WaitKind::ThreadEnd, thread.uid);
    s.log("EncoreTerminateThread uid=" + std::to_string(thread.uid));
}

} // namespace

// Takes name, entry, priority, stack size and attributes from gpr 4 to 8; gpr 9 must be 0. It
// allocates and fills the stack, builds the start context and files the record under a new uid.
// Nothing here marks the thread started or ready, so it stays dormant until thread_start.
void thread_create(BootstrapServices &s, strata::Runtime &runtime, strata::AllegrexContext &ctx, std::uint32_t) {
    const std::uint32_t entry = ctx.gpr[5];
    const std::uint32_t priority = ctx.gpr[6];
    const std::uint32_t size = ctx.gpr[7];
    strata::GuestMemory &memory = runtime.memory();
    // Accepts priorities 8 to 119, stacks of 512 bytes to 1 MiB and a mapped, word-aligned entry.
    // The values are unsigned, so a negative priority arrives as a huge one and is caught by the
    // upper bound.
    if (priority < 8 || priority > 119 || size < 512 || size > 0x100000 || ctx.gpr[9] != 0 || (entry & 3u) != 0 ||
        !memory.contains(entry, 4)) {
        runtime.stop("CreateThread request outside implemented bootstrap semantics");
        return;
    }
    const std::string name = s.guest_name(ctx.gpr[4]);
    // Rounds up to a multiple of 256: 1000 becomes 1024, while 1024 stays. The size limit above
    // keeps the addition from overflowing.
    const std::uint32_t rounded = (size + 255u) & ~255u;
    const std::uint32_t block_id = s.guest_arena.allocate(GuestArena::kHighest, rounded, 0);
    // A failed allocation shows up as an id that finds no block. The uid is drawn only after this
    // check, so a refused request uses none up.
    const GuestArena::Block *block = s.guest_arena.find(block_id);
    if (block == nullptr) {
        ctx.gpr[2] = kErrorNoStack;
        return;
    }
    const std::uint32_t uid = s.next_object_uid++;
    Thread thread;
    thread.uid = uid;
    thread.entry = entry;
    thread.priority = priority;
    thread.initial_priority = priority;
    thread.stack_base = block->address;
    thread.stack_size = rounded;
    thread.attr = ctx.gpr[8];
    // 31 characters leave room for a terminator in the 32 bytes the status record has between
    // offsets 4 and 36.
    thread.name = name.substr(0, 31);
    thread.stack_block = block_id;
    // Must come before build_thread_context, which lays out data at the stack top that this fill
    // would overwrite.
    for (std::uint32_t i = 0; i < rounded; i += 4) {
        memory.store32(block->address + i, 0xFFFFFFFFu);
    }
    build_thread_context(s, thread);
    s.log("CreateThread uid=" + std::to_string(uid) + " name=" + thread.name + " entry=" + strata::hex32(entry) +
          " stack=" + std::to_string(rounded));
    // The record is moved from here, so the log line above has to read thread.name first.
    s.threads.emplace(uid, std::move(thread));
    ctx.gpr[2] = uid;
}

// Starts a dormant thread with a private copy of the argument block on its own stack. Here ctx is
// the caller's registers and context is the started thread's.
void thread_start(BootstrapServices &s, strata::Runtime &runtime, strata::AllegrexContext &ctx, std::uint32_t) {
    Thread *thread = s.find_thread(ctx.gpr[4]);
    if (thread == nullptr) {
        runtime.stop("StartThread unknown task");
        return;
    }
    if (live(*thread)) {
        s.log("StartThreadNotDormant uid=" + std::to_string(thread->uid) + " caller=" + strata::hex32(ctx.gpr[31]));
        ctx.gpr[2] = kErrorNotDormant;
        return;
    }
    const std::uint32_t length = ctx.gpr[5];
    const std::uint32_t source = ctx.gpr[6];
    strata::GuestMemory &memory = runtime.memory();
    // thread_create allows no stack below 512 bytes, so the subtraction cannot wrap. With length 0
    // the source is not checked and may be null.
    if (length > thread->stack_size - kArgumentReserve || (length > 0 && !memory.contains(source, length))) {
        runtime.stop("StartThread invalid argument block");
        return;
    }
    // A thread that has never run still has the context from thread_create; one that has ended
    // holds stale registers, and its gpr 29 must be reset before the argument block is placed.
    if (thread->terminated) {
        build_thread_context(s, *thread);
        thread->terminated = false;
        thread->wait_kind = WaitKind::None;
    }
    strata::AllegrexContext &context = thread->context;
    // The block goes below the stack top, aligned down to 16 bytes. With sp at 0x09F00F00 and 20
    // bytes, 0x09F00EEC becomes 0x09F00EE0, and the thread starts with sp at 0x09F00EA0, 64 bytes
    // lower.
    const std::uint32_t block = (context.gpr[29] - length) & ~15u;
    if (length > 0) {
        std::vector<std::uint8_t> bytes(length);
        memory.copy_out(source, bytes);
        memory.copy_in(block, bytes);
    }
    // The entry function receives the length in a0 and the address of the copy in a1, or 0 when
    // there are no arguments.
    context.gpr[4] = length;
    context.gpr[5] = length > 0 ? block : 0;
    context.gpr[29] = block - 64;
    thread->ready = true;
    thread->started = true;
    s.log("StartThread uid=" + std::to_string(thread->uid) + " copied_args=" + std::to_string(length) +
          " caller=" + strata::hex32(ctx.gpr[31]));
    // Each thread made ready here takes the next number of a shared counter, as a self-suspending
    // one does, so later arrivals carry larger numbers.
    thread->sequence = ++s.wait_sequence;
    ctx.gpr[2] = 0;
    s.maybe_preempt(ctx, true);
}

// finish_worker does the ending, with a0 as the exit status; this handler requests no deletion,
// unlike thread_exit_delete.
void thread_exit(BootstrapServices &s, strata::Runtime &, strata::AllegrexContext &ctx, std::uint32_t) {
    s.finish_worker(ctx, ctx.gpr[4], "ThreadExit");
}

// Ends the caller and deletes its record in one call: the record is first marked ended, then the
// joiners are woken, then delete_worker runs.
void thread_exit_delete(BootstrapServices &s, strata::Runtime &runtime, strata::AllegrexContext &ctx, std::uint32_t) {
    // A callback runs nested on the thread's own context, so the thread cannot be removed from
    // under it.
    if (s.callback_depth > 0) {
        runtime.stop("ExitDeleteThread inside isolated callback");
        return;
    }
    Thread *thread = s.find_thread(current_uid());
    if (thread == nullptr) {
        ctx.gpr[2] = kErrorNoThread;
        return;
    }
    s.account_running();
    // Must be read before a0 is overwritten with the uid below.
    thread->exit_status = ctx.gpr[4];
    thread->ready = false;
    thread->terminated = true;
    thread->wait_kind = WaitKind::None;
    thread->deadline_us = 0;
    const std::uint32_t uid = thread->uid;
    s.codec_writes.erase(uid);
    s.net_call_polls.erase(uid);
    // Joiners are woken while the record, with its exit status, still exists.
    s.wake_waiters(WaitKind::ThreadEnd, uid);
    // delete_worker finds its target in a0, which held the exit status until now. Only this call
    // passes true, for a caller deleting itself.
    ctx.gpr[4] = uid;
    s.delete_worker(ctx, true);
}

// Ends another thread, never the caller, which other_thread refuses. a0 is left untouched because
// delete_worker reads the uid from it.
void thread_terminate(BootstrapServices &s, strata::Runtime &, strata::AllegrexContext &ctx, std::uint32_t value) {
    Thread *thread = other_thread(s, ctx);
    if (thread == nullptr) {
        return;
    }
    const bool and_delete = value == kTerminateAndDelete;
    // A dormant target is an error for plain termination, but the deleting variant just goes on to
    // delete it.
    if (!live(*thread)) {
        if (and_delete) {
            s.delete_worker(ctx, false);
        } else {
            ctx.gpr[2] = kErrorDormant;
        }
        return;
    }
    terminate_live(s, *thread);
    ctx.gpr[2] = 0;
    if (and_delete) {
        s.delete_worker(ctx, false);
    } else {
        s.maybe_preempt(ctx, true);
    }
}

void thread_delete(BootstrapServices &s, strata::Runtime &, strata::AllegrexContext &ctx, std::uint32_t) {
    s.delete_worker(ctx, false);
}

void thread_delay(BootstrapServices &s, strata::Runtime &, strata::AllegrexContext &ctx, std::uint32_t value) {
    const bool callbacks = value != 0;
    const std::uint32_t delay = std::max(ctx.gpr[4], kMinimumDelayUs);
    // When dispatch_callbacks returns false, the handler leaves without blocking and without
    // writing v0; the other callback-enabled waits do the same.
    if (callbacks && !s.dispatch_callbacks(ctx, nullptr)) {
        return;
    }
    s.block_wait(ctx, WaitKind::Delay, 0, 0, 0, 0, 0, delay, callbacks);
}

// Sleeps until thread_wakeup, unless wake-ups are already pending. After two early wake-ups the
// next two sleeps return 0 at once and the third one blocks.
void thread_sleep(BootstrapServices &s, strata::Runtime &runtime, strata::AllegrexContext &ctx, std::uint32_t value) {
    const bool callbacks = value != 0;
    if (s.callback_depth > 0 || !s.interrupts_enabled) {
        ctx.gpr[2] = kErrorCannotSleep;
        return;
    }
    const std::uint32_t uid = current_uid();
    // The boot context has no Thread record and so cannot be put to sleep.
    if (s.find_thread(uid) == nullptr) {
        runtime.stop("SleepThread outside registered worker");
        return;
    }
    if (callbacks && !s.dispatch_callbacks(ctx, nullptr)) {
        return;
    }
    // Looked up only after the callbacks, which may change the thread table or add a wake-up that
    // this sleep should then consume.
    Thread &thread = s.threads.at(uid);
    s.log("SleepThread uid=" + std::to_string(uid) + " callbacks=" + (callbacks ? "1" : "0") +
          " pending_wakeups=" + std::to_string(thread.wakeup_count));
    if (thread.wakeup_count > 0) {
        --thread.wakeup_count;
        ctx.gpr[2] = 0;
        return;
    }
    s.block_wait(ctx, WaitKind::Sleep, 0, 0, 0, 0, 0, 0, callbacks);
}

// Releases a sleeping thread, or else banks the wake-up for its next thread_sleep. A thread in
// another kind of wait, such as a delay, is not released by it.
void thread_wakeup(BootstrapServices &s, strata::Runtime &runtime, strata::AllegrexContext &ctx, std::uint32_t) {
    const std::uint32_t uid = ctx.gpr[4];
    Thread *thread = other_thread(s, ctx);
    if (thread == nullptr) {
        return;
    }
    if (!live(*thread)) {
        ctx.gpr[2] = kErrorDormant;
        return;
    }
    ctx.gpr[2] = 0;
    if (thread->wait_kind == WaitKind::Sleep) {
        s.wake(*thread, 0);
        s.log("WakeupThread uid=" + std::to_string(uid) + " released=1");
        s.maybe_preempt(ctx, true);
        return;
    }
    // The largest signed 32-bit value; one more would read as negative in the status record.
    if (thread->wakeup_count == 0x7FFFFFFFu) {
        runtime.stop("Wakeup count overflow requires measured kernel error");
        return;
    }
    ++thread->wakeup_count;
    s.log("WakeupThread uid=" + std::to_string(uid) + " pending=" + std::to_string(thread->wakeup_count));
}

// Joins another thread: returns the exit status at once if it is not live, otherwise blocks until
// it ends.
void thread_wait_end(BootstrapServices &s, strata::Runtime &, strata::AllegrexContext &ctx, std::uint32_t value) {
    const bool callbacks = value != 0;
    const std::uint32_t uid = ctx.gpr[4];
    // The pointer is only tested, not kept, since the callbacks below could leave it dangling; the
    // uid is looked up again afterwards.
    if (other_thread(s, ctx) == nullptr) {
        return;
    }
    if (callbacks && !s.dispatch_callbacks(ctx, nullptr)) {
        return;
    }
    // A callback may have deleted it.
    const Thread *thread = s.find_thread(uid);
    if (thread == nullptr) {
        ctx.gpr[2] = kErrorNoThread;
        return;
    }
    // This also covers a thread that was never started, so joining one does not block.
    if (!live(*thread)) {
        ctx.gpr[2] = thread->exit_status;
        return;
    }
    // a1 is passed on as the guest's timeout pointer.
    s.block_wait(ctx, WaitKind::ThreadEnd, uid, 0, 0, 0, ctx.gpr[5], 0, callbacks);
}

// One body for suspend and resume. Both change only the suspended flag of another thread, so a
// wait in progress carries on underneath; a caller suspending itself must also be saved and
// switched away from.
void thread_suspend(BootstrapServices &s, strata::Runtime &, strata::AllegrexContext &ctx, std::uint32_t value) {
    const bool suspend = value == kSuspend;
    const std::uint32_t uid = target_or_caller(ctx.gpr[4]);
    Thread *thread = s.find_thread(uid);
    if (thread == nullptr) {
        ctx.gpr[2] = kErrorNoThread;
        return;
    }
    if (!live(*thread)) {
        ctx.gpr[2] = kErrorDormant;
        return;
    }
    if (suspend && thread->suspended) {
        ctx.gpr[2] = kErrorSuspended;
        return;
    }
    if (!suspend && !thread->suspended) {
        ctx.gpr[2] = kErrorNotSuspended;
        return;
    }
    // Resuming, or suspending some other thread, leaves the caller running, so no context has to
    // be saved here.
    if (!suspend || uid != current_uid()) {
        thread->suspended = suspend;
        ctx.gpr[2] = 0;
        s.maybe_preempt(ctx, true);
        return;
    }
    if (s.callback_depth > 0) {
        ctx.gpr[2] = kErrorSuspendInCallback;
        return;
    }
    // v0 is set to 0 before the context is copied, so the thread sees success when it runs again.
    // ready stays true and suspended alone holds it back, which is why a resume needs to clear
    // just that flag.
    thread->suspended = true;
    ctx.gpr[2] = 0;
    thread->context = ctx;
    // The saved thread continues at the call's return address, as if the handler had returned
    // normally.
    thread->context.pc = ctx.gpr[31];
    thread->ready = true;
    thread->sequence = ++s.wait_sequence;
    s.dispatch_next(ctx);
}

void thread_change_priority(BootstrapServices &s, strata::Runtime &, strata::AllegrexContext &ctx, std::uint32_t) {
    const std::uint32_t uid = target_or_caller(ctx.gpr[4]);
    Thread *thread = s.find_thread(uid);
    if (thread == nullptr) {
        ctx.gpr[2] = kErrorNoThread;
        return;
    }
    // A priority of 0 copies the caller's, which must be a thread.
    const std::uint32_t priority = ctx.gpr[5] != 0 ? ctx.gpr[5] : s.threads.at(current_uid()).priority;
    // The copied priority passes through the same check, and a refused value leaves the thread
    // unchanged.
    if (priority < 8 || priority > 119) {
        ctx.gpr[2] = kErrorBadPriority;
        return;
    }
    // initial_priority keeps the value from creation; the status record reports both.
    thread->priority = priority;
    s.log("ChangeThreadPriority uid=" + std::to_string(uid) + " priority=" + std::to_string(priority));
    ctx.gpr[2] = 0;
    s.maybe_preempt(ctx, true);
}

// Reports the priority as last changed, not the initial one.
void thread_current_priority(BootstrapServices &s, strata::Runtime &runtime, strata::AllegrexContext &ctx,
                             std::uint32_t) {
    const Thread *thread = s.find_thread(current_uid());
    if (thread == nullptr) {
        runtime.stop("GetThreadCurrentPriority outside registered worker");
        return;
    }
    ctx.gpr[2] = thread->priority;
}

void thread_change_current_attr(BootstrapServices &s, strata::Runtime &runtime, strata::AllegrexContext &ctx,
                                std::uint32_t) {
    const std::uint32_t clear = ctx.gpr[4];
    const std::uint32_t set = ctx.gpr[5];
    // Both masks are checked before anything is written, so a refused call changes nothing.
    if (((clear | set) & ~kChangeableAttr) != 0) {
        ctx.gpr[2] = kErrorIllegalAttribute;
        return;
    }
    Thread *thread = s.find_thread(current_uid());
    if (thread == nullptr) {
        runtime.stop("ChangeCurrentThreadAttr without a registered worker");
        return;
    }
    // Clearing comes first, so a bit named in both masks ends up set. With attr 0x80004000, clear
    // 0x4000 and set 0, the result is 0x80000000.
    thread->attr = set | (thread->attr & ~clear);
    s.log("ChangeCurrentThreadAttr uid=" + std::to_string(thread->uid) + " clear=" + strata::hex32(clear) +
          " set=" + strata::hex32(set) + " new=" + strata::hex32(thread->attr));
    ctx.gpr[2] = 0;
}

// The first word of the guest's buffer says how many bytes it can take. The record is built whole,
// then cut to that size when stored.
void thread_refer_status(BootstrapServices &s, strata::Runtime &runtime, strata::AllegrexContext &ctx, std::uint32_t) {
    const std::uint32_t uid = target_or_caller(ctx.gpr[4]);
    Thread *thread = s.find_thread(uid);
    if (thread == nullptr) {
        ctx.gpr[2] = kErrorNoThread;
        return;
    }
    const std::uint32_t out = ctx.gpr[5];
    strata::GuestMemory &memory = runtime.memory();
    if ((out & 3u) != 0 || !memory.contains(out, 4)) {
        throw std::runtime_error("Thread status output outside mapped memory");
    }
    const std::uint32_t asked = memory.load32(out);
    const bool long_form = s.compiled_sdk_version >= kStatusSdk;
    // Only programs built for the newer SDK are refused for asking too much; older ones are cut to
    // 104 bytes by the minimum below. An older program asking for 200 gets 104, and one asking for
    // 40 gets 40.
    if (long_form && asked > 108) {
        ctx.gpr[2] = kErrorStatusSize;
        return;
    }
    const std::uint32_t full = long_form ? 108 : 104;
    const std::uint32_t copied = std::min(full, asked);
    if (!memory.contains(out, copied)) {
        throw std::runtime_error("Thread status structure outside mapped memory");
    }
    // Done before the record is filled, because run_us is read below.
    s.account_running();
    const std::optional<std::uint32_t> type = wait_type(thread->wait_kind);
    if (!type) {
        // A native device wait has no PSP wait type the record could carry.
        runtime.stop("Thread status for native device wait requires verified PSP wait mapping");
        return;
    }
    StatusRecord record(full);
    // Carries the full size even when fewer bytes are copied out.
    record.word(0, full);
    record.name(4, thread->name);
    const std::uint32_t status = thread_status(*thread);
    record.word(36, thread->attr);
    record.word(40, status);
    record.word(44, thread->entry);
    record.word(48, thread->stack_base);
    record.word(52, thread->stack_size);
    record.word(56, thread->context.gpr[28]);
    record.word(60, thread->initial_priority);
    record.word(64, thread->priority);
    record.word(68, *type);
    // wait_object can keep an old value after a wait is over, so a thread that is not waiting
    // reports 0. An audio wait, shown as type 4 like an event flag, reports a fixed event id.
    const std::uint32_t wait_id = thread->wait_kind == WaitKind::None          ? 0
                                  : thread->wait_kind == WaitKind::AudioOutput ? kAudioCompletionEvent
                                                                               : thread->wait_object;
    record.word(72, wait_id);
    record.word(76, thread->wakeup_count);
    record.word(80, thread->exit_status);
    // The 64-bit run time is split low word first: 0x100000005 stores 5 at offset 84 and 1 at 88.
    record.word(84, static_cast<std::uint32_t>(thread->run_us));
    record.word(88, static_cast<std::uint32_t>(thread->run_us >> 32));
    record.word(96, thread->preempt_count);
    record.word(100, thread->wake_count);
    record.store(memory, out, copied);
    s.log("ReferThreadStatus uid=" + std::to_string(uid) + " status=" + std::to_string(status) +
          " copied=" + std::to_string(copied) + " runtime_us=" + std::to_string(thread->run_us));
    ctx.gpr[2] = 0;
}

// Gives a status only for a thread that has run and ended; never started and still live are
// separate errors. A uid of 0 does not stand for the caller here.
void thread_exit_status(BootstrapServices &s, strata::Runtime &, strata::AllegrexContext &ctx, std::uint32_t) {
    const Thread *thread = s.find_thread(ctx.gpr[4]);
    if (thread == nullptr) {
        ctx.gpr[2] = kErrorNoThread;
    } else if (!thread->started) {
        ctx.gpr[2] = kErrorDormant;
    } else if (live(*thread)) {
        ctx.gpr[2] = kErrorNotDormant;
    } else {
        ctx.gpr[2] = thread->exit_status;
    }
}

// Returns the current uid without checking that a Thread record exists for it.
void current_thread_id(BootstrapServices &, strata::Runtime &, strata::AllegrexContext &ctx, std::uint32_t) {
    ctx.gpr[2] = current_uid();
}

} // namespace orv
