// Golden texts of unit emission: entry tables, dispatch, labels, delay slots and
// every form of control transfer, on small hand-assembled programs. The
// statements of single instructions, branch conditions and chain expressions
// inside them are the lowering's and the chain helpers' own texts (tested on
// their own), so they are taken from those functions, not copied here.

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <sstream>
#include <string>

#include "recompiler/emit_unit.hpp"
#include "recompiler/lowering.hpp"
#include "recompiler/naming.hpp"
#include "strata/analysis/decoder.hpp"
#include "strata/guest_memory"
#include "tests/recompiler/allegrex_asm.hpp"

namespace {

using namespace allegrex_asm;

// The expected texts spell out addresses derived from this base, so moving it means changing those
// literals too. With the default span of 0x4000, unit 1 starts at 0x08808000 and unit 2 at
// 0x0880C000.
constexpr u32 kBase = 0x08804000u;

// A program at kBase laid out as the recompiler sees it: instruction addresses
// skip delay slots, and every instruction is a registered entry unless a test
// narrows the set.
class Program {
    using u16 = std::uint16_t;

public:
    // Works in two passes: store the words, then decode them to find instruction starts. For
    // addiu, jr, nop the set becomes kBase and kBase + 4, while the nop stays in memory as the
    // delay slot of jr.
    explicit Program(std::initializer_list<u32> words, u32 span = 0x4000u) {
        u32 address = kBase;
        for (const u32 word : words) {
            // Delay slots are stored too, since the emitter reads their words from this memory
            // although the instruction set omits them.
            memory_.store32(address, word);
            address += 4u;
        }
        const u32 end = address;
        for (address = kBase; address < end;) {
            input_.instructions.insert(address);
            // Stepping eight bytes over a branch keeps its slot from becoming an instruction, and
            // therefore an entry, of its own.
            address += strata::decode_allegrex(memory_.load32(address)).has_delay_slot() ? 8u : 4u;
        }
        input_.name = "recomp_unit_0000";
        input_.entry = kBase;
        input_.unit_base = kBase;
        input_.unit_span = span;
        // The input points at this object's own map and stub set, so later additions show up in
        // the next emit(). A copied Program would still point into the original.
        input_.entry_ids = &ids_;
        input_.import_stubs = &stubs_;
        // Has to follow the unit_span assignment, because register_entries() uses the span to
        // decide which ids to drop.
        register_entries(input_.instructions);
    }

    // Replaces the unit's entries and renumbers them from 1. Ids at or beyond the unit's end
    // survive, so a foreign entry stays known when a test narrows the set. The instruction set is
    // left alone.
    void register_entries(const std::set<u32> &entries) {
        input_.registered_entries = entries;
        u16 id = 0;
        // erase() returns the following iterator, so the loop advances by hand in the other
        // branch; incrementing an erased iterator would be invalid.
        for (auto it = ids_.begin(); it != ids_.end();)
            it = it->first < kBase + input_.unit_span ? ids_.erase(it) : ++it;
        // The set iterates in ascending order, so the lowest address gets id 1. Id 0 is never
        // given out, because the emitted dispatch reads it as "look the entry up from the PC".
        for (const u32 entry : entries) ids_[entry] = ++id;
    }
    // The address should lie at or past the unit's end, otherwise the next register_entries()
    // removes it again.
    void add_foreign_entry(u32 address, u16 id) { ids_[address] = id; }
    void add_stub(u32 address) { stubs_.insert(address); }
    strata::GeneratedFunctionInput &input() { return input_; }

