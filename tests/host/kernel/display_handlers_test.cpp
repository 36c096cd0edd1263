// The display library's handlers on scripted guests and a scripted clock:
// the vertical-blank count, the plain wait with its per-thread targets and
// catch-up rule, the callback-capable wait, the multi-vblank heartbeat with
// the logic rates 30 and 60, the vblank tick with its sub-interrupt handlers,
// and the refusals that change nothing.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/kernel/display_handlers.hpp"
#include "strata/hex.hpp"
#include "tests/host/kernel/scripted_guest.hpp"

namespace {

using namespace orv::test;
using orv::BootstrapServices;
using Trace = std::vector<std::string>;

// What a run normally ends with here: once the scripted threads have returned, no timed wake-up is
// left and the scheduler reports this text. Tests compare against it to show that the script ran
// to its end.
const std::string kDeadlock = "No runnable guest task and no timed wakeup; pending external event";

// This file's own calls.
constexpr std::uint32_t kPlainWait = 13;
constexpr std::uint32_t kCallbackWait = 14;
constexpr std::uint32_t kMultiWait = 15; // a0 cycles
constexpr std::uint32_t kAdvance = 16;   // moves the scripted clock by a0 us

struct DisplayGuest : ScriptedGuest {
    // Makes the real display handlers callable from guest scripts by registering them under
    // numbers of the test library. The lambdas hold plain pointers to the services and the clock,
    // copied by value because the constructor's locals are gone when a script runs, so both
    // objects must outlive the run.
    DisplayGuest() {
        BootstrapServices *s = services.get();
        const auto add = [&](std::uint32_t call, orv::KernelHandler *body) {
            sample.runtime.register_hle(
                kTestLibrary, call,
                [s, body](strata::Runtime &rt, strata::AllegrexContext &ctx) { body(*s, rt, ctx, 0); });
        };
        add(kPlainWait, &orv::display_wait_vblank);
        add(kCallbackWait, &orv::display_wait_vblank_cb);
        add(kMultiWait, &orv::display_wait_vblank_multi_cb);
        ScriptedClock *c = clock;
        sample.runtime.register_hle(kTestLibrary, kAdvance,
                                    [c](strata::Runtime &, strata::AllegrexContext &ctx) { c->advance(ctx.gpr[4]); });
    }

