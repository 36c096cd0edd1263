// Callbacks with scripted guests on a scripted clock: the stops of a nested
// call as a table of one-line callback bodies, callbacks of parked threads
// (the wait keeps its remaining time, a wait ended meanwhile keeps its
// result), the boot context's callbacks, and the thread handlers' checks that
// the kernel program cannot reach (refused creations, stack layout, status
// records of device waits).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/kernel/thread_handlers.hpp"
#include "strata/hex.hpp"
#include "tests/host/kernel/scripted_guest.hpp"

namespace {

using namespace orv::test;
using orv::BootstrapServices;
using orv::Thread;
using orv::WaitKind;
using Trace = std::vector<std::string>;

// This file's own calls of the test library.
constexpr std::uint32_t kCheck = 17;      // sceKernelCheckCallback
constexpr std::uint32_t kNotify = 18;     // sceKernelNotifyCallback: a0 uid, a1 argument
constexpr std::uint32_t kDelayCB = 19;    // sceKernelDelayThreadCB: a0 microseconds
constexpr std::uint32_t kAdvance = 20;    // moves the scripted clock by a0 microseconds
constexpr std::uint32_t kWaitSemaCB = 21; // a callback-enabled wait for one count of semaphore a0
constexpr std::uint32_t kDeleteSema = 22; // deletes semaphore a0, its waiters get 0x800201B5

// One fixed uid is enough because a test here sets up a single callback; scripts also pass it in
// a0 to name the callback they notify.
constexpr std::uint32_t kCallbackUid = 100;

// Registers the calls above on the guest's runtime, so it has to run before a script that uses
// them. The closures keep raw pointers to the guest's services and clock, which must therefore
// stay alive and in place while the runtime can still call them.
void add_calls(ScriptedGuest &guest) {
    BootstrapServices *s = guest.services.get();
    ScriptedClock *clock = guest.clock;
    strata::Runtime &runtime = guest.sample.runtime;
    // Adapts a kernel handler to the runtime's call signature. `value` is bound at registration
    // and becomes the handler's last argument, which lets one handler serve several library calls.
    const auto add = [&](std::uint32_t call, orv::KernelHandler *body, std::uint32_t value) {
        runtime.register_hle(kTestLibrary, call, [s, body, value](strata::Runtime &rt, strata::AllegrexContext &ctx) {
            body(*s, rt, ctx, value);
        });
    };
    add(kCheck, &orv::callback_check, 0);
    add(kNotify, &orv::callback_notify, 0);
    // The bound 1 makes this the callback-enabled form of the delay; a thread parked by it can
    // have its callbacks run during the wait.
    add(kDelayCB, &orv::thread_delay, 1);
    runtime.register_hle(kTestLibrary, kAdvance,
                         [clock](strata::Runtime &, strata::AllegrexContext &ctx) { clock->advance(ctx.gpr[4]); });
    // The 1 after the semaphore uid is the count waited for, and the final true allows callbacks
    // while the thread is parked. Without it the delete test's callback could not run on the
    // waiting thread.
    runtime.register_hle(kTestLibrary, kWaitSemaCB, [s](strata::Runtime &, strata::AllegrexContext &ctx) {
        s->block_wait(ctx, WaitKind::Semaphore, ctx.gpr[4], 1, 0, 0, 0, 0, true);
    });
    // Removes the semaphore first, then wakes its waiters with the deletion error as their result.
    // Both wait kind and object are compared, since a thread waiting for something else may hold
    // the same number in wait_object.
    runtime.register_hle(kTestLibrary, kDeleteSema, [s](strata::Runtime &, strata::AllegrexContext &ctx) {
        s->kernel_signals.semaphores.erase(ctx.gpr[4]);
        for (auto &[uid, thread] : s->threads) {
            if (thread.wait_kind == WaitKind::Semaphore && thread.wait_object == ctx.gpr[4]) {
                s->wake(thread, orv::kWaitObjectDeleted);
            }
        }
        ctx.gpr[2] = 0;
    });
}

// A callback of `owner` at `entry`, notified `count` times.
void add_callback(BootstrapServices &services, std::uint32_t owner, std::uint32_t entry, std::uint32_t count = 1,
                  std::uint32_t argument = 0) {
    // Indexing creates the record or reuses the existing one, so a second call on the same
    // services would overwrite the first callback. A count of 0 leaves nothing pending until a
    // script calls kNotify.
    BootstrapServices::Callback &callback = services.callbacks[kCallbackUid];
    callback.uid = kCallbackUid;
    callback.entry = entry;
    callback.common_argument = 0xC0C0;
    callback.owner_uid = owner;
    callback.name = "scripted";
    callback.notify_count = count;
    callback.notify_argument = argument;
}

// In each case a thread with one pending callback calls kCheck, and the callback's body does
// something a nested call cannot carry out. The run has to end with the exact stop text, before
// the thread gets past kCheck.
TEST(NativeCallback, StopsOfANestedCall) {
    struct Case {
        const char *what;
        std::vector<Step> body; // empty: the callback's entry has no function
        std::string stop;
        std::uint32_t floor_below_sp = 0; // when not 0, the owner's stack base is put this far below its sp
    };
    // In the stack case 511 is one byte less than the 512 the callback frame needs; the test after
    // this one covers exactly 512. A zero in the last field leaves the stack base as the guest set
    // it.
    const std::vector<Case> cases = {
        {"blocks",
         {call(kDelay, 100), callback_ret(0)},
         "Blocking wait inside callback requires asynchronous callback frames"},
        {"runs away", {spin()}, "Native callback dispatch budget exhausted"},
        {"stack below the floor", {callback_ret(0)}, "Callback stack frame outside owner stack", 511},
        {"exits its thread",
         {call(kExit, 1), callback_ret(0)},
         "Thread exit inside callback requires asynchronous callback teardown"},
        {"switches threads", {call(kYield), callback_ret(0)}, "Callback task changed while isolated frame was active"},
        {"dispatches callbacks",
         {call(kDelayCB, 100), callback_ret(0)},
         "Nested callback dispatch requires asynchronous callback frames"},
        {"has no code", {}, "Missing native callback entry 0x08C00000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedGuest guest;
        add_calls(guest);
        // An empty body registers no function, so the entry is an address without code, the same
        // one that the expected stop text prints.
        const std::uint32_t entry = c.body.empty() ? 0x08C00000 : guest.body(c.body);
        // The thread has to exist before its callback, whose owner is this uid. "after" would
        // appear in the trace if the check returned to the thread in spite of the stop.
        const std::uint32_t uid = guest.thread(0x20, {call(kCheck), mark("after", false, true), ret()});
        guest.thread(0x20, {mark("other"), ret()}); // what a yield switches to
        add_callback(*guest.services, uid, entry);
        Thread &owner = guest.services->threads.at(uid);
        if (c.floor_below_sp != 0) {
            // Measured from the thread's current sp, so the room left for the callback frame is
            // exact whatever stack size the guest chose.
            owner.stack_base = owner.context.gpr[29] - c.floor_below_sp;
        }
        EXPECT_EQ(guest.run(), c.stop);
        // Neither "after" nor "other" may have run: the stop ends the whole run, not just the
        // callback.
        EXPECT_TRUE(guest.trace.empty());
        // The nesting depth has to be unwound on the failing paths too, or later dispatches would
        // take themselves for nested ones.
        EXPECT_EQ(guest.services->callback_depth, 0u);
    }
}

// The accepting side of the limit: with exactly 512 bytes between stack base and sp the callback
// runs. The thread then sees v0 = 1 although the callback itself returned 0, so v0 reports that a
// callback ran and not its result.
TEST(NativeCallback, ASpareFrameOf512BytesAboveTheFloorIsEnough) {
    ScriptedGuest guest;
    add_calls(guest);
    const std::uint32_t entry = guest.body({mark("cb"), callback_ret(0)});
    const std::uint32_t uid = guest.thread(0x20, {call(kCheck), mark("after", false, true), ret()});
    add_callback(*guest.services, uid, entry);
    Thread &owner = guest.services->threads.at(uid);
    owner.stack_base = owner.context.gpr[29] - 512;
    guest.run();
    EXPECT_EQ(guest.trace, (Trace{"cb", "after v0=0x00000001"}));
}

TEST(WaitingCallbacks, RunOnTheParkedThreadWhichWaitsItsFullRemainingTime) {
    ScriptedGuest guest;
    add_calls(guest);
    // The hook is global to the process, not part of the guest, so the test clears it again at its
    // end; otherwise it would stay installed for the tests that follow.
    strata::set_runtime_post_import_hook(&orv::post_import_hook);
    // A waits 10 ms with callbacks; at 2 ms B notifies A's callback, which
    // runs 4 ms: A still has 8 ms to wait afterwards.
    const std::uint32_t cb = guest.body({mark("cb", true), call(kAdvance, 4000), callback_ret(0)});
    // The lower number is the better priority, so A runs first and is parked at time 0 before B
    // starts.
    const std::uint32_t a = guest.thread(0x10, {call(kDelayCB, 10000), mark("A", true, true), ret()});
    guest.thread(0x20, {call(kAdvance, 2000), call(kNotify, kCallbackUid, 7), mark("B", true), ret()});
    // Starts with no notification, so the callback waits for B's kNotify instead of running as
    // soon as A is parked.
    add_callback(*guest.services, a, cb, 0);
    EXPECT_EQ(guest.run(), "No runnable guest task and no timed wakeup; pending external event");
    // B's notify returns only after the callback has finished, hence B at 2000 + 4000 = 6000. A
    // had 10000 - 2000 = 8000 left when the callback began and wakes at 6000 + 8000 = 14000, not
    // at its original deadline of 10000.
    EXPECT_EQ(guest.trace, (Trace{"cb@2000", "B@6000", "A@14000 v0=0x00000000"}));
    // Searches the recent lines instead of taking the newest, because the threads go on running
    // after the callback. The argument 7 is the a1 that B passed to kNotify.
    const auto lines = guest.services->diagnostics.recent(160);
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), "CallbackExecuted uid=100 notifications=1 argument=0x00000007 result=0"),
        lines.end());
    strata::set_runtime_post_import_hook(nullptr);
}

