#pragma once
// Emission of one generated function: the entry-id table, the entry function
// `<name>_entry` with every instruction as labelled straight-line code and its
// control transfers, and the wrapper `<name>` the dispatch loop calls.

#include <cstdint>
#include <map>
#include <ostream>
#include <set>
#include <string>

namespace strata {

class GuestMemory;

// Address to entry id for the whole program; ids start at 1 in every unit and
// 0 means "look the address up".
using EntryIdMap = std::map<std::uint32_t, std::uint16_t>;

// Everything the emitter needs for one generated function. The two pointers are
// borrowed from the caller and may be null (manual mode has neither).
struct GeneratedFunctionInput {
    std::string name;
    std::uint32_t entry = 0;
    std::set<std::uint32_t> instructions;
    std::set<std::uint32_t> registered_entries;
    std::uint32_t unit_base = 0;
    std::uint32_t unit_span = 0;
    const EntryIdMap *entry_ids = nullptr;
    const std::set<std::uint32_t> *import_stubs = nullptr;
};

// The source text of one generated function named `name`; instruction words are
// read from `memory`. Never fails on the program's content.
std::string emit_function_source(const GeneratedFunctionInput &input, const GuestMemory &memory,
                                 const std::string &name);

// One line (with `indent` in front and a line feed after) that transfers control
// to the constant guest address `target`.
void emit_target(std::ostream &out, std::uint32_t target, const std::set<std::uint32_t> &registered_entries,
                 const std::string &indent, std::uint32_t unit_base, std::uint32_t unit_span,
                 const EntryIdMap *entry_ids, const std::set<std::uint32_t> *import_stubs);

// A direct chained call into unit `unit` for `target`: with its entry id as a
// compile-time argument when the map holds one, else through the unit wrapper.
std::string direct_unit_chain_expression(std::uint32_t unit, std::uint32_t target, const EntryIdMap *entry_ids);

} // namespace strata
