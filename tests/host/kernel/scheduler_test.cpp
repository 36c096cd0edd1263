// The scheduler with scripted guests on a scripted clock: pick order,
// preemption, waits ending by signal, end of thread and deadline, the idle
// wait, the deadlock stop and the settings-menu pause.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/host/kernel/scripted_guest.hpp"

namespace {

using namespace orv::test;
using orv::Thread;
using Trace = std::vector<std::string>;

// A run also stops with this text once every thread has ended, since nothing is left to run or
// wake, so it is the normal end of most scripts below.
const std::string kDeadlock = "No runnable guest task and no timed wakeup; pending external event";

TEST(Scheduler, PicksByPriorityThenBySequence) {
    ScriptedGuest guest;
    const std::uint32_t a = guest.body({mark("A"), ret()});
    const std::uint32_t b = guest.body({mark("B"), ret()});
    const std::uint32_t c = guest.body({mark("C"), ret()});
    const std::uint32_t d = guest.body({mark("D"), ret()});
    // S has the best priority, the lowest number, so none of its starts preempts it and all four
    // threads are queued when it ends. B and D at 0x10 then run before A and C at 0x20, each pair
    // in start order.
    guest.thread(0x08, {call(kStart, a, 0, 0x20), call(kStart, b, 0, 0x10), call(kStart, c, 0, 0x20),
                        call(kStart, d, 0, 0x10), mark("S"), ret()});
    EXPECT_EQ(guest.run(), kDeadlock); // everyone ended
    EXPECT_EQ(guest.trace, (Trace{"S", "B", "D", "A", "C"}));
}

TEST(Scheduler, EqualPriorityNeverPreemptsAndAPreemptedThreadGoesBehindItsPeers) {
    ScriptedGuest guest;
    const std::uint32_t g = guest.body({mark("G"), ret()});
    const std::uint32_t f = guest.body({mark("F"), ret()});
    // G has S's own priority, so starting it does not interrupt S. F at 0x10 does, and S is queued
    // again behind G; after F ends, G therefore runs before S goes on. Only the start of F counts
    // as a preemption.
    const std::uint32_t s = guest.thread(
        0x20, {call(kStart, g, 0, 0x20), mark("S after G"), call(kStart, f, 0, 0x10), mark("S after F"), ret()});
    EXPECT_EQ(guest.run(), kDeadlock);
    EXPECT_EQ(guest.trace, (Trace{"S after G", "F", "G", "S after F"}));
    EXPECT_EQ(guest.services->threads.at(s).preempt_count, 1u);
}

TEST(Scheduler, PreemptionInsideASystemCallResumesAfterItAndNeverRunsTheHandlerTwice) {
    ScriptedGuest guest;
    const std::uint32_t f = guest.body({mark("F"), ret()});
    guest.thread(0x20, {call(kStart, f, 0, 0x10), mark("S resumed", false, true), ret()});
    EXPECT_EQ(guest.run(), kDeadlock);
    // v0 is the uid the start call returned: the call completed once.
    EXPECT_EQ(guest.trace, (Trace{"F", "S resumed v0=0x00000003"}));
    // S is uid 2 and F is uid 3. A start call run a second time would have made a third thread and
    // moved the next uid to 5.
    EXPECT_EQ(guest.services->threads.size(), 2u);
    EXPECT_EQ(guest.services->next_object_uid, 4u);
}

TEST(Scheduler, DeadlinesThroughTheIdleWait) {
    ScriptedGuest guest;
    guest.thread(0x20, {call(kDelay, 5000), mark("A", true, true), ret()});
    guest.thread(0x20, {call(kDelay, 2000), mark("B", true, true), ret()});
    EXPECT_EQ(guest.run(), kDeadlock);
    EXPECT_EQ(guest.trace, (Trace{"B@2000 v0=0x00000000", "A@5000 v0=0x00000000"}));
    // Never more than 1 ms at a time.
    EXPECT_EQ(guest.clock->waits, 5u);
    EXPECT_EQ(guest.services->idle_wait_us, 5000u);
}

// With no deadline among the waits, an idle wait could never end by time, so the run stops
// instead.
TEST(Scheduler, EveryoneWaitingWithoutDeadlineStopsTheRun) {
    ScriptedGuest guest;
    guest.thread(0x20, {call(kSleep), mark("never"), ret()});
    guest.thread(0x30, {call(kSleep), mark("never"), ret()});
    EXPECT_EQ(guest.run(), kDeadlock);
    EXPECT_TRUE(guest.trace.empty());
}

TEST(Scheduler, ThreadEndWakesItsJoinersWithTheExitStatus) {
    ScriptedGuest guest;
    // Uids are given from 2 upwards here, so 3 is the thread created on the next line. This one
    // runs first and is already waiting when K exits; K's status becomes the result of the wait.
    guest.thread(0x20, {call(kWaitEnd, 3), mark("joined", false, true), ret()});
    guest.thread(0x20, {mark("K"), call(kExit, 0x1234), mark("never"), ret()});
    EXPECT_EQ(guest.run(), kDeadlock);
    EXPECT_EQ(guest.trace, (Trace{"K", "joined v0=0x00001234"}));
    EXPECT_TRUE(guest.services->threads.at(3).terminated);
    EXPECT_EQ(guest.services->threads.at(3).exit_status, 0x1234u);
}

TEST(Scheduler, SemaphoreWaitersInFifoOrPriorityOrder) {
    for (const std::uint32_t attributes : {0x000u, 0x100u}) {
        SCOPED_TRACE(attributes);
        ScriptedGuest guest;
        const std::uint32_t sema = create_test_semaphore(*guest.services, 0, 2, attributes);
        // W1 starts waiting first (the first worker runs first), W2 has the better priority.
        guest.thread(0x30, {call(kWaitSema, sema, 1), mark("W1"), ret()});
        guest.thread(0x20, {call(kWaitSema, sema, 1), mark("W2"), ret()});
        // The signaller has the worst priority, so each signal hands over to the woken waiter
        // before its own mark is reached. Attribute 0x100 lets W2 at 0x20 go before W1 at 0x30;
        // without it the order of arrival counts.
        guest.thread(0x40, {call(kSignalSema, sema, 1), mark("S1"), call(kSignalSema, sema, 1), mark("S2"), ret()});
        EXPECT_EQ(guest.run(), kDeadlock);
        EXPECT_EQ(guest.trace, attributes == 0 ? (Trace{"W1", "S1", "W2", "S2"}) : (Trace{"W2", "S1", "W1", "S2"}));
    }
}

TEST(Scheduler, TimeoutWordsGiveTheDeadlineAndReadZeroAfterTheTimeout) {
    struct Case {
        orv::test::TestCall call;
        std::uint32_t word;
        std::uint64_t ends_at;
    };
    // Short timeouts are stretched: a semaphore wait of 1 us ends at 25 and a kWaitLw of 100 at
    // 250, while 1000 and 300 are kept as given. The word 0xFFFFFFFF does not give a long wait; it
    // ends at 25 too.
    const std::vector<Case> cases = {
        {kWaitSema, 1, 25}, {kWaitSema, 0, 25},  {kWaitSema, 1000, 1000},    {kWaitLw, 100, 250},
        {kWaitLw, 3, 25},   {kWaitLw, 300, 300}, {kWaitLw, 0xFFFFFFFFu, 25},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.call) + " " + std::to_string(c.word));
        ScriptedGuest guest;
        const std::uint32_t sema = create_test_semaphore(*guest.services, 0, 1, 0);
        const std::uint32_t word_at = guest.services->guest_arena.start();
        guest.sample.runtime.memory().store32(word_at, c.word);
        const Step wait = c.call == kWaitSema ? call(kWaitSema, sema, 1, word_at) : call(kWaitLw, 99, word_at);
        guest.thread(0x20, {wait, mark("woke", true, true), ret()});
        EXPECT_EQ(guest.run(), kDeadlock);
        EXPECT_EQ(guest.trace, (Trace{"woke@" + std::to_string(c.ends_at) + " v0=0x800201A8"}));
        EXPECT_EQ(guest.sample.runtime.memory().load32(word_at), 0u);
    }
}