    // Runs a handler body on the boot context with the given arguments.
    std::uint32_t call_handler(orv::KernelHandler *body, std::uint32_t a0 = 0, std::uint32_t a1 = 0,
                               std::uint32_t a2 = 0, std::uint32_t a3 = 0) {
        strata::AllegrexContext &ctx = sample.runtime.cpu();
        // Puts a recognisable value in v0 first, so that a handler which writes no result cannot
        // pass for one that returned 0.
        ctx.gpr[2] = 0xDEADBEEF;
        ctx.gpr[4] = a0;
        ctx.gpr[5] = a1;
        ctx.gpr[6] = a2;
        ctx.gpr[7] = a3;
        body(*services, sample.runtime, ctx, 0);
        return ctx.gpr[2];
    }
};

// Copies the steps the given number of times and closes the script with one ret(), so callers must
// not add their own. With times at 0 the script is just the return.
std::vector<Step> repeat(std::vector<Step> steps, int times) {
    std::vector<Step> out;
    for (int i = 0; i < times; ++i) {
        out.insert(out.end(), steps.begin(), steps.end());
    }
    out.push_back(ret());
    return out;
}

TEST(DisplayVblankCount, CountsAt5994HertzAndRebasesOnARateChange) {
    DisplayGuest guest;
    orv::NativeDisplay &display = guest.services->display;
    const struct {
        std::uint64_t advance_to;
        std::uint32_t count;
    } at60[] = {{0, 0}, {16683, 0}, {16684, 1}, {1000999, 59}, {1001000, 60}};
    // A vertical blank comes each 1001000 / 60 = 16683.33 us and the count rounds down: at 16683
    // us the first is not complete, at 16684 us it is. The row at 1000999 checks that no error
    // builds up over 60 periods.
    for (const auto &row : at60) {
        guest.clock->now = std::chrono::steady_clock::time_point(std::chrono::seconds(1000)) +
                           std::chrono::microseconds(row.advance_to);
        EXPECT_EQ(guest.call_handler(&orv::display_vblank_count), row.count) << row.advance_to;
    }
    // Logic rate 60: 120 per 1.001 s from the count at the change.
    display.apply_logic_rate(60, guest.services->now_us());
    // The change freezes the 60 counted so far as the base and counts on from the moment of the
    // change. The new period is 1001000 / 120 = 8341.67 us, so 8341 us add nothing and 8342 us add
    // one.
    EXPECT_EQ(display.vblank_base_count, 60u);
    guest.clock->advance(8341);
    EXPECT_EQ(guest.call_handler(&orv::display_vblank_count), 60u);
    guest.clock->advance(1);
    EXPECT_EQ(guest.call_handler(&orv::display_vblank_count), 61u);
    // The count's low 32 bits.
    display.vblank_base_count = 0x1FFFFFFFEull;
    // One vertical blank has passed since the base, so the 64-bit count is 0x1FFFFFFFF and the
    // guest sees its lower half.
    EXPECT_EQ(guest.call_handler(&orv::display_vblank_count), 0xFFFFFFFFu);
}

TEST(DisplayPlainWait, EndsOnConsecutiveVerticalBlanks) {
    DisplayGuest guest;
    guest.thread(0x20, repeat({call(kPlainWait), mark("w", true, true)}, 4));
    EXPECT_EQ(guest.run(), kDeadlock);
    // ceil(n x 1001000 / 60): 16683.3 us apart.
    EXPECT_EQ(guest.trace, (Trace{"w@16684 v0=0x00000000", "w@33367 v0=0x00000000", "w@50050 v0=0x00000000",
                                  "w@66734 v0=0x00000000"}));
    // A wait counts as caught up when its target has already passed on entry. This thread does no
    // work between waits, so each target still lies ahead.
    EXPECT_EQ(guest.services->vblank_caught_up, 0u);
}

TEST(DisplayPlainWait, CatchesUpOnePerCallUpToFourBehindAndResynchronisesAtFive) {
    // The values sit on both sides of the limit: 1 and 4 are caught up, 5 and 7 are given up.
    for (const std::uint32_t behind : {1u, 4u, 5u, 7u}) {
        DisplayGuest guest;
        // After the first wait (ended at vblank 1) the thread works until
        // `behind` more vertical blanks have passed.
        const std::uint32_t work = behind * 16684;
        // After the first wait the thread's next target is vertical blank 2. With behind = 4 the
        // count is 5 when it waits again, so the targets 2, 3, 4 and 5 return at once and the
        // fifth wait sleeps until 6. With behind = 5 the count is 6, the old targets are dropped
        // and the first wait already sleeps until 7.
        guest.thread(0x20, {call(kPlainWait), mark("first", true), call(kAdvance, work), call(kPlainWait),
                            mark("a", true), call(kPlainWait), mark("b", true), call(kPlainWait), mark("c", true),
                            call(kPlainWait), mark("d", true), call(kPlainWait), mark("e", true), ret()});
        EXPECT_EQ(guest.run(), kDeadlock);
        const std::uint64_t start = 16684 + work;
        Trace expected{"first@16684"};
        const std::uint32_t immediate = behind < 5 ? behind : 0;
        std::uint64_t now = start;
        std::uint64_t vblank = 1 + behind;
        for (std::uint32_t i = 0; i < 5; ++i) {
            if (i >= immediate) {
                // From here on a wait really sleeps, to the next vertical blank. Adding 59 before
                // dividing by 60 rounds up to the first whole microsecond at which it has passed:
                // vertical blank 7 gives 7007059 / 60 = 116784.
                ++vblank;
                now = (vblank * 1001000 + 59) / 60;
            }
            expected.push_back(std::string(1, static_cast<char>('a' + i)) + "@" + std::to_string(now));
        }
        EXPECT_EQ(guest.trace, expected) << behind;
        EXPECT_EQ(guest.services->vblank_caught_up, immediate) << behind;
    }
}

TEST(DisplayPlainWait, KeepsEachThreadsTargetApart) {
    DisplayGuest guest;
    // With one shared target B's first wait would aim one vertical blank
    // past A's.
    const std::uint32_t a = guest.thread(0x20, repeat({call(kPlainWait), mark("A", true)}, 2));
    const std::uint32_t b = guest.thread(0x30, repeat({call(kPlainWait), mark("B", true)}, 2));
    EXPECT_EQ(guest.run(), kDeadlock);
    EXPECT_EQ(guest.trace, (Trace{"A@16684", "B@16684", "A@33367", "B@33367"}));
    // The map holds the vertical blank a thread last waited for, by thread id. Both threads end at
    // 2, where a shared target would have moved on with the waits of both.
    EXPECT_EQ(guest.services->vblank_waiters.at(a), 2u);
    EXPECT_EQ(guest.services->vblank_waiters.at(b), 2u);
    EXPECT_EQ(guest.services->vblank_caught_up, 0u);
}

// Run in a process with ORV_LOSSY_VBLANK set (see CMakeLists.txt).
TEST(DisplayLossyVblank, EveryPlainWaitWaitsForTheNextVerticalBlank) {
    // Without the variable the catch-up rule applies and the times below would not hold: the wait
    // before "a" would return at once, at 66736.
    if (std::getenv("ORV_LOSSY_VBLANK") == nullptr) {
        GTEST_SKIP() << "runs with ORV_LOSSY_VBLANK set";
    }
    DisplayGuest guest;
    // The first wait ends at 16684 and the work at 66736, just after vertical blank 4. The three
    // missed ones are not made up: the next waits end at 5 (83417) and 6 (100100).
    guest.thread(0x20, {call(kPlainWait), call(kAdvance, 3 * 16684), call(kPlainWait), mark("a", true),
                        call(kPlainWait), mark("b", true), ret()});
    EXPECT_EQ(guest.run(), kDeadlock);
    EXPECT_EQ(guest.trace, (Trace{"a@83417", "b@100100"}));
    EXPECT_EQ(guest.services->vblank_caught_up, 0u);
}

TEST(DisplayCallbackWait, WaitsForTheNextVblankAtThirtyAndForItsDeadlineAtSixty) {
    DisplayGuest guest;
    guest.thread(0x20, {call(kAdvance, 5000), call(kCallbackWait), mark("30", true), ret()});
    EXPECT_EQ(guest.run(), kDeadlock);
    EXPECT_EQ(guest.trace, (Trace{"30@16684"}));
    EXPECT_EQ(guest.services->vblank_waits[0], 1u);
    // At logic rate 30 the wait follows the vertical-blank count and leaves the deadline unarmed.
    EXPECT_EQ(guest.services->vblank_wait_last_us, 0u);

    DisplayGuest at60;
    // The rate is held in two places, the setting that handlers read and the display's own
    // vertical-blank clock, so tests at 60 set both before the run.
    at60.services->logic_rate.fps = 60;
    at60.services->display.apply_logic_rate(60, 0);
    // The first wait arms the deadline one period on; a wake-up that finds it
    // passed re-arms it 16666 us after itself.
    at60.thread(0x20, {call(kCallbackWait), mark("a", true), call(kCallbackWait), mark("b", true),
                       call(kAdvance, 20000), call(kCallbackWait), mark("c", true), ret()});
    EXPECT_EQ(at60.run(), kDeadlock);
    // The deadlines are 16666 and 33332. The work then ends at 53332, past the next one, so the
    // third wait runs from there: 53332 + 16666 = 69998.
    EXPECT_EQ(at60.trace, (Trace{"a@16666", "b@33332", "c@69998"}));
    EXPECT_EQ(at60.services->vblank_waits[0], 3u);
}

// A registered guest function receives just the runtime and the context, so it reaches the test
// through these pointers. They must be set before the run and are valid only as long as that guest
// lives.
Trace *g_callback_trace = nullptr;
BootstrapServices *g_callback_services = nullptr;

void traced_callback(strata::Runtime &, strata::AllegrexContext &ctx) {
    g_callback_trace->push_back("callback a0=" + std::to_string(ctx.gpr[4]) + "@" +
                                std::to_string(g_callback_services->now_us()));
    ctx.gpr[2] = 0;
    // Jumping to ra is how a guest function returns; without it the caller would not see the
    // callback end.
    ctx.pc = ctx.gpr[31];
}

// A callback of the thread, notified once.
void notify_callback(DisplayGuest &guest, std::uint32_t owner) {
    constexpr std::uint32_t kEntry = 0x08C10000;
    g_callback_trace = &guest.trace;
    g_callback_services = guest.services.get();
    guest.sample.runtime.register_function(kEntry, &traced_callback, "callback");
    const std::uint32_t uid = guest.services->next_object_uid++;
    // The 1 near the end is the pending notification count, which reaches the callback as a0. The
    // owner matters too: the callback runs when that thread enters a callback-capable wait.
    guest.services->callbacks[uid] = BootstrapServices::Callback{uid, kEntry, 0, owner, "cb", 1, 0};
}

TEST(DisplayCallbackWait, RunsTheThreadsCallbacksFirst) {
    DisplayGuest guest;
    const std::uint32_t t = guest.thread(0x20, {call(kAdvance, 5000), call(kCallbackWait), mark("woke", true), ret()});
    notify_callback(guest, t);
    EXPECT_EQ(guest.run(), kDeadlock);
    // The callback runs on entry to the wait, at 5000, and the wait still ends at the first
    // vertical blank after it.
    EXPECT_EQ(guest.trace, (Trace{"callback a0=1@5000", "woke@16684"}));
}

TEST(DisplayMultiWait, ACountBelowOneRunsNoCallbacks) {
    DisplayGuest guest;
    const std::uint32_t t = guest.thread(
        0x20, {call(kMultiWait, 0), mark("refused", false, true), call(kMultiWait, 1), mark("woke", true), ret()});
    notify_callback(guest, t);
    EXPECT_EQ(guest.run(), kDeadlock);
    // The refused call leaves the notification pending, and the valid wait after it delivers it.
    // The clock is still at 0 then, because a refusal takes no scripted time.
    EXPECT_EQ(guest.trace, (Trace{"refused v0=0x80000107", "callback a0=1@0", "woke@16684"}));
}

TEST(DisplayMultiWait, RefusesACountBelowOneAndChangesNothing) {
    // The count is compared as a signed number: the second value is -1 and the third the lowest
    // 32-bit integer. Taken as unsigned they would be huge waits.
    for (const std::uint32_t cycles : {0u, 0xFFFFFFFFu, 0x80000000u}) {
        DisplayGuest guest;
        const std::size_t lines = guest.services->diagnostics.kept().size();
        EXPECT_EQ(guest.call_handler(&orv::display_wait_vblank_multi_cb, cycles), 0x80000107u);
        EXPECT_EQ(guest.services->vblank_waits, (std::array<std::uint64_t, 4>{}));
        EXPECT_EQ(guest.services->logic_rate.logic_ticks, 0u);
        EXPECT_EQ(guest.services->diagnostics.kept().size(), lines);
    }
}

TEST(DisplayMultiWait, AtThirtyMakesTheFixedStepAndWaitsTheGivenVblanks) {
    DisplayGuest guest;
    // The frame index is a global that outlives a guest, so earlier tests in the same process may
    // have moved it; the test checks its growth by one for each heartbeat.
    const std::uint64_t index = orv_logic_frame_index;
    guest.thread(0x20, {call(kAdvance, 5000), call(kMultiWait, 2), mark("2", true), call(kMultiWait, 5),
                        mark("5", true), ret()});
    EXPECT_EQ(guest.run(), kDeadlock);
    // The second vertical blank after the current one, then five more.
    EXPECT_EQ(guest.trace, (Trace{"2@33367", "5@116784"}));
    // The slots count the callback-capable wait without a count, then waits of one, two and more
    // than two vertical blanks; the wait of 5 lands in the last.
    EXPECT_EQ(guest.services->vblank_waits, (std::array<std::uint64_t, 4>{0, 0, 1, 1}));
    EXPECT_EQ(orv_logic_frame_index, index + 2);
    // The step stays at two ticks although the last wait spanned five vertical blanks: at rate 30
    // it does not follow the count asked for.
    EXPECT_EQ(orv_logic_frame_ticks, 2);
    EXPECT_EQ(orv_logic_frame_ticks_f, 2.0f);
    EXPECT_EQ(orv_logic_step30, 1);
    EXPECT_EQ(orv_logic_fps, 30);
    EXPECT_EQ(orv_logic_smooth_factor, 0.5f);
    const auto &lines = guest.services->diagnostics.kept();
    // The logged delay is what remains until the target: 33367 - 5000 = 28367.
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), "DisplayWaitVblankStartMultiCB cycles=2 elapsed_us=5000 delay_us=28367"),
        lines.end());
}