// The callback runs on A while A is parked on the semaphore and deletes that very semaphore. The
// wait is then over, so returning from the callback must neither park A again nor replace the
// error in its v0.
TEST(WaitingCallbacks, AWaitEndedByADeleteInsideTheCallbackKeepsItsResult) {
    ScriptedGuest guest;
    add_calls(guest);
    strata::set_runtime_post_import_hook(&orv::post_import_hook);
    const std::uint32_t sema = create_test_semaphore(*guest.services, 0, 1, 0);
    const std::uint32_t cb = guest.body({call(kDeleteSema, sema), callback_ret(0)});
    const std::uint32_t a = guest.thread(0x10, {call(kWaitSemaCB, sema), mark("A", false, true), ret()});
    guest.thread(0x20, {call(kNotify, kCallbackUid, 0), mark("B"), ret()});
    add_callback(*guest.services, a, cb, 0);
    guest.run();
    // A comes before B because the delete made A ready, and its better priority lets it run before
    // B continues from the notify.
    EXPECT_EQ(guest.trace, (Trace{"A v0=0x800201B5", "B"}));
    strata::set_runtime_post_import_hook(nullptr);
}

// Calls the dispatcher directly on hand-made thread records, so one condition can be changed at a
// time. The callback stays pending through three refused calls, and the fourth shows that it was
// runnable all along.
TEST(WaitingCallbacks, NeverForTheBootContextNorWithInterruptsDisabledNorForWorsePriorities) {
    ScriptedGuest guest;
    const std::uint32_t cb = guest.body({mark("cb"), callback_ret(0)});
    BootstrapServices &services = *guest.services;
    Thread &parked = services.threads[9];
    parked.uid = 9;
    parked.priority = 0x20;
    parked.started = true;
    parked.wait_kind = WaitKind::Sleep;
    // Together with the wait kind and the started flag this makes the thread eligible; sp and
    // stack base leave 0x10000 bytes, plenty for the callback frame.
    parked.callbacks_allowed = true;
    parked.context.gpr[29] = 0x09000000;
    parked.stack_base = 0x08FF0000;
    add_callback(services, 9, cb);
    strata::AllegrexContext &ctx = guest.sample.runtime.cpu();
    services.dispatch_waiting_callbacks(ctx, false, true); // the boot context
    Thread &running = services.threads[8];
    running.uid = 8;
    running.priority = 0x20;
    // Until this call the runtime counts as being in the boot context. From here on thread 8 is
    // the running one, and its priority is compared with that of the parked thread.
    strata::set_runtime_thread_identity(8, "running");
    // Both priorities are 0x20. With false as the last argument an equal priority is not enough,
    // while the final call below passes true and does run the callback.
    services.dispatch_waiting_callbacks(ctx, false, false); // same priority
    services.interrupts_enabled = false;
    services.dispatch_waiting_callbacks(ctx, false, true);
    EXPECT_TRUE(guest.trace.empty());
    services.interrupts_enabled = true;
    services.dispatch_waiting_callbacks(ctx, false, true);
    EXPECT_EQ(guest.trace, (Trace{"cb"}));
    // The callback ran as thread 9, so the dispatcher has to put back the identity of the
    // interrupted thread. The parked thread's wait must also survive, since a callback does not
    // end a sleep.
    EXPECT_EQ(strata::runtime_thread_uid(), 8);
    EXPECT_EQ(parked.wait_kind, WaitKind::Sleep);
}

