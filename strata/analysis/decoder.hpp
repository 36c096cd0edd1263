#pragma once
// Allegrex instruction decoder: one 32-bit word to an operation kind, its raw fields and a mnemonic.

#include <cstdint>
#include <string>
#include <string_view>

namespace strata {

struct DecodedInstruction {
    // The declaration order is significant: the group predicates below test ranges of it.
    // Names that collide with C++ keywords carry a trailing underscore; a '.' becomes '_'.
    // clang-format off
    enum class Kind : std::uint32_t {
        // no operation
        nop,
        // immediate arithmetic
        addiu, slti, sltiu, andi, ori, xori, lui,
        // register arithmetic
        add, addu, sub, subu, and_, or_, xor_, nor, slt, sltu, max, min, movz, movn,
        // shifts and bit operations
        sll, srl, sra, rotr, sllv, srlv, srav, rotrv, clz, clo, ext, ins, seb, seh, bitrev, wsbh, wsbw,
        sync,
        // loads and stores
        lw, lwl, lwr, sw, swl, swr, lh, lhu, sh, lb, lbu, sb, lwc1, swc1, cache,
        // conditional branches
        beq, bne, beql, bnel, blez, bgtz, blezl, bgtzl, bltz, bgez, bltzl, bgezl, bltzal, bgezal,
        bltzall, bgezall,
        // jumps
        j, jal, jr, jalr,
        // HI/LO, multiply, divide, break
        mfhi, mflo, mthi, mtlo, mult, multu, div, divu, madd, break_,
        // FPU
        mfc1, mtc1, cfc1, ctc1, add_s, sub_s, mul_s, div_s, sqrt_s, abs_s, mov_s, neg_s, round_w_s,
        trunc_w_s, ceil_w_s, floor_w_s, cvt_w_s, cvt_s_w, c_cond_s,
        // FPU and VFPU condition branches
        bc1f, bc1t, bc1fl, bc1tl, bvf, bvt, bvfl, bvtl,
        // VFPU
        mfv, mtv, vpfx, viim_s, vfim_s, vh2f, vf2h, vf2i, vi2f, vx2i, vmidt, vmmov, vmatrix_fill, vidt,
        vcst, vocp, vhorizontal, vrot, vtfm, vconst_fill, vbinary, vscl, vdot, vhdp, vcmp, vminmax,
        vcompare3, vcmov, vunary, vmmul, vmscl, vcross_quat, lv_s, sv_s, lv_q, sv_q,
        // system and leftovers
        syscall, vflush, unsupported, unknown,
    };
    // clang-format on

    Kind op = Kind::unknown;
    std::uint32_t word = 0;
    std::uint32_t rs = 0;       // bits 21-25
    std::uint32_t rt = 0;       // bits 16-20
    std::uint32_t rd = 0;       // bits 11-15
    std::uint32_t sa = 0;       // bits 6-10
    std::int16_t imm16 = 0;     // bits 0-15; sign- or zero-extended by the user as the op requires
    std::uint32_t target26 = 0; // bits 0-25
    std::string mnemonic;

    // Conditional branches, jumps, FPU/VFPU condition branches and syscall.
    [[nodiscard]] bool is_control_flow() const noexcept;
    // Conditional branches, jumps and FPU/VFPU condition branches.
    [[nodiscard]] bool has_delay_slot() const noexcept;

    // Group membership by declaration order.
    [[nodiscard]] bool is_conditional_branch() const noexcept;    // beq .. bgezall
    [[nodiscard]] bool is_condition_code_branch() const noexcept; // bc1f .. bvtl
    [[nodiscard]] bool is_jump() const noexcept;                  // j, jal, jr, jalr

    // Branch target of a conditional or condition-code branch at pc.
    [[nodiscard]] std::uint32_t branch_target(std::uint32_t pc) const noexcept {
        return pc + 4u + (static_cast<std::uint32_t>(static_cast<std::int32_t>(imm16)) << 2u);
    }
    // Target of j/jal at pc (the 256 MiB region of the delay slot).
    [[nodiscard]] std::uint32_t jump_target(std::uint32_t pc) const noexcept {
        return ((pc + 4u) & 0xF0000000u) | (target26 << 2u);
    }
};

// Pure function of the word; never fails (unrecognised words decode as unknown/unsupported).
[[nodiscard]] DecodedInstruction decode_allegrex(std::uint32_t word);

// The kind's own name as written in the kind table ("and", "add.s", "vbinary"...).
[[nodiscard]] std::string_view kind_name(DecodedInstruction::Kind kind) noexcept;

} // namespace strata
