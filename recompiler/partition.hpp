#pragma once
// The analysed program cut into units of a fixed address span, the registered
// entries of each unit and their 16-bit entry ids.

#include <cstdint>
#include <set>
#include <vector>

#include "recompiler/emit_unit.hpp"

namespace strata {

struct ProgramAnalysis;

inline constexpr std::uint32_t kDefaultUnitSpan = 0x20000u;
// Entry ids are 16 bits and a unit can hold span / 4 entries.
inline constexpr std::uint32_t kMaxUnitSpan = 0x3FFFCu;

// Throws strata::Error "unit_span_bytes must be non-zero and 4-byte aligned"
// unless the span is non-zero, a multiple of 4 and at most kMaxUnitSpan.
void check_unit_span(std::uint32_t span);

struct Unit {
    std::uint32_t index = 0;
    std::set<std::uint32_t> instructions;
    std::set<std::uint32_t> entries; // a subset of instructions
};

struct UnitPartition {
    std::uint32_t base = 0; // begin of the first executable range
    std::uint32_t span = 0;
    std::vector<Unit> units; // ascending index, each with at least one entry
    EntryIdMap entry_ids;    // every entry of every unit; ids from 1 per unit
};

// Block entries, seeds that are instructions, first words of unit windows and
// instructions that follow a word which is not one.
std::set<std::uint32_t> registered_addresses(const ProgramAnalysis &analysis, std::uint32_t base, std::uint32_t span);

// Throws strata::Error when the analysis has no executable range or the
// program needs a unit number the runtime cannot hold (Runtime::kUnitCount).
UnitPartition partition_units(const ProgramAnalysis &analysis, std::uint32_t span);

// The emitter's input for one unit; borrows the partition's map and `import_stubs`.
GeneratedFunctionInput unit_function_input(const UnitPartition &partition, const Unit &unit,
                                           const std::set<std::uint32_t> &import_stubs);

} // namespace strata