// The boot context has no thread record here, so the frame comes from the sp in the given
// registers, which must be unchanged afterwards. Two notifications are delivered in one call: the
// trace has one entry and the count appears in the log line.
TEST(BootContextCallbacks, RunOnTheBootStack) {
    ScriptedGuest guest;
    const std::uint32_t cb = guest.body({mark("boot cb"), callback_ret(1)});
    add_callback(*guest.services, orv::kBootThreadUid, cb, 2, 9);
    strata::AllegrexContext &ctx = guest.sample.runtime.cpu();
    ctx.gpr[29] = 0x09FFF000;
    orv::callback_check(*guest.services, guest.sample.runtime, ctx, 0);
    EXPECT_EQ(ctx.gpr[2], 1u);
    EXPECT_EQ(ctx.gpr[29], 0x09FFF000u);
    EXPECT_EQ(guest.trace, (Trace{"boot cb"}));
    EXPECT_FALSE(guest.services->callbacks.contains(kCallbackUid)); // it returned 1
    EXPECT_EQ(guest.services->diagnostics.recent(1).at(0),
              "CallbackExecuted uid=100 notifications=2 argument=0x00000009 result=1");
}

TEST(CallbackHandlers, DeletingClearsEveryRegistration) {
    ScriptedGuest guest;
    BootstrapServices &services = *guest.services;
    add_callback(services, 1, 0x08900000);
    services.exit_callback_uid = kCallbackUid;
    services.power_callback_slots[3] = kCallbackUid;
    // Holds the uid twice among others, to show that deleting removes each occurrence and keeps
    // the order of the rest. The single-value registrations are set to 0 instead.
    services.memory_stick_callbacks = {5, kCallbackUid, 6, kCallbackUid};
    services.umd_callback_uid = kCallbackUid;
    strata::AllegrexContext ctx{};
    ctx.gpr[4] = kCallbackUid;
    orv::callback_delete(services, guest.sample.runtime, ctx, 0);
    EXPECT_EQ(ctx.gpr[2], 0u);
    EXPECT_EQ(services.exit_callback_uid, 0u);
    EXPECT_EQ(services.power_callback_slots[3], 0u);
    EXPECT_EQ(services.memory_stick_callbacks, (std::vector<std::uint32_t>{5, 6}));
    EXPECT_EQ(services.umd_callback_uid, 0u);
    // The same registers are used again: the record is gone now, so the uid is refused with an
    // error.
    orv::callback_delete(services, guest.sample.runtime, ctx, 0);
    EXPECT_EQ(ctx.gpr[2], 0x800201A1u);
}

