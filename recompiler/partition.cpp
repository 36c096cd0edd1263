#include "recompiler/partition.hpp"

#include <iostream>
#include <map>
#include <optional>

#include "recompiler/generated_files.hpp"
#include "recompiler/lowering_passes.hpp"
#include "recompiler/report.hpp"
#include "strata/analysis/analysis.hpp"
#include "strata/elf_image.hpp"
#include "strata/error.hpp"
#include "strata/guest_memory"

namespace strata {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kGuestRamSize = 0x2000000u;
// The analysis's own per-function bound; it does not follow the unit span.
constexpr std::uint64_t kAnalysisInstructionLimit = 0x20000u;

} // namespace

void report_skipped_relocations(const RelocationStats &stats, std::ostream &progress) {
    if (stats.unsupported != 0 || stats.invalid != 0) {
        progress << "Relocations not applied: " << stats.unsupported << " unsupported, " << stats.invalid
                 << " invalid\n"
                 << std::flush;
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
        const std::uint32_t number = (address - base) / span;
        Unit &unit = by_number[number];
        unit.index = number;
        unit.instructions.insert(unit.instructions.end(), address);
    }
    for (const std::uint32_t address : registered_addresses(analysis, base, span)) {
        const auto found = by_number.find((address - base) / span);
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
        if (number >= kMaxUnitCount) {
            throw Error("Executable needs unit " + std::to_string(number) + " at unit_span_bytes " +
                        std::to_string(span) + "; units above " + std::to_string(kMaxUnitCount - 1) +
                        " are not supported (use a larger span)");
        }
        std::uint16_t id = 1;
        for (const std::uint32_t entry : unit.entries) {
            partition.entry_ids.emplace(entry, id++);
        }
        partition.units.push_back(std::move(unit));
    }
    return partition;
}

GeneratedFunctionInput unit_function_input(const UnitPartition &partition, const Unit &unit,
                                           const std::set<std::uint32_t> &import_stubs) {
    GeneratedFunctionInput input;
    input.name = generated_unit_cpp_name(unit.index);
    input.entry = partition.base + unit.index * partition.span;
    input.instructions = unit.instructions;
    input.registered_entries = unit.entries;
    input.unit_base = partition.base;
    input.unit_span = partition.span;
    input.entry_ids = &partition.entry_ids;
    input.import_stubs = &import_stubs;
    return input;
}

void generate_auto(const fs::path &elf_path, const fs::path &output_dir, std::uint32_t load_base, std::uint32_t span) {
    generate_auto(elf_path, output_dir, load_base, span, std::cout, std::cerr);
}

void generate_auto(const fs::path &elf_path, const fs::path &output_dir, std::uint32_t load_base, std::uint32_t span,
                   std::ostream &summary, std::ostream &progress) {
    if (span == 0 || span % 4 != 0 || span > kMaxUnitSpan) {
        throw Error("unit_span_bytes must be non-zero and 4-byte aligned");
    }
    const Elf32Image image = Elf32Image::from_file(elf_path);
    GuestMemory memory(kGuestRamSize);
    report_skipped_relocations(image.load_and_relocate(memory, load_base), progress);
    std::vector<PspImport> imports;
    if (const std::optional<PspModuleInfo> info = image.find_module_info(memory, load_base)) {
        imports = image.scan_imports(memory, *info);
    }
    std::set<std::uint32_t> import_stubs;
    for (const PspImport &import : imports) {
        import_stubs.insert(import.stub_address);
    }

    progress << "Analyzing relocated executable...\n" << std::flush;
    const ProgramAnalysis analysis = analyze_program(image, memory, load_base, kAnalysisInstructionLimit);
    progress << "Analysis complete: " << analysis.instruction_labels.size() << " unique instructions\n" << std::flush;
    if (analysis.ranges.empty()) {
        throw Error("ELF has no executable ranges");
    }
    const UnitPartition partition = partition_units(analysis, span);
    fs::create_directories(output_dir);

    GenerationCounts counts;
    counts.seeds = analysis.seeds.size();
    counts.instructions = analysis.instruction_labels.size();
    counts.units = partition.units.size();
    counts.imports = imports.size();
    counts.span = span;

    (void)write_text_if_changed(output_dir / kUnitsHeaderName, units_header_text(partition.units));

    std::set<std::string> expected;
    for (const Unit &unit : partition.units) {
        const std::string file_name = unit_file_name(unit.index);
        expected.insert(file_name);
        const GeneratedFunctionInput input = unit_function_input(partition, unit, import_stubs);
        progress << "Emitting unit " << unit.index << " (" << unit.instructions.size() << " instructions)...\n"
                 << std::flush;
        std::string body = emit_function_source(input, memory, input.name);
        if (!plain_auto_requested()) {
            body = lower_unit_source(std::move(body));
        }
        if (write_text_if_changed(output_dir / file_name, unit_source_text(unit, body, partition.base, span))) {
            ++counts.rewritten_units;
        }
        counts.entries += unit.entries.size();
        progress << "Unit " << unit.index << " complete\n" << std::flush;
    }

    expected.insert(kRegistryFileName);
    counts.registry_rewritten =
        write_text_if_changed(output_dir / kRegistryFileName, registry_text(partition.units, imports));
    (void)remove_stale_unit_files(output_dir, expected);

    (void)write_text_if_changed(output_dir / kReportFileName, report_json_text(counts));
    write_summary(summary, counts, output_dir.string());
}

} // namespace strata