TEST(Scheduler, AnEarlyWakeLeavesTheRemainingTimeInTheTimeoutWord) {
    ScriptedGuest guest;
    const std::uint32_t sema = create_test_semaphore(*guest.services, 0, 1, 0);
    const std::uint32_t word_at = guest.services->guest_arena.start();
    guest.sample.runtime.memory().store32(word_at, 1000);
    guest.thread(0x20, {call(kWaitSema, sema, 1, word_at), mark("woke", true, true), ret()});
    guest.thread(0x30, {call(kDelay, 400), call(kSignalSema, sema, 1), ret()});
    EXPECT_EQ(guest.run(), kDeadlock);
    EXPECT_EQ(guest.trace, (Trace{"woke@400 v0=0x00000000"}));
    // The signal comes 400 us into a timeout of 1000, and the remaining 600 are written back. A
    // wait that succeeds thus changes the guest's word too.
    EXPECT_EQ(guest.sample.runtime.memory().load32(word_at), 600u);
}

TEST(Scheduler, TheSettingsMenuFreezesGuestTime) {
    ScriptedClock clock;
    std::atomic<bool> menu{true};
    int menu_waits = 0;
    // Only waits made while the menu is open are counted, and the fifth closes it. Without that
    // the run would not end, because guest time stands still while the menu is open.
    clock.on_wait = [&](std::uint64_t) {
        if (menu && ++menu_waits == 5) {
            menu = false;
        }
    };
    ScriptedGuest guest(&clock);
    guest.services->menu_open = &menu;
    const auto start = clock.now;
    guest.thread(0x20, {call(kDelay, 1000), mark("A", true), ret()});
    EXPECT_EQ(guest.run(), kDeadlock);
    EXPECT_EQ(guest.trace, (Trace{"A@1000"}));
    // The clock moved 11000 us: five menu waits of 2000 and the delay of 1000. The mark at 1000
    // shows that the guest saw only the delay.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(clock.now - start).count(), 5 * 2000 + 1000);
}