// ---- thread handlers ---------------------------------------------------------

struct Handlers {
    // Writes the one-letter name "t" at the start of the guest arena. The tests also use the bytes
    // from name + 16 and name + 0x100 as scratch memory for argument blocks and status records.
    Handlers() {
        name = guest.services->guest_arena.start();
        guest.sample.runtime.memory().store8(name, 't');
        guest.sample.runtime.memory().store8(name + 1, 0);
    }
    // Fills the argument registers as a guest call would and returns them, so the caller finds the
    // new uid in gpr[2]. Register 8 stays 0. After a refusal the reason is in the runtime's stop
    // state.
    strata::AllegrexContext create(std::uint32_t priority, std::uint32_t size, std::uint32_t option = 0,
                                   std::uint32_t entry = 0x08804000) {
        strata::AllegrexContext ctx{};
        ctx.gpr[4] = name;
        ctx.gpr[5] = entry;
        ctx.gpr[6] = priority;
        ctx.gpr[7] = size;
        ctx.gpr[9] = option;
        guest.sample.runtime.run(0, 0); // clears the last stop
        orv::thread_create(*guest.services, guest.sample.runtime, ctx, 0);
        return ctx;
    }
    ScriptedGuest guest;
    std::uint32_t name = 0;
};

TEST(ThreadHandlers, CreateRefusesRequestsOutsideItsLimits) {
    struct Case {
        std::uint32_t priority, size, option, entry;
        bool accepted;
    };
    // Each refused row breaks one limit: priority 8 to 119, stack 512 to 0x100000 bytes, no option
    // block, and an entry that is a multiple of 4 inside memory. The two accepted rows sit on the
    // ends of both ranges.
    const std::vector<Case> cases = {
        {7, 0x1000, 0, 0x08804000, false},   {120, 0x1000, 0, 0x08804000, false}, {8, 511, 0, 0x08804000, false},
        {8, 0x100001, 0, 0x08804000, false}, {8, 0x1000, 4, 0x08804000, false},   {8, 0x1000, 0, 0x08804002, false},
        {8, 0x1000, 0, 0x0A000000, false},   {8, 512, 0, 0x08804000, true},       {119, 0x100000, 0, 0x08804000, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.priority) + " " + std::to_string(c.size));
        Handlers h;
        const strata::AllegrexContext ctx = h.create(c.priority, c.size, c.option, c.entry);
        if (c.accepted) {
            EXPECT_FALSE(h.guest.sample.runtime.stopped());
            // Each case has a fresh guest, so the first uid handed out is 2 every time.
            EXPECT_EQ(ctx.gpr[2], 2u);
        } else {
            EXPECT_EQ(h.guest.sample.runtime.stop_reason(),
                      "CreateThread request outside implemented bootstrap semantics");
            EXPECT_TRUE(h.guest.services->threads.empty());
        }
    }
}