TEST(DisplayMultiWait, AtSixtyPacesEachFrameOnceAndLatchesFrameBuffers) {
    DisplayGuest guest;
    // The vertical-blank tick runs from this hook, after a guest call. The hook is global to the
    // process, so it is taken out again after the run to keep the tick out of later guests.
    strata::set_runtime_post_import_hook(&orv::post_import_hook);
    BootstrapServices &s = *guest.services;
    s.logic_rate.fps = 60;
    s.logic_rate.fixed_step = true;
    s.display.apply_logic_rate(60, 0);
    // 120 frames of 60 Hz logic: 2 s.
    guest.thread(0x20, repeat({call(kMultiWait, 1)}, 120));
    EXPECT_EQ(guest.run(), kDeadlock);
    strata::set_runtime_post_import_hook(nullptr);
    EXPECT_EQ(s.vblank_waits, (std::array<std::uint64_t, 4>{0, 120, 0, 0}));
    // One pace per frame (the tick leaves a paced frame alone): about one tick
    // a frame, not two.
    EXPECT_GE(s.logic_rate.logic_ticks, 118u);
    EXPECT_LE(s.logic_rate.logic_ticks, 120u);
    EXPECT_EQ(orv_logic_fps, 60);
    EXPECT_EQ(s.controls.period_override, 16666u);
    EXPECT_TRUE(s.display.latch);
    // A frame buffer set under the latch waits...
    ASSERT_EQ(s.display.set_buffer(strata::GuestMemory::kVramBase, 512, 3, 0), 0u);
    EXPECT_TRUE(s.display.has_pending);

    // ...and the next heartbeat at logic rate 30 shows it and drops the latch.
    DisplayGuest at30;
    orv::NativeDisplay &display = at30.services->display;
    display.latch = true;
    ASSERT_EQ(display.set_buffer(strata::GuestMemory::kVramBase, 512, 3, 0), 0u);
    ASSERT_TRUE(display.has_pending);
    // The hook is no longer installed, so it must be the wait itself that shows the pending
    // buffer, not the tick.
    at30.thread(0x20, {call(kMultiWait, 1), ret()});
    EXPECT_EQ(at30.run(), kDeadlock);
    EXPECT_FALSE(display.has_pending);
    EXPECT_FALSE(display.latch);
    EXPECT_EQ(display.submitted_frames, 1u);
}

