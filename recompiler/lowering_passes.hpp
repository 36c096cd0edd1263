#pragma once
// Post-emission rewrites of a unit's source text: constant-argument run-time
// calls become direct register fields, the unit's local fast memory view and
// the compile-time `_ct` twins. The rewritten text means the same as the input.

#include <string>

namespace strata {

// All passes in their fixed order. Never fails: a call of the wrong shape stays.
std::string lower_unit_source(std::string text);

// The single passes, in the order lower_unit_source runs them.
std::string lower_register_stores(std::string text);
std::string lower_fpu_register_reads(const std::string &text);
std::string lower_fpu_register_writes(std::string text);
std::string lower_aot_memory_accesses(const std::string &text);
std::string lower_compile_time_operations(std::string text);

// True when STRATA_PLAIN_AUTO is defined (any value, the empty one too): units
// are then written exactly as emitted. Read on every call.
bool plain_auto_requested();

} // namespace strata