TEST(ThreadHandlers, ANewStackAndTheArgumentBlock) {
    Handlers h;
    BootstrapServices &services = *h.guest.services;
    strata::GuestMemory &memory = h.guest.sample.runtime.memory();
    const strata::AllegrexContext created = h.create(0x20, 513);
    const std::uint32_t uid = created.gpr[2];
    const Thread &thread = services.threads.at(uid);
    // Stack sizes are rounded up to a multiple of 256: 513 becomes 3 * 256 = 768.
    EXPECT_EQ(thread.stack_size, 768u);
    EXPECT_EQ(services.diagnostics.recent(1).at(0), "CreateThread uid=2 name=t entry=0x08804000 stack=768");
    const std::uint32_t base = thread.stack_base;
    const std::uint32_t top = base + 768;
    // The uid marks the lowest word and 0xFF bytes fill the stack above it. The fill ends at top -
    // 256, so the word at top - 260 is still filled while top - 252, in the cleared block at the
    // top, is 0. That block holds the uid and the stack base.
    EXPECT_EQ(memory.load32(base), uid);
    EXPECT_EQ(memory.load32(base + 4), 0xFFFFFFFFu);
    EXPECT_EQ(memory.load32(top - 260), 0xFFFFFFFFu);
    EXPECT_EQ(memory.load32(top - 252), 0u);
    EXPECT_EQ(memory.load32(top - 64), uid);
    EXPECT_EQ(memory.load32(top - 56), base);
    EXPECT_EQ(thread.context.gpr[28], services.module_gp);
    EXPECT_EQ(thread.context.gpr[31], orv::kThreadReturnSentinel);
    EXPECT_EQ(thread.context.vfpu_ctrl[7], 0x7772CEABu);
    EXPECT_EQ(thread.context.vfpu_ctrl[9], 0x3F800002u);

    const std::uint32_t args = h.name + 16;
    // Five bytes, so the length is not a whole number of words and the copy of the odd last byte
    // is checked as well.
    memory.store32(args, 0x04030201);
    memory.store8(args + 4, 5);
    strata::AllegrexContext ctx{};
    ctx.gpr[4] = uid;
    ctx.gpr[5] = 5;
    ctx.gpr[6] = args;
    orv::thread_start(services, h.guest.sample.runtime, ctx, 0);
    EXPECT_EQ(ctx.gpr[2], 0u);
    EXPECT_EQ(thread.context.gpr[4], 5u);
    // Below the 256-byte top block the 5 argument bytes take 16, giving top - 272. The initial sp
    // lies another 64 bytes lower, at top - 336. The thread receives the length in a0 and the
    // address of the copy in a1.
    EXPECT_EQ(thread.context.gpr[5], top - 272);
    EXPECT_EQ(thread.context.gpr[29], top - 336);
    EXPECT_EQ(memory.load32(top - 272), 0x04030201u);
    EXPECT_EQ(memory.load8(top - 268), 5u);
}

