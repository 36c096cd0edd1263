#pragma once
// The identifiers strata_gen writes: the source name of a unit, and the source
// names of manual mode's functions, made from the names of a functions CSV.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace strata {

// "recomp_unit_" and the unit number zero-padded to at least four digits: the
// unit's wrapper function (and, with "_entry", its entry function).
std::string unit_source_name(std::uint32_t unit);

// An identifier from a function name: every byte that is not a C-locale letter
// or digit becomes '_'; an empty result or one starting with a digit gets the
// prefix "fn_<HEX8>_".
std::string safe_name(std::string_view name, std::uint32_t address);

// `name` (a safe_name) made unique within one output file: the emitter defines
// <name> and <name>_entry, so both must be free of `taken` and of the names the
// file itself or the language reserves; "_<HEX8>" of the address is appended
// until they are. Both names are added to `taken`.
std::string unique_source_name(std::string name, std::uint32_t address, std::set<std::string> &taken);

} // namespace strata