TEST(Scheduler, AClosedWindowStopsTheRun) {
    ScriptedGuest guest;
    std::atomic<bool> closed{false};
    guest.services->window_closed = &closed;
    guest.thread(0x20, {mark("A"), call(kYield), mark("never"), ret()});
    // The flag is set before the run starts, yet A is still marked: the thread keeps running until
    // its yield, and the run stops there.
    closed = true;
    EXPECT_EQ(guest.run(), "Native game window closed");
    EXPECT_EQ(guest.trace, (Trace{"A"}));
}

TEST(Scheduler, TheBootContextCannotWaitOrExit) {
    ScriptedGuest guest;
    // This is the runtime's own context with no worker running, so there is no thread to park or
    // end. Both calls stop the run instead, the second replacing the reason of the first.
    strata::AllegrexContext &ctx = guest.sample.runtime.cpu();
    guest.services->block_wait(ctx, orv::WaitKind::Delay, 0, 0, 0, 0, 0, 100, false);
    EXPECT_EQ(guest.sample.runtime.stop_reason(), "Wait outside registered worker");
    guest.services->finish_worker(ctx, 0, "ThreadExit");
    EXPECT_EQ(guest.sample.runtime.stop_reason(), "Thread exit outside registered worker");
}

TEST(ThreadStack, LayoutAndRefusedExtents) {
    ScriptedGuest guest;
    strata::GuestMemory &memory = guest.sample.runtime.memory();
    const std::uint32_t base = guest.services->guest_arena.start();
    strata::AllegrexContext ctx{};
    orv::initialize_thread_stack(memory, ctx, 7, base, 512);
    // gpr 29 is the stack pointer and gpr 26 is k0. Both start 256 bytes below the top, which for
    // a 512-byte stack is base + 256. The uid stands at the bottom and again 64 bytes below the
    // top, with the base address 8 bytes after that second copy.
    EXPECT_EQ(ctx.gpr[29], base + 256);
    EXPECT_EQ(ctx.gpr[26], base + 256);
    EXPECT_EQ(memory.load32(base), 7u);
    EXPECT_EQ(memory.load32(base + 512 - 64), 7u);
    EXPECT_EQ(memory.load32(base + 512 - 56), base);
    EXPECT_EQ(memory.load32(base + 512 - 8), 0xFFFFFFFFu);
    EXPECT_EQ(memory.load32(base + 512 - 4), 0xFFFFFFFFu);
    // The first extent is one byte shorter than the accepted 512; the second would run 256 bytes
    // past 0x0A000000.
    for (const auto &[at, size] :
         std::vector<std::pair<std::uint32_t, std::uint32_t>>{{base, 511}, {0x0A000000 - 256, 512}}) {
        try {
            orv::initialize_thread_stack(memory, ctx, 7, at, size);
            FAIL() << "accepted " << at << "+" << size;
        } catch (const std::invalid_argument &error) {
            EXPECT_STREQ(error.what(), "Invalid thread stack extent");
        }
    }
}

} // namespace