TEST(DisplaySetMode, RefusalsLogAndChangeNothing) {
    DisplayGuest guest;
    orv::NativeDisplay &display = guest.services->display;
    orv::NativeKeyboard keys;
    guest.services->pad_source.window_keys = &keys;
    EXPECT_EQ(guest.call_handler(&orv::display_set_mode, 0, 480, 271), 0x80000107u);
    EXPECT_EQ(guest.call_handler(&orv::display_set_mode, 1, 480, 272), 0x80000107u);
    EXPECT_EQ(display.mode, 0u);
    EXPECT_EQ(display.height, 272u);
    EXPECT_EQ(guest.call_handler(&orv::display_set_mode, 0, 480, 272), 0u);
    EXPECT_EQ(display.window, nullptr);                    // no window in this run
    EXPECT_EQ(guest.services->pad_source.window, nullptr); // so no live pad and no key latch
    // The request is logged before its arguments are checked, so the two refused calls leave a
    // line as well as the accepted one.
    EXPECT_EQ(guest.services->diagnostics.kept(),
              (std::deque<std::string>{"DisplaySetMode width=480 height=271", "DisplaySetMode width=480 height=272",
                                       "DisplaySetMode width=480 height=272"}));
}

TEST(DisplaySetFrameBuffer, EveryRefusalHasItsCodeAndChangesNothing) {
    constexpr std::uint32_t vram = strata::GuestMemory::kVramBase;
    const struct {
        std::uint32_t address, stride, format, sync, code;
    } rows[] = {
        {vram, 512, 3, 2, 0x80000107u},       // sync above 1
        {vram, 512, 4, 0, 0x80000107u},       // format above 3
        {vram + 8, 512, 3, 0, 0x800001FEu},   // not 16-aligned
        {vram, 480, 3, 0, 0x800001FEu},       // not a power of two
        {vram, 256, 3, 0, 0x800001FEu},       // below the width
        {vram, 2048, 3, 0, 0x800001FEu},      // above 1024
        {0x09FF0000, 512, 3, 0, 0x80000103u}, // runs past the end of RAM
        {0x00010000, 512, 0, 0, 0x80000103u}, // unmapped
    };
    for (const auto &row : rows) {
        DisplayGuest guest;
        orv::NativeDisplay &display = guest.services->display;
        // An accepted, synced buffer is put in the pending place first. A refused call must
        // neither replace it nor bring it to the screen, which the checks on pending and current
        // show.
        ASSERT_EQ(guest.call_handler(&orv::display_set_frame_buffer, vram, 512, 0, 1), 0u);
        EXPECT_EQ(guest.call_handler(&orv::display_set_frame_buffer, row.address, row.stride, row.format, row.sync),
                  row.code)
            << std::hex << row.address << " " << std::dec << row.stride;
        // For the row at the end of RAM the start address is valid, but 512 x 272 pixels of 4
        // bytes take 0x88000 bytes and reach 0x0A078000, so the whole extent has to be checked,
        // not just the start.
        EXPECT_TRUE(display.has_pending);
        EXPECT_EQ(display.pending.format, 0u);
        EXPECT_EQ(display.current.address, 0u);
        EXPECT_EQ(display.submitted_frames, 0u);
        EXPECT_EQ(guest.services->diagnostics.kept().back(),
                  "DisplaySetFrameBuffer address=" + strata::hex32(row.address) +
                      " stride=" + std::to_string(row.stride) + " format=" + std::to_string(row.format) +
                      " sync=" + std::to_string(row.sync));
    }
}

