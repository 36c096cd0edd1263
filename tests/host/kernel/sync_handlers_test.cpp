// Event flags, semaphores, mutexes, lightweight mutexes and the interrupt
// state through their handlers: the pattern test, every refusal code, the
// status records and work area bytes, and blocking, waking, time-outs,
// cancels and deletes with scripted guest threads on a scripted clock.
#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/kernel/sync_handlers.hpp"
#include "strata/hex.hpp"
#include "tests/host/kernel/scripted_guest.hpp"

namespace {

using namespace orv::test;
using orv::BootstrapServices;
using orv::DiagnosticCalls;
using orv::KernelHandler;
using orv::Thread;
using orv::WaitKind;
using Trace = std::vector<std::string>;
using Args = std::array<std::uint32_t, 5>; // a0..a3, t0

// The normal end of a scripted run: the threads have returned or are blocked for good, and no
// timer is left. A run that used up its budget or found no worker would give another reason and
// fail the comparison.
const std::string kDeadlock = "No runnable guest task and no timed wakeup; pending external event";

// Guest addresses the tests use (inside the sample's RAM, above the bodies).
constexpr std::uint32_t kName = 0x08C00000;
constexpr std::uint32_t kOut = 0x08C00100;
// The status test fills 64 words from here, up to 0x08C00300, so the record must stay clear of the
// work areas at kArea.
constexpr std::uint32_t kRecord = 0x08C00200;
constexpr std::uint32_t kArea = 0x08C00400;
// This equals kArea + 0x100, so a test that places a work area at that offset can't also use the
// time-out word.
constexpr std::uint32_t kTimeout = 0x08C00500;
constexpr std::uint32_t kUnmapped = 0x00001000;

// The test call that runs one handler with registers of its own: a0 of the
// step picks the operation.
constexpr std::uint32_t kInvoke = 14;

// Offers two ways to run a handler. call() runs it at once on a fresh register set, outside the
// dispatch loop; step() stores it in ops for a scripted thread to run later, where it may block
// and switch threads. The stored functions hold this object's address, so a Harness must stay
// where it was built.
struct Harness {
    Harness() {
        // Seven bytes: the six letters and the terminating zero.
        memory().copy_in(kName, std::span(reinterpret_cast<const std::uint8_t *>("object"), 7));
        // One library entry serves any number of operations, because the index in a0 is looked up
        // in ops at the time of the call. Operations added after construction are therefore found.
        // kInvoke has to lie within the range of calls for which the guest registers stubs.
        guest.sample.runtime.register_hle(
            kTestLibrary, kInvoke,
            [this](strata::Runtime &rt, strata::AllegrexContext &ctx) { ops.at(ctx.gpr[4])(rt, ctx); });
    }
    strata::GuestMemory &memory() { return guest.sample.runtime.memory(); }
    BootstrapServices &services() { return *guest.services; }

    // Calls a handler now, from the boot context or the given thread identity.
    std::uint32_t call(KernelHandler *handler, Args args, std::uint32_t value = 0, std::int32_t as = 1) {
        strata::set_runtime_thread_identity(as, "caller");
        strata::AllegrexContext ctx{};
        for (int i = 0; i < 5; ++i) {
            // Registers 4 to 8 are filled, so the fifth argument lands in t0.
            ctx.gpr[4 + i] = args[i];
        }
        // A marker for handlers that return nothing: if v0 still holds it afterwards, the handler
        // did not write a result.
        ctx.gpr[2] = 0xDEADBEEF;
        handler(services(), guest.sample.runtime, ctx, value);
        // Back to the boot identity, so that later direct calls on the services don't act as the
        // caller.
        strata::set_runtime_thread_identity(1, "module_start");
        return ctx.gpr[2];
    }
    // A step that calls a handler from inside a scripted thread.
    Step step(KernelHandler *handler, Args args, std::uint32_t value = 0) {
        ops.push_back([this, handler, args, value](strata::Runtime &rt, strata::AllegrexContext &ctx) {
            for (int i = 0; i < 5; ++i) {
                // a0 held the operation index on entry; it is overwritten here with the handler's
                // real first argument.
                ctx.gpr[4 + i] = args[i];
            }
            handler(services(), rt, ctx, value);
        });
        return call_step(static_cast<std::uint32_t>(ops.size() - 1));
    }
    static Step call_step(std::uint32_t op) { return orv::test::call(kInvoke, op); }

    // Like sema() and mutex(), this returns the new uid, or the error code when creation is
    // refused; neither is checked here.
    std::uint32_t event(std::uint32_t attr, std::uint32_t pattern) {
        return call(&orv::create_event_flag, {kName, attr, pattern, 0, 0});
    }
    std::uint32_t sema(std::uint32_t attr, std::int32_t count, std::int32_t max) {
        return call(&orv::create_sema,
                    {kName, attr, static_cast<std::uint32_t>(count), static_cast<std::uint32_t>(max), 0});
    }
    // A nonzero count creates the mutex already locked by thread `as`, which needs no real thread
    // behind it.
    std::uint32_t mutex(std::uint32_t attr, std::uint32_t count, std::int32_t as = 1) {
        return call(&orv::create_mutex, {kName, attr, count, 0, 0}, 0, as);
    }
    // Creation answers 0 and not the uid, so the uid is read from the fifth word of the work area.
    std::uint32_t lw(std::uint32_t area, std::uint32_t attr, std::uint32_t count, std::int32_t as = 1) {
        EXPECT_EQ(call(&orv::create_lw_mutex, {area, kName, attr, count, 0}, 0, as), 0u);
        return memory().load32(area + 16);
    }
    std::vector<std::uint32_t> words(std::uint32_t address, std::uint32_t count) {
        std::vector<std::uint32_t> out;
        for (std::uint32_t i = 0; i < count; ++i) {
            out.push_back(memory().load32(address + 4 * i));
        }
        return out;
    }
    // Returns a copy with the newest line last, so callers must take both ends of a range from one
    // result.
    std::vector<std::string> log() { return services().diagnostics.recent(DiagnosticCalls::kRingSize); }

