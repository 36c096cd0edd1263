#pragma once
// The FPU and VFPU families of emit_regular, kept apart from the integer ones.

#include <cstdint>
#include <sstream>

#include "strata/analysis/decoder.hpp"

namespace strata {

// Appends the lines for an FPU or VFPU instruction; false when the kind belongs
// to neither family.
bool emit_float(std::ostringstream &out, const DecodedInstruction &instruction, std::uint32_t pc);

} // namespace strata
