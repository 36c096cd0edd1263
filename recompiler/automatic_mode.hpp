#pragma once
// Automatic mode of strata_gen (generate_auto): the whole program loaded and
// analysed, cut into units, and written as the generated directory (units
// header, unit sources, registry, report) with a summary.

#include <cstdint>
#include <filesystem>
#include <iosfwd>

namespace strata {

struct RelocationStats;

// One line on `progress` when the loader skipped relocations it could not
// apply, so a partly relocated image never goes unnoticed.
void report_skipped_relocations(const RelocationStats &stats, std::ostream &progress);

// The whole automatic run. Progress lines go to `progress` (standard error by
// default), the summary to `summary` (standard output). Throws strata::Error
// "unit_span_bytes must be non-zero and 4-byte aligned" for a span that is 0,
// not a multiple of 4 or above kMaxUnitSpan.
void generate_auto(const std::filesystem::path &elf_path, const std::filesystem::path &output_dir,
                   std::uint32_t load_base, std::uint32_t span);
void generate_auto(const std::filesystem::path &elf_path, const std::filesystem::path &output_dir,
                   std::uint32_t load_base, std::uint32_t span, std::ostream &summary, std::ostream &progress);

} // namespace strata
