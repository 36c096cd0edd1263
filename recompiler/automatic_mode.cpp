#include "recompiler/automatic_mode.hpp"

#include <iostream>
#include <set>
#include <string>

#include "recompiler/emit_unit.hpp"
#include "recompiler/generated_files.hpp"
#include "recompiler/internal/report.hpp"
#include "recompiler/lowering_passes.hpp"
#include "recompiler/partition.hpp"
#include "strata/analysis/analysis.hpp"
#include "strata/error.hpp"
#include "strata/guest_memory"
#include "strata/loaded_executable.hpp"

namespace strata {

namespace fs = std::filesystem;

void report_skipped_relocations(const RelocationStats &stats, std::ostream &progress) {
    if (stats.unsupported != 0 || stats.invalid != 0) {
        progress << "Relocations not applied: " << stats.unsupported << " unsupported, " << stats.invalid
                 << " invalid\n"
                 << std::flush;
    }
}

void generate_auto(const fs::path &elf_path, const fs::path &output_dir, std::uint32_t load_base, std::uint32_t span) {
    generate_auto(elf_path, output_dir, load_base, span, std::cout, std::cerr);
}

void generate_auto(const fs::path &elf_path, const fs::path &output_dir, std::uint32_t load_base, std::uint32_t span,
                   std::ostream &summary, std::ostream &progress) {
    check_unit_span(span);
    GuestMemory memory(GuestMemory::kRamSize32);
    const LoadedExecutable loaded = load_executable(elf_path, memory, load_base);
    report_skipped_relocations(loaded.relocations, progress);
    const std::vector<PspImport> &imports = loaded.imports;
    std::set<std::uint32_t> import_stubs;
    for (const PspImport &import : imports) {
        import_stubs.insert(import.stub_address);
    }

    progress << "Analyzing relocated executable...\n" << std::flush;
    const ProgramAnalysis analysis = analyze_program(loaded.image, memory, load_base, kDefaultInstructionLimit);
    progress << "Analysis complete: " << analysis.instruction_labels.size() << " unique instructions\n" << std::flush;
    if (analysis.ranges.empty()) {
        throw Error("ELF has no executable ranges");
    }
    const UnitPartition partition = partition_units(analysis, span);
    if (std::error_code error; !fs::create_directories(output_dir, error) && error) {
        throw file_error("Cannot create generated directory", output_dir, error);
    }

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
