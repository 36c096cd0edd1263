// Decoder rules as a table of words; every rule and every placeholder mnemonic has a row.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "strata/analysis/decoder.hpp"

namespace strata {
namespace {

using Kind = DecodedInstruction::Kind;

// Packs six fields into one instruction word, at the shifts 26, 21, 16, 11, 6 and 0, so that a row
// can state the fields a decoder rule selects on instead of a raw hex number. R(0, 1, 2, 3, 4, 2)
// becomes 0x00221902 and decodes as rotr; with rs = 0 it is 0x00021902 and decodes as srl. Rows
// for words that aren't register instructions use it too when bits 0-15 matter by field.
constexpr std::uint32_t R(std::uint32_t op, std::uint32_t rs, std::uint32_t rt, std::uint32_t rd, std::uint32_t sa,
                          std::uint32_t funct) {
    // Nothing is masked here, so rs, rt, rd and sa must stay below 32 and op and funct below 64. A
    // larger value would spill into the next field up: rt = 32 sets bit 21, which is the lowest
    // bit of rs.
    return op << 26 | rs << 21 | rt << 16 | rd << 11 | sa << 6 | funct;
}
// Same upper layout as R, but the low 16 bits are given as one value. I(4, 1, 2, 3) is 0x10220003.
// The VFPU rows use it as well, with rs and rt as the selecting numbers and imm for single bits in
// the low half, such as 0x8080 for bits 7 and 15.
constexpr std::uint32_t I(std::uint32_t op, std::uint32_t rs, std::uint32_t rt, std::uint32_t imm) {
    // The mask lets a negative offset be passed without its upper ones overwriting op, rs and rt:
    // an imm of 0xFFFFFFFC contributes just 0xFFFC. The other arguments are not masked and must
    // fit their fields.
    return op << 26 | rs << 21 | rt << 16 | (imm & 0xFFFF);
}
// VFPU arithmetic groups select on bits 23-25.
constexpr std::uint32_t V(std::uint32_t op, std::uint32_t f, std::uint32_t low = 0) { return op << 26 | f << 23 | low; }

// One expected decoding. Kind and mnemonic are both stored because neither determines the other:
// vadd, vsub and vdiv share Kind::vbinary, and Kind::unknown comes with a different placeholder
// for each group, such as "special?" or "regimm?".
struct Row {
    std::uint32_t word;
    Kind kind;
    // Points to a string literal, so the row owns nothing. The text has to match the decoder's
    // spelling exactly, including the question mark of a placeholder.
    const char *mnemonic;
};

// Each row is decoded on its own, so order matters only to the reader. A new decoder rule needs
// its own row, since the test checks just what is listed. Where a rule hangs on a field, use words
// on both sides of the boundary: with opcode 60, rs = 3 is still vmmul, 4 and 15 are vtfm, and 16
// is vmscl. In the same way 0x00000000 is nop while 0x00000040, with sa = 1, is sll.
const Row kRows[] = {
    {0x00000000, Kind::nop, "nop"},
    {0x00000040, Kind::sll, "sll"},
    // SPECIAL
    {R(0, 1, 2, 3, 4, 2), Kind::rotr, "rotr"},
    {R(0, 0, 2, 3, 4, 2), Kind::srl, "srl"},
    {R(0, 0, 2, 3, 4, 3), Kind::sra, "sra"},
    {R(0, 5, 2, 3, 0, 4), Kind::sllv, "sllv"},
    {R(0, 5, 2, 3, 1, 6), Kind::rotrv, "rotrv"},
    {R(0, 5, 2, 3, 0, 6), Kind::srlv, "srlv"},
    {R(0, 5, 2, 3, 0, 7), Kind::srav, "srav"},
    {R(0, 31, 0, 0, 0, 8), Kind::jr, "jr"},
    {R(0, 4, 0, 31, 0, 9), Kind::jalr, "jalr"},
    {R(0, 1, 2, 3, 0, 10), Kind::movz, "movz"},
    {R(0, 1, 2, 3, 0, 11), Kind::movn, "movn"},
    {R(0, 0, 0, 0, 0, 12), Kind::syscall, "syscall"},
    {R(0, 0, 0, 0, 0, 13), Kind::break_, "break"},
    {R(0, 0, 0, 0, 0, 15), Kind::sync, "sync"},
    {R(0, 0, 0, 3, 0, 16), Kind::mfhi, "mfhi"},
    {R(0, 3, 0, 0, 0, 17), Kind::mthi, "mthi"},
    {R(0, 0, 0, 3, 0, 18), Kind::mflo, "mflo"},
    {R(0, 3, 0, 0, 0, 19), Kind::mtlo, "mtlo"},
    {R(0, 3, 0, 4, 0, 22), Kind::clz, "clz"},
    {R(0, 3, 0, 4, 0, 23), Kind::clo, "clo"},
    {R(0, 3, 4, 0, 0, 24), Kind::mult, "mult"},
    {R(0, 3, 4, 0, 0, 25), Kind::multu, "multu"},
    {R(0, 3, 4, 0, 0, 26), Kind::div, "div"},
    {R(0, 3, 4, 0, 0, 27), Kind::divu, "divu"},
    {R(0, 3, 4, 0, 0, 28), Kind::madd, "madd"},
    {R(0, 3, 4, 5, 0, 32), Kind::add, "add"},
    {R(0, 3, 4, 5, 0, 33), Kind::addu, "addu"},
    {R(0, 3, 4, 5, 0, 34), Kind::sub, "sub"},
    {R(0, 3, 4, 5, 0, 35), Kind::subu, "subu"},
    {R(0, 3, 4, 5, 0, 36), Kind::and_, "and"},
    {R(0, 3, 4, 5, 0, 37), Kind::or_, "or"},
    {R(0, 3, 4, 5, 0, 38), Kind::xor_, "xor"},
    {R(0, 3, 4, 5, 0, 39), Kind::nor, "nor"},
    {R(0, 3, 4, 5, 0, 42), Kind::slt, "slt"},
    {R(0, 3, 4, 5, 0, 43), Kind::sltu, "sltu"},
    {R(0, 3, 4, 5, 0, 44), Kind::max, "max"},
    {R(0, 3, 4, 5, 0, 45), Kind::min, "min"},
    {R(0, 3, 4, 0, 0, 29), Kind::unknown, "special?"}, // maddu
    {R(0, 3, 4, 0, 0, 46), Kind::unknown, "special?"}, // msub
    {R(0, 3, 4, 5, 0, 1), Kind::unknown, "special?"},
    // REGIMM
    {I(1, 4, 0, 8), Kind::bltz, "bltz"},
    {I(1, 4, 1, 8), Kind::bgez, "bgez"},
    {I(1, 4, 2, 8), Kind::bltzl, "bltzl"},
    {I(1, 4, 3, 8), Kind::bgezl, "bgezl"},
    {I(1, 4, 16, 8), Kind::bltzal, "bltzal"},
    {I(1, 4, 17, 8), Kind::bgezal, "bgezal"},
    {I(1, 4, 18, 8), Kind::bltzall, "bltzall"},
    {I(1, 4, 19, 8), Kind::bgezall, "bgezall"},
    {I(1, 4, 4, 8), Kind::unknown, "regimm?"},
    // primary opcodes
    {0x08000010, Kind::j, "j"},
    {0x0C000010, Kind::jal, "jal"},
    {I(4, 1, 2, 3), Kind::beq, "beq"},
    {I(5, 1, 2, 3), Kind::bne, "bne"},
    {I(6, 1, 0, 3), Kind::blez, "blez"},
    {I(7, 1, 0, 3), Kind::bgtz, "bgtz"},
    {I(8, 1, 2, 3), Kind::unknown, "unknown"}, // addi
    {I(9, 1, 2, 3), Kind::addiu, "addiu"},
    {I(10, 1, 2, 3), Kind::slti, "slti"},
    {I(11, 1, 2, 3), Kind::sltiu, "sltiu"},
    {I(12, 1, 2, 3), Kind::andi, "andi"},
    {I(13, 1, 2, 3), Kind::ori, "ori"},
    {I(14, 1, 2, 3), Kind::xori, "xori"},
    {I(15, 0, 2, 3), Kind::lui, "lui"},
    {I(20, 1, 2, 3), Kind::beql, "beql"},
    {I(21, 1, 2, 3), Kind::bnel, "bnel"},
    {I(22, 1, 0, 3), Kind::blezl, "blezl"},
    {I(23, 1, 0, 3), Kind::bgtzl, "bgtzl"},
    {I(32, 1, 2, 3), Kind::lb, "lb"},
    {I(33, 1, 2, 3), Kind::lh, "lh"},
    {I(34, 1, 2, 3), Kind::lwl, "lwl"},
    {I(35, 1, 2, 3), Kind::lw, "lw"},
    {I(36, 1, 2, 3), Kind::lbu, "lbu"},
    {I(37, 1, 2, 3), Kind::lhu, "lhu"},
    {I(38, 1, 2, 3), Kind::lwr, "lwr"},
    {I(40, 1, 2, 3), Kind::sb, "sb"},
    {I(41, 1, 2, 3), Kind::sh, "sh"},
    {I(42, 1, 2, 3), Kind::swl, "swl"},
    {I(43, 1, 2, 3), Kind::sw, "sw"},
    {I(46, 1, 2, 3), Kind::swr, "swr"},
    {I(47, 1, 2, 3), Kind::cache, "cache"},
    {I(49, 1, 2, 3), Kind::lwc1, "lwc1"},
    {I(57, 1, 2, 3), Kind::swc1, "swc1"},
    {I(50, 1, 2, 3), Kind::lv_s, "lv.s"},
    {I(54, 1, 2, 3), Kind::lv_q, "lv.q"},
    {I(58, 1, 2, 3), Kind::sv_s, "sv.s"},
    {I(62, 1, 2, 3), Kind::sv_q, "sv.q"},
    {I(53, 1, 2, 3), Kind::unsupported, "vfpu"},
    {I(61, 1, 2, 3), Kind::unsupported, "vfpu"},
    {0xFC000000, Kind::vflush, "vflush"},
    {0xFFFFFFFF, Kind::vflush, "vflush"},
    {0xFC12345F, Kind::vflush, "vflush"},
    // SPECIAL3
    {R(31, 4, 5, 7, 3, 0), Kind::ext, "ext"},
    {R(31, 4, 5, 7, 3, 4), Kind::ins, "ins"},
    {R(31, 0, 5, 6, 2, 32), Kind::wsbh, "wsbh"},
    {R(31, 0, 5, 6, 3, 32), Kind::wsbw, "wsbw"},
    {R(31, 0, 5, 6, 16, 32), Kind::seb, "seb"},
    {R(31, 0, 5, 6, 16, 24), Kind::seb, "seb"},
    {R(31, 0, 5, 6, 20, 24), Kind::bitrev, "bitrev"},
    {R(31, 0, 5, 6, 24, 32), Kind::seh, "seh"},
    {R(31, 0, 5, 6, 18, 32), Kind::unknown, "allegrex0?"},
    {R(31, 0, 5, 6, 0, 1), Kind::unknown, "special3?"},
    // COP1
    {R(17, 0, 4, 5, 0, 0), Kind::mfc1, "mfc1"},
    {R(17, 2, 4, 31, 0, 0), Kind::cfc1, "cfc1"},
    {R(17, 4, 4, 5, 0, 0), Kind::mtc1, "mtc1"},
    {R(17, 6, 4, 31, 0, 0), Kind::ctc1, "ctc1"},
    {I(17, 8, 0, 4), Kind::bc1f, "bc1f"},
    {I(17, 8, 1, 4), Kind::bc1t, "bc1t"},
    {I(17, 8, 2, 4), Kind::bc1fl, "bc1fl"},
    {I(17, 8, 3, 4), Kind::bc1tl, "bc1tl"},
    {I(17, 8, 4, 4), Kind::bc1f, "bc1f"}, // condition code 1 is ignored
    {R(17, 16, 2, 1, 0, 0), Kind::add_s, "add.s"},
    {R(17, 16, 2, 1, 0, 1), Kind::sub_s, "sub.s"},
    {R(17, 16, 2, 1, 0, 2), Kind::mul_s, "mul.s"},
    {R(17, 16, 2, 1, 0, 3), Kind::div_s, "div.s"},
    {R(17, 16, 0, 1, 0, 4), Kind::sqrt_s, "sqrt.s"},
    {R(17, 16, 0, 1, 0, 5), Kind::abs_s, "abs.s"},
    {R(17, 16, 0, 1, 0, 6), Kind::mov_s, "mov.s"},
    {R(17, 16, 0, 1, 0, 7), Kind::neg_s, "neg.s"},
    {R(17, 16, 0, 1, 0, 12), Kind::round_w_s, "round.w.s"},
    {R(17, 16, 0, 1, 0, 13), Kind::trunc_w_s, "trunc.w.s"},
    {R(17, 16, 0, 1, 0, 14), Kind::ceil_w_s, "ceil.w.s"},
    {R(17, 16, 0, 1, 0, 15), Kind::floor_w_s, "floor.w.s"},
    {R(17, 16, 0, 1, 0, 36), Kind::cvt_w_s, "cvt.w.s"},
    {R(17, 16, 2, 1, 0, 48), Kind::c_cond_s, "c.cond.s"},
    {R(17, 16, 2, 1, 0, 59), Kind::c_cond_s, "c.cond.s"},
    {R(17, 16, 2, 1, 0, 8), Kind::unknown, "cop1.s?"},
    {R(17, 20, 0, 1, 0, 32), Kind::cvt_s_w, "cvt.s.w"},
    {R(17, 20, 0, 1, 0, 33), Kind::unknown, "cop1?"},
    {R(17, 17, 2, 1, 0, 0), Kind::unknown, "cop1?"}, // double format
    // COP2
    {I(18, 8, 0, 4), Kind::bvf, "bvf"},
    {I(18, 8, 1, 4), Kind::bvt, "bvt"},
    {I(18, 8, 2, 4), Kind::bvfl, "bvfl"},
    {I(18, 8, 3, 4), Kind::bvtl, "bvtl"},
    {R(18, 3, 4, 0, 0, 5), Kind::mfv, "mfv"},
    {R(18, 7, 4, 0, 0, 5), Kind::mtv, "mtv"},
    {R(18, 7, 4, 0, 0, 0) | 0x80, Kind::mtv, "mtv"}, // control-register form
    {R(18, 0, 4, 0, 0, 0), Kind::unsupported, "cop2/vfpu"},
    // VFPU arithmetic groups
    {V(24, 0), Kind::vbinary, "vadd"},
    {V(24, 1), Kind::vbinary, "vsub"},
    {V(24, 7), Kind::vbinary, "vdiv"},
    {V(24, 2), Kind::unsupported, "vfpu0"},
    {V(25, 0), Kind::vbinary, "vmul"},
    {V(25, 1), Kind::vdot, "vdot"},
    {V(25, 2), Kind::vscl, "vscl"},
    {V(25, 4), Kind::vhdp, "vhdp"},
    {V(25, 3), Kind::unsupported, "vfpu1"},
    {V(27, 0), Kind::vcmp, "vcmp"},
    {V(27, 2), Kind::vminmax, "vmin"},
    {V(27, 3), Kind::vminmax, "vmax"},
    {V(27, 5), Kind::vcompare3, "vscmp"},
    {V(27, 6), Kind::vcompare3, "vsge"},
    {V(27, 7), Kind::vcompare3, "vslt"},
    {V(27, 1), Kind::unsupported, "vfpu3"},
    // VFPU4
    {I(52, 3, 5, 0), Kind::vcst, "vcst"},
    {I(52, 1, 18, 0), Kind::vf2h, "vf2h"},
    {I(52, 1, 19, 0), Kind::vh2f, "vh2f"},
    {I(52, 1, 24, 0), Kind::vx2i, "vuc2i"},
    {I(52, 1, 25, 0), Kind::vx2i, "vc2i"},
    {I(52, 1, 26, 0), Kind::vx2i, "vus2i"},
    {I(52, 1, 27, 0), Kind::vx2i, "vs2i"},
    {I(52, 1, 0, 0), Kind::unsupported, "vfpu4"},
    {I(52, 16, 3, 0), Kind::vf2i, "vf2in"},
    {I(52, 17, 3, 0), Kind::vf2i, "vf2iz"},
    {I(52, 18, 3, 0), Kind::vf2i, "vf2iu"},
    {I(52, 19, 3, 0), Kind::vf2i, "vf2id"},
    {I(52, 21, 0x08, 0), Kind::vcmov, "vcmovf"},
    {I(52, 21, 0x00, 0), Kind::vcmov, "vcmovt"},
    {I(52, 20, 3, 0), Kind::vi2f, "vi2f"},
    {I(52, 2, 4, 0), Kind::vocp, "vocp"},
    {I(52, 2, 6, 0), Kind::vhorizontal, "vfad"},
    {I(52, 2, 7, 0), Kind::vhorizontal, "vavg"},
    {I(52, 2, 0, 0), Kind::unsupported, "vfpu4"},
    {I(52, 0, 0, 0), Kind::vunary, "vmov"},
    {I(52, 0, 1, 0), Kind::vunary, "vabs"},
    {I(52, 0, 2, 0), Kind::vunary, "vneg"},
    {I(52, 0, 3, 0), Kind::vidt, "vidt"},
    {I(52, 0, 4, 0), Kind::vunary, "vsat0"},
    {I(52, 0, 5, 0), Kind::vunary, "vsat1"},
    {I(52, 0, 6, 0), Kind::vconst_fill, "vzero"},
    {I(52, 0, 7, 0), Kind::vconst_fill, "vone"},
    {I(52, 0, 16, 0), Kind::vunary, "vrcp"},
    {I(52, 0, 17, 0), Kind::vunary, "vrsq"},
    {I(52, 0, 18, 0), Kind::vunary, "vsin"},
    {I(52, 0, 19, 0), Kind::vunary, "vcos"},
    {I(52, 0, 20, 0), Kind::vunary, "vexp2"},
    {I(52, 0, 21, 0), Kind::vunary, "vlog2"},
    {I(52, 0, 22, 0), Kind::vunary, "vsqrt"},
    {I(52, 0, 23, 0), Kind::vunary, "vasin"},
    {I(52, 0, 24, 0), Kind::vunary, "vnrcp"},
    {I(52, 0, 26, 0), Kind::vunary, "vnsin"},
    {I(52, 0, 28, 0), Kind::vunary, "vrexp2"},
    {I(52, 0, 25, 0), Kind::unsupported, "vfpu4"},
    // VFPU5
    {V(55, 0), Kind::vpfx, "vpfxs"},
    {V(55, 1), Kind::vpfx, "vpfxs"},
    {V(55, 2), Kind::vpfx, "vpfxt"},
    {V(55, 3), Kind::vpfx, "vpfxt"},
    {V(55, 4), Kind::vpfx, "vpfxd"},
    {V(55, 5), Kind::vpfx, "vpfxd"},
    {V(55, 6), Kind::viim_s, "viim.s"},
    {V(55, 7), Kind::vfim_s, "vfim.s"},
    // VFPU6
    {I(60, 0, 0, 0), Kind::vmmul, "vmmul"},
    {I(60, 3, 0, 0), Kind::vmmul, "vmmul"},
    {I(60, 4, 0, 0), Kind::vtfm, "vtfm"},
    {I(60, 15, 0, 0), Kind::vtfm, "vtfm"},
    {I(60, 16, 0, 0), Kind::vmscl, "vmscl"},
    {I(60, 19, 0, 0), Kind::vmscl, "vmscl"},
    {I(60, 20, 0, 0x8000), Kind::vcross_quat, "vcrsp"},
    {I(60, 20, 0, 0x8080), Kind::vcross_quat, "vqmul"},
    {I(60, 23, 0, 0x0080), Kind::vcross_quat, "vcrsp/vqmul"},
    {I(60, 29, 0, 0), Kind::vrot, "vrot"},
    {I(60, 28, 0, 0), Kind::vmmov, "vmmov"},
    {I(60, 28, 16, 0), Kind::vmmov, "vmmov"}, // only rt bits 0-3 select
    {I(60, 28, 3, 0), Kind::vmidt, "vmidt"},
    {I(60, 28, 6, 0), Kind::vmatrix_fill, "vmzero"},
    {I(60, 28, 7, 0), Kind::vmatrix_fill, "vmone"},
    {I(60, 28, 1, 0), Kind::unsupported, "vfpu-matrix1"},
    {I(60, 24, 0, 0), Kind::unsupported, "vfpu6"},
    {I(60, 27, 0, 0), Kind::unsupported, "vfpu6"},
    {I(60, 30, 0, 0), Kind::unsupported, "vfpu6"},
    {I(60, 31, 0, 0), Kind::unsupported, "vfpu6"},
};

// Runs the whole table in one test. The checks are EXPECT and not ASSERT, so a wrong row is
// reported and the rows after it are still compared.
TEST(Decoder, TableOfWords) {
    for (const Row &row : kRows) {
        const DecodedInstruction d = decode_allegrex(row.word);
        // Adds the word in hex to any failure below it. Without this a failing row could not be
        // told from its neighbours, as the checks all sit on the same source lines. The trace ends
        // with the loop body, so it never labels the next row.
        SCOPED_TRACE(testing::Message() << std::hex << "word 0x" << row.word);
        // The kind's name is streamed because the enum value alone would be hard to read in a
        // failure message.
        EXPECT_EQ(d.op, row.kind) << "decoded " << kind_name(d.op);
        // This is what separates rows of equal kind, for example vmin from vmax, which are both
        // Kind::vminmax.
        EXPECT_EQ(d.mnemonic, row.mnemonic);
        // The word must come back unchanged, even where bits have no effect on the result:
        // 0xFC12345F and 0xFC000000 are both vflush, yet each keeps its own value.
        EXPECT_EQ(d.word, row.word);
    }
}

// These fourteen opcodes and the ones used in kRows together make up the 64 primary opcodes.
// Giving one of them a meaning in the decoder therefore means taking it out of this list and
// adding rows for it to the table.
TEST(Decoder, UnassignedPrimaryOpcodesAreUnknown) {
    for (std::uint32_t op : {8u, 16u, 19u, 26u, 28u, 29u, 30u, 39u, 44u, 45u, 48u, 51u, 56u, 59u}) {
        // The constant stays below bit 26, so it cannot disturb the opcode, and it sets bits in
        // rs, rt and the low half. Opcode 16 gives 0x40A5F00D. Operand bits that are not zero show
        // that the opcode alone leads to unknown.
        const DecodedInstruction d = decode_allegrex(op << 26 | 0x00A5F00Du);
        EXPECT_EQ(d.op, Kind::unknown) << op;
        // The mnemonic is checked too, because unknown words inside a known group carry another
        // placeholder, such as "cop1?".
        EXPECT_EQ(d.mnemonic, "unknown") << op;
    }
}

// Callers may read any field without first asking for the kind, so extraction must not depend on a
// rule having matched. Opcode 8 is used because it decodes as unknown; the word is 0x22AAA987.
TEST(Decoder, FillsEveryFieldWhateverTheKind) {
    // An unknown word still carries its fields; imm16 keeps the sign bit.
    const std::uint32_t word = 8u << 26 | 21u << 21 | 10u << 16 | 0xA987u;
    const DecodedInstruction d = decode_allegrex(word);
    EXPECT_EQ(d.op, Kind::unknown);
    EXPECT_EQ(d.rs, 21u);
    EXPECT_EQ(d.rt, 10u);
    // The register, shift and immediate fields are different views of the same low 16 bits. 0xA987
    // shifted right by 11 leaves the top five bits, 21, and needs no mask because the constant has
    // no bits above 15.
    EXPECT_EQ(d.rd, 0xA987u >> 11);
    // 0xA987 >> 6 is 678, and its low five bits are 6. The mask is needed here to drop the rd bits
    // above them.
    EXPECT_EQ(d.sa, (0xA987u >> 6) & 31u);
    // Bit 15 is set, so the expected value is -22137 and not 43399. Code that wants the unsigned
    // immediate has to cast it back to 16 unsigned bits.
    EXPECT_EQ(d.imm16, static_cast<std::int16_t>(0xA987));
    // The target overlaps rs and rt as well: it is everything below the opcode, here 0x02AAA987.
    EXPECT_EQ(d.target26, word & 0x03FFFFFFu);
}

// Compares both predicates with an independent list, for each kind and not only for the listed
// ones, so a kind that wrongly gains a delay slot fails as well. A new branch or jump kind has to
// be added to the list below.
TEST(Decoder, PredicatesFollowTheKindGroups) {
    // Conditional branches, jumps and condition-code branches have delay slots; syscall is control
    // flow without one; break and vflush are neither.
    const Kind delayed[] = {Kind::beq,    Kind::bne,    Kind::beql,    Kind::bnel,    Kind::blez,  Kind::bgtz,
                            Kind::blezl,  Kind::bgtzl,  Kind::bltz,    Kind::bgez,    Kind::bltzl, Kind::bgezl,
                            Kind::bltzal, Kind::bgezal, Kind::bltzall, Kind::bgezall, Kind::j,     Kind::jal,
                            Kind::jr,     Kind::jalr,   Kind::bc1f,    Kind::bc1t,    Kind::bc1fl, Kind::bc1tl,
                            Kind::bvf,    Kind::bvt,    Kind::bvfl,    Kind::bvtl};
    // One object serves the whole loop and only its op changes, so the predicates are tested as
    // depending on the kind alone; no word is decoded here.
    DecodedInstruction d;
    // Walks the enum by number, which relies on Kind::unknown being the last enumerator. A kind
    // placed after it would not be visited.
    for (std::uint32_t k = 0; k <= static_cast<std::uint32_t>(Kind::unknown); ++k) {
        d.op = static_cast<Kind>(k);
        // A search that ends at the end of the array means the kind is not listed: j is found and
        // expects a slot, break_ is not found and expects none.
        const bool expect_delay = std::find(std::begin(delayed), std::end(delayed), d.op) != std::end(delayed);
        EXPECT_EQ(d.has_delay_slot(), expect_delay) << kind_name(d.op);
        // Control flow is the delay-slot group plus syscall. For syscall the first check expects
        // false and this one true, so the two predicates cannot be swapped for each other.
        EXPECT_EQ(d.is_control_flow(), expect_delay || d.op == Kind::syscall) << kind_name(d.op);
    }
}

} // namespace
} // namespace strata