namespace {

using orv::WaitKind;

// A parked thread as block_wait leaves it, without running anything.
Thread &park(orv::BootstrapServices &services, std::uint32_t uid, std::uint32_t priority, WaitKind kind,
             std::uint32_t object, std::uint32_t value, std::uint32_t mode = 0, std::uint32_t out = 0) {
    // Creates the record or overwrites the wait fields of an existing one; ready, the context and
    // the deadline are left as they are. Tests keep the returned reference while they park further
    // threads, so the container must not move its elements on insertion.
    Thread &thread = services.threads[uid];
    thread.uid = uid;
    thread.priority = priority;
    thread.started = true;
    thread.wait_kind = kind;
    thread.wait_object = object;
    thread.wait_value = value;
    thread.wait_mode = mode;
    thread.wait_out = out;
    thread.sequence = ++services.wait_sequence;
    return thread;
}

TEST(WakeWaiters, TheFirstMutexWaiterInOrderTakesAFreeMutex) {
    for (const std::uint32_t attributes : {0x000u, 0x100u}) {
        SCOPED_TRACE(attributes);
        ScriptedGuest guest;
        orv::BootstrapServices &services = *guest.services;
        // Mutex 50 is held once by uid 9. The waiters ask for different counts, 1 and 2, so the
        // lock count checked at the end also tells whose request was granted.
        services.kernel_mutexes.mutexes[50] = orv::KernelMutex{50, "m", attributes | 0x200, 1, 9};
        Thread &first = park(services, 2, 0x30, WaitKind::Mutex, 50, 1);
        Thread &better = park(services, 3, 0x20, WaitKind::Mutex, 50, 2);
        services.wake_waiters(WaitKind::Mutex, 50); // still held by thread 9
        EXPECT_FALSE(first.ready || better.ready);

        // Only the count is cleared while the owner still reads 9: it is the count that makes a
        // mutex free. The wake then serves one waiter and leaves the other parked.
        services.kernel_mutexes.mutexes[50].lock_count = 0;
        services.wake_waiters(WaitKind::Mutex, 50);
        Thread &taker = attributes == 0 ? first : better;
        Thread &waiting = attributes == 0 ? better : first;
        EXPECT_TRUE(taker.ready);
        EXPECT_EQ(taker.context.gpr[2], 0u);
        EXPECT_EQ(waiting.wait_kind, WaitKind::Mutex);
        EXPECT_EQ(services.kernel_mutexes.mutexes[50].owner, taker.uid);
        EXPECT_EQ(services.kernel_mutexes.mutexes[50].lock_count, taker.wait_value);
        EXPECT_EQ(services.mutex_lock_sites.at(50).thread, taker.uid);
    }
}

TEST(WakeWaiters, EventFlagModesAndResults) {
    struct Case {
        std::uint32_t bits, pattern, mode;
        bool woken;
        std::uint32_t result, out, bits_after;
    };
    // On success the out word gets the bits from before any clearing: with 0b0111 and pattern
    // 0b0011, mode 0x20 reports 0b0111 and leaves 0b0100. A bad mode or a zero pattern ends the
    // wait with an error, writes 0 and leaves the bits alone.
    const std::vector<Case> cases = {
        {0b0110, 0b0010, 0x01, true, 0, 0b0110, 0b0110},     // or
        {0b0110, 0b0011, 0x00, false, 0, 0, 0b0110},         // and, not met
        {0b0111, 0b0011, 0x10, true, 0, 0b0111, 0},          // and, clear all
        {0b0111, 0b0011, 0x20, true, 0, 0b0111, 0b0100},     // and, clear the pattern
        {0b0111, 0b0011, 0x02, true, 0x80020195, 0, 0b0111}, // bad mode
        {0b0111, 0, 0x00, true, 0x800201B1, 0, 0b0111},      // zero pattern
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.pattern) + " mode " + std::to_string(c.mode));
        ScriptedGuest guest;
        orv::BootstrapServices &services = *guest.services;
        services.kernel_signals.create_event(60, "flag", 0x200, c.bits);
        const std::uint32_t out = services.guest_arena.start();
        // A filler that no row expects, so a written 0 can be told from an untouched word.
        guest.sample.runtime.memory().store32(out, 0xAAAAAAAA);
        Thread &waiter = park(services, 2, 0x20, WaitKind::EventFlag, 60, c.pattern, c.mode, out);
        services.wake_waiters(WaitKind::EventFlag, 60);
        EXPECT_EQ(waiter.ready, c.woken);
        if (c.woken) {
            EXPECT_EQ(waiter.context.gpr[2], c.result);
            EXPECT_EQ(guest.sample.runtime.memory().load32(out), c.out);
        }
        EXPECT_EQ(services.kernel_signals.events.at(60).bits, c.bits_after);
    }
}

} // namespace

