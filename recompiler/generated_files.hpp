#pragma once
// The files of a generated directory: the units header, one source file per
// unit, the registry with the import wrappers, written only when their text
// changes; and the sweep of unit files an earlier run left behind.

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "strata/module_info.hpp"

namespace strata {

struct Unit;

inline constexpr const char *kUnitsHeaderName = "generated_units";
inline constexpr const char *kRegistryFileName = "generated_registry.cpp";
inline constexpr const char *kReportFileName = "auto_codegen_report.json";

// The text an in-memory stream built; throws strata::Error naming `what` when
// the stream failed on the way (an allocation failure inside `<<` only sets
// its error state and would otherwise leave a cut text that looks complete).
std::string checked_text(const std::ostringstream &out, std::string_view what);

// True when it wrote the file (through `<path>.tmp` and a rename); false when
// the file already held exactly `text`, which leaves it and its times alone.
bool write_text_if_changed(const std::filesystem::path &path, const std::string &text);

// A backslash before every '"', '\\' and '?' (so no compiler mode can read a
// trigraph); every byte outside 0x20..0x7E as a three-digit octal escape, so no
// name from the executable can break a literal.
std::string cpp_escape(std::string_view text);

// One wrapper `import_<I>` per import, in import order.
void write_import_wrappers(std::ostream &out, const std::vector<PspImport> &imports);
// `    runtime.register_function(<STUB>u, &import_<I>, "<LIBRARY>::<NID>");` and a line feed.
std::string import_registration_line(std::size_t index, const PspImport &import);

// "generated_unit_" + the unit number padded to four digits + ".cpp".
std::string unit_file_name(std::uint32_t index);

std::string units_header_text(const std::vector<Unit> &units);
// Head, the (lowered or plain) body and the unit's registration function.
std::string unit_source_text(const Unit &unit, const std::string &body, std::uint32_t unit_base, std::uint32_t span);
std::string registry_text(const std::vector<Unit> &units, const std::vector<PspImport> &imports);

// Deletes the regular files of `dir` named generated_unit_<digits>.cpp that are
// not in `expected`; every other entry stays. Returns how many were deleted.
std::size_t remove_stale_unit_files(const std::filesystem::path &dir, const std::set<std::string> &expected);

} // namespace strata
