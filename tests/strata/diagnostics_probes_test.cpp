// The game probes: functions registered at their trigger PCs, synthetic
// structures written into guest memory where the probes look.

#include "tests/strata/diagnostics_test_support.hpp"

namespace strata {
namespace {

using testing_support::RuntimeTest;
using testing_support::stderr_lines;
using Lines = std::vector<std::string>;

// Where a script ends. The function registered here leaves the PC alone, so left-over budget
// triggers no further probe target.
constexpr std::uint32_t kRest = 0x08804000u;
// Lies beyond the end of RAM at 0x0A000000, so a probe given this pointer has to check it before
// reading.
constexpr std::uint32_t kUnreadable = 0x0C000000u;

void fill_registers(AllegrexContext &ctx) {
    for (std::uint32_t i = 0; i < 32; ++i) {
        ctx.gpr[i] = i;
    }
    ctx.gpr[29] = 0x09FFF000u;
    ctx.gpr[31] = 0x08804100u;
}

// The PCs a run walks through, in order; each probe target moves to the next.
std::vector<std::uint32_t> g_script;
// Tells the stop tests whether the target function ran or the probe ended the run ahead of it.
bool g_target_called = false;
void next_in_script(Runtime &, AllegrexContext &ctx) {
    g_target_called = true;
    std::uint32_t next = kRest;
    // Comparing i + 1 with the size keeps an empty script from underflowing. The last entry and a
    // PC outside the script both lead to kRest; if an address occurs twice, the later occurrence
    // decides.
    for (std::size_t i = 0; i + 1 < g_script.size(); ++i) {
        if (g_script[i] == ctx.pc) {
            next = g_script[i + 1];
        }
    }
    ctx.pc = next;
}
void stay(Runtime &, AllegrexContext &) {}

class DiagnosticsProbes : public RuntimeTest {
protected:
    void SetUp() override {
        // The base set-up comes first because the lines below use its runtime and context.
        RuntimeTest::SetUp();
        runtime().register_function(kRest, &stay, "rest");
        fill_registers(ctx());
        g_target_called = false;
    }
    // Replaces the script and registers the shared target at each address. A test that needs its
    // own function at an address assigns g_script directly instead.
    void script(std::vector<std::uint32_t> pcs) {
        g_script = std::move(pcs);
        for (const std::uint32_t pc : g_script) {
            runtime().register_function(pc, &next_in_script, "probe_target");
        }
    }
    GuestMemory &memory() { return runtime().memory(); }