    ScriptedGuest guest;
    std::vector<std::function<void(strata::Runtime &, strata::AllegrexContext &)>> ops;
};

// The low mode bit chooses between needing every requested bit and needing one of them; 0x10 and
// 0x20 choose what a passed test clears. With pattern 0b0111 and bits 0b0011, mode 0x20 leaves
// 0b0100, while 0x10 leaves 0.
TEST(PatternTest, ModesAndClearing) {
    struct Case {
        std::uint32_t pattern, bits, mode;
        bool passed;
        std::uint32_t after;
    };
    const std::vector<Case> cases = {
        {0b0110, 0b0011, 0x00, false, 0b0110}, // and: one bit missing
        {0b0111, 0b0011, 0x00, true, 0b0111},  // and
        {0b0110, 0b0011, 0x01, true, 0b0110},  // or
        {0b0100, 0b0011, 0x01, false, 0b0100}, // or: none there
        {0b0111, 0b0011, 0x10, true, 0},       // clear all
        {0b0111, 0b0011, 0x20, true, 0b0100},  // clear the requested bits
        {0b0110, 0b0011, 0x31, true, 0},       // or, 0x10 wins over 0x20
        {0b0110, 0b0011, 0x30, false, 0b0110}, // a failed test clears nothing
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(strata::hex32(c.mode) + " " + strata::hex32(c.bits));
        const orv::PatternTest test = orv::KernelSignals::pattern_test(c.pattern, c.bits, c.mode);
        EXPECT_EQ(test.passed, c.passed);
        // The reported pattern is the one before clearing, whether the test passed or not.
        EXPECT_EQ(test.reported, c.pattern);
        EXPECT_EQ(test.after, c.after);
    }
}

// The rows share one set of objects, so a refusal that changed something could spoil a later row
// as well as the state checks at the end. Numbers such as 999 stand for objects that don't exist,
// and the calls run as thread 1 unless another is given.
TEST(SyncHandlers, RefusalCodes) {
    Harness h;
    const std::uint32_t flag = h.event(0, 0b0100);
    // With count 1 and maximum 2, signalling 2 would make 3 and is refused, polling for 2 is
    // merely short, and asking for 3 could not be met at any count.
    const std::uint32_t sem = h.sema(0, 1, 2);
    // Count 1 plus a signal of 0x7FFFFFFF passes the signed 32-bit range; the sum must be refused
    // and not wrap to a negative count that looks below the maximum.
    const std::uint32_t big = h.sema(0, 1, 0x7FFFFFFF);
    const std::uint32_t plain = h.mutex(0, 1);
    // Held twice by thread 1. Locking 0x7FFFFFFE more would reach 0x80000000, one past the largest
    // signed count, and unlocking 3 exceeds the 2 held.
    const std::uint32_t recursive = h.mutex(0x200, 2);
    // Owned by thread 9, so the same unlock that thread 1 may do on its own mutex is refused here.
    const std::uint32_t held_elsewhere = h.mutex(0x200, 1, 9);
    h.lw(kArea, 0, 1);
    h.lw(kArea + 0x40, 0x200, 3);
    h.lw(kArea + 0x80, 0x200, 0);
    // The mutex was created free; writing the count and then the owner makes thread 1 hold it at
    // the largest count. The overflow row passes only if the handler reads the guest's work area
    // and not a host copy.
    h.memory().store32(kArea + 0x80, 0x7FFFFFFF); // the game may write its area
    h.memory().store32(kArea + 0x84, 1);
    const std::uint32_t audio = orv::kAudioCompletionEvent;
    struct Case {
        const char *what;
        KernelHandler *handler;
        // Rows give only the arguments they need; the missing ones are zero.
        Args args;
        std::uint32_t expected;
    };
    const std::vector<Case> cases = {
        {"event attr 0x300", &orv::create_event_flag, {kName, 0x300, 0, 0, 0}, 0x80020191},
        {"event attr 0x100", &orv::create_event_flag, {kName, 0x100, 0, 0, 0}, 0x80020191},
        {"delete no event", &orv::delete_event_flag, {999}, 0x8002019A},
        {"set no event", &orv::set_event_flag, {999, 1}, 0x8002019A},
        {"clear no event", &orv::clear_event_flag, {999, 1}, 0x8002019A},
        {"wait bad mode", &orv::wait_event_flag, {flag, 1, 0x02, 0, 0}, 0x80020195},
        {"wait zero bits", &orv::wait_event_flag, {flag, 0, 0, 0, 0}, 0x800201B1},
        {"wait no event", &orv::wait_event_flag, {999, 1, 0, 0, 0}, 0x8002019A},
        {"poll unmapped out", &orv::poll_event_flag, {flag, 1, 0, kUnmapped}, 0x80000103},
        {"poll bad mode", &orv::poll_event_flag, {flag, 1, 0x40, 0}, 0x80020195},
        {"poll zero bits", &orv::poll_event_flag, {flag, 0, 0, 0}, 0x800201B1},
        {"poll no event", &orv::poll_event_flag, {999, 1, 0, 0}, 0x8002019A},
        {"poll fails", &orv::poll_event_flag, {flag, 0b0011, 0x01, 0}, 0x800201AF},
        {"status no event", &orv::refer_event_flag_status, {999, kRecord}, 0x8002019A},
        {"status unmapped", &orv::refer_event_flag_status, {flag, kUnmapped}, 0x80000103},
        // The scheduler's own audio completion event is not the guest's.
        {"delete audio event", &orv::delete_event_flag, {audio}, 0x8002019A},
        {"set audio event", &orv::set_event_flag, {audio, 1}, 0x8002019A},
        {"clear audio event", &orv::clear_event_flag, {audio, 0}, 0x8002019A},
        {"wait audio event", &orv::wait_event_flag, {audio, 1, 0, 0, 0}, 0x8002019A},
        {"poll audio event", &orv::poll_event_flag, {audio, 1, 0, 0}, 0x8002019A},
        {"status audio event", &orv::refer_event_flag_status, {audio, kRecord}, 0x8002019A},
        {"sema attr", &orv::create_sema, {kName, 0x200, 0, 1, 0}, 0x80020191},
        {"sema initial above max", &orv::create_sema, {kName, 0, 3, 2, 0}, 0x800201BD},
        {"sema negative initial", &orv::create_sema, {kName, 0, 0xFFFFFFFF, 2, 0}, 0x800201BD},
        {"sema max 0", &orv::create_sema, {kName, 0, 0, 0, 0}, 0x800201BD},
        {"delete no sema", &orv::delete_sema, {999}, 0x80020199},
        {"signal no sema", &orv::signal_sema, {999, 1}, 0x80020199},
        {"signal 0", &orv::signal_sema, {sem, 0}, 0x800201BD},
        {"signal past max", &orv::signal_sema, {sem, 2}, 0x800201AE},
        {"signal overflow", &orv::signal_sema, {big, 0x7FFFFFFF}, 0x800201AE},
        {"wait no sema", &orv::wait_sema, {999, 1}, 0x80020199},
        {"wait 0", &orv::wait_sema, {sem, 0}, 0x800201BD},
        {"wait above max", &orv::wait_sema, {sem, 3}, 0x800201BD},
        {"poll 0 before lookup", &orv::poll_sema, {999, 0}, 0x800201BD},
        {"poll no sema", &orv::poll_sema, {999, 1}, 0x80020199},
        {"poll above max", &orv::poll_sema, {sem, 3}, 0x800201BD},
        {"poll short", &orv::poll_sema, {sem, 2}, 0x800201AD},
        {"status no sema", &orv::refer_sema_status, {999, kRecord}, 0x80020199},
        {"cancel no sema", &orv::cancel_sema, {999, 0, 0}, 0x80020199},
        {"cancel above max", &orv::cancel_sema, {sem, 3, 0}, 0x800201BD},
        {"mutex count 2", &orv::create_mutex, {kName, 0, 2, 0}, 0x800201BD},
        {"mutex negative", &orv::create_mutex, {kName, 0x200, 0xFFFFFFFF, 0}, 0x800201BD},
        {"delete no mutex", &orv::delete_mutex, {999}, 0x800201C3},
        {"lock no mutex", &orv::lock_mutex, {999, 1}, 0x800201C3},
        {"lock 0", &orv::lock_mutex, {plain, 0}, 0x800201BD},
        {"lock 2 plain", &orv::lock_mutex, {plain, 2}, 0x800201BD},
        {"lock again", &orv::lock_mutex, {plain, 1}, 0x800201C8},
        {"lock overflow", &orv::lock_mutex, {recursive, 0x7FFFFFFE}, 0x800201C6},
        {"unlock no mutex", &orv::unlock_mutex, {999, 1}, 0x800201C3},
        {"unlock 0", &orv::unlock_mutex, {recursive, 0}, 0x800201BD},
        {"unlock not owner", &orv::unlock_mutex, {held_elsewhere, 1}, 0x800201C5},
        {"unlock too much", &orv::unlock_mutex, {recursive, 3}, 0x800201C7},
        {"lw no name", &orv::create_lw_mutex, {kArea + 0x100, 0, 0, 0, 0}, 0x80020001},
        {"lw misaligned", &orv::create_lw_mutex, {kArea + 0x102, kName, 0, 0, 0}, 0x800200D3},
        {"lw unmapped", &orv::create_lw_mutex, {kUnmapped, kName, 0, 0, 0}, 0x800200D3},
        {"lw count 2 plain", &orv::create_lw_mutex, {kArea + 0x100, kName, 0, 2, 0}, 0x800201BD},
        {"lw lookup misaligned", &orv::lock_lw_mutex, {kArea + 2, 1}, 0x8000020D},
        {"lw delete unmapped", &orv::delete_lw_mutex, {kUnmapped}, 0x8000020D},
        {"lw unknown area", &orv::lock_lw_mutex, {kArea + 0x200, 1}, 0x800201CA},
        {"lw lock 0", &orv::lock_lw_mutex, {kArea, 0}, 0x800201BD},
        {"lw lock again", &orv::lock_lw_mutex, {kArea, 1}, 0x800201CF},
        {"lw lock overflow", &orv::lock_lw_mutex, {kArea + 0x80, 1}, 0x800201CD},
        {"lw unlock too much", &orv::unlock_lw_mutex, {kArea + 0x40, 4}, 0x800201CE},
        {"lw unlock 2 plain", &orv::unlock_lw_mutex, {kArea, 2}, 0x800201BD},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Both sides are turned into hex text, so a mismatch prints the error codes readably.
        EXPECT_EQ(strata::hex32(h.call(c.handler, c.args)), strata::hex32(c.expected));
    }
    // Refusals change nothing.
    EXPECT_EQ(h.services().kernel_signals.events.at(flag).bits, 0b0100u);
    EXPECT_EQ(h.services().kernel_signals.semaphores.at(sem).count, 1);
    EXPECT_EQ(h.services().kernel_signals.semaphores.at(big).count, 1);
    EXPECT_EQ(h.services().kernel_mutexes.mutexes.at(recursive).lock_count, 2u);
    // Still locked once by thread 1, with attribute 0 and no waiters: the refused lock and unlock
    // rows left the area as it was.
    EXPECT_EQ(h.words(kArea, 5), (std::vector<std::uint32_t>{1, 1, 0, 0, h.memory().load32(kArea + 16)}));
    // Unlocks by another thread or of a free one.
    EXPECT_EQ(h.call(&orv::unlock_lw_mutex, {kArea, 1}, 0, 5), 0x800201CCu);
    // `plain` is still held by thread 1, so thread 5 gets the not-owner code.
    EXPECT_EQ(h.call(&orv::unlock_mutex, {plain, 1}, 0, 5), 0x800201C5u);
    // A creation that fails still used its uid.
    const std::uint32_t next = h.services().next_object_uid;
    EXPECT_EQ(h.sema(0, 0, 0), 0x800201BDu);
    EXPECT_EQ(h.sema(0, 0, 1), next + 1);
}

TEST(SyncHandlers, LogLinesOfRefusalsAndCreations) {
    Harness h;
    const std::uint32_t m = h.mutex(0, 0);
    h.call(&orv::unlock_mutex, {m, 1});
    // The handler value 1 selects the callback variant, which shows in the log as LockMutexCB.
    h.call(&orv::lock_mutex, {999, 1}, 1);
    const std::uint32_t s = h.sema(0x100, 0, 4);
    h.call(&orv::wait_sema, {s, 9});
    // A count of -1 asks for the initial count, which was 0 here. No thread is waiting, so the log
    // reports none cancelled.
    h.call(&orv::cancel_sema, {s, 0xFFFFFFFF, kOut});
    h.lw(kArea, 0, 0);
    const std::uint32_t f = h.event(0, 0);
    h.call(&orv::delete_event_flag, {f});
    // Immediate successes leave one line in 65536.
    h.call(&orv::signal_sema, {s, 2});
    // The next two successes bring the counter to 0xFFFF and then 0x10000, which is 65536. Just
    // the second writes a line: the signal of 2 left 1 after the first wait and 0 after the
    // second, and the expected line has remaining=0.
    h.services().wait_sema_successes = 0xFFFE;
    h.call(&orv::wait_sema, {s, 1});
    h.call(&orv::wait_sema, {s, 1});
    const Trace expected = {
        "CreateMutex uid=" + std::to_string(m) + " name=object",
        "UnlockMutex uid=" + std::to_string(m) + " thread=1 result=0x800201C5",
        "LockMutexCB uid=999 thread=1 result=0x800201C3",
        "CreateSema uid=" + std::to_string(s) + " name=object",
        "WaitSemaDiagnostic uid=1 object=" + std::to_string(s) +
            " requested=9 result=0x800201BD remaining=0 ra=0x00000000 interrupts_enabled=1",
        "CancelSema uid=" + std::to_string(s) + " requested=-1 restored_count=0 cancelled_waiters=0",
        "CreateLwMutex uid=" + std::to_string(s + 1) + " area=0x08C00400 name=object result=0x00000000",
        "CreateEventFlag uid=" + std::to_string(f) + " name=object",
        "EncoreDeleteEventFlag uid=" + std::to_string(f) + " released_waiters=0",
        "WaitSemaDiagnostic uid=1 object=" + std::to_string(s) +
            " requested=1 result=0x00000000 remaining=0 ra=0x00000000 interrupts_enabled=1",
    };
    const Trace &lines = h.log();
    // Compares the last lines, as many as are expected, so earlier lines don't matter. An extra
    // line between the expected ones would still shift the range and fail.
    EXPECT_EQ(Trace(lines.end() - static_cast<std::ptrdiff_t>(expected.size()), lines.end()), expected);
}

// The caller puts its buffer size in the first word, and that decides how much is written. Event
// flags and semaphores treat a short size differently, so each has its own rows.
TEST(SyncHandlers, StatusRecords) {
    Harness h;
    const std::uint32_t flag = h.event(0x201, 0x0F);
    // The initial pattern stays 0x0F in the record while the current one becomes 0x0F | 0x30 =
    // 0x3F.
    h.call(&orv::set_event_flag, {flag, 0x30});
    const std::uint32_t sem = h.sema(0x100, 1, 5);
    // Gives the record three different numbers: initial count 1, current count 3 and maximum 5.
    h.call(&orv::signal_sema, {sem, 2});

    struct Case {
        KernelHandler *handler;
        std::uint32_t uid, size;
        std::vector<std::uint32_t> words; // what the record area holds after the call
    };
    // Guest words are little-endian, so the first letter of the name is the lowest byte. The name
    // field takes eight words, with zeros after the text.
    const std::uint32_t name = 0x656A626F; // "obje"
    const std::uint32_t rest = 0x00007463; // "ct"
    const std::uint32_t fill = 0xCCCCCCCC;
    // A full event record is 52 bytes, or 13 words, so the fill must survive in the 14th even when
    // 200 bytes are offered. With size 8 two words are written, yet the first still gives the full
    // 52. A semaphore size of 0 writes nothing at all.
    const std::vector<Case> cases = {
        {&orv::refer_event_flag_status, flag, 52, {52, name, rest, 0, 0, 0, 0, 0, 0, 0x201, 0x0F, 0x3F, 0, fill}},
        {&orv::refer_event_flag_status, flag, 8, {52, name, fill}},
        {&orv::refer_event_flag_status, flag, 200, {52, name, rest, 0, 0, 0, 0, 0, 0, 0x201, 0x0F, 0x3F, 0, fill}},
        {&orv::refer_sema_status, sem, 56, {56, name, rest, 0, 0, 0, 0, 0, 0, 0x100, 1, 3, 5, 0, fill}},
        {&orv::refer_sema_status, sem, 0, {0, fill}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        for (std::uint32_t i = 0; i < 64; ++i) {
            // The fill makes untouched words visible; the size goes in afterwards, since the fill
            // covers its word too.
            h.memory().store32(kRecord + 4 * i, fill);
        }
        h.memory().store32(kRecord, c.size);
        EXPECT_EQ(h.call(c.handler, {c.uid, kRecord}), 0u);
        EXPECT_EQ(h.words(kRecord, static_cast<std::uint32_t>(c.words.size())), c.words);
    }
    h.memory().store32(kRecord, 3);
    // Three bytes can't hold even the size word, and the call is refused with a code.
    EXPECT_EQ(h.call(&orv::refer_event_flag_status, {flag, kRecord}), 0x80000104u);
    // The newest line comes from a semaphore, so the refused event flag call just before added
    // none.
    EXPECT_EQ(h.log().back(), "ReferSemaStatus uid=" + std::to_string(sem) + " count=3 waiters=0 requested=56");
}

// These calls end the run with a message in place of an error code, so the stop reason is checked
// and v0 is ignored. The event wait rows also have a bad mode and uid 0, which shows that the
// output pointer is checked before either.
TEST(SyncHandlers, StopsOfPathsNotImplemented) {
    struct Case {
        KernelHandler *handler;
        Args args;
        std::uint32_t value;
        std::string text;
    };
    const std::vector<Case> cases = {
        {&orv::create_event_flag, {kName, 0, 0, kOut, 0}, 0, "CreateEventFlag options not implemented"},
        {&orv::create_sema, {kName, 0, 0, 1, kOut}, 0, "CreateSema options not implemented"},
        {&orv::create_mutex, {kName, 0, 0, kOut, 0}, 0, "CreateMutex options not implemented"},
        {&orv::create_mutex, {kName, 0x400, 0, 0, 0}, 0, "CreateMutex unsupported attribute behavior"},
        {&orv::create_lw_mutex, {kArea, kName, 0, 0, kOut}, 0, "CreateLwMutex options require native adaptation"},
        {&orv::create_lw_mutex, {kArea, kName, 0x1, 0, 0}, 0, "CreateLwMutex unsupported attribute behavior"},
        {&orv::wait_event_flag, {0, 1, 0x02, kUnmapped, 0}, 0, "WaitEventFlag invalid output pointer"},
        {&orv::wait_event_flag, {0, 1, 0x02, kUnmapped, 0}, 1, "WaitEventFlagCB invalid output pointer"},
        {&orv::refer_sema_status, {0, 0}, 0, "ReferSemaStatus invalid output pointer"},
        {&orv::refer_sema_status, {0, kRecord}, 1, "ReferSemaStatus short-buffer copy extent requires measurement"},
        {&orv::refer_sema_status, {0, 0x09FFFFF0}, 2, "ReferSemaStatus output outside mapped memory"},
        {&orv::cancel_sema, {0, 0, kUnmapped}, 0, "CancelSema invalid waiter output pointer"},
        {&orv::register_sub_interrupt, {30, 16, 0x08900000, 0}, 0, "ENCORE unsupported subinterrupt registration"},
        {&orv::register_sub_interrupt, {29, 1, 0x08900000, 0}, 0, "ENCORE unsupported subinterrupt registration"},
        {&orv::register_sub_interrupt, {30, 1, 0x08900002, 0}, 0, "ENCORE unsupported subinterrupt registration"},
        {&orv::dcache_range, {0x09FFFF00, 0x200}, 0x3EE30821, "Dcache range outside mapped memory"},
        {&orv::kernel_memset, {kUnmapped, 0, 4}, 0, "KernelMemset invalid destination"},
        {&orv::kernel_memcpy, {kOut, kUnmapped, 4}, 0, "KernelMemcpy invalid memory range"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // A fresh harness for each row, because a stop reason left by one row would otherwise be
        // seen by the next.
        Harness h;
        Args args = c.args;
        // The uid is not known when the table is built, so it is filled in here. For these rows
        // the value column is not a handler value but picks what is written as the record size.
        if (c.handler == &orv::refer_sema_status) {
            args[0] = h.sema(0, 0, 1);
            if (c.value == 1) {
                // Eight bytes is enough for a partial event flag record, but for a semaphore such
                // a short size stops the run.
                h.memory().store32(kRecord, 8);
            } else if (c.value == 2) {
                // The size word itself fits at 0x09FFFFF0, but 56 bytes from there reach
                // 0x0A000028, past the end of guest RAM.
                h.memory().store32(args[1], 56);
            }
        }
        if (c.handler == &orv::cancel_sema) {
            args[0] = h.sema(0, 0, 1);
        }
        // The setup number must not reach the status handler, so it gets 0; other handlers get
        // their own value.
        const std::uint32_t value = c.handler == &orv::refer_sema_status ? 0 : c.value;
        h.call(c.handler, args, value);
        EXPECT_EQ(h.guest.sample.runtime.stop_reason(), c.text);
    }
}

TEST(SyncHandlers, WaitAndPollReportThePatternBeforeClearing) {
    Harness h;
    const std::uint32_t flag = h.event(0, 0b0110);
    h.memory().store32(kOut, 0xAAAAAAAA);
    // Mode 0x31 needs one of the bits in 0b0011 and finds 0b0010. The guest receives the old
    // pattern 0b0110, and the flag is then cleared to 0.
    EXPECT_EQ(h.call(&orv::wait_event_flag, {flag, 0b0011, 0x31, kOut, 0}), 0u);
    EXPECT_EQ(h.memory().load32(kOut), 0b0110u);
    EXPECT_EQ(h.services().kernel_signals.events.at(flag).bits, 0u);
    // An illegal mode still stores 0 at the pattern address.
    h.memory().store32(kOut, 0xAAAAAAAA);
    EXPECT_EQ(h.call(&orv::wait_event_flag, {flag, 1, 0x02, kOut, 0}), 0x80020195u);
    EXPECT_EQ(h.memory().load32(kOut), 0u);
    // A failing poll reports the pattern and changes nothing.
    h.call(&orv::set_event_flag, {flag, 0b1000});
    // Bit 0 is not in 0b1000, so the poll fails, and the clear-all mode has no effect.
    EXPECT_EQ(h.call(&orv::poll_event_flag, {flag, 0b0001, 0x10, kOut}), 0x800201AFu);
    EXPECT_EQ(h.memory().load32(kOut), 0b1000u);
    // The argument is the mask of bits to keep: all ones keeps 0b1000, and 0 clears the flag.
    EXPECT_EQ(h.call(&orv::clear_event_flag, {flag, 0xFFFFFFFF}), 0u);
    EXPECT_EQ(h.services().kernel_signals.events.at(flag).bits, 0b1000u);
    EXPECT_EQ(h.call(&orv::clear_event_flag, {flag, 0}), 0u);
    EXPECT_EQ(h.services().kernel_signals.events.at(flag).bits, 0u);
}

TEST(SyncHandlers, LightweightMutexWorkArea) {
    Harness h;
    // Nonzero filler shows that creation writes eight words, including the last three, which
    // become 0.
    for (std::uint32_t i = 0; i < 8; ++i) {
        h.memory().store32(kArea + 4 * i, 0x55555555);
    }
    // Thread 7 creates it locked twice. The area then holds count, owner, attribute, waiter count
    // and uid, in that order.
    const std::uint32_t uid = h.lw(kArea, 0x200, 2, 7);
    EXPECT_EQ(h.words(kArea, 8), (std::vector<std::uint32_t>{2, 7, 0x200, 0, uid, 0, 0, 0}));
    // The uncached alias finds the same mutex.
    EXPECT_EQ(h.call(&orv::lock_lw_mutex, {kArea + 0x40000000, 1}, 0, 7), 0u);
    // The lock through the alias raised the count from 2 to 3, so unlocking 3 frees the mutex in
    // one call and resets the owner to 0.
    EXPECT_EQ(h.call(&orv::unlock_lw_mutex, {kArea, 3}, 0, 7), 0u);
    EXPECT_EQ(h.words(kArea, 2), (std::vector<std::uint32_t>{0, 0}));
    EXPECT_EQ(h.call(&orv::delete_lw_mutex, {kArea}), 0u);
    // Deletion leaves the attribute but sets the owner and uid words to 0xFFFFFFFF; the lock that
    // follows no longer finds a mutex here.
    EXPECT_EQ(h.words(kArea, 5), (std::vector<std::uint32_t>{0, 0xFFFFFFFF, 0x200, 0, 0xFFFFFFFF}));
    EXPECT_EQ(h.call(&orv::lock_lw_mutex, {kArea, 1}), 0x800201CAu);
    // A negative count written by the game ends the run.
    const std::uint32_t other = h.lw(kArea + 0x40, 0, 0);
    h.memory().store32(kArea + 0x40, 0xFFFFFFFF);
    EXPECT_THROW(h.call(&orv::lock_lw_mutex, {kArea + 0x40, 1}), std::runtime_error);
    // The uid is already used by a live mutex, which is an error in the host and not a code for
    // the guest, so it throws.
    EXPECT_THROW(h.services().kernel_lw_mutexes.create(other, kArea + 0x80, "x", 0, 0, 1), std::runtime_error);
    // At this level an unsupported attribute returns a code; the handler tested earlier stops the
    // run for its own such case.
    EXPECT_EQ(h.services().kernel_lw_mutexes.create(90, kArea + 0x80, "x", 0x400, 0, 1), 0x80020191u);
}

// ---- blocking, with scripted threads ------------------------------------------

TEST(SyncWaits, SemaphoreServesAWaiterThatAsksForLessFirst) {
    Harness h;
    const std::uint32_t sem = h.sema(0, 0, 5);
    h.guest.thread(0x20, {h.step(&orv::wait_sema, {sem, 3, 0}), mark("three", false, true), ret()});
    h.guest.thread(0x20, {h.step(&orv::wait_sema, {sem, 1, 0}), mark("one", false, true), ret()});
    // The first signal makes the count 2. The waiter for 3 is first in line but can't be served,
    // so the waiter for 1 is, leaving 1. The second signal brings the count to 3 and serves the
    // other. Both waiters have the better priority, 0x20, so their marks come before the
    // signaller's own.
    h.guest.thread(0x30, {h.step(&orv::signal_sema, {sem, 2}), mark("signalled"), h.step(&orv::signal_sema, {sem, 2}),
                          mark("signalled again"), ret()});
    EXPECT_EQ(h.guest.run(), kDeadlock);
    EXPECT_EQ(h.guest.trace, (Trace{"one v0=0x00000000", "signalled", "three v0=0x00000000", "signalled again"}));
    EXPECT_EQ(h.services().kernel_signals.semaphores.at(sem).count, 0);
}

TEST(SyncWaits, MutexWaitersInFifoOrPriorityOrder) {
    for (const std::uint32_t attr : {0x000u, 0x100u}) {
        SCOPED_TRACE(attr);
        Harness h;
        // 0x100 chooses waking by priority in place of arrival order, and 0x200 allows the owner
        // to lock again.
        const std::uint32_t m = h.mutex(attr | 0x200, 0);
        const Step lock = h.step(&orv::lock_mutex, {m, 1, 0});
        const Step unlock = h.step(&orv::unlock_mutex, {m, 1});
        const Step delay = call(kDelay, 100);
        // The owner locks three times; two waiters queue, the later one with
        // better priority; two unlocks leave it owned, the third hands it on.
        h.guest.thread(0x10,
                       {lock, lock, lock, delay, unlock, unlock, mark("partly"), delay, unlock, mark("freed"), ret()});
        // Despite its worse priority this thread queues first, because the other one sleeps for 10
        // before it locks. That makes arrival order and priority order differ. The owner at 0x10
        // outranks both, so "freed" comes before either waiter's mark.
        h.guest.thread(0x30, {lock, mark("low", false, true), unlock, ret()});
        h.guest.thread(0x20, {call(kDelay, 10), lock, mark("high", false, true), unlock, ret()});
        EXPECT_EQ(h.guest.run(), kDeadlock);
        const Trace fifo{"partly", "freed", "low v0=0x00000000", "high v0=0x00000000"};
        const Trace priority{"partly", "freed", "high v0=0x00000000", "low v0=0x00000000"};
        EXPECT_EQ(h.guest.trace, attr == 0 ? fifo : priority);
    }
}

TEST(SyncWaits, LightweightMutexIsHandedToItsWaiterAndCountsWaitersInTheArea) {
    Harness h;
    const std::uint32_t uid = h.lw(kArea, 0, 0);
    // Read by a scripted step while the run is under way; the waiter count is back to 0 by the
    // time the run ends.
    std::uint32_t waiters_seen = 0;
    // This operation is no handler, so it goes into ops directly and its step is made from the
    // index. It captures a local by reference and must run before the test returns.
    h.ops.push_back(
        [&](strata::Runtime &, strata::AllegrexContext &) { waiters_seen = h.memory().load32(kArea + 12); });
    const Step look = Harness::call_step(static_cast<std::uint32_t>(h.ops.size() - 1));
    const std::uint32_t owner =
        h.guest.thread(0x10, {h.step(&orv::lock_lw_mutex, {kArea, 1, 0}), call(kDelay, 100), look,
                              h.step(&orv::unlock_lw_mutex, {kArea, 1}), mark("released"), ret()});
    const std::uint32_t waiter =
        h.guest.thread(0x20, {h.step(&orv::lock_lw_mutex, {kArea, 1, 0}), mark("taken", false, true), ret()});
    EXPECT_EQ(h.guest.run(), kDeadlock);
    EXPECT_EQ(waiters_seen, 1u);
    EXPECT_EQ(h.guest.trace, (Trace{"released", "taken v0=0x00000000"}));
    // The unlock passes ownership straight to the waiter: count 1, its uid as owner, no waiters
    // left. The waiter ends without unlocking, so this state remains to be read.
    EXPECT_EQ(h.words(kArea, 5), (std::vector<std::uint32_t>{1, waiter, 0, 0, uid}));
    EXPECT_NE(owner, waiter);
}

TEST(SyncWaits, DeleteCancelAndTimeoutEndWaitsWithTheirCodes) {
    Harness h;
    // Attribute 0x200 lets two threads wait on the flag together; without it the second would be
    // refused.
    const std::uint32_t flag = h.event(0x200, 0);
    const std::uint32_t sem = h.sema(0, 0, 1);
    // Thread 99 does not exist in this run, so the mutex is never unlocked and the lock below has
    // to wait. The lightweight mutex is held in the same way.
    const std::uint32_t m = h.mutex(0, 1, 99);
    h.lw(kArea, 0, 1, 99);
    // The time-out is passed by address, in microseconds; no other thread touches that mutex, so
    // its wait ends at 500.
    h.memory().store32(kTimeout, 500);
    h.guest.thread(0x20, {h.step(&orv::wait_event_flag, {flag, 1, 0, kOut, 0}), mark("flag", false, true), ret()});
    h.guest.thread(0x20, {h.step(&orv::wait_event_flag, {flag, 2, 0, 0, 0}), mark("flag2", false, true), ret()});
    h.guest.thread(0x20, {h.step(&orv::wait_sema, {sem, 1, 0}), mark("sema", false, true), ret()});
    h.guest.thread(0x20, {h.step(&orv::lock_mutex, {m, 1, 0}), mark("mutex", false, true), ret()});
    h.guest.thread(0x20, {h.step(&orv::lock_lw_mutex, {kArea, 1, kTimeout}), mark("lw", true, true), ret()});
    const std::uint32_t out = kOut + 4;
    // The waiters have priority 0x20, so they are blocked before this thread at 0x30 starts. Each
    // delete or cancel wakes threads that outrank it, which is why "done" follows their marks.
    h.guest.thread(0x30, {h.step(&orv::delete_event_flag, {flag}), h.step(&orv::cancel_sema, {sem, 1, out}),
                          h.step(&orv::delete_mutex, {m}), mark("done"), ret()});
    // Threads created above have not run yet, so the marker is in place before any wait could
    // write a pattern.
    h.memory().store32(kOut, 0xAAAAAAAA);
    EXPECT_EQ(h.guest.run(), kDeadlock);
    EXPECT_EQ(h.guest.trace, (Trace{"flag v0=0x800201B5", "flag2 v0=0x800201B5", "sema v0=0x800201A9",
                                    "mutex v0=0x800201B5", "done", "lw@500 v0=0x800201A8"}));
    EXPECT_EQ(h.memory().load32(kOut), 0xAAAAAAAAu); // a deleted flag writes no pattern
    // The cancel stores the number of waiters it ended.
    EXPECT_EQ(h.memory().load32(out), 1u);
    EXPECT_EQ(h.services().kernel_signals.semaphores.at(sem).count, 1); // waiters are not given the count
    // A wait that times out must also take itself off the waiter count in the work area.
    EXPECT_EQ(h.memory().load32(kArea + 12), 0u);
}

TEST(SyncWaits, ASecondWaiterOnASingleWaiterFlagIsRefused) {
    Harness h;
    const std::uint32_t flag = h.event(0, 0);
    h.guest.thread(0x20, {h.step(&orv::wait_event_flag, {flag, 1, 0, 0, 0}), mark("first", false, true), ret()});
    // The refused thread does not block but carries on, so it can set the bit that wakes the first
    // one. Had it been queued, neither would have woken.
    h.guest.thread(0x20, {h.step(&orv::wait_event_flag, {flag, 1, 0, 0, 0}), mark("second", false, true),
                          h.step(&orv::set_event_flag, {flag, 1}), ret()});
    EXPECT_EQ(h.guest.run(), kDeadlock);
    EXPECT_EQ(h.guest.trace, (Trace{"second v0=0x800201B0", "first v0=0x00000000"}));
}

// A wait ended by a delete while its thread runs a callback inside the wait
// keeps the delete's result; the object is gone, so a later wake-up of its
// waiters changes nothing.
TEST(SyncWaits, DeleteEndsAWaitWhoseThreadRunsACallbackAndTheResultStays) {
    struct Case {
        KernelHandler *remove;
        WaitKind kind;
        std::uint32_t result;
    };
    for (const Case &c : {Case{&orv::delete_event_flag, WaitKind::EventFlag, 0x800201B5},
                          Case{&orv::delete_sema, WaitKind::Semaphore, 0x800201B5},
                          Case{&orv::cancel_sema, WaitKind::Semaphore, 0x800201A9},
                          Case{&orv::delete_mutex, WaitKind::Mutex, 0x800201B5}}) {
        Harness h;
        // Each object starts in a state where a wait for 1 can't succeed: no bits set, count 0, or
        // locked by thread 99.
        const std::uint32_t uid = c.kind == WaitKind::EventFlag   ? h.event(0, 0)
                                  : c.kind == WaitKind::Semaphore ? h.sema(0, 0, 1)
                                                                  : h.mutex(0, 1, 99);
        // The waiting thread is built by hand and not scheduled, so the test can hold it in the
        // middle of a callback, between the delete and the wake-up.
        Thread &thread = h.services().threads[50];
        thread.uid = 50;
        thread.started = true;
        thread.wait_kind = c.kind;
        thread.wait_object = uid;
        thread.wait_value = 1;
        thread.in_callback = true;
        // For the cancel, the two zeros mean a new count of 0 and no address for the waiter count.
        EXPECT_EQ(h.call(c.remove, {uid, 0, 0}), 0u);
        EXPECT_EQ(thread.wait_kind, WaitKind::None);
        EXPECT_EQ(thread.context.gpr[2], c.result);
        thread.in_callback = false; // the callback returns
        // A wait still registered here would be served or given a new result, overwriting the code
        // saved in the thread's v0.
        h.services().wake_waiters(c.kind, uid);
        // Unlike the deletes, a cancel leaves the semaphore alive, so a real signal can follow. It
        // must not go to the thread whose wait has ended.
        if (c.kind == WaitKind::Semaphore && c.remove == &orv::cancel_sema) {
            h.call(&orv::signal_sema, {uid, 1});
        }
        EXPECT_EQ(thread.context.gpr[2], c.result);
    }
}

// ---- interrupt state -------------------------------------------------------------

TEST(Interrupts, SuspendResumeTransitionsAndTheAnomalyReport) {
    Harness h;
    // The result is the state before the call: 1 while enabled, then 0 for the nested suspend.
    // Passing that 0 back to resume keeps interrupts disabled, so nested pairs work.
    EXPECT_EQ(h.call(&orv::cpu_suspend_interrupts, {}), 1u);
    EXPECT_EQ(h.call(&orv::cpu_suspend_interrupts, {}), 0u); // already disabled: no transition
    EXPECT_EQ(h.call(&orv::cpu_resume_interrupts, {0}), 0xDEADBEEFu);
    EXPECT_FALSE(h.services().interrupts_enabled);
    h.call(&orv::cpu_resume_interrupts, {1});
    EXPECT_TRUE(h.services().interrupts_enabled);
    // Four calls but two records: the second suspend and the resume with 0 changed nothing.
    ASSERT_EQ(h.services().interrupt_transitions.size(), 2u);
    EXPECT_EQ(h.services().interrupt_transitions[0],
              "CpuSuspendIntrTransition elapsed_us=0 uid=1 ra=0x00000000 arg=0x00000000 enabled=0 callback_depth=0 "
              "cri_depth=0 cri_saved_mask=0");
    EXPECT_TRUE(h.services().interrupt_transitions[1].starts_with("CpuResumeIntrTransition elapsed_us=0 uid=1 ra="));
    EXPECT_TRUE(
        h.services().interrupt_transitions[1].ends_with(" arg=0x00000001 enabled=1 callback_depth=0 cri_depth=0 "
                                                        "cri_saved_mask=0"));

    // Restoring "disabled" while enabled, outside a callback: reported once.
    h.call(&orv::cpu_resume_interrupts, {0x10});
    // Enabling again sets up the same condition for the next call, so the count of one below shows
    // that a repeat is not reported.
    h.call(&orv::cpu_resume_interrupts, {1});
    h.call(&orv::cpu_resume_interrupts, {0});
    const Trace &lines = h.log();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string &l) { return l.starts_with("InterruptRestoreAnomaly"); }),
              1);
    const auto report = std::find(lines.begin(), lines.end(), "InterruptRestoreAnomaly elapsed_us=0 snapshots=5");
    ASSERT_NE(report, lines.end());
    // The snapshots follow the report line in call order. They are taken before the handler acts:
    // the first shows enabled=1 and the marker still in v0, although that call disabled interrupts
    // and returned 1.
    EXPECT_EQ(report[1], "InterruptImportHistory index=0 observation=1 uid=1 pc=0x00000000 ra=0x00000000 "
                         "result=0xDEADBEEF a0=0x00000000 a1=0x00000000 a2=0x00000000 a3=0x00000000 enabled=1 "
                         "callback_depth=0 cri_depth=0 cri_saved_mask=0");
    // Fifty characters cover the text up to uid=1; the rest of the line is not compared.
    EXPECT_EQ(report[5].substr(0, 50), "InterruptImportHistory index=4 observation=2 uid=1");
    // Frozen snapshots keep the history that led to the report from being replaced by later calls.
    EXPECT_TRUE(h.services().interrupt_snapshots_frozen);
}