TEST(DisplayHeartbeat, ShowsASyncedFrameBufferAtTheNextVerticalBlank) {
    DisplayGuest guest;
    strata::set_runtime_post_import_hook(&orv::post_import_hook);
    orv::NativeDisplay &display = guest.services->display;
    ASSERT_EQ(guest.call_handler(&orv::display_set_frame_buffer, strata::GuestMemory::kVramBase, 512, 3, 1), 0u);
    // The script contains no wait, so the tick after a guest call must show the buffer. The clock
    // stands at 16000 after the first step and at 17000 after the second, which passes the
    // vertical blank at 16684.
    guest.thread(0x20, {call(kAdvance, 16000), mark("before"), call(kAdvance, 1000), mark("after"), ret()});
    guest.services->log("--");
    EXPECT_EQ(guest.run(), kDeadlock);
    strata::set_runtime_post_import_hook(nullptr);
    EXPECT_FALSE(display.has_pending);
    EXPECT_EQ(display.current.address, strata::GuestMemory::kVramBase);
    EXPECT_EQ(display.submitted_frames, 1u);
    EXPECT_EQ(display.last_vblank, 1u);
}

// A vblank handler as the guest sees it: records what it was called with and
// returns through ra.
struct HandlerCall {
    // The registers are taken on entry; depth and interrupts record the kernel's state while the
    // handler runs, which is put back before the test could look at it.
    std::uint32_t a0, a1, a2, sp, ra, depth;
    bool interrupts;
};
std::vector<HandlerCall> g_handler_calls;
BootstrapServices *g_services = nullptr;

