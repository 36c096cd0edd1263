#pragma once
// The four files strata_scan writes: the JSON report and, beside it, the
// imports, function-seeds and automatic-functions CSV files.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "strata/analysis/analysis.hpp"
#include "strata/elf_image.hpp"
#include "strata/module_info.hpp"
#include "strata/nid_registry.hpp"

namespace strata::scan {

// Backslash escapes for tab, line feed, carriage return, quotation mark and
// backslash; every other byte below 0x20, and every byte that is not part of
// a well-formed UTF-8 sequence, as \u00XX of its value, so that a name taken
// from the executable always yields a valid JSON string in a UTF-8 report.
// Well-formed multi-byte characters are copied unchanged.
std::string json_escape(std::string_view text);

// A CSV field as written: unchanged, or enclosed in quotation marks (with
// inner quotation marks doubled) when it holds a comma, a quotation mark or a
// line break, so a library name from the executable cannot shift the columns.
std::string csv_field(std::string_view text);

// "sub_" and eight upper-case hexadecimal digits.
std::string function_label(std::uint32_t address);

struct ScanArtifacts {
    std::filesystem::path imports_csv;
    std::filesystem::path function_seeds_csv;
    std::filesystem::path automatic_functions_csv;
};

// The CSV paths: the report's folder joined with its stem, plus a suffix.
ScanArtifacts artifact_paths(const std::filesystem::path &report_path);

// Sums over the function records, shown in the summary and the report.
struct ScanTotals {
    std::uint64_t blocks = 0;
    std::uint64_t indirect_call_sites = 0;
    std::uint64_t unsupported = 0;
    std::uint64_t truncated = 0;
};

ScanTotals scan_totals(const ProgramAnalysis &analysis);

// Import count per library name, in byte order of the names.
std::map<std::string, std::uint64_t> imports_per_library(const std::vector<PspImport> &imports);

// Each writer truncates its file and throws strata::Error naming the file when
// it cannot be created or a write to it fails.
void write_imports_csv(const std::filesystem::path &path, const std::vector<PspImport> &imports,
                       const NidRegistry &nids);
void write_function_seeds_csv(const std::filesystem::path &path, const ProgramAnalysis &analysis,
                              std::uint32_t runtime_entry);
void write_automatic_functions_csv(const std::filesystem::path &path, const ProgramAnalysis &analysis);

// Everything the JSON report shows.
struct ScanReport {
    std::string input_path;
    std::filesystem::path report_path;
    std::uint32_t load_base = 0;
    const Elf32Image &image;
    RelocationStats relocations;
    const std::optional<PspModuleInfo> &module;
    const std::vector<PspImport> &imports;
    const ProgramAnalysis &analysis;
    std::uint32_t runtime_entry = 0;
    ScanArtifacts artifacts;
    std::map<std::string, std::uint64_t> libraries;
    ScanTotals totals;
};

// The input file's digest is taken while the report is being written.
void write_report(const ScanReport &report);

} // namespace strata::scan
