#pragma once
// Forward constant propagation over the general registers, used to find code addresses that the
// program builds in registers (lui/addiu, lui/ori pairs) and never calls directly.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "strata/analysis/analysis.hpp"
#include "strata/analysis/decoder.hpp"

namespace strata {

// One optional value per general register; empty means unknown. Register 0 is always known as 0.
using RegisterConstants = std::array<std::optional<std::uint32_t>, 32>;

void clear_all_constants(RegisterConstants &state);

// Applies the instruction at pc to the state; records executable computed values as
// "materialized_code_pointer" seeds (never replacing an existing seed).
void propagate_constant(const DecodedInstruction &instruction, std::uint32_t pc, RegisterConstants &state,
                        std::map<std::uint32_t, std::string> &seeds, const ExecutableAddressSet &executable);

// The driver: leader-based block pass, then a short window after every lui. Reads code from memory.
void seed_materialized_code_pointers(const GuestMemory &memory, const std::vector<ExecutableRange> &ranges,
                                     std::map<std::uint32_t, std::string> &seeds);

} // namespace strata
