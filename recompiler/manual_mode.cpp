#include "recompiler/manual_mode.hpp"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>

#include "recompiler/emit_unit.hpp"
#include "recompiler/generated_files.hpp"
#include "recompiler/partition.hpp"
#include "strata/analysis/decoder.hpp"
#include "strata/elf_image.hpp"
#include "strata/error.hpp"
#include "strata/guest_memory"
#include "strata/hex.hpp"

namespace strata {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kManualLoadBase = 0x08804000u;
constexpr std::uint32_t kGuestRamSize = 0x2000000u;

constexpr const char *kUsageManual = "  strata_gen <ELF> <functions.csv> <generated_manifest>\n";
constexpr const char *kUsageAuto = "strata_gen <ELF> --auto <generated_dir> [load_base_hex] [unit_span_bytes]\n";

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Identifiers the output file itself defines or the language reserves; a
// function name equal to one of them would not compile.
bool reserved_identifier(const std::string &name) {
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
        return true;
    }
    // Identifiers with a double underscore or an underscore and a capital in
    // front belong to the implementation.
    return name.find("__") != std::string::npos ||
           (name.size() > 1 && name[0] == '_' && std::isupper(static_cast<unsigned char>(name[1])));
}

// A source name not yet used by this file: the emitter defines <name> and
// <name>_entry, so both must be free.
std::string unique_source_name(std::string name, std::uint32_t address, std::set<std::string> &taken) {
    const std::string suffix = "_" + hex32(address).substr(2);
    // Once only: a name with "__" or a leading "_X" keeps that form whatever is
    // appended, and the suffix alone already moves it off every reserved name.
    if (reserved_identifier(name)) {
        name += suffix;
    }
    while (taken.contains(name) || taken.contains(name + "_entry")) {
        name += suffix;
    }
    taken.insert(name);
    taken.insert(name + "_entry");
    return name;
}

std::set<std::uint32_t> collect_function_addresses(const GuestMemory &memory, const Function &function) {
    std::set<std::uint32_t> addresses;
    const std::uint64_t end = static_cast<std::uint64_t>(function.start) + function.size;
    // The end is compared in 32 bits: a range that wraps past 0xFFFFFFFF holds nothing.
    if (static_cast<std::uint32_t>(end) <= function.start) {
        return addresses;
    }
    for (std::uint64_t address = function.start; address < end;) {
        const auto pc = static_cast<std::uint32_t>(address);
        addresses.insert(addresses.end(), pc);
        address += decode_allegrex(memory.load32(pc)).has_delay_slot() ? 8u : 4u;
    }
    return addresses;
}

} // namespace

std::string safe_name(std::string_view name, std::uint32_t address) {
    std::string out;
    out.reserve(name.size());
    for (const char c : name) {
        out += std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
    }
    if (out.empty() || (out[0] >= '0' && out[0] <= '9')) {
        out = "fn_" + hex32(address).substr(2) + "_" + out;
    }
    return out;
}

std::uint32_t parse_hex(std::string_view text) {
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
    }
    if (text.empty() || hex_digit(text[0]) < 0) {
        throw Error("Invalid hex value: " + std::string(text));
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        const int digit = hex_digit(c);
        if (digit < 0) {
            break;
        }
        value = value * 16u + static_cast<std::uint64_t>(digit);
        if (value > 0xFFFFFFFFull) {
            throw Error("Invalid hex value: " + std::string(text));
        }
    }
    return static_cast<std::uint32_t>(value);
}

std::uint32_t parse_unsigned_auto(std::string_view text, std::string_view what) {
    const auto fail = [&]() -> Error { return Error("Invalid " + std::string(what) + ": " + std::string(text)); };
    std::size_t pos = 0;
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos])) != 0) {
        ++pos;
    }
    if (pos < text.size() && text[pos] == '+') {
        ++pos;
    } else if (pos < text.size() && text[pos] == '-') {
        throw fail(); // strtoul would wrap a negative number around
    }
    unsigned base = 10;
    // "0x" selects hexadecimal only when a hex digit follows; otherwise the
    // leading 0 is read on its own, as strtoul does.
    if (pos + 2 < text.size() && text[pos] == '0' && (text[pos + 1] == 'x' || text[pos + 1] == 'X') &&
        hex_digit(text[pos + 2]) >= 0) {
        base = 16;
        pos += 2;
    } else if (pos < text.size() && text[pos] == '0') {
        base = 8;
    }
    std::uint64_t value = 0;
    const std::size_t first_digit = pos;
    for (; pos < text.size(); ++pos) {
        const int digit = hex_digit(text[pos]);
        if (digit < 0 || static_cast<unsigned>(digit) >= base) {
            break;
        }
        value = value * base + static_cast<unsigned>(digit);
        if (value > 0xFFFFFFFFull) {
            throw fail();
        }
    }
    if (pos == first_digit) {
        throw fail();
    }
    return static_cast<std::uint32_t>(value);
}

