#pragma once
// Manual mode of strata_gen: functions listed in a CSV, each translated as one
// source function into a single output file.

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

namespace strata {

struct Function {
    std::string name;
    std::uint32_t start = 0;
    std::uint32_t size = 0;
};

// Reads the functions CSV; throws strata::Error on an unopenable or unreadable
// file (naming it) or a bad line.
std::vector<Function> read_functions_csv(const std::filesystem::path &path);

// Manual mode; the summary line goes to `out`.
void run_manual_mode(const std::filesystem::path &elf_path, const std::filesystem::path &csv_path,
                     const std::filesystem::path &output_path, std::ostream &out);

} // namespace strata