namespace {

// A disables interrupts and blocks; B runs; A resumes. With the per-thread
// state B runs with its own (enabled) state and A gets its disabled state
// back; with ORV_GLOBAL_INTERRUPT_STATE one state is shared.
void run_interrupt_script(ScriptedGuest &guest) {
    // The call returns the state from before it, so each mark shows what its thread found. A's
    // second disable comes after the delay and so tells whether A got its own state back or the
    // one B left.
    guest.thread(0x20, {call(kInterrupts, 0), call(kDelay, 100), call(kInterrupts, 0), mark("A", false, true),
                        call(kInterrupts, 1), ret()});
    guest.thread(0x20, {call(kInterrupts, 1), mark("B", false, true), ret()});
    EXPECT_EQ(guest.run(), kDeadlock);
}

TEST(InterruptState, EachThreadKeepsItsOwn) {
    // The variable belongs to the process, so one run of the program covers one of the two modes
    // and skips the other's test.
    if (std::getenv("ORV_GLOBAL_INTERRUPT_STATE") != nullptr) {
        GTEST_SKIP() << "runs without ORV_GLOBAL_INTERRUPT_STATE";
    }
    ScriptedGuest guest;
    run_interrupt_script(guest);
    EXPECT_EQ(guest.trace, (Trace{"B v0=0x00000001", "A v0=0x00000000"}));
    // A's delay counts as a block with interrupts disabled, but B goes on with its own enabled
    // state, so the switch to it is not a masked one.
    EXPECT_EQ(guest.services->masked_blocks, 1u);
    EXPECT_EQ(guest.services->masked_switches, 0u);
}

TEST(InterruptState, OneStateSharedByAllThreads) {
    if (std::getenv("ORV_GLOBAL_INTERRUPT_STATE") == nullptr) {
        GTEST_SKIP() << "runs with ORV_GLOBAL_INTERRUPT_STATE set (kernel_global_interrupt_state)";
    }
    ScriptedGuest guest;
    run_interrupt_script(guest);
    EXPECT_EQ(guest.trace, (Trace{"B v0=0x00000000", "A v0=0x00000001"}));
    // With the shared state the same delay counts as a masked switch and not as a masked block,
    // since B starts with the state A disabled. B then enables it, which is why A finds 1.
    EXPECT_EQ(guest.services->masked_blocks, 0u);
    EXPECT_EQ(guest.services->masked_switches, 1u);
    const auto lines = guest.services->diagnostics.recent(160);
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [](const std::string &line) {
                               return line.starts_with("MaskedContextSwitch previous_uid=2 next_uid=3 pc=");
                           }),
              lines.end());
}

