// Golden texts of the instruction lowering: each row is an instruction word
// and the exact statement text generated for it (spacing and suffixes are part
// of what generated code and the lowering passes rely on).

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "recompiler/lowering.hpp"
#include "strata/analysis/decoder.hpp"
#include "tests/recompiler/allegrex_asm.hpp"

namespace {

using namespace allegrex_asm;

// One instruction word with the text it must produce. Rows are written as braced lists, so the
// order of the fields matters.
struct Golden {
    std::uint32_t word;
    // The complete output, with indentation and the final line break.
    std::string text;
    // The address of the instruction. It shows up only in texts that name it, such as overflow,
    // BREAK and unsupported reports, so most rows keep the default.
    std::uint32_t pc = 0x08804000u;
};

// Sends each word through the real decoder and then through emit_regular, so a row fails when
// either of them changes.
void expect_rows(const std::vector<Golden> &rows) {
    for (const Golden &row : rows) {
        const strata::DecodedInstruction decoded = strata::decode_allegrex(row.word);
        // EXPECT lets the remaining rows run after a mismatch. The mnemonic in the message tells a
        // word that was decoded as something else from one whose text has changed.
        EXPECT_EQ(strata::emit_regular(decoded, row.pc), row.text)
            << "word 0x" << std::hex << row.word << " (" << decoded.mnemonic << ")";
    }
}

// Adds the frame shared by single statements: four spaces in front and a line break behind. Rows
// with several lines spell out their own frame.
std::string one(const std::string &statement) { return "    " + statement + "\n"; }

TEST(LoweringGolden, RegisterOperands) {
    // Register 0 reads as zero on MIPS, so a read of it becomes a literal and needs no array
    // access.
    EXPECT_EQ(strata::reg(0), "0u");
    EXPECT_EQ(strata::reg(31), "ctx.gpr[31]");
}

// Writes to general registers go through set_gpr, while reads use the array directly or the
// literal 0u for register 0. The two conditional moves put the whole write under the condition, so
// the destination keeps its old value when the test fails. Signed comparisons cast both sides,
// because the registers are unsigned: without the cast, 0xFFFFFFFF would count as the largest
// value instead of -1.
TEST(LoweringGolden, ImmediateAndRegisterArithmetic) {
    // Arithmetic and comparison immediates are sign-extended: 0xFFF0 becomes -16 and 0xFFFF
    // becomes -1. Logical ones are zero-extended, so 0xFFFF stays 65535 and 0x8000 is 32768. The
    // trapping add and subtract stop on overflow and return, so no later statement runs. Their
    // report holds the address and the word itself: rs 5, rt 6, rd 4 and function 0x20 make
    // 0x00A62020. The subtract row writes to register 0 and still keeps its overflow check.
    expect_rows({
        {nop, one("// nop")},
        {addiu(4, 3, 0xFFF0), one("ctx.set_gpr(4, ctx.gpr[3] + static_cast<std::uint32_t>(-16));")},
        {itype(10, 5, 4, 0xFFFF), one("ctx.set_gpr(4, static_cast<std::int32_t>(ctx.gpr[5]) < -1 ? 1u : 0u);")},
        {itype(11, 5, 4, 100), one("ctx.set_gpr(4, ctx.gpr[5] < static_cast<std::uint32_t>(100) ? 1u : 0u);")},
        {itype(12, 5, 4, 0xFFFF), one("ctx.set_gpr(4, ctx.gpr[5] & 65535u);")},
        {ori(4, 0, 0x8000), one("ctx.set_gpr(4, 0u | 32768u);")},
        {itype(14, 5, 4, 1), one("ctx.set_gpr(4, ctx.gpr[5] ^ 1u);")},
        {lui(4, 0x0880), one("ctx.set_gpr(4, 2176u << 16u);")},
        {addu(4, 0, 3), one("ctx.set_gpr(4, 0u + ctx.gpr[3]);")},
        {special(35, 5, 6, 4), one("ctx.set_gpr(4, ctx.gpr[5] - ctx.gpr[6]);")},
        {special(36, 5, 6, 4), one("ctx.set_gpr(4, ctx.gpr[5] & ctx.gpr[6]);")},
        {special(37, 5, 6, 4), one("ctx.set_gpr(4, ctx.gpr[5] | ctx.gpr[6]);")},
        {special(38, 5, 6, 4), one("ctx.set_gpr(4, ctx.gpr[5] ^ ctx.gpr[6]);")},
        {special(39, 5, 0, 4), one("ctx.set_gpr(4, ~(ctx.gpr[5] | 0u));")},
        {special(42, 5, 6, 4), one("ctx.set_gpr(4, static_cast<std::int32_t>(ctx.gpr[5]) < "
                                   "static_cast<std::int32_t>(ctx.gpr[6]) ? 1u : 0u);")},
        {special(43, 5, 6, 4), one("ctx.set_gpr(4, ctx.gpr[5] < ctx.gpr[6] ? 1u : 0u);")},
        {special(44, 5, 6, 4), one("ctx.set_gpr(4, static_cast<std::int32_t>(ctx.gpr[5]) > "
                                   "static_cast<std::int32_t>(ctx.gpr[6]) ? ctx.gpr[5] : ctx.gpr[6]);")},
        {special(45, 5, 6, 4), one("ctx.set_gpr(4, static_cast<std::int32_t>(ctx.gpr[5]) < "
                                   "static_cast<std::int32_t>(ctx.gpr[6]) ? ctx.gpr[5] : ctx.gpr[6]);")},
        {special(10, 5, 6, 4), one("if (ctx.gpr[6] == 0u) ctx.set_gpr(4, ctx.gpr[5]);")},
        {special(11, 5, 6, 4), one("if (ctx.gpr[6] != 0u) ctx.set_gpr(4, ctx.gpr[5]);")},
        {special(32, 5, 6, 4),
         "    { const bool signed_ok = ctx.execute_signed_add(4u, 5u, 6u);\n"
         "      if (!signed_ok) { rt.arithmetic_overflow(0x08804010u, 0x00A62020u); return; } }\n",
         0x08804010u},
        {special(34, 5, 6, 0),
         "    { const bool signed_ok = ctx.execute_signed_sub(0u, 5u, 6u);\n"
         "      if (!signed_ok) { rt.arithmetic_overflow(0x08804000u, 0x00A60022u); return; } }\n"},
    });
}

// Variable shifts mask the amount with 31. MIPS uses the low five bits only, and a C++ shift of a
// 32-bit value by 32 or more is undefined. Arithmetic right shifts go through a signed cast so
// that the sign bit is copied in, then back to unsigned for the register. A single extra bit in
// the encoding turns the logical right shift into std::rotr, both with a fixed and with a variable
// amount.
TEST(LoweringGolden, ShiftsAndBitOperations) {
    // The extract row with 7 and 4 takes 7 + 1 = 8 bits from bit 4, hence the mask 0xFF. The
    // insert row with the same numbers names the last and first bit instead: 7 - 4 + 1 = 4 bits,
    // so the source mask is 0xF and the cleared field 0xF0. With last bit 2 below first bit 4 both
    // masks are zero, which leaves the register unchanged. A full width of 32 needs the mask
    // 0xFFFFFFFF, which a 32-bit 1 << 32 could not supply. The bit reversal swaps groups of 1, 2,
    // 4, 8 and 16 bits in turn.
    expect_rows({
        {special(0, 0, 6, 4, 3), one("ctx.set_gpr(4, ctx.gpr[6] << 3u);")},
        {special(2, 0, 6, 4, 3), one("ctx.set_gpr(4, ctx.gpr[6] >> 3u);")},
        {special(2, 1, 6, 4, 3), one("ctx.set_gpr(4, std::rotr(ctx.gpr[6], 3));")},
        {special(3, 0, 6, 4, 31),
         one("ctx.set_gpr(4, static_cast<std::uint32_t>(static_cast<std::int32_t>(ctx.gpr[6]) >> 31u));")},
        {special(4, 5, 6, 4), one("ctx.set_gpr(4, ctx.gpr[6] << (ctx.gpr[5] & 31u));")},
        {special(6, 5, 6, 4), one("ctx.set_gpr(4, ctx.gpr[6] >> (ctx.gpr[5] & 31u));")},
        {special(6, 5, 6, 4, 1), one("ctx.set_gpr(4, std::rotr(ctx.gpr[6], static_cast<int>(ctx.gpr[5] & 31u)));")},
        {special(7, 5, 6, 4), one("ctx.set_gpr(4, static_cast<std::uint32_t>(static_cast<std::int32_t>(ctx.gpr[6]) >> "
                                  "(ctx.gpr[5] & 31u)));")},
        {special(22, 5, 0, 4), one("ctx.set_gpr(4, static_cast<std::uint32_t>(std::countl_zero(ctx.gpr[5])));")},
        {special(23, 5, 0, 4), one("ctx.set_gpr(4, static_cast<std::uint32_t>(std::countl_one(ctx.gpr[5])));")},
        {special3(0, 5, 4, 31, 0), one("ctx.set_gpr(4, (ctx.gpr[5] >> 0u) & 0xFFFFFFFFu);")},
        {special3(0, 5, 4, 7, 4), one("ctx.set_gpr(4, (ctx.gpr[5] >> 4u) & 0x000000FFu);")},
        {special3(4, 5, 4, 7, 4),
         one("ctx.set_gpr(4, (ctx.gpr[4] & ~0x000000F0u) | ((ctx.gpr[5] & 0x0000000Fu) << 4u));")},
        {special3(4, 5, 4, 2, 4),
         one("ctx.set_gpr(4, (ctx.gpr[4] & ~0x00000000u) | ((ctx.gpr[5] & 0x00000000u) << 4u));")},
        {special3(4, 5, 4, 31, 0),
         one("ctx.set_gpr(4, (ctx.gpr[4] & ~0xFFFFFFFFu) | ((ctx.gpr[5] & 0xFFFFFFFFu) << 0u));")},
        {special3(32, 0, 6, 4, 16), one("ctx.set_gpr(4, static_cast<std::uint32_t>(static_cast<std::int32_t>("
                                        "static_cast<std::int8_t>(ctx.gpr[6]))));")},
        {special3(24, 0, 6, 4, 24), one("ctx.set_gpr(4, static_cast<std::uint32_t>(static_cast<std::int32_t>("
                                        "static_cast<std::int16_t>(ctx.gpr[6]))));")},
        {special3(32, 0, 6, 4, 2),
         one("ctx.set_gpr(4, ((ctx.gpr[6] & 0x00FF00FFu) << 8u) | ((ctx.gpr[6] & 0xFF00FF00u) >> 8u));")},
        {special3(32, 0, 6, 4, 3),
         one("ctx.set_gpr(4, ((ctx.gpr[6] & 0x000000FFu) << 24u) | ((ctx.gpr[6] & 0x0000FF00u) << 8u) | "
             "((ctx.gpr[6] & 0x00FF0000u) >> 8u) | ((ctx.gpr[6] & 0xFF000000u) >> 24u));")},
        {special3(32, 0, 6, 4, 20),
         one("ctx.set_gpr(4, [](std::uint32_t value) { value = ((value >> 1u) & 0x55555555u) | ((value & "
             "0x55555555u) << 1u); value = ((value >> 2u) & 0x33333333u) | ((value & 0x33333333u) << 2u); value = "
             "((value >> 4u) & 0x0F0F0F0Fu) | ((value & 0x0F0F0F0Fu) << 4u); value = ((value >> 8u) & 0x00FF00FFu) | "
             "((value & 0x00FF00FFu) << 8u); return (value >> 16u) | (value << 16u); }(ctx.gpr[6]));")},
        {special(15, 0, 0, 0), one("rt.memory().memory_barrier();")},
    });
}

// Addresses are formed as a register plus the sign-extended offset, cast to unsigned. The sum
// wraps modulo 2^32, so adding the cast -4 subtracts 4. The partial word loads also pass the old
// register value, because they replace just some of its bytes and must keep the others.
TEST(LoweringGolden, LoadsStoresAndCache) {
    // The offset 0xFFFC sign-extends to -4.
    const std::string a = "ctx.gpr[29] + static_cast<std::uint32_t>(-4)";
    const std::string b = "ctx.gpr[5] + static_cast<std::uint32_t>(8)";
    // Signed halfword and byte loads narrow the value first and then widen it through a signed
    // type: a loaded 0x8000 becomes 0xFFFF8000. The unsigned loads have no such casts. Narrow
    // stores cut the register down to its low bits, and storing register 0 writes a literal zero.
    // Floating-point loads and stores move raw bits with std::bit_cast; a numeric conversion would
    // change the value. The cache instruction becomes a comment and has no effect at run time.
    expect_rows({
        {lw(4, 29, 0xFFFC), one("ctx.set_gpr(4, rt.memory().aot_load32(" + a + "));")},
        {itype(34, 5, 4, 8), one("ctx.set_gpr(4, rt.memory().aot_load_word_left(" + b + ", ctx.gpr[4]));")},
        {itype(38, 5, 4, 8), one("ctx.set_gpr(4, rt.memory().aot_load_word_right(" + b + ", ctx.gpr[4]));")},
        {sw(4, 29, 0xFFFC), one("rt.memory().aot_store32(" + a + ", ctx.gpr[4]);")},
        {itype(42, 5, 4, 8), one("rt.memory().aot_store_word_left(" + b + ", ctx.gpr[4]);")},
        {itype(46, 5, 4, 8), one("rt.memory().aot_store_word_right(" + b + ", ctx.gpr[4]);")},
        {itype(33, 5, 4, 8), one("ctx.set_gpr(4, static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<"
                                 "std::int16_t>(rt.memory().aot_load16(" +
                                 b + ")))));")},
        {itype(37, 5, 4, 8), one("ctx.set_gpr(4, rt.memory().aot_load16(" + b + "));")},
        {itype(41, 5, 4, 8), one("rt.memory().aot_store16(" + b + ", static_cast<std::uint16_t>(ctx.gpr[4]));")},
        {itype(32, 5, 4, 8), one("ctx.set_gpr(4, static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<"
                                 "std::int8_t>(rt.memory().aot_load8(" +
                                 b + ")))));")},
        {itype(36, 5, 4, 8), one("ctx.set_gpr(4, rt.memory().aot_load8(" + b + "));")},
        {itype(40, 5, 0, 8), one("rt.memory().aot_store8(" + b + ", static_cast<std::uint8_t>(0u));")},
        {itype(49, 5, 7, 8), one("ctx.fpr[7] = std::bit_cast<float>(rt.memory().aot_load32(" + b + "));")},
        {itype(57, 5, 7, 8), one("rt.memory().aot_store32(" + b + ", std::bit_cast<std::uint32_t>(ctx.fpr[7]));")},
        {itype(47, 5, 0x14, 0), one("// PSP CACHE is a no-op in coherent host memory.")},
    });
}

// The braces around each product or division keep its local names in their own scope, so several
// such statements can stand in one generated function. Both multiplications widen the operands to
// 64 bits before multiplying, as a 32-bit product would lose the half that goes to hi. BREAK sets
// ctx.pc to its own address before stopping and then returns, so nothing after it runs.
TEST(LoweringGolden, HiLoMultiplyDivideAndBreak) {
    // Division by zero and 0x80000000 / -1 are undefined in C++, so both get fixed results. Signed
    // 7 / 0 gives lo = 0xFFFFFFFF and hi = 7, while -7 / 0 gives lo = 1 and hi = -7. 0x80000000 /
    // -1 gives lo = 0x80000000 and hi = 0. The unsigned form has no overflow case and tests for
    // zero alone. The BREAK code is printed in decimal, so 0xFFFFF reads 1048575, while the
    // address stays in hex.
    expect_rows({
        {special(16, 0, 0, 4), one("ctx.set_gpr(4, ctx.hi);")},
        {special(18, 0, 0, 4), one("ctx.set_gpr(4, ctx.lo);")},
        {special(17, 5, 0, 0), one("ctx.hi = ctx.gpr[5];")},
        {special(19, 0, 0, 0), one("ctx.lo = 0u;")},
        {special(24, 5, 6, 0),
         one("{ const std::int64_t product = static_cast<std::int64_t>(static_cast<std::int32_t>(ctx.gpr[5])) * "
             "static_cast<std::int64_t>(static_cast<std::int32_t>(ctx.gpr[6])); ctx.lo = "
             "static_cast<std::uint32_t>(product); ctx.hi = "
             "static_cast<std::uint32_t>(static_cast<std::uint64_t>(product) >> 32u); }")},
        {special(25, 5, 6, 0),
         one("{ const std::uint64_t product = static_cast<std::uint64_t>(ctx.gpr[5]) * "
             "static_cast<std::uint64_t>(ctx.gpr[6]); ctx.lo = static_cast<std::uint32_t>(product); ctx.hi = "
             "static_cast<std::uint32_t>(product >> 32u); }")},
        {special(26, 5, 6, 0),
         one("{ const std::int32_t dividend = static_cast<std::int32_t>(ctx.gpr[5]); const std::int32_t divisor = "
             "static_cast<std::int32_t>(ctx.gpr[6]); if (divisor == 0) { ctx.lo = dividend >= 0 ? 0xFFFFFFFFu : 1u; "
             "ctx.hi = static_cast<std::uint32_t>(dividend); } else if (dividend == "
             "static_cast<std::int32_t>(0x80000000u) && divisor == -1) { ctx.lo = 0x80000000u; ctx.hi = 0u; } else { "
             "ctx.lo = static_cast<std::uint32_t>(dividend / divisor); ctx.hi = static_cast<std::uint32_t>(dividend % "
             "divisor); } }")},
        {special(27, 5, 6, 0),
         one("{ const std::uint32_t dividend = ctx.gpr[5]; const std::uint32_t divisor = ctx.gpr[6]; if (divisor == "
             "0u) { ctx.lo = 0xFFFFFFFFu; ctx.hi = dividend; } else { ctx.lo = dividend / divisor; ctx.hi = dividend % "
             "divisor; } }")},
        {special(28, 5, 6, 0), one("ctx.execute_madd(5u, 6u);")},
        {brk(3200), one("ctx.pc = 0x08804000u; rt.stop(\"Allegrex BREAK code 3200 at 0x08804000\"); return;")},
        {brk(0xFFFFF), one("ctx.pc = 0x08804FFCu; rt.stop(\"Allegrex BREAK code 1048575 at 0x08804FFC\"); return;"),
         0x08804FFCu},
    });
}

// A word without a lowering still yields a valid statement: it reports address, word and mnemonic
// at run time, and the return keeps the function from running past it. Generation itself therefore
// does not fail on such words.
TEST(LoweringGolden, KindsWithoutLoweringStopTheRun) {
    // The reported word is the full encoding: syscall 4 is (4 << 6) | 0xC = 0x10C. An unknown
    // function number decodes to the mnemonic "special?". The jump is in the list because
    // emit_regular has no text for it either.
    expect_rows({
        {sys_call(4), one("rt.unsupported(0x08804000u, 0x0000010Cu, \"syscall not lowered yet\"); return;")},
        {special(29, 5, 6, 0), one("rt.unsupported(0x08804000u, 0x00A6001Du, \"special? not lowered yet\"); return;")},
        {0xD4000000u, one("rt.unsupported(0x08804000u, 0xD4000000u, \"vfpu not lowered yet\"); return;")},
        {j(0x08804100u), one("rt.unsupported(0x08804000u, 0x0A201040u, \"j not lowered yet\"); return;")},
    });
    strata::DecodedInstruction odd = strata::decode_allegrex(0xD4000000u);
    // The mnemonic is placed inside a C++ string literal. A bare quote or backslash would end or
    // alter that literal, so both must come out escaped. Only the mnemonic is replaced; the report
    // still shows the decoded word.
    odd.mnemonic = "a\"b\\c";
    EXPECT_EQ(strata::emit_regular(odd, 0x08804000u),
              one("rt.unsupported(0x08804000u, 0xD4000000u, \"a\\\"b\\\\c not lowered yet\"); return;"));
}

// branch_condition returns a bare boolean expression without indentation, semicolon or target. The
// plain and the likely form of a branch share one condition, as do the forms that also store a
// return address, so those differences have to be handled by whoever uses the expression.
TEST(LoweringGolden, BranchConditions) {
    // Comparisons with zero cast to signed, since an unsigned register is never below zero. In the
    // coprocessor words, bit 16 picks the sense: 0x4500 tests for a false condition and 0x4503 for
    // a true one. The VFPU words hold the number of the tested flag in bits 18 to 20: 0x4908 gives
    // flag 2 and 0x491F gives flag 7. That number becomes the shift applied to vfpu_ctrl[3].
    const std::vector<std::pair<std::uint32_t, std::string>> rows = {
        {beq(5, 6, 4), "ctx.gpr[5] == ctx.gpr[6]"},
        {beql(5, 0, 4), "ctx.gpr[5] == 0u"},
        {bne(5, 0, 4), "ctx.gpr[5] != 0u"},
        {itype(21, 5, 6, 4), "ctx.gpr[5] != ctx.gpr[6]"},
        {itype(6, 5, 0, 4), "static_cast<std::int32_t>(ctx.gpr[5]) <= 0"},
        {itype(23, 5, 0, 4), "static_cast<std::int32_t>(ctx.gpr[5]) > 0"},
        {regimm(1, 5, 4), "static_cast<std::int32_t>(ctx.gpr[5]) >= 0"},
        {regimm(19, 5, 4), "static_cast<std::int32_t>(ctx.gpr[5]) >= 0"},
        {regimm(0, 5, 4), "static_cast<std::int32_t>(ctx.gpr[5]) < 0"},
        {regimm(16, 5, 4), "static_cast<std::int32_t>(ctx.gpr[5]) < 0"},
        {0x45000004u, "!ctx.fpu_condition()"},
        {0x45030004u, "ctx.fpu_condition()"},
        {0x49080004u, "((ctx.vfpu_ctrl[3] >> 2u) & 1u) == 0u"},
        {0x491F0004u, "((ctx.vfpu_ctrl[3] >> 7u) & 1u) != 0u"},
    };
    for (const auto &[word, text] : rows) {
        // The word is printed in hex on failure, as the expression alone does not identify the
        // row.
        EXPECT_EQ(strata::branch_condition(strata::decode_allegrex(word)), text) << std::hex << word;
    }
}

// Absolute value, move and negate work on the raw bits, so a NaN keeps its payload and no host
// arithmetic is involved. Multiplication checks for infinity times zero and writes the fixed
// pattern 0x7FC00000, because the sign of the NaN a host produces can differ. Only control
// register 31 can be read or written; other numbers stop the run. A write to it keeps just the
// bits of the mask 0x0181FFFF.
TEST(LoweringGolden, FpuForms) {
    // The word is part of the text, so this string fits just the row that reads control register 0
    // into register 4.
    const std::string unsupported_cfc1 =
        one("rt.unsupported(0x08804000u, 0x44440000u, \"unsupported CFC1 control register\"); return;");
    // Functions 12 to 15 pass 0 to 3 as the rounding choice, the function number minus 12, and
    // function 36 passes 4. In the compare rows, bit 0 of the condition number adds the NaN test,
    // bit 1 equality and bit 2 less-than: 11 = 8 + 2 + 1 gives NaN or equal, and 14 = 8 + 4 + 2
    // gives less or equal. The part worth 8 leaves no trace in the text. Register 0 is an ordinary
    // register here, so it appears as ctx.fpr[0] and not as a literal.
    expect_rows({
        {cop1(0, 4, 12), one("ctx.set_gpr(4, std::bit_cast<std::uint32_t>(ctx.fpr[12]));")},
        {cop1(4, 4, 12), one("ctx.fpr[12] = std::bit_cast<float>(ctx.gpr[4]);")},
        {cop1(2, 4, 31), one("ctx.set_gpr(4, ctx.fcr31);")},
        {cop1(2, 4, 0), unsupported_cfc1},
        {cop1(6, 4, 31), one("ctx.fcr31 = ctx.gpr[4] & 0x0181FFFFu;")},
        {cop1(6, 4, 1),
         one("rt.unsupported(0x08804000u, 0x44C40800u, \"unsupported CTC1 control register\"); return;")},
        {fpu_s(0, 1, 2, 3), one("ctx.fpr[1] = ctx.fpr[2] + ctx.fpr[3];")},
        {fpu_s(1, 1, 2, 3), one("ctx.fpr[1] = ctx.fpr[2] - ctx.fpr[3];")},
        {fpu_s(2, 1, 2, 3),
         one("{ const float fs = ctx.fpr[2]; const float ft = ctx.fpr[3]; if ((std::isinf(fs) && ft == 0.0f) || "
             "(std::isinf(ft) && fs == 0.0f)) ctx.set_fpr_bits(1, 0x7FC00000u); else ctx.fpr[1] = fs * ft; }")},
        {fpu_s(3, 1, 2, 3), one("ctx.fpr[1] = ctx.fpr[2] / ctx.fpr[3];")},
        {fpu_s(4, 1, 2, 0), one("ctx.fpr[1] = std::sqrt(ctx.fpr[2]);")},
        {fpu_s(5, 3, 4, 0), one("ctx.set_fpr_bits(3, ctx.fpr_bits(4) & 0x7FFFFFFFu);")},
        {fpu_s(6, 3, 4, 0), one("ctx.set_fpr_bits(3, ctx.fpr_bits(4));")},
        {fpu_s(7, 3, 4, 0), one("ctx.set_fpr_bits(3, ctx.fpr_bits(4) ^ 0x80000000u);")},
        {fpu_s(12, 3, 4, 0), one("ctx.set_fpr_bits(3, ctx.fpu_float_to_word(ctx.fpr[4], 0u));")},
        {fpu_s(13, 3, 4, 0), one("ctx.set_fpr_bits(3, ctx.fpu_float_to_word(ctx.fpr[4], 1u));")},
        {fpu_s(14, 3, 4, 0), one("ctx.set_fpr_bits(3, ctx.fpu_float_to_word(ctx.fpr[4], 2u));")},
        {fpu_s(15, 3, 4, 0), one("ctx.set_fpr_bits(3, ctx.fpu_float_to_word(ctx.fpr[4], 3u));")},
        {fpu_s(36, 3, 4, 0), one("ctx.set_fpr_bits(3, ctx.fpu_float_to_word(ctx.fpr[4], 4u));")},
        {cvt_s_w(3, 4), one("ctx.fpr[3] = static_cast<float>(static_cast<std::int32_t>(ctx.fpr_bits(4)));")},
        {c_cond_s(0, 0, 7), one("ctx.set_fpu_condition(false);")},
        {c_cond_s(9, 0, 7), one("ctx.set_fpu_condition((std::isnan(ctx.fpr[0]) || std::isnan(ctx.fpr[7])));")},
        {c_cond_s(11, 0, 7), one("ctx.set_fpu_condition(((std::isnan(ctx.fpr[0]) || std::isnan(ctx.fpr[7])) || "
                                 "ctx.fpr[0] == ctx.fpr[7]));")},
        {c_cond_s(2, 1, 2), one("ctx.set_fpu_condition((!(std::isnan(ctx.fpr[1]) || std::isnan(ctx.fpr[2])) && "
                                "ctx.fpr[1] == ctx.fpr[2]));")},
        {c_cond_s(12, 1, 2), one("ctx.set_fpu_condition((ctx.fpr[1] < ctx.fpr[2]));")},
        {c_cond_s(5, 1, 2), one("ctx.set_fpu_condition(((std::isnan(ctx.fpr[1]) || std::isnan(ctx.fpr[2])) || "
                                "ctx.fpr[1] < ctx.fpr[2]));")},
        {c_cond_s(14, 1, 2), one("ctx.set_fpu_condition((ctx.fpr[1] <= ctx.fpr[2]));")},
        {c_cond_s(7, 1, 2), one("ctx.set_fpu_condition(((std::isnan(ctx.fpr[1]) || std::isnan(ctx.fpr[2])) || "
                                "ctx.fpr[1] <= ctx.fpr[2]));")},
    });
}

// These forms pass register numbers, not values, to a method of the context, which does the
// reading and writing itself. In most rows the destination comes first, then the sources, then the
// number of lanes, with any selector last. The compare has no destination, so its call starts with
// the first source.
TEST(LoweringGolden, VfpuOneLineForms) {
    // Related instructions share one method and differ in the last argument: false and true for
    // minimum and maximum, 5, 6 and 7 for the three-way comparisons, 3, 6 and 7 for the matrix
    // initialisers. Prefix words store their payload in vfpu_ctrl: entry 0 keeps 20 bits, while
    // entry 2 keeps 12, so 0xFFFFF becomes 0xFFF. The last four rows pin a boundary: 0xFFFEFFFF
    // still consumes the prefixes, and the next word, 0xFFFF0000, leaves them in place. Swapping
    // the two would change the vector instruction that follows.
    expect_rows({
        {mfv(4, 145), one("ctx.set_gpr(4, ctx.vfpu_scalar_bits(145u));")},
        {mtv(4, 5), one("ctx.set_vfpu_scalar_bits(5u, ctx.gpr[4]);")},
        {0xDC0FFFFFu, one("ctx.vfpu_ctrl[0u] = 0x000FFFFFu;")},
        {vpfxt(0xE4), one("ctx.vfpu_ctrl[1u] = 0x000000E4u;")},
        {0xDE0FFFFFu, one("ctx.vfpu_ctrl[2u] = 0x00000FFFu;")},
        {vfpu(0xD0330000u, 2, 4, 8), one("ctx.execute_vfpu_vh2f(4u, 8u, 2u);")},
        {vfpu(0xD0320000u, 4, 4, 8), one("ctx.execute_vfpu_vf2h(4u, 8u, 4u);")},
        {vfpu(vx2i(0), 1, 4, 8), one("ctx.execute_vfpu_vx2i(4u, 8u, 1u, 0u);")},
        {vfpu(vx2i(3), 2, 4, 8), one("ctx.execute_vfpu_vx2i(4u, 8u, 2u, 3u);")},
        {vfpu(0xF3830000u, 4, 8), one("ctx.execute_vfpu_matrix_init(8u, 4u, 3u);")},
        {vfpu(0xF3800000u, 3, 8, 4), one("ctx.execute_vfpu_vmmov(8u, 4u, 3u);")},
        {vfpu(0xF3860000u, 2, 8), one("ctx.execute_vfpu_matrix_init(8u, 2u, 6u);")},
        {vfpu(0xF3870000u, 4, 8), one("ctx.execute_vfpu_matrix_init(8u, 4u, 7u);")},
        {vfpu(0xD0440000u, 4, 4, 8), one("ctx.execute_vfpu_vocp(4u, 8u, 4u);")},
        {vfpu(0xD0460000u, 4, 4, 8), one("ctx.execute_vfpu_horizontal(4u, 8u, 4u, false);")},
        {vfpu(0xD0470000u, 3, 4, 8), one("ctx.execute_vfpu_horizontal(4u, 8u, 3u, true);")},
        {vfpu(0xF3A00000u | (17u << 16), 2, 4, 8), one("ctx.execute_vfpu_vrot(4u, 8u, 2u, 17u);")},
        {vfpu(kVscl, 4, 4, 8, 12), one("ctx.execute_vfpu_vscl(4u, 8u, 12u, 4u);")},
        {vfpu(kVdot, 3, 4, 8, 12), one("ctx.execute_vfpu_vdot(4u, 8u, 12u, 3u);")},
        {vfpu(kVhdp, 4, 4, 8, 12), one("ctx.execute_vfpu_vhdp(4u, 8u, 12u, 4u);")},
        {vfpu(kVcmp | 2u, 4, 0, 8, 12), one("ctx.execute_vfpu_vcmp(8u, 12u, 4u, 2u);")},
        {vfpu(kVmin, 2, 4, 8, 12), one("ctx.execute_vfpu_vminmax(4u, 8u, 12u, 2u, false);")},
        {vfpu(kVmax, 4, 4, 8, 12), one("ctx.execute_vfpu_vminmax(4u, 8u, 12u, 4u, true);")},
        {vfpu(kVscmp, 4, 4, 8, 12), one("ctx.execute_vfpu_compare3(4u, 8u, 12u, 4u, 5u);")},
        {vfpu(kVsge, 4, 4, 8, 12), one("ctx.execute_vfpu_compare3(4u, 8u, 12u, 4u, 6u);")},
        {vfpu(kVslt, 1, 4, 8, 12), one("ctx.execute_vfpu_compare3(4u, 8u, 12u, 1u, 7u);")},
        {vfpu(vcmov(false, 6), 4, 4, 8), one("ctx.execute_vfpu_vcmov(4u, 8u, 4u, 6u, false);")},
        {vfpu(vcmov(true, 2), 2, 4, 8), one("ctx.execute_vfpu_vcmov(4u, 8u, 2u, 2u, true);")},
        {vfpu(0xF2000000u, 4, 4, 8, 12), one("ctx.execute_vfpu_vmscl(4u, 8u, 12u, 4u);")},
        {vfpu(0xF2800000u, 3, 4, 8, 12), one("ctx.execute_vfpu_cross_quat(4u, 8u, 12u, 3u);")},
        {vfpu(0xF2800000u, 4, 4, 8, 12), one("ctx.execute_vfpu_cross_quat(4u, 8u, 12u, 4u);")},
        {vfpu(0xF2800000u, 2, 4, 8, 12), one("ctx.execute_vfpu_cross_quat(4u, 8u, 12u, 2u);")},
        {lv_s(51, 4, 0x2210), one("ctx.set_vfpu_scalar_bits(51u, rt.memory().aot_load32(ctx.gpr[4] + "
                                  "static_cast<std::uint32_t>(8720)));")},
        {sv_s(51, 4, 0x2210),
         one("rt.memory().aot_store32(ctx.gpr[4] + static_cast<std::uint32_t>(8720), ctx.vfpu_scalar_bits(51u));")},
        {0xFC000000u, one("ctx.eat_vfpu_prefixes(); // VFPU sync/no-op consumes prefixes")},
        {0xFFFEFFFFu, one("ctx.eat_vfpu_prefixes(); // VFPU sync/no-op consumes prefixes")},
        {0xFFFF0000u, one("// vflush: architectural no-op that retains VFPU prefixes")},
        {0xFFFFFFFFu, one("// vflush: architectural no-op that retains VFPU prefixes")},
    });
}

// Values that are known when the text is generated are written out as constants, but the result
// still goes through the destination prefix at run time. The arrays of the vector forms have four
// lanes whatever the size; the last argument says how many of them are written.
TEST(LoweringGolden, VfpuSmallBlocks) {
    // Starts with two spaces, as the rows put four more in front of it, which makes the usual six
    // of an inner line.
    const std::string write4 = "  ctx.write_vfpu_vector_with_destination_prefix(vfpu_value, 4u, 4u); }";
    // The integer immediate is sign-extended: 0xA211 is 41489, and 41489 - 65536 = -24047. The
    // identity rows place the 1.0 according to the register number modulo the size: register 6
    // with four lanes gives lane 2, and register 7 with two lanes gives lane 1. Constant number 20
    // comes out as zero bits instead of an error.
    expect_rows({
        {viim(5, 0xA211), "    { const float vfpu_value[1]{static_cast<float>(-24047)};\n"
                          "      ctx.write_vfpu_vector_with_destination_prefix(vfpu_value, 5u, 1u); }\n"},
        // The VFPU target of the immediate forms is seven bits wide.
        {viim(0x65, 1), "    { const float vfpu_value[1]{static_cast<float>(1)};\n"
                        "      ctx.write_vfpu_vector_with_destination_prefix(vfpu_value, 101u, 1u); }\n"},
        {vfpu(kVidt, 4, 6), "    { float vfpu_value[4]{}; vfpu_value[2u] = 1.0f;\n"
                            "      ctx.write_vfpu_vector_with_destination_prefix(vfpu_value, 6u, 4u); }\n"},
        {vfpu(kVidt, 2, 7), "    { float vfpu_value[4]{}; vfpu_value[1u] = 1.0f;\n"
                            "      ctx.write_vfpu_vector_with_destination_prefix(vfpu_value, 7u, 2u); }\n"},
        {vfpu(vcst(20), 4, 4), "    { const float vfpu_constant = std::bit_cast<float>(0x00000000u);\n"
                               "      const float vfpu_value[4]{vfpu_constant, vfpu_constant, vfpu_constant, "
                               "vfpu_constant};\n    " +
                                   write4 + "\n"},
        {vfpu(kVzero, 4, 4), "    { float vfpu_value[4]{};\n    " + write4 + "\n"},
        {vfpu(kVone, 4, 4), "    { float vfpu_value[4]{1.0f, 1.0f, 1.0f, 1.0f};\n    " + write4 + "\n"},
    });
}

// Vector blocks read their sources into local arrays, compute there and write last, so a
// destination that overlaps a source cannot disturb the calculation. Source prefix 0 belongs to
// the first operand and 1 to the second. The float-to-integer block clamps before its cast,
// because casting an out-of-range value is undefined in C++; NaN gives the largest integer. It
// stores integer bits lane by lane, so it tests the mask bits from bit 8 of the destination prefix
// itself and then has to consume the prefixes itself too.
TEST(LoweringGolden, VfpuBlocks) {
    // The half-float 0x3C00 is 15360: exponent 15, mantissa 0, so the bits are (15 + 112) << 23 =
    // 0x3F800000, which is 1.0. A subnormal half is first shifted up until its leading bit reaches
    // 0x0400, and the exponent drops by the same count. The integer-to-float row scales by 2^-2,
    // so 6 becomes 1.5. Matrix arrays keep a stride of four whatever the side. The quad load has
    // an extra low bit set in its word, yet its offset is still -16. The quad load and store leave
    // the prefixes alone.
    expect_rows({
        {vfpu(vcst(9), 4, 4),
         R"(    { const float vfpu_constant = std::bit_cast<float>(0x40490FDBu);
      const float vfpu_value[4]{vfpu_constant, vfpu_constant, vfpu_constant, vfpu_constant};
      ctx.write_vfpu_vector_with_destination_prefix(vfpu_value, 4u, 4u); }
)"},
        {vfpu(kVsub, 3, 4, 8, 12),
         R"(    { float vfpu_s[4]{}, vfpu_t[4]{}, vfpu_d[4]{};
      ctx.read_vfpu_vector_with_source_prefix(vfpu_s, 8u, 3u, 0u);
      ctx.read_vfpu_vector_with_source_prefix(vfpu_t, 12u, 3u, 1u);
      for (std::uint32_t i = 0; i < 3u; ++i) vfpu_d[i] = vfpu_s[i] - vfpu_t[i];
      ctx.write_vfpu_vector_with_destination_prefix(vfpu_d, 4u, 3u); }
)"},
        {vfpu(kVsat0, 2, 4, 8),
         R"(    { float vfpu_s[4]{}, vfpu_d[4]{};
      ctx.read_vfpu_vector_with_source_prefix(vfpu_s, 8u, 2u, 0u);
      for (std::uint32_t i = 0; i < 2u; ++i) vfpu_d[i] = vfpu_s[i] <= 0.0f ? 0.0f : (vfpu_s[i] > 1.0f ? 1.0f : vfpu_s[i]);
      ctx.write_vfpu_vector_with_destination_prefix(vfpu_d, 4u, 2u); }
)"},
        {vfim(5, 0x3C00),
         R"(    { const std::uint16_t vfpu_half = 15360u;
      const std::uint32_t vfpu_sign = static_cast<std::uint32_t>(vfpu_half & 0x8000u) << 16u;
      std::uint32_t vfpu_exponent = (vfpu_half >> 10u) & 0x1Fu;
      std::uint32_t vfpu_mantissa = vfpu_half & 0x03FFu;
      std::uint32_t vfpu_bits = 0u;
      if (vfpu_exponent == 0u) {
        if (vfpu_mantissa == 0u) vfpu_bits = vfpu_sign;
        else {
          std::uint32_t shift = 0u;
          while ((vfpu_mantissa & 0x0400u) == 0u) { vfpu_mantissa <<= 1u; ++shift; }
          vfpu_mantissa &= 0x03FFu;
          vfpu_bits = vfpu_sign | ((113u - shift) << 23u) | (vfpu_mantissa << 13u);
        }
      } else if (vfpu_exponent == 31u) {
        vfpu_bits = vfpu_sign | 0x7F800000u | (vfpu_mantissa << 13u);
      } else {
        vfpu_bits = vfpu_sign | ((vfpu_exponent + 112u) << 23u) | (vfpu_mantissa << 13u);
      }
      const float vfpu_value[1]{std::bit_cast<float>(vfpu_bits)};
      ctx.write_vfpu_vector_with_destination_prefix(vfpu_value, 5u, 1u); }
)"},
        {vfpu(vi2f(2), 2, 6, 10),
         R"(    { float vfpu_s[4]{}, vfpu_d[4]{};
      ctx.read_vfpu_vector(vfpu_s, 10u, 2u);
      ctx.apply_vfpu_source_prefix(vfpu_s, 2u, 0u);
      const float vfpu_scale = std::ldexp(1.0f, -static_cast<int>(2u));
      for (std::uint32_t vfpu_i = 0; vfpu_i < 2u; ++vfpu_i) {
        const auto vfpu_integer = static_cast<std::int32_t>(std::bit_cast<std::uint32_t>(vfpu_s[vfpu_i]));
        vfpu_d[vfpu_i] = static_cast<float>(vfpu_integer) * vfpu_scale;
      }
      ctx.write_vfpu_vector_with_destination_prefix(vfpu_d, 6u, 2u); }
)"},
        {vfpu(vf2i(17, 3), 4, 4, 8),
         R"(    { float vfpu_s[4]{}; std::int32_t vfpu_d[4]{};
      ctx.read_vfpu_vector(vfpu_s, 8u, 4u);
      ctx.apply_vfpu_source_prefix(vfpu_s, 4u, 0u);
      const float vfpu_scale = std::ldexp(1.0f, static_cast<int>(3u));
      for (std::uint32_t vfpu_i = 0; vfpu_i < 4u; ++vfpu_i) {
        if (std::isnan(vfpu_s[vfpu_i])) { vfpu_d[vfpu_i] = std::numeric_limits<std::int32_t>::max(); continue; }
        const double vfpu_scaled = static_cast<double>(vfpu_s[vfpu_i] * vfpu_scale);
        if (vfpu_scaled > static_cast<double>(std::numeric_limits<std::int32_t>::max())) vfpu_d[vfpu_i] = std::numeric_limits<std::int32_t>::max();
        else if (vfpu_scaled <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) vfpu_d[vfpu_i] = std::numeric_limits<std::int32_t>::min();
        else { double vfpu_rounded = 0.0;
          switch (17u) {
          case 16u: vfpu_rounded = strata::AllegrexContext::round_ties_to_even(vfpu_scaled); break;
          case 17u: vfpu_rounded = std::trunc(vfpu_scaled); break;
          case 18u: vfpu_rounded = std::ceil(vfpu_scaled); break;
          default: vfpu_rounded = std::floor(vfpu_scaled); break;
          }
          vfpu_d[vfpu_i] = static_cast<std::int32_t>(vfpu_rounded);
        }
      }
      const std::uint32_t vfpu_destination_prefix = ctx.vfpu_ctrl[2];
      for (std::uint32_t vfpu_i = 0; vfpu_i < 4u; ++vfpu_i) {
        if (((vfpu_destination_prefix >> (8u + vfpu_i)) & 1u) == 0u)
          ctx.vfpu[strata::AllegrexContext::vfpu_vector_lane_index(4u, 4u, vfpu_i)] = std::bit_cast<float>(static_cast<std::uint32_t>(vfpu_d[vfpu_i]));
      }
      ctx.eat_vfpu_prefixes(); }
)"},
        {vfpu(kVmmul, 4, 12, 4, 8),
         R"(    { float vfpu_s[16]{}, vfpu_t[16]{}, vfpu_d[16]{};
      ctx.read_vfpu_matrix(vfpu_s, 4u, 4u);
      ctx.read_vfpu_matrix(vfpu_t, 8u, 4u);
      for (std::uint32_t a = 0; a < 4u; ++a) {
        for (std::uint32_t b = 0; b < 4u; ++b) {
          float sum = 0.0f;
          for (std::uint32_t c = 0; c < 4u; ++c) sum += vfpu_s[b * 4u + c] * vfpu_t[a * 4u + c];
          vfpu_d[a * 4u + b] = sum;
        }
      }
      ctx.write_vfpu_matrix(vfpu_d, 12u, 4u);
      ctx.eat_vfpu_prefixes(); }
)"},
        {vfpu(vtfm(3), 3, 1, 0, 5),
         R"(    { float vfpu_matrix[16]{}, vfpu_target_raw[4]{}, vfpu_target[4]{}, vfpu_result[4]{};
      ctx.read_vfpu_matrix(vfpu_matrix, 0u, 3u);
      ctx.read_vfpu_vector(vfpu_target_raw, 5u, 3u);
      constexpr std::uint32_t vfpu_side = 3u;
      constexpr std::uint32_t vfpu_input_length = 3u;
      for (std::uint32_t i = 0; i < 4u; ++i) vfpu_target[i] = i < vfpu_input_length ? vfpu_target_raw[i] : 0.0f;
      if (vfpu_side - 1u >= vfpu_input_length) vfpu_target[vfpu_side - 1u] = 1.0f;
      for (std::uint32_t row = 0; row + 1u < vfpu_side; ++row) {
        float sum = 0.0f;
        for (std::uint32_t column = 0; column < vfpu_side; ++column) sum += vfpu_matrix[row * 4u + column] * vfpu_target[column];
        vfpu_result[row] = sum;
      }
      float vfpu_final_row[4]{vfpu_matrix[(vfpu_side - 1u) * 4u + 0u], vfpu_matrix[(vfpu_side - 1u) * 4u + 1u],
                              vfpu_matrix[(vfpu_side - 1u) * 4u + 2u], vfpu_matrix[(vfpu_side - 1u) * 4u + 3u]};
      ctx.apply_vfpu_source_prefix(vfpu_final_row, 4u, 0u);
      ctx.apply_vfpu_source_prefix(vfpu_target, 4u, 1u);
      for (std::uint32_t column = 0; column < 4u; ++column) vfpu_result[vfpu_side - 1u] += vfpu_final_row[column] * vfpu_target[column];
      const std::uint32_t vfpu_destination_prefix = ctx.vfpu_ctrl[2];
      const std::uint32_t vfpu_last_lane = vfpu_side - 1u;
      ctx.vfpu_ctrl[2] = ((vfpu_destination_prefix & (1u << 8u)) << vfpu_last_lane) |
                         ((vfpu_destination_prefix & 3u) << (vfpu_last_lane * 2u));
      ctx.write_vfpu_vector_with_destination_prefix(vfpu_result, 1u, vfpu_side); }
)"},
        {lv_q(35, 4, 0xFFF0) | 2u,
         R"(    { const std::uint32_t vfpu_address = ctx.gpr[4] + static_cast<std::uint32_t>(-16);
      float vfpu_value[4]{
        std::bit_cast<float>(rt.memory().aot_load32(vfpu_address + 0u)),
        std::bit_cast<float>(rt.memory().aot_load32(vfpu_address + 4u)),
        std::bit_cast<float>(rt.memory().aot_load32(vfpu_address + 8u)),
        std::bit_cast<float>(rt.memory().aot_load32(vfpu_address + 12u))};
      ctx.write_vfpu_vector(vfpu_value, 35u, 4u); }
)"},
        {sv_q(35, 4, 0xFFF0),
         R"(    { float vfpu_value[4]{}; ctx.read_vfpu_vector(vfpu_value, 35u, 4u);
      const std::uint32_t vfpu_address = ctx.gpr[4] + static_cast<std::uint32_t>(-16);
      rt.memory().aot_store32(vfpu_address + 0u, std::bit_cast<std::uint32_t>(vfpu_value[0]));
      rt.memory().aot_store32(vfpu_address + 4u, std::bit_cast<std::uint32_t>(vfpu_value[1]));
      rt.memory().aot_store32(vfpu_address + 8u, std::bit_cast<std::uint32_t>(vfpu_value[2]));
      rt.memory().aot_store32(vfpu_address + 12u, std::bit_cast<std::uint32_t>(vfpu_value[3])); }
)"},
    });
}