    // A request record as the allocator and the streamer keep it.
    static constexpr std::uint32_t kRequest = 0x08A00000u;
    // The part of a request that the allocator lines and the stream transition line print alike.
    // It must agree with the values stored by write_request.
    static constexpr const char *kRequestFields =
        " source=0x08B10000 offset=12 remaining=34 progressed=56 callback=0x08912340";
    // Links are at +0 and +4, the size at +8, the source at +16, three counters at +20, +24 and
    // +28, and the callback at +48.
    void write_request() {
        memory().store32(kRequest, 0x08A00100u);
        memory().store32(kRequest + 4, 0x08A00200u);
        memory().store32(kRequest + 8, 4096);
        memory().store32(kRequest + 16, 0x08B10000u);
        memory().store32(kRequest + 20, 12);
        memory().store32(kRequest + 24, 34);
        memory().store32(kRequest + 28, 56);
        memory().store32(kRequest + 48, 0x08912340u);
    }
};

TEST_F(DiagnosticsProbes, Heap) {
    constexpr std::uint32_t kManager = 0x08BC6500u;
    // Each word carries its own index, so a dump row that starts at the wrong place is
    // recognisable from its values.
    for (std::uint32_t i = 0; i < 80; ++i) {
        memory().store32(kManager + 4 * i, 0xA0000000u + i);
    }
    memory().store32(0x08BADEF8u, 0xCAFEF00Du);
    script({0x089345B0u});
    // The first of the two steps triggers the probe, the second lands on kRest.
    const auto run_probe = [&] { return stderr_lines([&] { runtime().run(0x089345B0u, 2); }); };

    // A block keeps its size at +0, its previous link at +8 and its next link at +12. The end
    // printed by the probe is the address plus the size.
    struct Block {
        std::uint32_t at, size, prev, next;
    };
    const auto write_blocks = [&](std::uint32_t head, std::initializer_list<Block> blocks) {
        // The list head is the third word of the manager, so it also replaces 0xA0000002 in the
        // first row of the dump.
        memory().store32(kManager + 8, head);
        for (const Block &b : blocks) {
            memory().store32(b.at, b.size);
            memory().store32(b.at + 8, b.prev);
            memory().store32(b.at + 12, b.next);
        }
    };

    write_blocks(0x08C00000u, {{0x08C00000u, 0x100, 0, 0x08C00100u}, {0x08C00100u, 0x40, 0x08C00000u, 0}});
    Lines lines = run_probe();
    // One header, 20 rows of four words for the 80 words, and two free blocks make 23. The last
    // row starts at 0x08BC6500 + 19 * 16 = 0x08BC6630.
    ASSERT_EQ(lines.size(), 23u);
    EXPECT_EQ(lines[0], "[heapdiag] callback entered manager=0x08BC6500 global=0xCAFEF00D");
    EXPECT_EQ(lines[1], "[heapdiag] 0x08BC6500 0xA0000000 0xA0000001 0x08C00000 0xA0000003");
    EXPECT_EQ(lines[20], "[heapdiag] 0x08BC6630 0xA000004C 0xA000004D 0xA000004E 0xA000004F");
    EXPECT_EQ(lines[21], "[heapdiag-free] index=0 block=0x08C00000 size=0x00000100 prev=0x00000000 "
                         "next=0x08C00100 end=0x08C00100");
    EXPECT_EQ(lines[22], "[heapdiag-free] index=1 block=0x08C00100 size=0x00000040 prev=0x08C00000 "
                         "next=0x00000000 end=0x08C00140");

    // The head can't be read, so the walk ends with a single line in place of a block, giving 1 +
    // 20 + 1 lines.
    write_blocks(kUnreadable, {});
    lines = run_probe();
    ASSERT_EQ(lines.size(), 22u);
    EXPECT_EQ(lines[21], "[heapdiag-free] invalid=0x0C000000");

    // A free list that loops on itself is cut after 64 blocks.
    write_blocks(0x08C00000u, {{0x08C00000u, 0x20, 0, 0x08C00000u}});
    lines = run_probe();
    // The header and the dump take 21 lines, and the walk adds indexes 0 to 63.
    ASSERT_EQ(lines.size(), 21u + 64u);
    EXPECT_EQ(lines.back(), "[heapdiag-free] index=63 block=0x08C00000 size=0x00000020 prev=0x00000000 "
                            "next=0x08C00000 end=0x08C00020");
}

TEST_F(DiagnosticsProbes, RequestAllocator) {
    write_request();
    constexpr std::uint32_t kManager = 0x08A10000u;
    // The free list head is at +0x1AF4 and the active list head at +0x1AFC.
    memory().store32(kManager + 0x1AF4, 0x08A20000u);
    memory().store32(kManager + 0x1AFC, 0x08A30000u);
    // Reached through gp: a manager whose list heads are the last words of RAM
    // (its +0x1B00 lies past the end, yet both heads are readable).
    constexpr std::uint32_t kGp = 0x08B00000u;
    // 0x09FFE500 + 0x1AF4 is 0x09FFFFF4 and + 0x1AFC is 0x09FFFFFC, the last word of RAM. A range
    // check up to +0x1B00 would wrongly reject this manager.
    memory().store32(kGp + 0x1714, 0x09FFE500u);
    memory().store32(0x09FFFFF4u, 0x0F0F0F0Fu);
    memory().store32(0x09FFFFFCu, 0x0E0E0E0Eu);
    ctx().gpr[2] = kRequest;
    ctx().gpr[4] = kManager;
    ctx().gpr[5] = kUnreadable;
    // A manager just below RAM: +0x1B00 is readable, the heads are not.
    ctx().gpr[16] = 0x07FFE500u;
    ctx().gpr[18] = 0;
    ctx().gpr[28] = kGp;

    // Eight addresses and a budget of eight: each is dispatched once, and the run ends before
    // kRest is entered.
    script({0x089390ACu, 0x08939114u, 0x08939590u, 0x089395D4u, 0x0893961Cu, 0x089396D8u, 0x089397CCu, 0x08956258u});
    const Lines lines = stderr_lines([&] { runtime().run(0x089390ACu, 8); });

    // The targets change the PC and no register, so this part is the same in all eight lines. The
    // generation is asked for after the run and must equal the value printed during it.
    const std::string head = " uid=1 gen=" + std::to_string(runtime_thread_switch_generation()) +
                             " v0=0x08A00000 a0=0x08A10000 a1=0x0C000000 a2=0x00000006 a3=0x00000007 t0=0x00000008 "
                             "t1=0x00000009 s0=0x07FFE500 s1=0x00000011 s2=0x00000000 sp=0x09FFF000 ra=0x08804100";
    const std::string via_gp = " manager=0x09FFE500 free_head=0x0F0F0F0F active_head=0x0E0E0E0E";
    const std::string via_register = " manager=0x08A10000 free_head=0x08A20000 active_head=0x08A30000";
    const std::string request =
        std::string(" req=0x08A00000 prev=0x08A00100 next=0x08A00200 size=4096") + kRequestFields;
    // The first two PCs find the manager through gp, 0x08939590 and 0x089397CC through a0. The
    // request comes from v0 and is printed at 0x08939114 and 0x08956258. The other three lines end
    // after the registers, since no usable manager or request was found for them.
    EXPECT_EQ(lines, (Lines{
                         "[reqalloc] pc=0x089390AC" + head + via_gp,
                         "[reqalloc] pc=0x08939114" + head + via_gp + request,
                         "[reqalloc] pc=0x08939590" + head + via_register,
                         "[reqalloc] pc=0x089395D4" + head,
                         "[reqalloc] pc=0x0893961C" + head,
                         "[reqalloc] pc=0x089396D8" + head,
                         "[reqalloc] pc=0x089397CC" + head + via_register,
                         "[reqalloc] pc=0x08956258" + head + request,
                     }));
}

constexpr std::uint32_t kStreamManager = 0x08E00000u; // STRATA_WORLD_STREAM_MANAGER of the case
// The word watched for transitions. It holds the address of the active request at offset 628 of
// the manager.
constexpr std::uint32_t kActiveWord = kStreamManager + 628;

// Changes both things the probe compares around a dispatch: the active word, from 0 to the
// request, and the thread identity, from uid 1 to 9. That is why uid_before and uid_after differ
// in the lines that follow.
void stream_callback(Runtime &rt, AllegrexContext &ctx) {
    rt.memory().store32(kActiveWord, 0x08A00000u);
    set_runtime_thread_identity(9, "streamer");
    ctx.pc = 0x08956408u;
}
// Replaces the request with an unreadable pointer, so the transition has to be reported without
// reading request fields.
void stream_finish(Runtime &rt, AllegrexContext &ctx) {
    rt.memory().store32(kActiveWord, kUnreadable);
    ctx.pc = kRest;
}

TEST_F(DiagnosticsProbes, WorldStream) {
    write_request();
    constexpr std::uint32_t kState = 0x08D00000u;
    // Pairs of offset and value. The values differ from one another, so a field printed from the
    // wrong offset would show.
    const std::pair<std::uint32_t, std::uint32_t> state[] = {
        {596, 0x596}, {600, 0x600}, {616, 3}, {628, kRequest}, {636, 2}, {640, 0x08D10000u}, {648, 100}, {1036, 7}};
    for (const auto &[offset, value] : state) {
        memory().store32(kState + offset, value);
    }
    ctx().gpr[4] = kState;
    ctx().gpr[5] = kRequest;
    ctx().gpr[16] = 0;
    runtime().register_function(0x08953990u, &next_in_script, "probe_target");
    // Set by hand because script() would register the shared target at the callback address too.
    // The first target still needs the list to find its successor.
    g_script = {0x08953990u, 0x089563C0u};
    runtime().register_function(0x089563C0u, &stream_callback, "callback");
    runtime().register_function(0x08956408u, &stream_finish, "finish");

    const Lines lines = stderr_lines([&] { runtime().run(0x08953990u, 3); });
    const std::string regs = " a0=0x08D00000 a1=0x08A00000 ra=0x08804100";
    // At the first PC the manager is kStreamManager, whose active word is still 0. At the callback
    // PC it is the state block in a0, whose +628 already holds the request. The first dispatch
    // leaves the active word alone and so has no transition or after line; the next two change it
    // and get both.
    EXPECT_EQ(lines, (Lines{
                         "[worlddiag] pc=0x08953990 uid=1" + regs +
                             " manager=0x08E00000 active_before=0x00000000 pending_v0=0x00000002",
                         "[worlddiag] pc=0x089563C0 uid=1" + regs +
                             " req=0x08A00000 f596=0x00000596 f600=0x00000600 event=3 active=0x08A00000 mode=2 "
                             "work=0x08D10000 limit=100 stack=7 manager=0x08D00000 active_before=0x08A00000 "
                             "pending_v0=0x00000002",
                         "[worlddiag-transition] dispatch_pc=0x089563C0 uid_before=1 uid_after=9 manager=0x08E00000 "
                         "active=0x00000000->0x08A00000 next_pc=0x08956408" +
                             std::string(kRequestFields),
                         "[worlddiag-after] dispatch_pc=0x089563C0 uid_before=1 uid_after=9 manager=0x08E00000 "
                         "active_after=0x08A00000 next_pc=0x08956408",
                         "[worlddiag] pc=0x08956408 uid=9" + regs,
                         "[worlddiag-transition] dispatch_pc=0x08956408 uid_before=9 uid_after=9 manager=0x08E00000 "
                         "active=0x08A00000->0x0C000000 next_pc=0x08804000",
                         "[worlddiag-after] dispatch_pc=0x08956408 uid_before=9 uid_after=9 manager=0x08E00000 "
                         "active_after=0x0C000000 next_pc=0x08804000",
                     }));
    // The three steps end with the PC at kRest, which is not dispatched any more.
    EXPECT_EQ(runtime().stop_reason(), "Dispatch limit reached at 0x08804000");
}

TEST_F(DiagnosticsProbes, WorldStreamStopAtCallback) {
    script({0x089563C0u});
    // The probe prints its line and then stops the run although five steps were allowed. a0 and a1
    // are the small fill values, so no state or request details follow.
    EXPECT_EQ(stderr_lines([&] { runtime().run(0x089563C0u, 5); }),
              Lines{"[worlddiag] pc=0x089563C0 uid=1 a0=0x00000004 a1=0x00000005 ra=0x08804100"});
    EXPECT_EQ(runtime().stop_reason(), "World-stream diagnostic stop at callback 0x089563C0");
    // The stop must take effect before the function at the callback address is called.
    EXPECT_FALSE(g_target_called);
}

TEST_F(DiagnosticsProbes, FileObject) {
    constexpr std::uint32_t kManager = 0x08A40000u;
    // Offsets in the manager that the probe prints, each with its own value; 636 is the mode,
    // which is written again for each case.
    const std::pair<std::uint32_t, std::uint32_t> fields[] = {{596, 0x11110596u}, {600, 0x11110600u}, {616, 5},
                                                              {624, 0x08A50000u}, {628, 0x08A60000u}, {636, 1},
                                                              {640, 0x08A70000u}, {644, 2048},        {648, 65536}};
    for (const auto &[offset, value] : fields) {
        memory().store32(kManager + offset, value);
    }
    // The length of 32 counts the 31 characters and the terminating zero.
    testing_support::write_guest_text(memory(), 0x08900000u, std::string("disc0:/PSP_GAME/USRDIR/data.bin\0", 32));
    script({0x08938F04u, 0x08938F7Cu, 0x089394A4u, 0x08955DCCu, 0x08955DFCu, 0x08955E58u, 0x08955E7Cu});

    const std::string tail = " a2=0x00000006 a3=0x00000007 s0=0x00000010";
    const std::string regs = " s1=0x00000011 sp=0x09FFF000 ra=0x08804100";
    const auto manager_part = [](const char *mode) {
        return std::string(" manager=0x08A40000 f596=0x11110596 f600=0x11110600 event=5 fileobj=0x08A50000 "
                           "active=0x08A60000 mode=") +
               mode + " work=0x08A70000 offset=2048 length=65536";
    };
    // The registers and the mode to set before one dispatch at pc, and the line it should give.
    struct Case {
        std::uint32_t pc, a0, a1, s1, mode;
        std::string line; // empty: no line expected
    };
    // One run per case: the remembered manager outlives each run.
    const Case cases[] = {
        {0x08938F04u, 0x08900000u, 5, 0x11, 1,
         "[fileobj] pc=0x08938F04 uid=1 name=module_start v0=0x00000002 a0=0x08900000 a1=0x00000005" + tail + regs +
             " path=\"disc0:/PSP_GAME/USRDIR/data.bin\""},
        {0x08938F7Cu, 0, 5, 0x11, 1,
         "[fileobj] pc=0x08938F7C uid=1 name=module_start v0=0x00000002 a0=0x00000000 a1=0x00000005" + tail + regs},
        {0x08938F7Cu, 0x08900000u, 5, 0x11, 1, ""},
        {0x089394A4u, 4, 0, 0x11, 1,
         "[fileobj] pc=0x089394A4 uid=1 name=module_start v0=0x00000002 a0=0x00000004 a1=0x00000000" + tail + regs},
        {0x08955DCCu, kManager, 5, 0x11, 1,
         "[fileobj] pc=0x08955DCC uid=1 name=module_start v0=0x00000002 a0=0x08A40000 a1=0x00000005" + tail + regs +
             manager_part("1")},
        {0x08955DFCu, 4, 5, kManager, 1, ""},
        {0x08955E58u, 4, 5, kManager, 2,
         "[fileobj] pc=0x08955E58 uid=1 name=module_start v0=0x00000002 a0=0x00000004 a1=0x00000005" + tail +
             " s1=0x08A40000 sp=0x09FFF000 ra=0x08804100" + manager_part("2")},
        // An unreadable manager neither prints nor forgets the last one.
        {0x08955E7Cu, 4, 5, kUnreadable, 2, ""},
        {0x08955E7Cu, 4, 5, kManager, 2, ""},
    };
    // The order matters. The fifth case prints the manager and makes it the remembered one; the
    // sixth meets it unchanged through s1 and stays silent; the seventh prints again because the
    // mode went from 1 to 2. The last case is silent only if the unreadable pointer before it left
    // that memory intact.
    for (const Case &c : cases) {
        // Shows the expected line with a failure, as the cases have no names.
        SCOPED_TRACE(c.line);
        ctx().gpr[4] = c.a0;
        ctx().gpr[5] = c.a1;
        ctx().gpr[17] = c.s1;
        memory().store32(kManager + 636, c.mode);
        // A budget of 1 dispatches this address alone, so the following script entries add no
        // lines.
        const Lines lines = stderr_lines([&] { runtime().run(c.pc, 1); });
        EXPECT_EQ(lines, c.line.empty() ? Lines{} : Lines{c.line});
    }
}

TEST_F(DiagnosticsProbes, FileObjectStopOnNullSeek) {
    script({0x089394A4u});
    // A zero in a1 is what makes this PC print; the other registers keep their fill values.
    ctx().gpr[5] = 0;
    // The line is written first, then the run stops with two of its three steps unused or more.
    EXPECT_EQ(stderr_lines([&] { runtime().run(0x089394A4u, 3); }),
              Lines{"[fileobj] pc=0x089394A4 uid=1 name=module_start v0=0x00000002 a0=0x00000004 a1=0x00000000 "
                    "a2=0x00000006 a3=0x00000007 s0=0x00000010 s1=0x00000011 sp=0x09FFF000 ra=0x08804100"});
    EXPECT_EQ(runtime().stop_reason(), "File-object diagnostic stop before null seek at 0x089394A4");
    // The target must not have run, since the stop comes before the seek.
    EXPECT_FALSE(g_target_called);
}

} // namespace
} // namespace strata
