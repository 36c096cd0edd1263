/*
 * Translates one decoded instruction at a time into C++ statements that act on ctx and rt.
 * emit_regular tries the integer families first, then the floating-point ones, and falls back to a
 * line that reports the instruction and returns. Branches are not lowered here: branch_condition
 * supplies only their test, and the caller arranges the delay slot and the targets. The helpers
 * build source text rather than values, so an operand is evaluated when the generated code runs,
 * and arithmetic is phrased to stay defined in C++ where the guest wraps or divides by zero.
 */
#include "recompiler/lowering.hpp"

#include <sstream>

#include "recompiler/generated_files.hpp"
#include "recompiler/internal/lowering_float.hpp"
#include "strata/error.hpp"
#include "strata/hex.hpp"

namespace strata {

namespace {

using Kind = DecodedInstruction::Kind;

// Decimal text of the immediate as a signed number, such as -4, for arithmetic, comparisons and
// offsets.
std::string simm(const DecodedInstruction &d) { return std::to_string(static_cast<std::int32_t>(d.imm16)); }

// The same 16 bits zero-extended, as the logical instructions need them: -1 becomes 65535.
std::string uimm(const DecodedInstruction &d) { return std::to_string(static_cast<std::uint16_t>(d.imm16)); }

// Base register plus sign-extended offset; the sum wraps in 32 bits.
std::string address(const DecodedInstruction &d) {
    return reg(d.rs) + " + static_cast<std::uint32_t>(" + simm(d) + ")";
}

// Mask of the lowest count bits: 5 gives 0x1F and 0 gives 0. A shift by 32 would be undefined, so
// full width is handled separately.
std::uint32_t low_bits(std::uint32_t count) { return count >= 32u ? 0xFFFFFFFFu : (1u << count) - 1u; }

// Narrows to the signed type, widens with the sign, then returns to register form: as int8_t, 0x80
// becomes -128 and then 0xFFFFFF80.
std::string sign_extend(const std::string &type, const std::string &value) {
    return "static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<" + type + ">(" + value + ")))";
}

// The mnemonic ends up inside a string literal, which an unescaped quote or backslash would break.
std::string escape_mnemonic(const std::string &mnemonic) {
    std::string out;
    for (char c : mnemonic) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// One statement line of the common form: four spaces, the text, a line feed.
void line(std::ostringstream &out, const std::string &text) { out << "    " << text << '\n'; }

void set_rd(std::ostringstream &out, const DecodedInstruction &d, const std::string &value) {
    line(out, "ctx.set_gpr(" + std::to_string(d.rd) + ", " + value + ");");
}

void set_rt(std::ostringstream &out, const DecodedInstruction &d, const std::string &value) {
    line(out, "ctx.set_gpr(" + std::to_string(d.rt) + ", " + value + ");");
}

// Writes two lines that belong together: the brace opened in the first is closed in the second.
// The scope lets several such instructions share one function without clashing names and keeps
// gotos from crossing the initialisation. When the member returns false, the generated code
// reports the address and word and returns.
void trapping(std::ostringstream &out, const DecodedInstruction &d, std::uint32_t pc, const char *member) {
    line(out, std::string("{ const bool signed_ok = ctx.") + member + "(" + std::to_string(d.rd) + "u, " +
                  std::to_string(d.rs) + "u, " + std::to_string(d.rt) + "u);");
    line(out, "  if (!signed_ok) { rt.arithmetic_overflow(" + hex32(pc) + "u, " + hex32(d.word) + "u); return; } }");
}

// Source text of a lambda that swaps neighbouring bits, then pairs, nibbles, bytes and halves.
// Input 1 becomes 2, 8, 0x80, 0x8000 and finally 0x80000000.
const char *const kBitReverse =
    "[](std::uint32_t value) { value = ((value >> 1u) & 0x55555555u) | ((value & 0x55555555u) << 1u); "
    "value = ((value >> 2u) & 0x33333333u) | ((value & 0x33333333u) << 2u); "
    "value = ((value >> 4u) & 0x0F0F0F0Fu) | ((value & 0x0F0F0F0Fu) << 4u); "
    "value = ((value >> 8u) & 0x00FF00FFu) | ((value & 0x00FF00FFu) << 8u); "
    "return (value >> 16u) | (value << 16u); }";

// The integer, shift, memory and HI/LO families; false for any other kind.
bool emit_integer(std::ostringstream &out, const DecodedInstruction &d, std::uint32_t pc) {
    // Operand texts shared by the cases below. Registers are unsigned, so the srs and srt forms
    // serve where the sign matters: comparisons, arithmetic shifts, products and quotients.
    const std::string rs = reg(d.rs);
    const std::string rt = reg(d.rt);
    const std::string sa = std::to_string(d.sa);
    const std::string srs = "static_cast<std::int32_t>(" + rs + ")";
    const std::string srt = "static_cast<std::int32_t>(" + rt + ")";
    switch (d.op) {
    case Kind::nop: line(out, "// nop"); return true;
    // The immediate is sign-extended but added as unsigned, so overflow wraps instead of being
    // undefined.
    case Kind::addiu: set_rt(out, d, rs + " + static_cast<std::uint32_t>(" + simm(d) + ")"); return true;
    case Kind::slti: set_rt(out, d, srs + " < " + simm(d) + " ? 1u : 0u"); return true;
    // Nothing is below an unsigned 0: the comparison is written as its constant
    // result, which -Wtype-limits would otherwise refuse in the generated code.
    case Kind::sltiu:
        // The immediate is sign-extended first and compared as unsigned afterwards, so -1 stands
        // for 0xFFFFFFFF.
        set_rt(out, d,
               d.imm16 == 0 ? std::string("0u") : rs + " < static_cast<std::uint32_t>(" + simm(d) + ") ? 1u : 0u");
        return true;
    case Kind::andi: set_rt(out, d, rs + " & " + uimm(d) + "u"); return true;
    case Kind::ori: set_rt(out, d, rs + " | " + uimm(d) + "u"); return true;
    case Kind::xori: set_rt(out, d, rs + " ^ " + uimm(d) + "u"); return true;
    case Kind::lui: set_rt(out, d, uimm(d) + "u << 16u"); return true;

    // add and sub can stop on signed overflow, unlike addu and subu below, which simply wrap.
    case Kind::add: trapping(out, d, pc, "execute_signed_add"); return true;
    case Kind::sub: trapping(out, d, pc, "execute_signed_sub"); return true;
    case Kind::addu: set_rd(out, d, rs + " + " + rt); return true;
    case Kind::subu: set_rd(out, d, rs + " - " + rt); return true;
    case Kind::and_: set_rd(out, d, rs + " & " + rt); return true;
    case Kind::or_: set_rd(out, d, rs + " | " + rt); return true;
    case Kind::xor_: set_rd(out, d, rs + " ^ " + rt); return true;
    case Kind::nor: set_rd(out, d, "~(" + rs + " | " + rt + ")"); return true;
    case Kind::slt: set_rd(out, d, srs + " < " + srt + " ? 1u : 0u"); return true;
    // Register 0 is spelled as the constant 0u, so this needs the same constant result as sltiu
    // with an immediate of 0.
    case Kind::sltu: set_rd(out, d, d.rt == 0 ? std::string("0u") : rs + " < " + rt + " ? 1u : 0u"); return true;
    case Kind::max: set_rd(out, d, srs + " > " + srt + " ? " + rs + " : " + rt); return true;
    case Kind::min: set_rd(out, d, srs + " < " + srt + " ? " + rs + " : " + rt); return true;
    // The write itself is conditional, so rd keeps its old value when the test fails.
    case Kind::movz:
        line(out, "if (" + rt + " == 0u) ctx.set_gpr(" + std::to_string(d.rd) + ", " + rs + ");");
        return true;
    case Kind::movn:
        line(out, "if (" + rt + " != 0u) ctx.set_gpr(" + std::to_string(d.rd) + ", " + rs + ");");
        return true;

    case Kind::sll: set_rd(out, d, rt + " << " + sa + "u"); return true;
    case Kind::srl: set_rd(out, d, rt + " >> " + sa + "u"); return true;
    case Kind::sra: set_rd(out, d, "static_cast<std::uint32_t>(" + srt + " >> " + sa + "u)"); return true;
    case Kind::rotr: set_rd(out, d, "std::rotr(" + rt + ", " + sa + ")"); return true;
    // Only the low five bits of the count are used, so 33 shifts by 1. Without the mask, a C++
    // shift by 32 or more would be undefined.
    case Kind::sllv: set_rd(out, d, rt + " << (" + rs + " & 31u)"); return true;
    case Kind::srlv: set_rd(out, d, rt + " >> (" + rs + " & 31u)"); return true;
    case Kind::srav: set_rd(out, d, "static_cast<std::uint32_t>(" + srt + " >> (" + rs + " & 31u))"); return true;
    case Kind::rotrv: set_rd(out, d, "std::rotr(" + rt + ", static_cast<int>(" + rs + " & 31u))"); return true;
    // The standard function is defined for 0 and returns 32, so no special case is needed.
    case Kind::clz: set_rd(out, d, "static_cast<std::uint32_t>(std::countl_zero(" + rs + "))"); return true;
    case Kind::clo: set_rd(out, d, "static_cast<std::uint32_t>(std::countl_one(" + rs + "))"); return true;
    // The rd field holds the width minus one and sa the lowest bit. With sa 8 and rd 7 the mask is
    // 0xFF, and 0x12345678 yields 0x56. The result goes to rt.
    case Kind::ext: set_rt(out, d, "(" + rs + " >> " + sa + "u) & " + hex32(low_bits(d.rd + 1u)) + "u"); return true;
    case Kind::ins: {
        // Here rd is the position of the last bit, not a width. With sa 8 and rd 15 the size is 8,
        // the mask 0xFF and the cleared field 0xFF00. If rd is below sa the size is 0, both masks
        // vanish and rt keeps its value.
        const std::uint32_t size = d.rd < d.sa ? 0u : d.rd - d.sa + 1u;
        const std::uint32_t mask = low_bits(size);
        const std::uint32_t field = mask << d.sa;
        set_rt(out, d, "(" + rt + " & ~" + hex32(field) + "u) | ((" + rs + " & " + hex32(mask) + "u) << " + sa + "u)");
        return true;
    }
    case Kind::seb: set_rd(out, d, sign_extend("std::int8_t", rt)); return true;
    case Kind::seh: set_rd(out, d, sign_extend("std::int16_t", rt)); return true;
    // Swaps the bytes within each half: 0x11223344 becomes 0x22114433. The next case reverses all
    // four, giving 0x44332211.
    case Kind::wsbh:
        set_rd(out, d, "((" + rt + " & 0x00FF00FFu) << 8u) | ((" + rt + " & 0xFF00FF00u) >> 8u)");
        return true;
    case Kind::wsbw:
        set_rd(out, d,
               "((" + rt + " & 0x000000FFu) << 24u) | ((" + rt + " & 0x0000FF00u) << 8u) | ((" + rt +
                   " & 0x00FF0000u) >> 8u) | ((" + rt + " & 0xFF000000u) >> 24u)");
        return true;
    case Kind::bitrev: set_rd(out, d, std::string(kBitReverse) + "(" + rt + ")"); return true;
    case Kind::sync: line(out, "rt.memory().memory_barrier();"); return true;

    case Kind::lw: set_rt(out, d, "rt.memory().aot_load32(" + address(d) + ")"); return true;
    // The partial loads receive the old rt as well, because an unaligned word is merged from two
    // accesses and each supplies only some of its bytes.
    case Kind::lwl: set_rt(out, d, "rt.memory().aot_load_word_left(" + address(d) + ", " + rt + ")"); return true;
    case Kind::lwr: set_rt(out, d, "rt.memory().aot_load_word_right(" + address(d) + ", " + rt + ")"); return true;
    case Kind::sw: line(out, "rt.memory().aot_store32(" + address(d) + ", " + rt + ");"); return true;
    case Kind::swl: line(out, "rt.memory().aot_store_word_left(" + address(d) + ", " + rt + ");"); return true;
    case Kind::swr: line(out, "rt.memory().aot_store_word_right(" + address(d) + ", " + rt + ");"); return true;
    case Kind::lh:
        set_rt(out, d, sign_extend("std::int16_t", "rt.memory().aot_load16(" + address(d) + ")"));
        return true;
    case Kind::lhu: set_rt(out, d, "rt.memory().aot_load16(" + address(d) + ")"); return true;
    case Kind::sh:
        line(out, "rt.memory().aot_store16(" + address(d) + ", static_cast<std::uint16_t>(" + rt + "));");
        return true;
    case Kind::lb: set_rt(out, d, sign_extend("std::int8_t", "rt.memory().aot_load8(" + address(d) + ")")); return true;
    case Kind::lbu: set_rt(out, d, "rt.memory().aot_load8(" + address(d) + ")"); return true;
    case Kind::sb:
        line(out, "rt.memory().aot_store8(" + address(d) + ", static_cast<std::uint8_t>(" + rt + "));");
        return true;
    // The bits are moved unchanged; an ordinary conversion would turn the integer into a number of
    // equal value.
    case Kind::lwc1:
        line(out, "ctx.fpr[" + std::to_string(d.rt) + "] = std::bit_cast<float>(rt.memory().aot_load32(" + address(d) +
                      "));");
        return true;
    case Kind::swc1:
        line(out, "rt.memory().aot_store32(" + address(d) + ", std::bit_cast<std::uint32_t>(ctx.fpr[" +
                      std::to_string(d.rt) + "]));");
        return true;
    case Kind::cache: line(out, "// PSP CACHE is a no-op in coherent host memory."); return true;

    case Kind::mfhi: set_rd(out, d, "ctx.hi"); return true;
    case Kind::mflo: set_rd(out, d, "ctx.lo"); return true;
    case Kind::mthi: line(out, "ctx.hi = " + rs + ";"); return true;
    case Kind::mtlo: line(out, "ctx.lo = " + rs + ";"); return true;
    // Both factors are widened before multiplying, so the product fits in 64 bits. For -1 times 2,
    // lo is 0xFFFFFFFE and hi 0xFFFFFFFF.
    case Kind::mult:
        line(out, "{ const std::int64_t product = static_cast<std::int64_t>(" + srs + ") * static_cast<std::int64_t>(" +
                      srt +
                      "); ctx.lo = static_cast<std::uint32_t>(product); ctx.hi = "
                      "static_cast<std::uint32_t>(static_cast<std::uint64_t>(product) >> 32u); }");
        return true;
    case Kind::multu:
        line(out, "{ const std::uint64_t product = static_cast<std::uint64_t>(" + rs +
                      ") * static_cast<std::uint64_t>(" + rt +
                      "); ctx.lo = static_cast<std::uint32_t>(product); ctx.hi = static_cast<std::uint32_t>(product "
                      ">> 32u); }");
        return true;
    // Two inputs are undefined in C++ and get fixed results. A zero divisor puts 0xFFFFFFFF in lo,
    // or 1 for a negative dividend, and the dividend in hi; 0x80000000 divided by -1 gives
    // 0x80000000 and 0. Otherwise the quotient truncates towards zero: -7 by 2 gives -3 and
    // remainder -1.
    case Kind::div:
        line(out, "{ const std::int32_t dividend = " + srs + "; const std::int32_t divisor = " + srt +
                      "; if (divisor == 0) { ctx.lo = dividend >= 0 ? 0xFFFFFFFFu : 1u; ctx.hi = "
                      "static_cast<std::uint32_t>(dividend); } else if (dividend == "
                      "static_cast<std::int32_t>(0x80000000u) && divisor == -1) { ctx.lo = 0x80000000u; ctx.hi = "
                      "0u; } else { ctx.lo = static_cast<std::uint32_t>(dividend / divisor); ctx.hi = "
                      "static_cast<std::uint32_t>(dividend % divisor); } }");
        return true;
    case Kind::divu:
        line(out, "{ const std::uint32_t dividend = " + rs + "; const std::uint32_t divisor = " + rt +
                      "; if (divisor == 0u) { ctx.lo = 0xFFFFFFFFu; ctx.hi = dividend; } else { ctx.lo = dividend / "
                      "divisor; ctx.hi = dividend % divisor; } }");
        return true;
    case Kind::madd:
        line(out, "ctx.execute_madd(" + std::to_string(d.rs) + "u, " + std::to_string(d.rt) + "u);");
        return true;
    // The code is the 20-bit field above the low six bits, so word 0x0000014D carries code 5. The
    // PC is set before the stop, so the halted state points at the break itself.
    case Kind::break_: {
        const std::string at = hex32(pc);
        line(out, "ctx.pc = " + at + "u; rt.stop(\"Allegrex BREAK code " + std::to_string((d.word >> 6) & 0xFFFFFu) +
                      " at " + at + "\"); return;");
        return true;
    }
    default: return false;
    }
}

} // namespace

// Gives text for reading only: register 0 becomes a constant, which cannot be assigned to. Integer
// results go through ctx.set_gpr instead.
std::string reg(std::uint32_t number) {
    return number == 0u ? std::string("0u") : "ctx.gpr[" + std::to_string(number) + "]";
}

std::string not_lowered_line(const DecodedInstruction &instruction, std::uint32_t pc) {
    return "    rt.unsupported(" + hex32(pc) + "u, " + hex32(instruction.word) + "u, \"" +
           escape_mnemonic(instruction.mnemonic) + " not lowered yet\"); return;\n";
}

// emit_integer writes nothing when it declines, so emit_float starts with an empty stream. The
// result may be used as a delay slot, where the fallback line returns before the transfer takes
// place.
std::string emit_regular(const DecodedInstruction &instruction, std::uint32_t pc) {
    std::ostringstream out;
    if (emit_integer(out, instruction, pc) || emit_float(out, instruction, pc)) {
        if (!out) throw Error("Cannot build the text of the lowering at " + hex32(pc));
        return out.str();
    }
    return not_lowered_line(instruction, pc);
}

// Returns a bare expression without side effects. Likely and linking forms share the test of their
// plain form, because what differs is handled by the caller. A kind that is not a conditional
// branch gives an empty string.
std::string branch_condition(const DecodedInstruction &d) {
    const std::string rs = reg(d.rs);
    const std::string srs = "static_cast<std::int32_t>(" + rs + ")";
    // Bits 18 to 20 choose which of eight condition bits a VFPU branch tests: with 2, bvt is taken
    // when bit 2 of vfpu_ctrl[3] is set, and bvf when it is clear.
    const std::string cc = std::to_string((d.word >> 18) & 7u);
    switch (d.op) {
    case Kind::beq:
    case Kind::beql: return rs + " == " + reg(d.rt);
    case Kind::bne:
    case Kind::bnel: return rs + " != " + reg(d.rt);
    case Kind::blez:
    case Kind::blezl: return srs + " <= 0";
    case Kind::bgtz:
    case Kind::bgtzl: return srs + " > 0";
    case Kind::bgez:
    case Kind::bgezl:
    case Kind::bgezal:
    case Kind::bgezall: return srs + " >= 0";
    case Kind::bltz:
    case Kind::bltzl:
    case Kind::bltzal:
    case Kind::bltzall: return srs + " < 0";
    case Kind::bc1f:
    case Kind::bc1fl: return "!ctx.fpu_condition()";
    case Kind::bc1t:
    case Kind::bc1tl: return "ctx.fpu_condition()";
    case Kind::bvf:
    case Kind::bvfl: return "((ctx.vfpu_ctrl[3] >> " + cc + "u) & 1u) == 0u";
    case Kind::bvt:
    case Kind::bvtl: return "((ctx.vfpu_ctrl[3] >> " + cc + "u) & 1u) != 0u";
    default: return {};
    }
}

} // namespace strata
