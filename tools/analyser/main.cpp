// strata_scan: writes a JSON report and three CSV files about one decrypted
// PSP executable and prints a short summary.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "strata/analysis/analysis.hpp"
#include "strata/console_text.hpp"
#include "strata/elf_image.hpp"
#include "strata/error.hpp"
#include "strata/guest_memory"
#include "strata/hex.hpp"
#include "strata/loaded_executable.hpp"
#include "strata/nid_registry.hpp"
#include "strata/number_text.hpp"
#include "tools/analyser/report_writer.hpp"

namespace {

// Loads the executable, analyses it in guest memory, then writes the CSV files, the report and the
// summary in that order. Output starts only after the analysis, so an exception before that point
// leaves no files behind. Returns 1 when the summary could not be printed; other failures leave as
// exceptions for main to report.
int scan(const std::string &input_path, const std::filesystem::path &report_path, std::uint32_t load_base) {
    using namespace strata;
    // load_executable fills this memory and analyze_program reads the program back from it, so
    // both must get the same object and the same load base.
    GuestMemory memory(GuestMemory::kRamSize32);
    const LoadedExecutable loaded = load_executable(input_path, memory, load_base);
    const Elf32Image &image = loaded.image;
    const RelocationStats &relocations = loaded.relocations;
    if (relocations.unsupported != 0 || relocations.invalid != 0) {
        // The analysis still runs, but over words that were left unrelocated.
        std::cerr << "strata_scan warning: " << relocations.unsupported << " unsupported and " << relocations.invalid
                  << " invalid relocations were not applied\n";
    }
    const std::optional<PspModuleInfo> &module = loaded.module_info;
    const std::vector<PspImport> &imports = loaded.imports;
    const NidRegistry nids;
    const ProgramAnalysis analysis = analyze_program(image, memory, load_base, kDefaultInstructionLimit);

    const std::filesystem::path folder = report_path.parent_path();
    // create_directories also returns false when the folder already exists, so only the error code
    // tells a failure apart. A bare file name such as psp_report.json has an empty parent path and
    // needs no folder.
    if (std::error_code error; !folder.empty() && !std::filesystem::create_directories(folder, error) && error) {
        throw file_error("Cannot create report folder", folder, error);
    }
    const scan::ScanArtifacts artifacts = scan::artifact_paths(report_path);
    // Worked out once, so that the seed CSV, the report and the summary agree on the entry
    // address.
    const std::uint32_t runtime_entry = image.runtime_entry(load_base);
    const scan::ScanTotals totals = scan::scan_totals(analysis);
    scan::write_imports_csv(artifacts.imports_csv, imports, nids);
    scan::write_function_seeds_csv(artifacts.function_seeds_csv, analysis, runtime_entry);
    scan::write_automatic_functions_csv(artifacts.automatic_functions_csv, analysis);
    try {
        scan::write_report({.input_path = input_path,
                            .report_path = report_path,
                            .load_base = load_base,
                            .image = image,
                            .relocations = relocations,
                            .module = module,
                            .imports = imports,
                            .analysis = analysis,
                            .runtime_entry = runtime_entry,
                            .artifacts = artifacts,
                            .libraries = scan::imports_per_library(imports),
                            .totals = totals});
    } catch (...) {
        // The CSV files belong to a report: without it (a report path that
        // cannot be created) they would only be left behind.
        for (const std::filesystem::path &path :
             {artifacts.imports_csv, artifacts.function_seeds_csv, artifacts.automatic_functions_csv}) {
            // The overload with an error code does not throw, so a failed removal cannot replace
            // the exception being handled.
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
        }
        throw;
    }

    // The module name comes from the executable, so it passes through console_text before it
    // reaches the terminal.
    std::cout << "Analyzed " << input_path << '\n'
              << "  runtime entry:       " << hex32(runtime_entry) << '\n'
              << "  relocations:         " << relocations.total << " (invalid " << relocations.invalid
              << ", unsupported " << relocations.unsupported << ")\n"
              << "  module:              " << (module ? console_text(module->name) : std::string("<not found>")) << '\n'
              << "  imports:             " << imports.size() << '\n'
              << "  automatic functions: " << analysis.functions.size() << '\n'
              << "  unique code labels:  " << analysis.instruction_labels.size() << '\n'
              << "  unique block entries:" << analysis.block_entries.size() << '\n'
              << "  blocks with overlap: " << totals.blocks << '\n'
              << "  indirect call sites: " << totals.indirect_call_sites << '\n'
              << "Wrote " << report_path.string() << '\n';
    // Output may still sit in the buffer, where a full disk or a closed pipe goes unnoticed.
    // Flushing first makes the stream state below tell whether the summary got out; the files
    // already written stay either way.
    std::cout.flush();
    return std::cout ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    // argc counts the program name, so one to three arguments are accepted. Wrong usage exits with
    // 2, a failed scan with 1.
    if (argc < 2 || argc > 4) {
        std::cerr << "Usage: strata_scan <decrypted ELF/PRX> [report.json] [load_base_hex]\n";
        return 2;
    }
    try {
        const std::string input_path = argv[1];
        // Without a second argument the report goes to the current folder, and the CSV files
        // beside it take their names from it, as in psp_report_imports.csv.
        const std::filesystem::path report_path = argc >= 3 ? argv[2] : "psp_report.json";
        // Parsed inside the try block, so that an exception over a bad number is printed like any
        // other error and ends in exit code 1.
        const std::uint32_t load_base =
            argc >= 4 ? strata::parse_unsigned_auto(argv[3], "load base") : strata::kDefaultLoadBase;
        return scan(input_path, report_path, load_base);
    } catch (const std::exception &error) {
        // Messages may carry names from the executable (sections, libraries).
        std::cerr << "strata_scan error: " << strata::console_text(error.what()) << '\n';
    } catch (...) {
        std::cerr << "strata_scan error: unknown exception\n";
    }
    return 1;
}