    // Can be called repeatedly; each call reflects the entries, instructions and stubs as they
    // stand then.
    std::string emit() { return strata::emit_function_source(input_, memory_, input_.name); }

private:
    strata::GuestMemory memory_{0x2000000u};
    strata::GeneratedFunctionInput input_;
    strata::EntryIdMap ids_;
    std::set<u32> stubs_;
};

// The lowering's statements for one instruction at `pc`.
std::string stmt(u32 word, u32 pc) { return strata::emit_regular(strata::decode_allegrex(word), pc); }
// The lowering's line for a nop.
std::string nop_line() { return stmt(nop, kBase); }
// The condition a branch word tests.
std::string cond(u32 word) { return strata::branch_condition(strata::decode_allegrex(word)); }
// The direct chain into unit `unit` at `target` with entry id `id`.
std::string chain(std::uint32_t unit, u32 target, std::uint16_t id) {
    // A map with just this target makes the expression take its form with an entry id, without
    // depending on a Program.
    const strata::EntryIdMap ids = {{target, id}};
    return strata::direct_unit_chain_expression(unit, target, &ids);
}

::testing::AssertionResult has(const std::string &text, const std::string &part) {
    if (text.find(part) != std::string::npos) return ::testing::AssertionSuccess();
    // Prints the whole emitted text, since a missing fragment is often present in a slightly
    // different form.
    return ::testing::AssertionFailure() << "missing:\n" << part << "\nin:\n" << text;
}

// Narrowing the entries to kBase leaves a table of one slot, hence the bound of 4 bytes. The
// register jump reads its target before the delay slot runs, then goes back to LOCAL_DISPATCH with
// id 0 so that the table is consulted again. The transfer limit makes a long local loop return to
// the caller with ctx.pc set.
TEST(EmitUnitGolden, SingleEntryUnitWholeText) {
    Program program({addiu(2, 0, 1), jr(31), nop});
    program.register_entries({kBase});
    EXPECT_EQ(program.emit(),
              "static const std::uint16_t kEntryIds_recomp_unit_0000[1] = {\n"
              "    1,\n"
              "};\n"
              "void recomp_unit_0000_entry(Runtime &rt, AllegrexContext &ctx, std::uint16_t direct_entry_id, "
              "GuestMemory::AotFastView &aot_mem) {\n"
              "    std::uint32_t jump_target = 0u;\n"
              "    std::uint32_t local_transfers = 0u;\n"
              "    std::uint32_t local_pc = ctx.pc;\n"
              "    std::uint32_t entry_id = direct_entry_id;\n"
              "LOCAL_DISPATCH:\n"
              "    {\n"
              "    if (entry_id == 0u) {\n"
              "        const std::uint32_t entry_delta = local_pc - 0x08804000u;\n"
              "        entry_id = (entry_delta < 4u && (entry_delta & 3u) == 0u) ? "
              "kEntryIds_recomp_unit_0000[entry_delta >> 2u] : 0u;\n"
              "    }\n"
              "    switch (entry_id) {\n"
              "    case 1u: goto L_08804000;\n"
              "    default:\n"
              "        if (local_transfers == 0u) rt.unsupported(ctx.pc, 0u, \"invalid internal function entry\");\n"
              "        else ctx.pc = local_pc;\n"
              "        return;\n"
              "    }\n"
              "    }\n"
              "L_08804000:\n" +
                  stmt(addiu(2, 0, 1), kBase) + "    jump_target = ctx.gpr[31];\n" + stmt(nop, kBase + 8u) +
                  "    local_pc = jump_target;\n"
                  "    if (++local_transfers < 2048u) { entry_id = 0u; goto LOCAL_DISPATCH; }\n"
                  "    ctx.pc = jump_target;\n"
                  "    return;\n"
                  "}\n"
                  "\n"
                  "void recomp_unit_0000(Runtime &rt, AllegrexContext &ctx) {\n"
                  "    auto aot_mem = rt.memory().aot_fast_view();\n"
                  "    recomp_unit_0000_entry(rt, ctx, 0u, aot_mem);\n"
                  "}\n"
                  "\n");
}

// The last entry is in slot 39, so the table has 40 slots covering 160 bytes: a full row of 32,
// then a row of eight ending in id 2. The unused slots hold 0, which leads to the default case.
TEST(EmitUnitGolden, TableRowsBreakEveryThirtyTwoSlots) {
    Program program({nop});
    std::set<u32> entries = {kBase, kBase + 4u * 39u};
    program.register_entries(entries);
    // register_entries() changes just entries and ids, so the instruction at slot 39 must be added
    // here.
    program.input().instructions = entries;
    const std::string text = program.emit();
    EXPECT_TRUE(has(text, "kEntryIds_recomp_unit_0000[40] = {\n    1, 0, 0, 0,"));
    EXPECT_TRUE(has(text, " 0, 0,\n    0, 0, 0, 0, 0, 0, 0, 2,\n};\n"));
    EXPECT_TRUE(has(text, "entry_delta < 160u"));
    EXPECT_TRUE(has(text, "    case 2u: goto L_0880409C;\n"));
}

// A table reaching 0x8000 bytes would need 8193 slots for two entries, so the emitter switches on
// the address instead. The larger span keeps the second entry inside the unit.
TEST(EmitUnitGolden, FarApartEntriesUseTheSwitchForm) {
    Program program({nop}, 0x20000u);
    const std::set<u32> entries = {kBase, kBase + 0x8000u};
    program.register_entries(entries);
    const std::string text = program.emit();
    EXPECT_FALSE(has(text, "kEntryIds_"));
    // The register-jump lines shared with the table form need local_pc and
    // entry_id; a re-dispatch makes the jump target the PC being switched on.
    EXPECT_TRUE(has(text, "GuestMemory::AotFastView &aot_mem) {\n"
                          "    (void)direct_entry_id;\n"
                          "    std::uint32_t jump_target = 0u;\n"
                          "    std::uint32_t local_transfers = 0u;\n"
                          "    std::uint32_t local_pc = ctx.pc;\n"
                          "    std::uint32_t entry_id = 0u;\n"
                          "LOCAL_DISPATCH:\n"
                          "    (void)entry_id;\n"
                          "    ctx.pc = local_pc;\n"
                          "    switch (ctx.pc) {\n"
                          "    case 0x08804000u: goto L_08804000;\n"
                          "    case 0x0880C000u: goto L_0880C000;\n"
                          "    default:\n"));
    // An entry without instructions falls into the next label, or returns when
    // it is the last one.
    EXPECT_TRUE(has(text, "    ctx.pc = 0x08804004u; return;\nL_0880C000:\n    return;\n}\n"));
}

// Covers three ways out of a block: a goto when the next instruction is an entry, no extra line
// after a system call, and a stored PC with a return when the next address is no instruction.
TEST(EmitUnitGolden, StraightLineBlocksEndAtEntriesAndGaps) {
    Program program({addiu(2, 2, 1), addiu(3, 3, 1), sys_call(7), addiu(4, 4, 1)});
    program.register_entries({kBase, kBase + 4u, kBase + 8u});
    program.input().instructions.erase(kBase + 12u);
    const std::string text = program.emit();
    EXPECT_TRUE(has(text, "L_08804000:\n" + stmt(addiu(2, 2, 1), kBase) + "    goto L_08804004;\n"));
    EXPECT_TRUE(has(text, "L_08804008:\n" + stmt(sys_call(7), kBase + 8u) + "}\n"));
    // With one entry left, the two additions form a single block that runs into the gap at kBase +
    // 8.
    program.register_entries({kBase});
    program.input().instructions = {kBase, kBase + 4u};
    EXPECT_TRUE(has(program.emit(), stmt(addiu(3, 3, 1), kBase + 4u) + "    ctx.pc = 0x08804008u; return;\n"));
}

// The condition is saved first because a delay slot may overwrite a compared register. The taken
// target is kBase + 4 + 2 * 4 = 0x0880400C, and the other path resumes after the slot at
// 0x08804008.
TEST(EmitUnitGolden, ConditionalBranchEvaluatesBeforeTheDelaySlot) {
    // beq a0, a1, +2 ; addiu v0, v0, 1 ; nop ; nop
    Program program({beq(4, 5, 2), addiu(2, 2, 1), nop, nop});
    EXPECT_TRUE(has(program.emit(), "L_08804000:\n"
                                    "    { const bool branch_taken = " +
                                        cond(beq(4, 5, 2)) + ";\n" + stmt(addiu(2, 2, 1), kBase + 4u) +
                                        "      if (branch_taken) {\n"
                                        "          goto L_0880400C;\n"
                                        "      }\n"
                                        "      goto L_08804008;\n"
                                        "    }\n"
                                        "L_08804008:\n"));
}

// The offset 0xFFFF means -1, so the target is kBase + 4 - 4, the branch itself. The slot's
// statement sits inside the if, so the path not taken skips it.
TEST(EmitUnitGolden, LikelyBranchRunsItsDelaySlotOnlyWhenTaken) {
    Program program({beql(4, 0, 0xFFFF), addiu(2, 2, 1), nop});
    EXPECT_TRUE(has(program.emit(), "L_08804000:\n"
                                    "    if (" +
                                        cond(beql(4, 0, 0xFFFF)) + ") {\n" + stmt(addiu(2, 2, 1), kBase + 4u) +
                                        "        goto L_08804000;\n"
                                        "    }\n"
                                        "    goto L_08804008;\n"));
}

TEST(EmitUnitGolden, LinkingLikelyBranchLinksFirst) {
    // bgezall a0 to a target outside the program: the chained call through ctx.pc.
    Program program({regimm(19, 4, 0x0100), nop, nop}, 0u);
    // The link is written outside the if, so register 31 changes even when the branch is not
    // taken. The target is kBase + 4 + 0x100 * 4 = 0x08804404.
    EXPECT_TRUE(has(program.emit(), "L_08804000:\n"
                                    "    ctx.set_gpr(31, 0x08804008u);\n"
                                    "    if (" +
                                        cond(regimm(19, 4, 0x0100)) + ") {\n" + stmt(nop, kBase + 4u) +
                                        "        ctx.pc = 0x08804404u; (void)rt.invoke_chained_call(ctx, &aot_mem); "
                                        "return;\n"
                                        "    }\n"
                                        "    goto L_08804008;\n"));
}

// Each call takes eight bytes with its slot, so the five labels are eight apart and each return
// address is the next label. The targets differ in what is known about them: a local entry, a
// foreign entry with an id, an import stub, an address without an id, and one below the unit.
TEST(EmitUnitGolden, CallsByTargetKind) {
    const u32 in_unit = kBase;
    const u32 other_unit = kBase + 0x4010u;
    const u32 no_id = kBase + 0x4020u;
    const u32 stub = kBase + 0x4100u;
    Program program({jal(in_unit), nop, jal(other_unit), nop, jal(stub), nop, jal(no_id), nop, jal(0x08000100u), nop});
    program.add_foreign_entry(other_unit, 5);
    program.add_stub(stub);
    const std::string text = program.emit();
    EXPECT_TRUE(has(text, "L_08804000:\n    ctx.set_gpr(31, 0x08804008u);\n" + nop_line() + "    goto L_08804000;\n"));
    // Unit 1 follows from 0x4010 / 0x4000. Execution resumes locally only if the callee came back
    // to the link address; otherwise the function returns and leaves ctx.pc to its caller.
    EXPECT_TRUE(has(text, "L_08804008:\n    ctx.set_gpr(31, 0x08804010u);\n" + nop_line() + "    if (" +
                              chain(1, other_unit, 5) + " && ctx.pc == 0x08804010u) goto L_08804010;\n    return;\n"));
    // A stub gets no chained call: the address is stored and control returns.
    EXPECT_TRUE(has(text, "L_08804010:\n    ctx.set_gpr(31, 0x08804018u);\n" + nop_line() +
                              "    ctx.pc = 0x08808100u;\n    return;\n"));
    // A target with no entry id is reached through ctx.pc, never by a unit symbol.
    EXPECT_TRUE(
        has(text, "L_08804018:\n    ctx.set_gpr(31, 0x08804020u);\n" + nop_line() +
                      "    ctx.pc = 0x08808020u;\n"
                      "    if (rt.invoke_chained_call(ctx, &aot_mem) && ctx.pc == 0x08804020u) goto L_08804020;\n"
                      "    return;\n"));
    // The return address 0x08804028 lies past the last instruction, so there is no label to resume
    // at and the call's result is discarded.
    EXPECT_TRUE(has(text, "L_08804020:\n    ctx.set_gpr(31, 0x08804028u);\n" + nop_line() +
                              "    ctx.pc = 0x08000100u;\n    (void)rt.invoke_chained_call(ctx, &aot_mem);\n"
                              "    return;\n"));
    // Once 0x08804010 is no longer an entry, the same call loses its goto. Id 5 is still found
    // because its address is beyond the unit's end.
    program.register_entries({kBase + 8u});
    EXPECT_TRUE(has(program.emit(), "    (void)" + chain(1, other_unit, 5) + ";\n    return;\n"));
}

// A jump links nothing and has no place to resume, so each chained result is discarded. The last
// target is in unit 1's range but has no id, and so goes through ctx.pc like the one below the
// unit.
TEST(EmitUnitGolden, JumpsByTargetKind) {
    const u32 stub = kBase + 0x4100u;
    const u32 other_unit = kBase + 0x4010u;
    Program program({j(stub), nop, j(0x08800000u), nop, j(other_unit), nop, j(kBase + 0x4030u), nop});
    program.add_stub(stub);
    program.add_foreign_entry(other_unit, 5);
    const std::string text = program.emit();
    EXPECT_TRUE(has(text, "L_08804000:\n" + nop_line() + "    ctx.pc = 0x08808100u; return;\n"));
    EXPECT_TRUE(has(text, "L_08804008:\n" + nop_line() +
                              "    ctx.pc = 0x08800000u; (void)rt.invoke_chained_call(ctx, &aot_mem); return;\n"));
    EXPECT_TRUE(has(text, "L_08804010:\n" + nop_line() + "    (void)" + chain(1, other_unit, 5) + "; return;\n"));
    EXPECT_TRUE(has(text, "L_08804018:\n" + nop_line() +
                              "    ctx.pc = 0x08808030u; (void)rt.invoke_chained_call(ctx, &aot_mem); return;\n"));
}

// The words jr and nop stored at the stub are not translated. The entry stores its own address and
// returns, leaving the import to whoever dispatches on ctx.pc.
TEST(EmitUnitGolden, ImportStubEntryReturnsToTheDispatchLoop) {
    Program program({jr(31), nop});
    program.add_stub(kBase);
    EXPECT_TRUE(has(program.emit(), "L_08804000:\n    ctx.pc = 0x08804000u;\n    return;\n}\n"));
}

// The target register is read before the link and the slot, either of which could overwrite it.
// The slot then runs with register 31 already set.
TEST(EmitUnitGolden, RegisterCallLinksRegister31WhenRdIsZero) {
    Program program({jalr(0, 25), addiu(4, 4, 1), nop});
    EXPECT_TRUE(has(program.emit(), "L_08804000:\n"
                                    "    jump_target = ctx.gpr[25];\n"
                                    "    ctx.set_gpr(31, 0x08804008u);\n" +
                                        stmt(addiu(4, 4, 1), kBase + 4u) +
                                        "    ctx.pc = jump_target;\n"
                                        "    if (rt.invoke_chained_call(ctx, &aot_mem) && ctx.pc == 0x08804008u) goto "
                                        "L_08804008;\n"
                                        "    return;\n"));
}

TEST(EmitUnitGolden, ControlFlowInADelaySlotStops) {
    Program program({beq(4, 5, 2), bne(4, 5, 2), nop, nop});
    // Blocks start at entries, so with kBase alone the emitted function ends right after the stop,
    // which the closing brace in the expected text relies on.
    program.register_entries({kBase});
    const std::string text = program.emit();
    // The report carries the slot's address and word, not those of the outer branch: 0x14850002 is
    // bne(4, 5, 2).
    EXPECT_TRUE(has(text, "L_08804000:\n    rt.unsupported(0x08804004u, 0x14850002u, \"control flow in delay slot\"); "
                          "return;\n}\n"));
    // The stop replaces the whole branch, so no condition may be left behind in the text.
    EXPECT_FALSE(has(text, "branch_taken"));
}

TEST(EmitUnitGolden, ChainExpressionsAndUnitNames) {
    const strata::EntryIdMap ids = {{0x0880C000u, 3}};
    EXPECT_EQ(strata::direct_unit_chain_expression(2, 0x0880C000u, &ids),
              "rt.invoke_chained_direct<&recomp_unit_0002_entry, 2u, 3u, 0x0880C000u>(ctx, &aot_mem)");
    // Without an id for the target, the chain names the unit's plain function, which finds its
    // entry from ctx.pc. A missing map gives the same text.
    EXPECT_EQ(strata::direct_unit_chain_expression(3, 0x08810000u, &ids),
              "rt.invoke_chained_direct<&recomp_unit_0003, 3u>(ctx, &aot_mem)");
    EXPECT_EQ(strata::direct_unit_chain_expression(3, 0x08810000u, nullptr),
              "rt.invoke_chained_direct<&recomp_unit_0003, 3u>(ctx, &aot_mem)");
    // Numbers are padded to four digits but not cut, so 12345 keeps all five.
    EXPECT_EQ(strata::unit_source_name(7), "recomp_unit_0007");
    EXPECT_EQ(strata::unit_source_name(12345), "recomp_unit_12345");

    std::ostringstream out;
    // The unit number is worked out from the address: (0x0880C000 - kBase) / 0x4000 = 2. The id 3
    // comes from the map, and the given indent leads the line.
    strata::emit_target(out, 0x0880C000u, {}, "  ", kBase, 0x4000u, &ids, nullptr);
    EXPECT_EQ(
        out.str(),
        "  (void)rt.invoke_chained_direct<&recomp_unit_0002_entry, 2u, 3u, 0x0880C000u>(ctx, &aot_mem); return;\n");
}

} // namespace
