/*
 * Packs MIPS instruction fields into 32-bit words at compile time, so tests can write code as
 * calls. The two packers put the opcode at bit 26 with the register fields below it, and helpers
 * such as lui and addu supply the fixed numbers. Register fields aren't masked, so a register
 * above 31 would spill into its neighbour.
 */
#pragma once
// Instruction words for hand-written test fragments.

#include <cstdint>

namespace strata::test {

constexpr std::uint32_t r_word(std::uint32_t op, std::uint32_t rs, std::uint32_t rt, std::uint32_t rd, std::uint32_t sa,
                               std::uint32_t funct) {
    return op << 26 | rs << 21 | rt << 16 | rd << 11 | sa << 6 | funct;
}
constexpr std::uint32_t i_word(std::uint32_t op, std::uint32_t rs, std::uint32_t rt, std::int32_t imm) {
    // The mask drops the sign extension: -4 becomes 0xFFFC instead of overwriting the register and
    // opcode fields.
    return op << 26 | rs << 21 | rt << 16 | (static_cast<std::uint32_t>(imm) & 0xFFFFu);
}

constexpr std::uint32_t kNop = 0;
constexpr std::uint32_t lui(std::uint32_t rt, std::uint32_t imm) {
    return i_word(15, 0, rt, static_cast<std::int32_t>(imm));
}
constexpr std::uint32_t addiu(std::uint32_t rt, std::uint32_t rs, std::int32_t imm) { return i_word(9, rs, rt, imm); }
constexpr std::uint32_t ori(std::uint32_t rt, std::uint32_t rs, std::uint32_t imm) {
    return i_word(13, rs, rt, static_cast<std::int32_t>(imm));
}
constexpr std::uint32_t addu(std::uint32_t rd, std::uint32_t rs, std::uint32_t rt) {
    return r_word(0, rs, rt, rd, 0, 33);
}
constexpr std::uint32_t jr(std::uint32_t rs) { return r_word(0, rs, 0, 0, 0, 8); }
constexpr std::uint32_t jalr(std::uint32_t rs) { return r_word(0, rs, 0, 31, 0, 9); }
constexpr std::uint32_t syscall_word(std::uint32_t code = 0) { return code << 6 | 12u; }
// j/jal to an absolute target in the same 256 MiB region.
constexpr std::uint32_t j(std::uint32_t target) { return 2u << 26 | ((target >> 2) & 0x03FFFFFFu); }
constexpr std::uint32_t jal(std::uint32_t target) { return 3u << 26 | ((target >> 2) & 0x03FFFFFFu); }
// beq rs, rt from pc to target.
constexpr std::uint32_t beq(std::uint32_t rs, std::uint32_t rt, std::uint32_t pc, std::uint32_t target) {
    // The offset counts words from the instruction after the branch: pc 0x100 to target 0x110
    // gives 12 >> 2 = 3. Shifting as signed keeps backward branches negative, so target == pc
    // gives -1.
    return i_word(4, rs, rt, static_cast<std::int32_t>(target - pc - 4) >> 2);
}

} // namespace strata::test
