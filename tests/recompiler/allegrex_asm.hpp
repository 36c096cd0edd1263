/*
 * Packs instruction fields into 32-bit words with shifts and ORs at compile time, so the same call
 * can be a test's input and part of its expected text. The integer helpers name an operation and
 * delegate to a few layout builders, which place the fields. The VFPU constants are bare bases
 * that still need vfpu() to add size and registers. General register numbers are not masked, so a
 * value above 31 would spill into the neighbouring field.
 */
#pragma once
// A tiny hand assembler for the test tables: each helper builds one Allegrex
// word from its fields, so cases read as instructions rather than hex.

#include <cstdint>

namespace allegrex_asm {

using u32 = std::uint32_t;

// The major opcode is zero here, so no term sets it. jr(31) becomes 31 << 21 | 8 = 0x03E00008.
constexpr u32 special(u32 funct, u32 rs, u32 rt, u32 rd, u32 sa = 0) {
    return (rs << 21) | (rt << 16) | (rd << 11) | (sa << 6) | funct;
}
// The mask lets a negative offset be passed as a wrapped value without touching the register
// fields. bne(4, 5, 2) gives 0x14850002.
constexpr u32 itype(u32 op, u32 rs, u32 rt, u32 imm) { return (op << 26) | (rs << 21) | (rt << 16) | (imm & 0xFFFFu); }
constexpr u32 special3(u32 funct, u32 rs, u32 rt, u32 rd, u32 sa) {
    return (31u << 26) | (rs << 21) | (rt << 16) | (rd << 11) | (sa << 6) | funct;
}
// The kind sits where other formats hold rt and selects the comparison.
constexpr u32 regimm(u32 kind, u32 rs, u32 imm) { return (1u << 26) | (rs << 21) | (kind << 16) | (imm & 0xFFFFu); }

// Integer and memory instructions, operands in assembler order.
constexpr u32 addiu(u32 rt, u32 rs, u32 imm) { return itype(9, rs, rt, imm); }
constexpr u32 lui(u32 rt, u32 imm) { return itype(15, 0, rt, imm); }
constexpr u32 ori(u32 rt, u32 rs, u32 imm) { return itype(13, rs, rt, imm); }
constexpr u32 addu(u32 rd, u32 rs, u32 rt) { return special(33, rs, rt, rd); }
constexpr u32 lw(u32 rt, u32 base, u32 offset) { return itype(35, base, rt, offset); }
constexpr u32 sw(u32 rt, u32 base, u32 offset) { return itype(43, base, rt, offset); }
// The offset counts words from the delay slot: 2 at address A reaches A + 4 + 8.
constexpr u32 beq(u32 rs, u32 rt, u32 offset) { return itype(4, rs, rt, offset); }
constexpr u32 bne(u32 rs, u32 rt, u32 offset) { return itype(5, rs, rt, offset); }
constexpr u32 beql(u32 rs, u32 rt, u32 offset) { return itype(20, rs, rt, offset); }
// Takes a byte address, but the word holds just bits 2 to 27; the processor takes the top four
// from the delay slot's address.
constexpr u32 j(u32 target) { return (2u << 26) | ((target >> 2) & 0x03FFFFFFu); }
constexpr u32 jal(u32 target) { return (3u << 26) | ((target >> 2) & 0x03FFFFFFu); }
constexpr u32 jr(u32 rs) { return special(8, rs, 0, 0); }
constexpr u32 jalr(u32 rd, u32 rs) { return special(9, rs, 0, rd); }
constexpr u32 sys_call(u32 code) { return (code << 6) | 12u; }
constexpr u32 brk(u32 code) { return (code << 6) | 13u; }
constexpr u32 nop = 0;

// FPU: single format arithmetic takes (fd, fs, ft).
constexpr u32 fpu_s(u32 funct, u32 fd, u32 fs, u32 ft) {
    return 0x46000000u | (ft << 16) | (fs << 11) | (fd << 6) | funct;
}
constexpr u32 cop1(u32 rs, u32 rt, u32 fs) { return 0x44000000u | (rs << 21) | (rt << 16) | (fs << 11); }
constexpr u32 c_cond_s(u32 condition, u32 fs, u32 ft) { return fpu_s(48u + condition, 0, fs, ft); }
constexpr u32 cvt_s_w(u32 fd, u32 fs) { return 0x46800020u | (fs << 11) | (fd << 6); }

// VFPU: `base` holds the opcode and sub-opcode bits; size 1..4 sets bits 7 and 15.
constexpr u32 vsize(u32 lanes) { return ((lanes - 1u) & 1u) << 7 | ((lanes - 1u) >> 1) << 15; }
// Lanes must be 1 to 4, because vsize() encodes lanes - 1: three lanes set bit 15 alone, four set
// bits 7 and 15 (0x8080).
constexpr u32 vfpu(u32 base, u32 lanes, u32 vd, u32 vs = 0, u32 vt = 0) {
    return base | vsize(lanes) | (vt << 16) | (vs << 8) | vd;
}
constexpr u32 kVadd = 0x60000000u, kVsub = 0x60800000u, kVdiv = 0x63800000u, kVmul = 0x64000000u;
constexpr u32 kVdot = 0x64800000u, kVscl = 0x65000000u, kVhdp = 0x66000000u;
constexpr u32 kVcmp = 0x6C000000u, kVmin = 0x6D000000u, kVmax = 0x6D800000u;
constexpr u32 kVscmp = 0x6E800000u, kVsge = 0x6F000000u, kVslt = 0x6F800000u;
constexpr u32 vunary(u32 rt) { return 0xD0000000u | (rt << 16); }
constexpr u32 kVmov = 0xD0000000u, kVabs = 0xD0010000u, kVneg = 0xD0020000u, kVidt = 0xD0030000u;
constexpr u32 kVsat0 = 0xD0040000u, kVsat1 = 0xD0050000u, kVzero = 0xD0060000u, kVone = 0xD0070000u;
constexpr u32 vcst(u32 constant) { return 0xD0600000u | (constant << 16); }
constexpr u32 vf2i(u32 mode, u32 scale) { return 0xD0000000u | (mode << 21) | (scale << 16); }
constexpr u32 vi2f(u32 scale) { return 0xD2800000u | (scale << 16); }
constexpr u32 vx2i(u32 kind) { return 0xD0380000u | (kind << 16); }
// cc must stay below 8, or it would run into bit 19, the on_false flag.
constexpr u32 vcmov(bool on_false, u32 cc) { return 0xD2A00000u | (on_false ? 0x80000u : 0u) | (cc << 16); }
constexpr u32 vpfxs(u32 value) { return 0xDC000000u | (value & 0xFFFFFu); }
constexpr u32 vpfxt(u32 value) { return 0xDD000000u | (value & 0xFFFFFu); }
constexpr u32 vpfxd(u32 value) { return 0xDE000000u | (value & 0xFFFu); }
constexpr u32 viim(u32 vt, u32 imm) { return 0xDF000000u | (vt << 16) | (imm & 0xFFFFu); }
constexpr u32 vfim(u32 vt, u32 imm) { return 0xDF800000u | (vt << 16) | (imm & 0xFFFFu); }
constexpr u32 kVmmul = 0xF0000000u;
// Side starts at 1, which yields the same base as kVmmul; side 2 gives 0xF0800000.
constexpr u32 vtfm(u32 side) { return 0xF0000000u | ((side - 1u) << 23); }
// The register number is split: the low five bits go to bit 16 and the rest to the bottom, which
// the offset mask leaves free. Register 37 is stored as 5 and 1.
constexpr u32 lv_s(u32 vreg, u32 base, u32 offset) {
    return (50u << 26) | (base << 21) | ((vreg & 31u) << 16) | (offset & 0xFFFCu) | (vreg >> 5);
}
// OR works as an addition here because opcode 50 has bit 3 clear, giving 58.
constexpr u32 sv_s(u32 vreg, u32 base, u32 offset) { return lv_s(vreg, base, offset) | (8u << 26); }
constexpr u32 lv_q(u32 vreg, u32 base, u32 offset) {
    return (54u << 26) | (base << 21) | ((vreg & 31u) << 16) | (offset & 0xFFFCu) | (vreg >> 5);
}
constexpr u32 sv_q(u32 vreg, u32 base, u32 offset) { return lv_q(vreg, base, offset) | (8u << 26); }
constexpr u32 mfv(u32 rt, u32 vreg) { return 0x48600000u | (rt << 16) | vreg; }
constexpr u32 mtv(u32 rt, u32 vreg) { return 0x48E00000u | (rt << 16) | vreg; }

} // namespace allegrex_asm