TEST(Interrupts, SubInterruptRegistry) {
    Harness h;
    // Enabling needs an earlier registration; the same code comes back when an entry is released
    // twice.
    EXPECT_EQ(h.call(&orv::enable_sub_interrupt, {30, 3}), 0x80020068u);
    EXPECT_EQ(h.call(&orv::register_sub_interrupt, {30, 3, 0x08900000, 7}), 0u);
    EXPECT_EQ(h.log().back(), "EncoreRegisterVblank address=0x08900000");
    EXPECT_EQ(h.call(&orv::register_sub_interrupt, {30, 3, 0x08900000, 7}), 0x80020067u);
    // The key joins both numbers, 30 in the upper half and 3 in the lower. Registration alone
    // leaves the entry disabled, and the refused second registration did not change that.
    EXPECT_FALSE(h.services().sub_interrupts.at(30u << 16 | 3).enabled);
    EXPECT_EQ(h.call(&orv::enable_sub_interrupt, {30, 3}), 0u);
    EXPECT_TRUE(h.services().sub_interrupts.at(30u << 16 | 3).enabled);
    EXPECT_EQ(h.services().sub_interrupts.at(30u << 16 | 3).argument, 7u);
    EXPECT_EQ(h.call(&orv::release_sub_interrupt, {30, 3}), 0u);
    EXPECT_EQ(h.call(&orv::release_sub_interrupt, {30, 3}), 0x80020068u);
}