// The sine and cosine factors are pi/2, so an input of 1 means a quarter turn and its sine is 1.
// The arcsine is scaled back by 2/pi, so asin(1) gives 1 again. In the clamp to -1 and 1, a NaN
// fails both comparisons and passes through unchanged. The fabs around the square root matters for
// -0.0, whose root is -0.0 and would otherwise keep its sign.
TEST(LoweringGolden, VfpuElementExpressions) {
    // One member per row: the element expression sits in the loop line of the block.
    const std::vector<std::pair<std::uint32_t, std::string>> rows = {
        {vfpu(kVadd, 4, 4, 8, 12), "vfpu_s[i] + vfpu_t[i]"},
        {vfpu(kVmul, 4, 4, 8, 12), "vfpu_s[i] * vfpu_t[i]"},
        {vfpu(kVdiv, 4, 4, 8, 12), "vfpu_s[i] / vfpu_t[i]"},
        {vfpu(kVmov, 4, 4, 8), "vfpu_s[i]"},
        {vfpu(kVabs, 4, 4, 8), "std::fabs(vfpu_s[i])"},
        {vfpu(kVneg, 4, 4, 8), "-vfpu_s[i]"},
        {vfpu(kVsat1, 4, 4, 8), "vfpu_s[i] < -1.0f ? -1.0f : (vfpu_s[i] > 1.0f ? 1.0f : vfpu_s[i])"},
        {vfpu(vunary(16), 4, 4, 8), "1.0f / vfpu_s[i]"},
        {vfpu(vunary(17), 4, 4, 8), "1.0f / std::sqrt(vfpu_s[i])"},
        {vfpu(vunary(18), 4, 4, 8), "std::sin(vfpu_s[i] * 1.57079632679489661923f)"},
        {vfpu(vunary(19), 4, 4, 8), "std::cos(vfpu_s[i] * 1.57079632679489661923f)"},
        {vfpu(vunary(20), 4, 4, 8), "std::exp2(vfpu_s[i])"},
        {vfpu(vunary(21), 4, 4, 8), "std::log2(vfpu_s[i])"},
        {vfpu(vunary(22), 4, 4, 8), "std::fabs(std::sqrt(vfpu_s[i]))"},
        {vfpu(vunary(23), 4, 4, 8), "std::asin(vfpu_s[i]) * 0.63661977236758134308f"},
        {vfpu(vunary(24), 4, 4, 8), "-1.0f / vfpu_s[i]"},
        {vfpu(vunary(26), 4, 4, 8), "-std::sin(vfpu_s[i] * 1.57079632679489661923f)"},
        {vfpu(vunary(28), 4, 4, 8), "1.0f / std::exp2(vfpu_s[i])"},
    };
    for (const auto &[word, expression] : rows) {
        const std::string text = strata::emit_regular(strata::decode_allegrex(word), 0x08804000u);
        // Searching for the whole loop line, with its indentation and line break, keeps a longer
        // expression that merely contains the expected one from passing. The rest of the block is
        // pinned by the rows in VfpuBlocks.
        EXPECT_NE(text.find("      for (std::uint32_t i = 0; i < 4u; ++i) vfpu_d[i] = " + expression + ";\n"),
                  std::string::npos)
            << std::hex << word << "\n"
            << text;
    }
}

TEST(LoweringGolden, VtfmHomogeneousFormPadsTheInput) {
    // vhtfm4: a 4x4 matrix with a 3-lane input; side and length differ.
    const std::string text = strata::emit_regular(strata::decode_allegrex(vfpu(vtfm(4), 3, 1, 0, 5)), 0x08804000u);
    // The matrix is read with the full side of 4, although the vector operand has three lanes.
    EXPECT_NE(text.find("      ctx.read_vfpu_matrix(vfpu_matrix, 0u, 4u);\n"), std::string::npos) << text;
    // The side also decides where the destination prefix goes. With side 4 the last lane is 3, so
    // the block moves mask bit 8 to bit 11 and the low two bits to bits 6 and 7 before the result
    // is written.
    EXPECT_NE(text.find("      constexpr std::uint32_t vfpu_side = 4u;\n"), std::string::npos);
    // The missing lane is filled from these two constants: side - 1 = 3 is not below the length 3,
    // so lane 3 of the input becomes 1.0. In the 3x3 row of VfpuBlocks, 2 is below 3 and the input
    // stays as read.
    EXPECT_NE(text.find("      constexpr std::uint32_t vfpu_input_length = 3u;\n"), std::string::npos);
}

} // namespace
