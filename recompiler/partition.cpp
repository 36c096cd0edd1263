/*
 * Cuts the analysed program into units of equal address span and decides where each can be
 * entered. partition_units groups the labelled instructions by unit number, adds the entries from
 * registered_addresses and numbers them, and unit_function_input then packs one unit for the
 * emitter. check_unit_span has to accept the span first, since the later steps divide by it
 * unchecked.
 */
#include "recompiler/partition.hpp"

#include <map>
#include <string>

#include "recompiler/naming.hpp"
#include "strata/analysis/analysis.hpp"
#include "strata/error.hpp"
#include "strata/runtime"

namespace strata {

void check_unit_span(std::uint32_t span) {
    // Entry ids are 16 bits: a span above kMaxUnitSpan could need more.
    if (span == 0 || span % 4 != 0 || span > kMaxUnitSpan) {
        throw Error("unit_span_bytes must be non-zero and 4-byte aligned");
    }
}

std::set<std::uint32_t> registered_addresses(const ProgramAnalysis &analysis, std::uint32_t base, std::uint32_t span) {
    const std::set<std::uint32_t> &labels = analysis.instruction_labels;
    std::set<std::uint32_t> registered(analysis.block_entries.begin(), analysis.block_entries.end());
    for (const auto &[seed, source] : analysis.seeds) {
        if (labels.contains(seed)) {
            registered.insert(seed);
        }
    }
    for (const std::uint32_t address : labels) {
        // Registers the first address of a unit and the first of each run, where the word before
        // has no label. With base 0x08804000 and span 0x1000, 0x08805000 has offset 0x1000 and
        // starts unit 1.
        if ((address - base) % span == 0 || !labels.contains(address - 4u)) {
            registered.insert(address);
        }
    }
    return registered;
}

UnitPartition partition_units(const ProgramAnalysis &analysis, std::uint32_t span) {
    if (analysis.ranges.empty()) {
        throw Error("ELF has no executable ranges");
    }
    UnitPartition partition;
    partition.base = analysis.ranges.front().begin;
    partition.span = span;
    const std::uint32_t base = partition.base;

    std::map<std::uint32_t, Unit> by_number;
    for (const std::uint32_t address : analysis.instruction_labels) {
        // With the same base and span, 0x08806010 has offset 0x2010 and falls in unit 2.
        const std::uint32_t number = (address - base) / span;
        Unit &unit = by_number[number];
        unit.index = number;
        unit.instructions.insert(unit.instructions.end(), address);
    }
    for (const std::uint32_t address : registered_addresses(analysis, base, span)) {
        const auto found = by_number.find((address - base) / span);
        // Block entries arrive without a label check, so those that are not instructions of their
        // unit are dropped here.
        if (found != by_number.end() && found->second.instructions.contains(address)) {
            found->second.entries.insert(found->second.entries.end(), address);
        }
    }
    for (auto &[number, unit] : by_number) {
        if (unit.entries.empty()) {
            continue;
        }
        // The runtime's unit table stops at 511; a higher unit would be
        // registered for nothing and its direct chains would lose their speed.
        if (number >= Runtime::kUnitCount) {
            throw Error("Executable needs unit " + std::to_string(number) + " at unit_span_bytes " +
                        std::to_string(span) + "; units above " + std::to_string(Runtime::kUnitCount - 1) +
                        " are not supported (use a larger span)");
        }
        // Ids start again at 1 in each unit and follow address order; 0 is not given to any entry.
        std::uint16_t id = 1;
        for (const std::uint32_t entry : unit.entries) {
            partition.entry_ids.emplace(entry, id++);
        }
        partition.units.push_back(std::move(unit));
    }
    return partition;
}

// Instructions and entries are copied, but `entry_ids` and `import_stubs` are kept as pointers, so
// the partition and the stub set must outlive the returned input.
GeneratedFunctionInput unit_function_input(const UnitPartition &partition, const Unit &unit,
                                           const std::set<std::uint32_t> &import_stubs) {
    GeneratedFunctionInput input;
    input.name = unit_source_name(unit.index);
    input.entry = partition.base + unit.index * partition.span;
    input.instructions = unit.instructions;
    input.registered_entries = unit.entries;
    input.unit_base = partition.base;
    input.unit_span = partition.span;
    input.entry_ids = &partition.entry_ids;
    input.import_stubs = &import_stubs;
    return input;
}

} // namespace strata
