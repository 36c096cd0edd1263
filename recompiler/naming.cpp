/*
 * Builds the C++ identifiers that generated sources use. Automatic units get a fixed prefix and
 * their number, while names from a functions CSV go through safe_name, which makes them legal, and
 * then unique_source_name, which makes them free of clashes. That order matters, because
 * unique_source_name does not check characters. The caller owns the `taken` set and must pass the
 * same one for all functions of an output file.
 */
#include "recompiler/naming.hpp"

#include <cctype>
#include <cstdio>

#include "strata/hex.hpp"
#include "strata/runtime"

namespace strata {

namespace {

// Identifiers the output file itself defines or the language reserves; a
// function name equal to one of them would not compile.
bool reserved_identifier(const std::string &name) {
    // Built once, on the first call. It holds the language's keywords, including the operator
    // spellings such as `and` and `xor`, and ends with names that the generated file uses itself.
    // A name missing here is passed through unchanged, so anything new that the output defines at
    // the same scope belongs in this list.
    static const std::set<std::string> reserved = {"alignas",
                                                   "alignof",
                                                   "and",
                                                   "and_eq",
                                                   "asm",
                                                   "auto",
                                                   "bitand",
                                                   "bitor",
                                                   "bool",
                                                   "break",
                                                   "case",
                                                   "catch",
                                                   "char",
                                                   "char8_t",
                                                   "char16_t",
                                                   "char32_t",
                                                   "class",
                                                   "compl",
                                                   "concept",
                                                   "const",
                                                   "consteval",
                                                   "constexpr",
                                                   "constinit",
                                                   "const_cast",
                                                   "continue",
                                                   "co_await",
                                                   "co_return",
                                                   "co_yield",
                                                   "decltype",
                                                   "default",
                                                   "delete",
                                                   "do",
                                                   "double",
                                                   "dynamic_cast",
                                                   "else",
                                                   "enum",
                                                   "explicit",
                                                   "export",
                                                   "extern",
                                                   "false",
                                                   "float",
                                                   "for",
                                                   "friend",
                                                   "goto",
                                                   "if",
                                                   "inline",
                                                   "int",
                                                   "long",
                                                   "mutable",
                                                   "namespace",
                                                   "new",
                                                   "noexcept",
                                                   "not",
                                                   "not_eq",
                                                   "nullptr",
                                                   "operator",
                                                   "or",
                                                   "or_eq",
                                                   "private",
                                                   "protected",
                                                   "public",
                                                   "register",
                                                   "reinterpret_cast",
                                                   "requires",
                                                   "return",
                                                   "short",
                                                   "signed",
                                                   "sizeof",
                                                   "static",
                                                   "static_assert",
                                                   "static_cast",
                                                   "struct",
                                                   "switch",
                                                   "template",
                                                   "this",
                                                   "thread_local",
                                                   "throw",
                                                   "true",
                                                   "try",
                                                   "typedef",
                                                   "typeid",
                                                   "typename",
                                                   "union",
                                                   "unsigned",
                                                   "using",
                                                   "virtual",
                                                   "void",
                                                   "volatile",
                                                   "wchar_t",
                                                   "while",
                                                   "xor",
                                                   "xor_eq",
                                                   "register_generated_functions",
                                                   "Runtime",
                                                   "AllegrexContext",
                                                   "GuestMemory",
                                                   "std",
                                                   "strata"};
    if (reserved.contains(name)) {
        return true;
    }
    // The import wrappers are import_<I>.
    if (name.rfind("import_", 0) == 0) {
        // The whole prefix is reserved, not just the numbered form, so `import_table` is renamed
        // as well. A function called `import_3` at 0x08804000 becomes `import_3_08804000` and no
        // longer meets the wrapper import_3.
        return true;
    }
    // Identifiers with a double underscore or an underscore and a capital in
    // front belong to the implementation.
    return name.find("__") != std::string::npos ||
           (name.size() > 1 && name[0] == '_' && std::isupper(static_cast<unsigned char>(name[1])));
}

} // namespace

// Unit 7 gives the digits 0007 and unit 12345 gives 12345, since the width is a minimum and not a
// limit. The prefix comes from Runtime, so the generated names and the runtime share one
// definition.
std::string unit_source_name(std::uint32_t unit) {
    // The largest 32-bit number has ten digits, so 16 bytes hold it together with the terminating
    // zero.
    char digits[16];
    std::snprintf(digits, sizeof digits, "%04u", static_cast<unsigned>(unit));
    return std::string(Runtime::kUnitNamePrefix) + digits;
}

// The result is legal in its characters but not unique: `a.b` and `a-b` both become `a_b`. It can
// also still be a keyword, so it has to go through unique_source_name before it is written out.
std::string safe_name(std::string_view name, std::uint32_t address) {
    std::string out;
    out.reserve(name.size());
    for (const char c : name) {
        // Works byte by byte, so a UTF-8 character of two bytes becomes two underscores. The cast
        // is needed because std::isalnum is undefined for negative char values other than EOF.
        out += std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
    }
    if (out.empty() || (out[0] >= '0' && out[0] <= '9')) {
        // substr(2) drops the leading 0x of hex32. At 0x08804000, `9lives` becomes
        // `fn_08804000_9lives` and an empty name becomes `fn_08804000_`.
        out = "fn_" + hex32(address).substr(2) + "_" + out;
    }
    return out;
}

// Takes its own copy of the name and lengthens it until both it and its `_entry` twin are free.
// The result depends on the order of calls: the first function to ask for a name keeps it, and
// later ones get the suffix.
std::string unique_source_name(std::string name, std::uint32_t address, std::set<std::string> &taken) {
    const std::string suffix = "_" + hex32(address).substr(2);
    // Once only: a name with "__" or a leading "_X" keeps that form whatever is
    // appended, and the suffix alone already moves it off every reserved name.
    if (reserved_identifier(name)) {
        // `int` at 0x08804000 becomes `int_08804000`.
        name += suffix;
    }
    // Both forms are tested because a clash can come from either side. After `foo` has been taken,
    // a function called `foo_entry` finds its name in use; if `foo_entry` came first, it is `foo`
    // that must move, as its twin would collide. The loop ends because each round makes the name
    // longer and `taken` is finite. Three functions called `foo` at 0x08804000 become `foo`,
    // `foo_08804000` and `foo_08804000_08804000`.
    while (taken.contains(name) || taken.contains(name + "_entry")) {
        name += suffix;
    }
    // Both names are recorded, or a later function could be given an identifier that the emitter
    // already defines for this one.
    taken.insert(name);
    taken.insert(name + "_entry");
    return name;
}

} // namespace strata