TEST(SchedulerTrace, SwitchesBlocksAndIdleWaitsInsideTheWindow) {
    ScriptedGuest guest;
    guest.services->trace_start_us = 0;
    guest.services->trace_end_us = 1500;
    guest.thread(0x20, {call(kDelay, 2500), ret()});
    EXPECT_EQ(guest.run(), kDeadlock);
    using Record = orv::BootstrapServices::SchedulerTraceRecord;
    std::vector<std::array<std::uint64_t, 3>> records;
    for (const Record &r : guest.services->scheduler_trace) {
        records.push_back({r.time_us, r.kind, r.value});
    }
    // The block at 0 (uid 2, kind 4, 2 ms) and the first idle wait, ending at
    // 1000; the later waits and the switch at 2500 fall outside the window.
    const std::uint64_t block = (2ull << 32) | (4ull << 16) | 2;
    EXPECT_EQ(records, (std::vector<std::array<std::uint64_t, 3>>{{0, 12, block}, {1000, 10, 1000}}));
}

TEST(DeleteWorker, ReleasesTheStackAndWakesJoiners) {
    ScriptedGuest guest;
    orv::BootstrapServices &services = *guest.services;
    const std::uint32_t target = start_test_thread(services, 0x08900000, 0, 0x20, "done");
    // Read before the delete, because the thread record that names the block is gone afterwards.
    const std::uint32_t block = services.threads.at(target).stack_block;
    Thread &joiner = park(services, 9, 0x20, WaitKind::ThreadEnd, target, 0);
    strata::AllegrexContext ctx{};

    struct Case {
        std::uint32_t uid;
        std::uint32_t result;
    };
    // gpr 4 carries the uid and gpr 2 the result. This first call must be refused and leave the
    // thread in place, or the last case below would meet an unknown uid and give 0x80020198
    // instead of 0.
    ctx.gpr[4] = target;
    services.delete_worker(ctx, false);
    EXPECT_EQ(ctx.gpr[2], 0x800201A4u); // started and not ended
    services.threads.at(target).terminated = true;
    for (const Case &c : {Case{0, 0x800201A4}, Case{77, 0x80020198}, Case{target, 0}}) {
        ctx.gpr[4] = c.uid;
        services.delete_worker(ctx, false);
        EXPECT_EQ(ctx.gpr[2], c.result);
    }
    EXPECT_FALSE(services.threads.contains(target));
    EXPECT_EQ(services.guest_arena.find(block), nullptr);
    EXPECT_TRUE(joiner.ready);
    // A joiner woken by a delete gets this code and not the thread's exit status.
    EXPECT_EQ(joiner.context.gpr[2], 0x800201B5u);
    EXPECT_EQ(services.diagnostics.recent(1).at(0),
              "DeleteThread uid=" + std::to_string(target) + " released_stack=16384");
}

} // namespace