// 201 stays 201, so the 200 is a minimum and not a rounding step. Each case needs a new guest
// because the expected wake time counts from a clock at 0.
TEST(ThreadHandlers, DelaysLastAtLeast200Microseconds) {
    for (const auto &[asked, waited] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
             {0, 200}, {1, 200}, {200, 200}, {201, 201}, {5000, 5000}}) {
        SCOPED_TRACE(asked);
        ScriptedGuest guest;
        add_calls(guest);
        guest.thread(0x20, {call(kDelayCB, asked), mark("woke", true, true), ret()});
        guest.run();
        EXPECT_EQ(guest.trace, (Trace{"woke@" + std::to_string(waited) + " v0=0x00000000"}));
    }
}

TEST(ThreadHandlers, StartStopsForAnUnknownThreadOrAnArgumentBlockItCannotHold) {
    Handlers h;
    const std::uint32_t uid = h.create(0x20, 512).gpr[2];
    struct Case {
        std::uint32_t uid, length, address;
        const char *stop;
    };
    // A 512-byte stack loses 256 bytes to the top block and 64 below the arguments, leaving 192,
    // so 193 is refused. The last row starts inside memory, but its 4 bytes run past the end at
    // 0x0A000000. Uid 0 does not stand for the current thread.
    for (const Case &c : {Case{0x7777, 0, 0, "StartThread unknown task"}, Case{0, 0, 0, "StartThread unknown task"},
                          Case{uid, 512 - 320 + 1, h.name, "StartThread invalid argument block"},
                          Case{uid, 4, 0x0A000000 - 2, "StartThread invalid argument block"}}) {
        strata::AllegrexContext ctx{};
        ctx.gpr[4] = c.uid;
        ctx.gpr[5] = c.length;
        ctx.gpr[6] = c.address;
        // Clears the stop of the previous case, so the reason read below belongs to this call. One
        // thread can serve all the cases because a refused start leaves it unstarted.
        h.guest.sample.runtime.run(0, 0);
        orv::thread_start(*h.guest.services, h.guest.sample.runtime, ctx, 0);
        EXPECT_EQ(h.guest.sample.runtime.stop_reason(), c.stop);
        EXPECT_FALSE(h.guest.services->threads.at(uid).started);
    }
}

