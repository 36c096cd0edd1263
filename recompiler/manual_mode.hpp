#pragma once
// The strata_gen command line and manual mode: functions listed in a CSV, each
// translated as one source function into a single output file.

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace strata {

struct Function {
    std::string name;
    std::uint32_t start = 0;
    std::uint32_t size = 0;
};

// An identifier from a function name: every byte that is not a C-locale letter
// or digit becomes '_'; an empty result or one starting with a digit gets the
// prefix "fn_<HEX8>_".
std::string safe_name(std::string_view name, std::uint32_t address);

// Hexadecimal with an optional 0x/0X prefix; the longest run of hex digits is
// read and the rest ignored. Throws strata::Error "Invalid hex value: ...".
std::uint32_t parse_hex(std::string_view text);

// As strtoul with base 0 reads it, with 32-bit meaning: a minus sign or a value
// above 0xFFFFFFFF is refused. `what` names the argument in the error text.
std::uint32_t parse_unsigned_auto(std::string_view text, std::string_view what);

// Reads the functions CSV; throws on an unopenable file or a bad line.
std::vector<Function> read_functions_csv(const std::filesystem::path &path);

// Manual mode; the summary line goes to `out`.
void run_manual_mode(const std::filesystem::path &elf_path, const std::filesystem::path &csv_path,
                     const std::filesystem::path &output_path, std::ostream &out);

// The whole program: arguments after the program name in, exit code out
// (0 done, 1 failure, 2 usage).
int run_strata_gen(const std::vector<std::string> &args, std::ostream &out, std::ostream &err);

} // namespace strata