namespace {

TEST(WakeWaiters, AnObjectThatIsGoneWakesNothing) {
    ScriptedGuest guest;
    orv::BootstrapServices &services = *guest.services;
    struct Case {
        WaitKind kind;
        std::uint32_t object;
    };
    for (const Case &c : {Case{WaitKind::Semaphore, 70}, Case{WaitKind::Mutex, 71}, Case{WaitKind::LwMutex, 72},
                          Case{WaitKind::EventFlag, 73}, Case{WaitKind::ThreadEnd, 74}}) {
        // The test creates none of these objects, so each lookup has to end quietly. Uid 2 is
        // parked again for each kind, and its wait must stay as it was because nothing was
        // granted.
        Thread &waiter = park(services, 2, 0x20, c.kind, c.object, 1);
        EXPECT_NO_THROW(services.wake_waiters(c.kind, c.object));
        EXPECT_FALSE(waiter.ready);
        EXPECT_EQ(waiter.wait_kind, c.kind);
    }
}

} // namespace

namespace {

constexpr std::uint32_t kAdvance = 13; // this file's own call: moves the scripted clock by a0 us

void add_advance_call(ScriptedGuest &guest) {
    ScriptedClock *clock = guest.clock;
    // The handler captures the clock pointer and not the guest. It is registered in the same
    // library as the shared test calls, so its number must not be one of theirs.
    guest.sample.runtime.register_hle(kTestLibrary, kAdvance, [clock](strata::Runtime &, strata::AllegrexContext &ctx) {
        clock->advance(ctx.gpr[4]);
    });
}

TEST(Hooks, AfterASystemCallADueThreadOfBetterPriorityTakesOver) {
    ScriptedGuest guest;
    add_advance_call(guest);
    strata::set_runtime_post_import_hook(&orv::post_import_hook);
    guest.thread(0x10, {call(kDelay, 200), mark("A", true), ret()});
    // A is due at 200. The first advance reaches 150 and B goes on; the second reaches 250, and
    // the hook hands over to A after that call but before B's next mark.
    guest.thread(0x20, {mark("B"), call(kAdvance, 150), mark("B 150"), call(kAdvance, 100), mark("B 250"), ret()});
    EXPECT_EQ(guest.run(), kDeadlock);
    EXPECT_EQ(guest.trace, (Trace{"B", "B 150", "A@250", "B 250"}));
    EXPECT_EQ(guest.services->interrupt_snapshot_count, 3u); // delay, advance, advance
}

TEST(Hooks, AtAStarvationBoundaryADueThreadOfBetterPriorityTakesOver) {
    ScriptedGuest guest;
    add_advance_call(guest);
    // B's marks are not system calls, so the takeover has to come at a boundary, here with an
    // interval of 4. It may fall after several of B's marks, which is why the test bounds A's
    // position instead of comparing an exact trace.
    strata::set_runtime_starvation_hook(&orv::starvation_hook, 4);
    guest.thread(0x10, {call(kDelay, 200), mark("A", true), ret()});
    std::vector<Step> b = {call(kAdvance, 300)};
    for (int i = 0; i < 8; ++i) {
        b.push_back(mark("B" + std::to_string(i)));
    }
    b.push_back(ret());
    guest.thread(0x20, b);
    EXPECT_EQ(guest.run(), kDeadlock);
    const auto a = std::find(guest.trace.begin(), guest.trace.end(), "A@300");
    ASSERT_NE(a, guest.trace.end());
    EXPECT_LT(a - guest.trace.begin(), 5); // within one interval of the time passing
    EXPECT_EQ(guest.trace.size(), 9u);     // B ran each of its steps once
    EXPECT_EQ(guest.trace.back(), "B7");
}

} // namespace

