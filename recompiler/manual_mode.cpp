/*
 * Turns an executable and a CSV of function ranges into one C++ source file. The executable is
 * loaded into guest memory first, because both the rebasing of CSV addresses and the decoding of
 * instructions depend on it. Each CSV row is then emitted as a function, followed by the import
 * wrappers and a register_generated_functions body that ties guest addresses to the emitted names.
 * Failures found here are thrown as Error.
 */
#include "recompiler/manual_mode.hpp"

#include <fstream>
#include <iostream>
#include <set>

#include "recompiler/automatic_mode.hpp"
#include "recompiler/emit_unit.hpp"
#include "recompiler/generated_files.hpp"
#include "recompiler/naming.hpp"
#include "strata/analysis/decoder.hpp"
#include "strata/error.hpp"
#include "strata/guest_memory"
#include "strata/hex.hpp"
#include "strata/loaded_executable.hpp"
#include "strata/number_text.hpp"

namespace strata {

namespace fs = std::filesystem;

namespace {

// Walks the range from its start and returns the addresses that can be entered. An instruction
// with a delay slot advances by 8, so the slot's own address is left out: with a branch at
// 0x08804004, the set holds 0x08804000, 0x08804004 and 0x0880400C.
std::set<std::uint32_t> collect_function_addresses(const GuestMemory &memory, const Function &function) {
    std::set<std::uint32_t> addresses;
    // The sum is 64 bits wide so that the loop below cannot wrap. Start 0xFFFFFFF0 with size 0x20
    // gives 0x100000010, whose low half 0x10 is below the start, so the result is empty; a size of
    // 0 is empty too.
    const std::uint64_t end = static_cast<std::uint64_t>(function.start) + function.size;
    // The end is compared in 32 bits: a range that wraps past 0xFFFFFFFF holds nothing.
    if (static_cast<std::uint32_t>(end) <= function.start) {
        return addresses;
    }
    for (std::uint64_t address = function.start; address < end;) {
        const auto pc = static_cast<std::uint32_t>(address);
        // Addresses come in ascending order, so the end is always the right hint and insertion
        // stays cheap.
        addresses.insert(addresses.end(), pc);
        address += decode_allegrex(memory.load32(pc)).has_delay_slot() ? 8u : 4u;
    }
    return addresses;
}

} // namespace

std::vector<Function> read_functions_csv(const fs::path &path) {
    // Only a regular file is opened: a FIFO would block the open.
    std::error_code ignored;
    // The error_code overloads do not throw for a failed query; it simply counts as false, and the
    // caller gets the Error below.
    if (!fs::is_regular_file(path, ignored)) {
        // A directory exists but holds no text; anything else (missing, FIFO) cannot be opened.
        const char *what =
            fs::is_directory(path, ignored) ? "Cannot read function CSV: " : "Cannot open function CSV: ";
        throw Error(what + path.string());
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw Error("Cannot open function CSV: " + path.string());
    }
    std::vector<Function> functions;
    std::string line;
    std::uint64_t line_number = 0;
    while (std::getline(in, line)) {
        // Skipped lines are counted too, so the number in an error message is the line's place in
        // the file.
        ++line_number;
        if (line.empty() || line[0] == '#' || (line.size() >= 5 && line.compare(0, 5, "name,") == 0)) {
            continue;
        }
        const std::size_t first = line.find(',');
        const std::size_t second = first == std::string::npos ? first : line.find(',', first + 1);
        // Both commas and a non-empty third field are required. In `foo,08804000,20` the commas
        // are at 3 and 12, which gives the start from 4 to 11 and the size from 13 to the end of
        // the line.
        if (second == std::string::npos || second + 1 >= line.size()) {
            throw Error("Invalid function CSV line " + std::to_string(line_number));
        }
        Function function;
        function.name = line.substr(0, first);
        function.start = parse_hex(std::string_view(line).substr(first + 1, second - first - 1));
        function.size = parse_hex(std::string_view(line).substr(second + 1));
        functions.push_back(std::move(function));
    }
    // getline stops on a read error (a directory opens as a stream) as at the
    // end of the file; a list cut short must not pass for the whole list.
    if (in.bad()) {
        throw Error("Cannot read function CSV: " + path.string());
    }
    return functions;
}

void run_manual_mode(const fs::path &elf_path, const fs::path &csv_path, const fs::path &output_path,
                     std::ostream &out) {
    // Manual mode always loads at the default base; it has no load-base argument.
    GuestMemory memory(GuestMemory::kRamSize32);
    const LoadedExecutable loaded = load_executable(elf_path, memory, kDefaultLoadBase);
    report_skipped_relocations(loaded.relocations, std::cerr);
    const std::vector<PspImport> &imports = loaded.imports;
    std::vector<Function> functions = read_functions_csv(csv_path);
    if (loaded.image.is_psp_prx()) {
        // Starts below the load base are offsets into the module.
        for (Function &function : functions) {
            if (function.start <= kDefaultLoadBase - 1u) {
                function.start += kDefaultLoadBase;
            }
        }
    }

    // Opening truncates the file, so it happens only after the executable and the CSV have been
    // read; an error in either leaves an earlier output untouched.
    std::ofstream file(output_path, std::ios::binary | std::ios::trunc);
    if (!file) {
        throw Error("Cannot create generated source");
    }
    file << "#include \"strata/runtime\"\n#include <bit>\n#include <cmath>\n#include <cstdint>\n#include <limits>\n"
            "\nnamespace strata {\n";

    // `inputs` and `source_names` run in parallel, one element per CSV row, and the registration
    // loop relies on the shared index.
    std::vector<GeneratedFunctionInput> inputs;
    std::vector<std::string> source_names;
    std::set<std::string> taken;
    for (const Function &function : functions) {
        GeneratedFunctionInput input;
        input.name = function.name;
        input.entry = function.start;
        input.instructions = collect_function_addresses(memory, function);
        // Every collected address is registered, so a manual function can be entered at any of its
        // instructions, not only at its start.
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
        // The string literal carries the CSV name, hence the escaping, while the function pointer
        // uses the identifier made from it.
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
    // Closing flushes what is still buffered, so a late write failure such as a full disk shows up
    // in the check that follows.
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

} // namespace strata
