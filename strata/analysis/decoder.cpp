/*
 * Turns a 32-bit instruction word into a DecodedInstruction holding its kind, mnemonic and raw
 * fields. decode_allegrex extracts the fields first, then switches on the top six bits; opcodes
 * that cover a group go to a helper that looks at further fields, and set stores the outcome.
 * Words without a rule become unknown, while unhandled encodings in the vector unit's groups
 * become unsupported. The branch and jump queries test ranges of the kind enumeration, so they,
 * like the name table, depend on the order of its members.
 */
#include "strata/analysis/decoder.hpp"

#include <array>

namespace strata {

namespace {

using Kind = DecodedInstruction::Kind;

// Indexed by the numeric value of the kind, so the strings must follow the enumeration order
// exactly. Adding a kind means adding its name at the same position.
constexpr std::array<std::string_view, static_cast<std::size_t>(Kind::unknown) + 1> kKindNames = {
    "nop",         "addiu",     "slti",      "sltiu",       "andi",         "ori",     "xori",        "lui",
    "add",         "addu",      "sub",       "subu",        "and",          "or",      "xor",         "nor",
    "slt",         "sltu",      "max",       "min",         "movz",         "movn",    "sll",         "srl",
    "sra",         "rotr",      "sllv",      "srlv",        "srav",         "rotrv",   "clz",         "clo",
    "ext",         "ins",       "seb",       "seh",         "bitrev",       "wsbh",    "wsbw",        "sync",
    "lw",          "lwl",       "lwr",       "sw",          "swl",          "swr",     "lh",          "lhu",
    "sh",          "lb",        "lbu",       "sb",          "lwc1",         "swc1",    "cache",       "beq",
    "bne",         "beql",      "bnel",      "blez",        "bgtz",         "blezl",   "bgtzl",       "bltz",
    "bgez",        "bltzl",     "bgezl",     "bltzal",      "bgezal",       "bltzall", "bgezall",     "j",
    "jal",         "jr",        "jalr",      "mfhi",        "mflo",         "mthi",    "mtlo",        "mult",
    "multu",       "div",       "divu",      "madd",        "break",        "mfc1",    "mtc1",        "cfc1",
    "ctc1",        "add.s",     "sub.s",     "mul.s",       "div.s",        "sqrt.s",  "abs.s",       "mov.s",
    "neg.s",       "round.w.s", "trunc.w.s", "ceil.w.s",    "floor.w.s",    "cvt.w.s", "cvt.s.w",     "c.cond.s",
    "bc1f",        "bc1t",      "bc1fl",     "bc1tl",       "bvf",          "bvt",     "bvfl",        "bvtl",
    "mfv",         "mtv",       "vpfx",      "viim.s",      "vfim.s",       "vh2f",    "vf2h",        "vf2i",
    "vi2f",        "vx2i",      "vmidt",     "vmmov",       "vmatrix_fill", "vidt",    "vcst",        "vocp",
    "vhorizontal", "vrot",      "vtfm",      "vconst_fill", "vbinary",      "vscl",    "vdot",        "vhdp",
    "vcmp",        "vminmax",   "vcompare3", "vcmov",       "vunary",       "vmmul",   "vmscl",       "vcross_quat",
    "lv.s",        "sv.s",      "lv.q",      "sv.q",        "syscall",      "vflush",  "unsupported", "unknown",
};
// A missing string would leave the last element empty and fail here. Two swapped names would still
// pass.
static_assert(kKindNames.back() == "unknown");

// Both ends are included. A new enumerator placed between first and last silently joins every
// group tested over that span.
constexpr bool in_range(Kind k, Kind first, Kind last) {
    return static_cast<std::uint32_t>(k) >= static_cast<std::uint32_t>(first) &&
           static_cast<std::uint32_t>(k) <= static_cast<std::uint32_t>(last);
}

// Set a kind that is named by its own mnemonic.
void set(DecodedInstruction &d, Kind k) {
    d.op = k;
    d.mnemonic = kind_name(k);
}

// For kinds that cover several operations, such as vbinary for vadd, vsub and vdiv; there the
// mnemonic tells them apart.
void set(DecodedInstruction &d, Kind k, std::string_view mnemonic) {
    d.op = k;
    d.mnemonic = mnemonic;
}

// Opcode 0 is selected by the low six bits of the word.
void decode_special(DecodedInstruction &d) {
    switch (d.word & 0x3Fu) {
    case 0: return set(d, Kind::sll);
    // The rotate shares its function code with the logical shift, and the otherwise unused rs
    // field tells them apart: 0x00221102 has rs 1 and sa 4, so it is a rotr by 4.
    case 2: return set(d, d.rs == 1 ? Kind::rotr : Kind::srl);
    case 3: return set(d, Kind::sra);
    case 4: return set(d, Kind::sllv);
    // The variable shift uses rs for the shift amount, so here the rotate is marked in sa instead.
    case 6: return set(d, d.sa == 1 ? Kind::rotrv : Kind::srlv);
    case 7: return set(d, Kind::srav);
    case 8: return set(d, Kind::jr);
    case 9: return set(d, Kind::jalr);
    case 10: return set(d, Kind::movz);
    case 11: return set(d, Kind::movn);
    case 12: return set(d, Kind::syscall);
    case 13: return set(d, Kind::break_);
    case 15: return set(d, Kind::sync);
    case 16: return set(d, Kind::mfhi);
    case 17: return set(d, Kind::mthi);
    case 18: return set(d, Kind::mflo);
    case 19: return set(d, Kind::mtlo);
    case 22: return set(d, Kind::clz);
    case 23: return set(d, Kind::clo);
    case 24: return set(d, Kind::mult);
    case 25: return set(d, Kind::multu);
    case 26: return set(d, Kind::div);
    case 27: return set(d, Kind::divu);
    case 28: return set(d, Kind::madd);
    case 32: return set(d, Kind::add);
    case 33: return set(d, Kind::addu);
    case 34: return set(d, Kind::sub);
    case 35: return set(d, Kind::subu);
    case 36: return set(d, Kind::and_);
    case 37: return set(d, Kind::or_);
    case 38: return set(d, Kind::xor_);
    case 39: return set(d, Kind::nor);
    case 42: return set(d, Kind::slt);
    case 43: return set(d, Kind::sltu);
    case 44: return set(d, Kind::max);
    case 45: return set(d, Kind::min);
    default: return set(d, Kind::unknown, "special?");
    }
}

// In this group rt is a selector, not a register; the register being compared with zero is rs.
void decode_regimm(DecodedInstruction &d) {
    switch (d.rt) {
    case 0: return set(d, Kind::bltz);
    case 1: return set(d, Kind::bgez);
    case 2: return set(d, Kind::bltzl);
    case 3: return set(d, Kind::bgezl);
    case 16: return set(d, Kind::bltzal);
    case 17: return set(d, Kind::bgezal);
    case 18: return set(d, Kind::bltzall);
    case 19: return set(d, Kind::bgezall);
    default: return set(d, Kind::unknown, "regimm?");
    }
}

void decode_special3(DecodedInstruction &d) {
    const std::uint32_t funct = d.word & 0x3Fu;
    // For ext and ins, sa and rd carry the bit positions rather than a shift amount and a
    // register, and the result goes to rt. Constant propagation relies on this layout.
    if (funct == 0) return set(d, Kind::ext);
    if (funct == 4) return set(d, Kind::ins);
    // Both function codes share one table, in which sa picks the operation.
    if (funct == 24 || funct == 32) {
        switch (d.sa) {
        case 2: return set(d, Kind::wsbh);
        case 3: return set(d, Kind::wsbw);
        case 16: return set(d, Kind::seb);
        case 20: return set(d, Kind::bitrev);
        case 24: return set(d, Kind::seh);
        default: return set(d, Kind::unknown, "allegrex0?");
        }
    }
    set(d, Kind::unknown, "special3?");
}

// The rs field comes first: it separates register moves, branches, single-precision arithmetic
// (16) and conversion from a word (20). Only the last two go on to the function code.
void decode_cop1(DecodedInstruction &d) {
    static constexpr Kind kBranches[] = {Kind::bc1f, Kind::bc1t, Kind::bc1fl, Kind::bc1tl};
    const std::uint32_t funct = d.word & 0x3Fu;
    switch (d.rs) {
    case 0: return set(d, Kind::mfc1);
    case 2: return set(d, Kind::cfc1);
    case 4: return set(d, Kind::mtc1);
    case 6: return set(d, Kind::ctc1);
    // Bit 0 of rt picks branch on true, bit 1 the likely form, so rt 3 is bc1tl. The mask drops
    // the higher bits.
    case 8: return set(d, kBranches[d.rt & 3u]);
    case 16:
        switch (funct) {
        case 0: return set(d, Kind::add_s);
        case 1: return set(d, Kind::sub_s);
        case 2: return set(d, Kind::mul_s);
        case 3: return set(d, Kind::div_s);
        case 4: return set(d, Kind::sqrt_s);
        case 5: return set(d, Kind::abs_s);
        case 6: return set(d, Kind::mov_s);
        case 7: return set(d, Kind::neg_s);
        case 12: return set(d, Kind::round_w_s);
        case 13: return set(d, Kind::trunc_w_s);
        case 14: return set(d, Kind::ceil_w_s);
        case 15: return set(d, Kind::floor_w_s);
        case 36: return set(d, Kind::cvt_w_s);
        default:
            // Codes 48 to 63 are all comparisons. They share one kind, so the exact condition has
            // to be read from the low bits of the word.
            if (funct >= 48) return set(d, Kind::c_cond_s);
            return set(d, Kind::unknown, "cop1.s?");
        }
    case 20:
        if (funct == 32) return set(d, Kind::cvt_s_w);
        return set(d, Kind::unknown, "cop1?");
    default: return set(d, Kind::unknown, "cop1?");
    }
}

void decode_cop2(DecodedInstruction &d) {
    static constexpr Kind kBranches[] = {Kind::bvf, Kind::bvt, Kind::bvfl, Kind::bvtl};
    switch (d.rs) {
    // The bits of rt above the lowest two are the condition number and do not affect the kind: rt
    // 5 gives 5 & 3 = 1, a bvt on condition 1.
    case 8: return set(d, kBranches[d.rt & 3u]);
    case 3: return set(d, Kind::mfv);
    case 7: return set(d, Kind::mtv);
    default: return set(d, Kind::unsupported, "cop2/vfpu");
    }
}

// f is the three-bit sub-opcode from bits 23 to 25, which overlaps the top of the rs field.
void decode_vfpu0(DecodedInstruction &d, std::uint32_t f) {
    if (f == 0) return set(d, Kind::vbinary, "vadd");
    if (f == 1) return set(d, Kind::vbinary, "vsub");
    if (f == 7) return set(d, Kind::vbinary, "vdiv");
    set(d, Kind::unsupported, "vfpu0");
}

void decode_vfpu1(DecodedInstruction &d, std::uint32_t f) {
    switch (f) {
    case 0: return set(d, Kind::vbinary, "vmul");
    case 1: return set(d, Kind::vdot);
    case 2: return set(d, Kind::vscl);
    case 4: return set(d, Kind::vhdp);
    default: return set(d, Kind::unsupported, "vfpu1");
    }
}

void decode_vfpu3(DecodedInstruction &d, std::uint32_t f) {
    switch (f) {
    case 0: return set(d, Kind::vcmp);
    case 2: return set(d, Kind::vminmax, "vmin");
    case 3: return set(d, Kind::vminmax, "vmax");
    case 5: return set(d, Kind::vcompare3, "vscmp");
    case 6: return set(d, Kind::vcompare3, "vsge");
    case 7: return set(d, Kind::vcompare3, "vslt");
    default: return set(d, Kind::unsupported, "vfpu3");
    }
}

// The tests on rs run first and the rt table at the end serves rs 0 only. Several rt values mean
// different things under different rs: rt 18 is vf2h with rs 1 but vsin with rs 0.
void decode_vfpu4(DecodedInstruction &d) {
    static constexpr std::string_view kX2i[] = {"vuc2i", "vc2i", "vus2i", "vs2i"};
    static constexpr std::string_view kF2i[] = {"vf2in", "vf2iz", "vf2iu", "vf2id"};
    const std::uint32_t rs = d.rs;
    const std::uint32_t rt = d.rt;
    if (rs == 3) return set(d, Kind::vcst);
    if (rs == 1 && rt == 18) return set(d, Kind::vf2h);
    if (rs == 1 && rt == 19) return set(d, Kind::vh2f);
    // The range check keeps the table index between 0 and 3; rt 25 gives vc2i.
    if (rs == 1 && rt >= 24 && rt <= 27) return set(d, Kind::vx2i, kX2i[rt - 24]);
    // Here rs alone decides, so rt 18 or 24 has no special meaning; rs 18 gives vf2iu.
    if (rs >= 16 && rs <= 19) return set(d, Kind::vf2i, kF2i[rs - 16]);
    // Bit 19 distinguishes the move on false from the move on true; both share one kind.
    if (rs == 21) return set(d, Kind::vcmov, (d.word & (1u << 19)) != 0 ? "vcmovf" : "vcmovt");
    if (rs == 20) return set(d, Kind::vi2f);
    if (rs == 2 && rt == 4) return set(d, Kind::vocp);
    if (rs == 2 && (rt == 6 || rt == 7)) return set(d, Kind::vhorizontal, rt == 6 ? "vfad" : "vavg");
    // Past this point rs is 0, so rt alone identifies the operation.
    if (rs != 0) return set(d, Kind::unsupported, "vfpu4");
    switch (rt) {
    case 0: return set(d, Kind::vunary, "vmov");
    case 1: return set(d, Kind::vunary, "vabs");
    case 2: return set(d, Kind::vunary, "vneg");
    case 3: return set(d, Kind::vidt);
    case 4: return set(d, Kind::vunary, "vsat0");
    case 5: return set(d, Kind::vunary, "vsat1");
    case 6: return set(d, Kind::vconst_fill, "vzero");
    case 7: return set(d, Kind::vconst_fill, "vone");
    case 16: return set(d, Kind::vunary, "vrcp");
    case 17: return set(d, Kind::vunary, "vrsq");
    case 18: return set(d, Kind::vunary, "vsin");
    case 19: return set(d, Kind::vunary, "vcos");
    case 20: return set(d, Kind::vunary, "vexp2");
    case 21: return set(d, Kind::vunary, "vlog2");
    case 22: return set(d, Kind::vunary, "vsqrt");
    case 23: return set(d, Kind::vunary, "vasin");
    case 24: return set(d, Kind::vunary, "vnrcp");
    case 26: return set(d, Kind::vunary, "vnsin");
    case 28: return set(d, Kind::vunary, "vrexp2");
    default: return set(d, Kind::unsupported, "vfpu4");
    }
}

// Each prefix instruction covers two values of f, because the lowest bit of f is not part of its
// opcode. f has three bits, so only 6 and 7 reach the last line.
void decode_vfpu5(DecodedInstruction &d, std::uint32_t f) {
    if (f <= 1) return set(d, Kind::vpfx, "vpfxs");
    if (f <= 3) return set(d, Kind::vpfx, "vpfxt");
    if (f <= 5) return set(d, Kind::vpfx, "vpfxd");
    set(d, f == 6 ? Kind::viim_s : Kind::vfim_s);
}

void decode_vfpu6(DecodedInstruction &d) {
    // The top three bits of rs are the sub-opcode, so each step of four in rs is one sub-opcode: 0
    // to 3 is the first, 4 to 15 the next three. The last group, from 28, is split further by the
    // two low bits.
    const std::uint32_t rs = d.rs;
    if (rs <= 3) return set(d, Kind::vmmul);
    if (rs <= 15) return set(d, Kind::vtfm);
    if (rs <= 19) return set(d, Kind::vmscl);
    if (rs <= 23) {
        // Bits 15 and 7 encode the vector size. Bit 15 alone means three elements, a cross
        // product; both mean four, a quaternion product. Without bit 15 the mnemonic names both,
        // but the kind is the same in every case.
        const bool s = (d.word & (1u << 15)) != 0;
        const bool p = (d.word & (1u << 7)) != 0;
        return set(d, Kind::vcross_quat, !s ? "vcrsp/vqmul" : (p ? "vqmul" : "vcrsp"));
    }
    if (rs == 29) return set(d, Kind::vrot);
    if (rs == 28) {
        // Only the low four bits of rt select the matrix operation; the fifth is ignored.
        switch (d.rt & 0xFu) {
        case 0: return set(d, Kind::vmmov);
        case 3: return set(d, Kind::vmidt);
        case 6: return set(d, Kind::vmatrix_fill, "vmzero");
        case 7: return set(d, Kind::vmatrix_fill, "vmone");
        default: return set(d, Kind::unsupported, "vfpu-matrix1");
        }
    }
    set(d, Kind::unsupported, "vfpu6");
}

} // namespace

// A value outside the enumeration, for instance from a cast, yields "unknown" instead of reading
// past the table.
std::string_view kind_name(Kind kind) noexcept {
    const auto index = static_cast<std::size_t>(kind);
    return index < kKindNames.size() ? kKindNames[index] : std::string_view{"unknown"};
}

// The span includes the likely forms and those that write the link register, so a true result does
// not mean that register 31 is untouched.
bool DecodedInstruction::is_conditional_branch() const noexcept { return in_range(op, Kind::beq, Kind::bgezall); }
// Covers the floating-point and vector condition branches. They lie apart from the integer
// branches in the kind order, which is why has_delay_slot tests them separately.
bool DecodedInstruction::is_condition_code_branch() const noexcept { return in_range(op, Kind::bc1f, Kind::bvtl); }
bool DecodedInstruction::is_jump() const noexcept { return in_range(op, Kind::j, Kind::jalr); }

bool DecodedInstruction::has_delay_slot() const noexcept {
    // The conditional branches and the jumps are adjacent in the kind order.
    return in_range(op, Kind::beq, Kind::jalr) || is_condition_code_branch();
}

// A syscall ends a straight run of code but has no delay slot, so a caller must test
// has_delay_slot before it treats the next word as part of the instruction.
bool DecodedInstruction::is_control_flow() const noexcept { return has_delay_slot() || op == Kind::syscall; }

// Every field is extracted whatever the format, so which ones are meaningful depends on the kind.
// For 0x2484FFF0 the opcode is 9 (addiu), rs and rt are 4 and imm16 is -16; rd, sa and target26
// hold bits of no use to it.
DecodedInstruction decode_allegrex(std::uint32_t word) {
    DecodedInstruction d;
    d.op = Kind::unknown;
    d.word = word;
    d.rs = (word >> 21) & 0x1Fu;
    d.rt = (word >> 16) & 0x1Fu;
    d.rd = (word >> 11) & 0x1Fu;
    d.sa = (word >> 6) & 0x1Fu;
    // Stored signed; users that need a zero-extended immediate must convert it, as constant
    // propagation does for andi, ori, xori and lui.
    d.imm16 = static_cast<std::int16_t>(word & 0xFFFFu);
    d.target26 = word & 0x03FFFFFFu;
    // An all-zero word would otherwise decode as an sll to register 0, so it has to be caught
    // before the switch.
    if (word == 0) {
        set(d, Kind::nop);
        return d;
    }
    // Computed for every word but passed only to the vector helpers that need it; for other
    // opcodes these bits belong to other fields.
    const std::uint32_t f = (word >> 23) & 7u; // VFPU sub-opcode
    switch (word >> 26) {
    case 0: decode_special(d); break;
    case 1: decode_regimm(d); break;
    case 2: set(d, Kind::j); break;
    case 3: set(d, Kind::jal); break;
    case 4: set(d, Kind::beq); break;
    case 5: set(d, Kind::bne); break;
    case 6: set(d, Kind::blez); break;
    case 7: set(d, Kind::bgtz); break;
    case 9: set(d, Kind::addiu); break;
    case 10: set(d, Kind::slti); break;
    case 11: set(d, Kind::sltiu); break;
    case 12: set(d, Kind::andi); break;
    case 13: set(d, Kind::ori); break;
    case 14: set(d, Kind::xori); break;
    case 15: set(d, Kind::lui); break;
    case 17: decode_cop1(d); break;
    case 18: decode_cop2(d); break;
    case 20: set(d, Kind::beql); break;
    case 21: set(d, Kind::bnel); break;
    case 22: set(d, Kind::blezl); break;
    case 23: set(d, Kind::bgtzl); break;
    case 24: decode_vfpu0(d, f); break;
    case 25: decode_vfpu1(d, f); break;
    case 27: decode_vfpu3(d, f); break;
    case 31: decode_special3(d); break;
    case 32: set(d, Kind::lb); break;
    case 33: set(d, Kind::lh); break;
    case 34: set(d, Kind::lwl); break;
    case 35: set(d, Kind::lw); break;
    case 36: set(d, Kind::lbu); break;
    case 37: set(d, Kind::lhu); break;
    case 38: set(d, Kind::lwr); break;
    case 40: set(d, Kind::sb); break;
    case 41: set(d, Kind::sh); break;
    case 42: set(d, Kind::swl); break;
    case 43: set(d, Kind::sw); break;
    case 46: set(d, Kind::swr); break;
    case 47: set(d, Kind::cache); break;
    case 49: set(d, Kind::lwc1); break;
    case 57: set(d, Kind::swc1); break;
    case 50: set(d, Kind::lv_s); break;
    case 54: set(d, Kind::lv_q); break;
    case 58: set(d, Kind::sv_s); break;
    case 62: set(d, Kind::sv_q); break;
    case 52: decode_vfpu4(d); break;
    // Known as vector opcodes but not broken down further, so they are reported as unsupported
    // rather than unknown.
    case 53:
    case 61: set(d, Kind::unsupported, "vfpu"); break;
    case 55: decode_vfpu5(d, f); break;
    case 60: decode_vfpu6(d); break;
    case 63: set(d, Kind::vflush); break;
    default: set(d, Kind::unknown, "unknown"); break;
    }
    return d;
}

} // namespace strata