void vblank_handler(strata::Runtime &, strata::AllegrexContext &ctx) {
    g_handler_calls.push_back({ctx.gpr[4], ctx.gpr[5], ctx.gpr[6], ctx.gpr[29], ctx.gpr[31], g_services->callback_depth,
                               g_services->interrupts_enabled});
    // Overwrites s0, a register a function must normally preserve, so that the test can tell
    // whether the tick restores the interrupted thread's registers.
    ctx.gpr[16] = 0x5555;
    ctx.pc = ctx.gpr[31];
}

TEST(DisplayVblankTick, RunsEnabledHandlersAsNestedCallsOnTheirOwnStackOncePerTick) {
    DisplayGuest guest;
    g_handler_calls.clear();
    g_services = guest.services.get();
    strata::set_runtime_post_import_hook(&orv::post_import_hook);
    constexpr std::uint32_t kHandler = 0x08C00000;
    guest.sample.runtime.register_function(kHandler, &vblank_handler, "vblank handler");
    // The key has the interrupt number, 30, in its upper half and the handler's own number below,
    // which the handler gets as a0. The values are its address, the argument passed as a1, and
    // whether it is enabled; number 1 is disabled and must not run.
    guest.services->sub_interrupts[(30u << 16) | 3] = {kHandler, 0x1234, true};
    guest.services->sub_interrupts[(30u << 16) | 1] = {kHandler, 0x99, false};
    guest.services->sub_interrupts[(30u << 16) | 7] = {kHandler, 0x77, true};
    // Three vertical blanks pass in one step: one tick; then interrupts are
    // off for two more, which make one tick when they are on again.
    guest.thread(0x20, {call(kAdvance, 3 * 16684), mark("one", false, true), call(kInterrupts, 0),
                        call(kAdvance, 2 * 16684), call(kInterrupts, 1), mark("two"), call(kFinish, 1)});
    // An enabled handler keeps the idle wait waking for vertical blanks.
    EXPECT_EQ(guest.run(), "KernelTest finished result=0x00000001");
    strata::set_runtime_post_import_hook(nullptr);
    // Two enabled handlers in two ticks. Running them once per elapsed vertical blank would have
    // given ten calls.
    ASSERT_EQ(g_handler_calls.size(), 4u);
    const std::uint32_t stack = guest.services->ge_interrupt_stack;
    ASSERT_NE(stack, 0u);
    // The stack came from the arena's high end.
    EXPECT_EQ(stack + 0x4000, guest.services->guest_arena.end() - 0x4000); // below the thread's stack
    EXPECT_EQ(g_handler_calls[0].a0, 3u);
    EXPECT_EQ(g_handler_calls[0].a1, 0x1234u);
    EXPECT_EQ(g_handler_calls[0].a2, 0u);
    EXPECT_EQ(g_handler_calls[1].a0, 7u);
    EXPECT_EQ(g_handler_calls[1].a1, 0x77u);
    for (const HandlerCall &c : g_handler_calls) {
        // The stack is 0x4000 bytes; its top is rounded down to 16 bytes, less 16, and 256 bytes
        // are left free above the handler. Both handlers start from the same place, since one has
        // returned before the next begins.
        EXPECT_EQ(c.sp, ((stack & ~0xFu) + 0x3FF0) - 256);
        EXPECT_EQ(c.ra, orv::kCallbackReturnAddress);
        EXPECT_EQ(c.depth, 1u);
        // Interrupts are off inside a handler although the tick itself needs them on, which keeps
        // a tick from starting within another.
        EXPECT_FALSE(c.interrupts);
    }
    EXPECT_EQ(guest.services->vblank_ticks, 2u);
    EXPECT_EQ(guest.services->callback_depth, 0u);
    // The thread's registers came back.
    EXPECT_EQ(guest.services->threads.begin()->second.context.gpr[16], 0u);
}

TEST(DisplayVblankTick, AHandlerThatNeverReturnsStopsTheRun) {
    DisplayGuest guest;
    strata::set_runtime_post_import_hook(&orv::post_import_hook);
    constexpr std::uint32_t kHandler = 0x08C00000;
    // The body leaves pc where it is, so control does not reach the callback return address and
    // the nested call cannot complete.
    guest.sample.runtime.register_function(
        kHandler, [](strata::Runtime &, strata::AllegrexContext &) {}, "spinning handler");
    guest.services->sub_interrupts[(30u << 16) | 0] = {kHandler, 0, true};
    guest.thread(0x20, {call(kAdvance, 16684), mark("after"), ret()});
    EXPECT_EQ(guest.run(), "ENCORE vblank callback did not return");
    strata::set_runtime_post_import_hook(nullptr);
    // The tick follows the advance call directly, so the run stops before the thread reaches its
    // mark.
    EXPECT_TRUE(guest.trace.empty());
}

} // namespace