TEST(Interrupts, KernelMemoryHelpers) {
    Harness h;
    for (std::uint32_t i = 0; i < 16; ++i) {
        h.memory().store8(kOut + i, static_cast<std::uint8_t>(i));
    }
    EXPECT_EQ(h.call(&orv::kernel_memset, {kUnmapped, 0x11, 0}), kUnmapped); // size 0 touches nothing
    // Bytes 0 to 7 move to offsets 2 to 9, giving 00 01 00 01 02 03 04 05 06 07 0A 0B. A plain
    // forward copy would read bytes it had already overwritten and repeat 00 01.
    EXPECT_EQ(h.call(&orv::kernel_memcpy, {kOut + 2, kOut, 8}), kOut + 2);   // overlapping: a move
    EXPECT_EQ(h.words(kOut, 3), (std::vector<std::uint32_t>{0x01000100, 0x05040302, 0x0B0A0706}));
    // The low byte A7 of the fill value is used. Three bytes are written, so the fourth keeps its
    // 01 and ends up as the top byte of the word.
    EXPECT_EQ(h.call(&orv::kernel_memset, {kOut, 0x1A7, 3}), kOut);
    EXPECT_EQ(h.words(kOut, 1), (std::vector<std::uint32_t>{0x01A7A7A7}));
    // The handler value picks which cache operation is logged; v0 is left alone.
    EXPECT_EQ(h.call(&orv::dcache_range, {kOut, 64}, 0x34B9FA9E), 0xDEADBEEFu);
    EXPECT_EQ(h.log().back(), "DcacheWritebackInvalidateRange address=0x08C00100 size=64");
    // With size 0 an unmapped address is accepted and logged, whereas a nonempty range outside
    // memory stops the run.
    h.call(&orv::dcache_range, {kUnmapped, 0}, 0x3EE30821);
    EXPECT_EQ(h.log().back(), "DcacheWritebackRange address=0x00001000 size=0");
}

} // namespace
