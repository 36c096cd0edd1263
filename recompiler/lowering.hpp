#pragma once
// Lowering of one decoded Allegrex instruction into the C++ statements that a
// generated unit executes for it. The text names `rt` (the Runtime), `ctx`
// (the AllegrexContext) and, once the post-emission passes ran, `aot_mem`.

#include <cstdint>
#include <string>

#include "strata/analysis/decoder.hpp"

namespace strata {

// Operand text of a general register: "0u" for r0 (it always reads zero), else
// "ctx.gpr[N]".
std::string reg(std::uint32_t number);

// Statements for an instruction that does not transfer control. Every line
// starts with four spaces and ends with a line feed. Kinds without a lowering
// (control transfers, syscall, unsupported, unknown) give a run-time stop.
std::string emit_regular(const DecodedInstruction &instruction, std::uint32_t pc);

// The boolean expression a conditional branch (integer, FPU or VFPU condition
// branch) tests; likely and linking variants share their base branch's text.
// Empty for any other kind.
std::string branch_condition(const DecodedInstruction &instruction);

// The not-lowered stop line, with the mnemonic escaped for a string literal.
std::string not_lowered_line(const DecodedInstruction &instruction, std::uint32_t pc);

} // namespace strata