namespace {

TEST(PumpTimeouts, CodecWaitEndsAtItsDeadlineWithItsOutputWritten) {
    ScriptedGuest guest;
    orv::BootstrapServices &services = *guest.services;
    const std::uint32_t out = services.guest_arena.start();
    // For this kind the mode carries the result: 0x1234 comes back in v0 when the wait ends.
    Thread &waiter = park(services, 2, 0x20, WaitKind::Codec, 0, 0, 0x1234);
    waiter.deadline_us = 3500;
    // Pending writes are keyed by the waiting uid and dropped once carried out. The bytes 01 02 03
    // read back as 0x030201, low byte first.
    services.codec_writes[2] = {{out, std::string("\x01\x02\x03", 3)}, {out + 8, std::string("\xFF", 1)}};
    strata::AllegrexContext ctx{};
    // The deadline is inclusive: at 3499 the thread still waits, at 3500 it is woken.
    guest.clock->advance(3499);
    services.pump_timeouts(ctx);
    EXPECT_FALSE(waiter.ready);
    guest.clock->advance(1);
    services.pump_timeouts(ctx);
    EXPECT_TRUE(waiter.ready);
    EXPECT_EQ(waiter.context.gpr[2], 0x1234u);
    EXPECT_EQ(guest.sample.runtime.memory().load32(out), 0x030201u);
    EXPECT_EQ(guest.sample.runtime.memory().load8(out + 8), 0xFFu);
    EXPECT_TRUE(services.codec_writes.empty());

    Thread &lost = park(services, 3, 0x20, WaitKind::Codec, 0, 0);
    // Already past, as the clock stands at 3500, and no writes are stored for uid 3: the pump
    // throws instead of ending the wait without data.
    lost.deadline_us = 1;
    try {
        services.pump_timeouts(ctx);
        FAIL() << "a codec wait without output ended";
    } catch (const std::runtime_error &error) {
        EXPECT_STREQ(error.what(), "Codec completion lost its task output");
    }
}

TEST(PumpTimeouts, NetworkCallsEndByTheirPollOrTimeOut) {
    ScriptedGuest guest;
    orv::BootstrapServices &services = *guest.services;
    int polls = 0;
    Thread &answered = park(services, 2, 0x20, WaitKind::NetCall, 0, 0);
    // Polled once per pump: the first poll has no answer and the second gives 42, which becomes
    // the result. A poll is removed when its wait ends, by an answer or by the deadline.
    services.net_call_polls[2] = [&polls]() -> std::optional<std::uint32_t> {
        return ++polls < 2 ? std::nullopt : std::optional<std::uint32_t>(42);
    };
    Thread &silent = park(services, 3, 0x20, WaitKind::NetCall, 0, 0);
    silent.deadline_us = 100;
    services.net_call_polls[3] = []() -> std::optional<std::uint32_t> { return std::nullopt; };
    strata::AllegrexContext ctx{};
    services.pump_timeouts(ctx);
    EXPECT_FALSE(answered.ready);
    services.pump_timeouts(ctx);
    EXPECT_TRUE(answered.ready);
    EXPECT_EQ(answered.context.gpr[2], 42u);
    EXPECT_FALSE(services.net_call_polls.contains(2));
    EXPECT_FALSE(silent.ready);
    guest.clock->advance(100);
    services.pump_timeouts(ctx);
    EXPECT_TRUE(silent.ready);
    EXPECT_EQ(silent.context.gpr[2], 0x80410715u);
    EXPECT_TRUE(services.net_call_polls.empty());
}

TEST(PumpTimeouts, RunLimits) {
    struct Case {
        // A pointer to the member under test, so both limits go through the same steps. Each case
        // sets one limit to 1000 on a fresh guest: 999 us does not stop the run, 1000 does.
        std::uint64_t orv::BootstrapServices::*limit;
        const char *reason;
    };
    for (const Case &c : {Case{&orv::BootstrapServices::max_runtime_us, "Diagnostic runtime limit reached"},
                          Case{&orv::BootstrapServices::result_stop_at_us, "Result screen reached"}}) {
        ScriptedGuest guest;
        (*guest.services).*(c.limit) = 1000;
        strata::AllegrexContext ctx{};
        guest.clock->advance(999);
        guest.services->pump_timeouts(ctx);
        EXPECT_FALSE(guest.sample.runtime.stopped());
        guest.clock->advance(1);
        guest.services->pump_timeouts(ctx);
        EXPECT_EQ(guest.sample.runtime.stop_reason(), c.reason);
    }
}

} // namespace
