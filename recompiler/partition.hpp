#pragma once
// Automatic mode: the analysed program cut into units of a fixed address span,
// the registered entries of each unit and their 16-bit entry ids, and the
// whole run (generate_auto) that writes the generated directory.

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <set>
#include <vector>

#include "recompiler/emit_unit.hpp"

namespace strata {

struct ProgramAnalysis;
struct RelocationStats;

inline constexpr std::uint32_t kDefaultLoadBase = 0x08804000u;
inline constexpr std::uint32_t kDefaultUnitSpan = 0x20000u;
// Entry ids are 16 bits and a unit can hold span / 4 entries.
inline constexpr std::uint32_t kMaxUnitSpan = 0x3FFFCu;
// The runtime's unit table holds units 0 to 511.
inline constexpr std::uint32_t kMaxUnitCount = 512u;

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
// program needs a unit number the runtime cannot hold.
UnitPartition partition_units(const ProgramAnalysis &analysis, std::uint32_t span);

// The emitter's input for one unit; borrows the partition's map and `import_stubs`.
GeneratedFunctionInput unit_function_input(const UnitPartition &partition, const Unit &unit,
                                           const std::set<std::uint32_t> &import_stubs);

// One line on `progress` when the loader skipped relocations it could not
// apply, so a partly relocated image never goes unnoticed.
void report_skipped_relocations(const RelocationStats &stats, std::ostream &progress);

// The whole automatic run. Progress lines go to `progress` (standard error by
// default), the summary to `summary` (standard output). The span must already
// be non-zero and a multiple of 4.
void generate_auto(const std::filesystem::path &elf_path, const std::filesystem::path &output_dir,
                   std::uint32_t load_base, std::uint32_t span);
void generate_auto(const std::filesystem::path &elf_path, const std::filesystem::path &output_dir,
                   std::uint32_t load_base, std::uint32_t span, std::ostream &summary, std::ostream &progress);

} // namespace strata