TEST(ThreadHandlers, StatusRecordSizesAndDeviceWaits) {
    struct Case {
        std::uint32_t sdk, asked, result, copied;
    };
    // The first word of the record is the size asked for on entry and the size written on return.
    // With SDK version 0 a request for 200 is cut to 104; with 0x02060011 the record has 108 bytes
    // and asking for 109 is an error.
    for (const Case &c : {Case{0, 104, 0, 104}, Case{0, 200, 0, 104}, Case{0x02060011, 108, 0, 108},
                          Case{0x02060011, 109, 0x800201BC, 0}}) {
        SCOPED_TRACE(std::to_string(c.asked));
        Handlers h;
        BootstrapServices &services = *h.guest.services;
        strata::GuestMemory &memory = h.guest.sample.runtime.memory();
        services.compiled_sdk_version = c.sdk;
        const std::uint32_t uid = h.create(0x20, 0x1000).gpr[2];
        const std::uint32_t out = h.name + 0x100;
        // The pattern makes an overrun visible: the word just after the copied bytes must still
        // hold it.
        for (std::uint32_t i = 0; i < 0x100; i += 4) {
            memory.store32(out + i, 0xEEEEEEEE);
        }
        memory.store32(out, c.asked);
        strata::AllegrexContext ctx{};
        ctx.gpr[4] = uid;
        ctx.gpr[5] = out;
        orv::thread_refer_status(services, h.guest.sample.runtime, ctx, 0);
        EXPECT_EQ(ctx.gpr[2], c.result);
        if (c.result == 0) {
            EXPECT_EQ(memory.load32(out), c.copied);
            EXPECT_EQ(memory.load32(out + 40), 16u); // dormant
            EXPECT_EQ(memory.load32(out + 52), 0x1000u);
            EXPECT_EQ(memory.load32(out + c.copied), 0xEEEEEEEEu);
        }
    }
    // A thread in a codec wait has no status to report, so the handler stops the runtime instead
    // of filling in a value.
    Handlers h;
    const std::uint32_t uid = h.create(0x20, 0x1000).gpr[2];
    h.guest.services->threads.at(uid).wait_kind = WaitKind::Codec;
    h.guest.sample.runtime.memory().store32(h.name + 0x100, 104);
    strata::AllegrexContext ctx{};
    ctx.gpr[4] = uid;
    ctx.gpr[5] = h.name + 0x100;
    // A marker to show that the stopped call leaves the result register untouched.
    ctx.gpr[2] = 0x1234;
    orv::thread_refer_status(*h.guest.services, h.guest.sample.runtime, ctx, 0);
    EXPECT_EQ(h.guest.sample.runtime.stop_reason(),
              "Thread status for native device wait requires verified PSP wait mapping");
    EXPECT_EQ(ctx.gpr[2], 0x1234u);
}

} // namespace