std::vector<Function> read_functions_csv(const fs::path &path) {
    // Only a regular file is opened: a FIFO would block the open.
    std::error_code ignored;
    if (!fs::is_regular_file(path, ignored)) {
        throw Error("Cannot open function CSV: " + path.string());
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw Error("Cannot open function CSV: " + path.string());
    }
    std::vector<Function> functions;
    std::string line;
    std::uint64_t line_number = 0;
    while (std::getline(in, line)) {
        ++line_number;
        if (line.empty() || line[0] == '#' || (line.size() >= 5 && line.compare(0, 5, "name,") == 0)) {
            continue;
        }
        const std::size_t first = line.find(',');
        const std::size_t second = first == std::string::npos ? first : line.find(',', first + 1);
        if (second == std::string::npos || second + 1 >= line.size()) {
            throw Error("Invalid function CSV line " + std::to_string(line_number));
        }
        Function function;
        function.name = line.substr(0, first);
        function.start = parse_hex(std::string_view(line).substr(first + 1, second - first - 1));
        function.size = parse_hex(std::string_view(line).substr(second + 1));
        functions.push_back(std::move(function));
    }
    return functions;
}

void run_manual_mode(const fs::path &elf_path, const fs::path &csv_path, const fs::path &output_path,
                     std::ostream &out) {
    const Elf32Image image = Elf32Image::from_file(elf_path);
    std::vector<Function> functions = read_functions_csv(csv_path);
    if (image.is_psp_prx()) {
        // Starts below the load base are offsets into the module.
        for (Function &function : functions) {
            if (function.start <= kManualLoadBase - 1u) {
                function.start += kManualLoadBase;
            }
        }
    }

    GuestMemory memory(kGuestRamSize);
    report_skipped_relocations(image.load_and_relocate(memory, kManualLoadBase), std::cerr);
    std::vector<PspImport> imports;
    if (const std::optional<PspModuleInfo> info = image.find_module_info(memory, kManualLoadBase)) {
        imports = image.scan_imports(memory, *info);
    }

    std::ofstream file(output_path, std::ios::binary | std::ios::trunc);
    if (!file) {
        throw Error("Cannot create generated source");
    }
    file << "#include \"strata/runtime\"\n#include <bit>\n#include <cmath>\n#include <cstdint>\n#include <limits>\n"
            "\nnamespace strata {\n";

    std::vector<GeneratedFunctionInput> inputs;
    std::vector<std::string> source_names;
    std::set<std::string> taken;
    for (const Function &function : functions) {
        GeneratedFunctionInput input;
        input.name = function.name;
        input.entry = function.start;
        input.instructions = collect_function_addresses(memory, function);
        input.registered_entries = input.instructions;
        const std::string source_name =
            unique_source_name(safe_name(function.name, function.start), function.start, taken);
        file << emit_function_source(input, memory, source_name);
        inputs.push_back(std::move(input));
        source_names.push_back(source_name);
    }

    write_import_wrappers(file, imports);
    file << "void register_generated_functions(Runtime &runtime) {\n";
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const std::string escaped = cpp_escape(inputs[i].name);
        for (const std::uint32_t address : inputs[i].instructions) {
            file << "    runtime.register_function(" << hex32(address) << "u, &" << source_names[i] << ", \"" << escaped
                 << "\");\n";
        }
    }
    for (std::size_t i = 0; i < imports.size(); ++i) {
        file << import_registration_line(i, imports[i]);
    }
    file << "}\n} // namespace strata\n";
    file.close();
    if (!file) {
        throw Error("Cannot write generated source: " + output_path.string());
    }

    out << "Generated " << functions.size() << " manual functions, " << imports.size() << " import wrappers into "
        << output_path.string() << "\n"
        << std::flush;
    if (!out) {
        throw Error("Cannot write the summary");
    }
}

int run_strata_gen(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
    const auto usage = [&err]() {
        err << "Usage:\n" << kUsageManual << "  " << kUsageAuto;
        return 2;
    };
    if (args.size() < 3) {
        return usage();
    }
    const bool automatic = args[1] == "--auto";
    if (automatic && args.size() > 5) {
        err << "Usage: " << kUsageAuto;
        return 2;
    }
    if (!automatic && args.size() != 3) {
        return usage();
    }
    try {
        if (automatic) {
            const std::uint32_t load_base =
                args.size() > 3 ? parse_unsigned_auto(args[3], "load_base_hex") : kDefaultLoadBase;
            const std::uint32_t span =
                args.size() > 4 ? parse_unsigned_auto(args[4], "unit_span_bytes") : kDefaultUnitSpan;
            // Entry ids are 16 bits: a span above kMaxUnitSpan could need more.
            if (span == 0 || span % 4 != 0 || span > kMaxUnitSpan) {
                throw Error("unit_span_bytes must be non-zero and 4-byte aligned");
            }
            generate_auto(args[0], args[2], load_base, span, out, err);
        } else {
            run_manual_mode(args[0], args[1], args[2], out);
        }
    } catch (const std::exception &error) {
        err << "strata_gen error: " << error.what() << "\n";
        return 1;
    }
    return 0;
}

} // namespace strata
