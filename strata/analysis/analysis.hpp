#pragma once
// Program analysis: executable ranges, function entries (seeds) and one control-flow walk per entry.

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace strata {

class Elf32Image;
class GuestMemory;

struct ExecutableRange {
    std::uint32_t begin = 0;
    std::uint32_t end = 0; // exclusive

    friend bool operator==(const ExecutableRange &, const ExecutableRange &) = default;
};

struct FunctionAnalysis {
    std::uint32_t entry = 0;
    std::set<std::uint32_t> instructions; // delay slots excluded
    std::set<std::uint32_t> blocks;
    std::set<std::uint32_t> direct_calls;        // jal targets and tail-call j targets
    std::set<std::uint32_t> indirect_call_sites; // addresses of jalr
    std::uint64_t block_count = 0;
    std::uint64_t unsupported_count = 0;
    // The walk stopped at the instruction limit, or (once the walks together have collected far more
    // than the code holds) at code an earlier walk already collected.
    bool truncated = false;
};

struct ProgramAnalysis {
    std::vector<ExecutableRange> ranges;        // sorted by begin
    std::map<std::uint32_t, std::string> seeds; // entry -> first source that named it
    std::vector<FunctionAnalysis> functions;    // ascending entry order
    std::set<std::uint32_t> instruction_labels;
    std::set<std::uint32_t> block_entries;
    std::uint64_t overlapping_block_entries = 0;
};

// Seed source names, in priority order.
inline constexpr const char *kSeedElfEntry = "elf_entry";
inline constexpr const char *kSeedDirectJalTarget = "direct_jal_target";
inline constexpr const char *kSeedMaterializedCodePointer = "materialized_code_pointer";
inline constexpr const char *kSeedRelocatedDataCodePointer = "relocated_data_code_pointer";
inline constexpr const char *kSeedRelocatedRMips32CodePointer = "relocated_r_mips32_code_pointer";
inline constexpr const char *kSeedProfileCodeIsland = "profile_code_island";
inline constexpr const char *kSeedAllocatedSectionCodePointer = "allocated_section_code_pointer";

// The recompiler's per-function instruction limit.
inline constexpr std::uint64_t kDefaultInstructionLimit = 0x20000;

// True when address is a multiple of 4 inside one of the ranges (sorted by begin).
[[nodiscard]] bool is_executable_address(const std::vector<ExecutableRange> &ranges, std::uint32_t address);

// The same test in logarithmic time for the walks, which ask it for every instruction: the ranges
// may overlap (sections inside segments, profile islands), so their union is kept as disjoint
// intervals.
class ExecutableAddressSet {
public:
    explicit ExecutableAddressSet(const std::vector<ExecutableRange> &ranges);
    [[nodiscard]] bool contains(std::uint32_t address) const;

private:
    std::vector<ExecutableRange> merged_;
};

// The spans the linear sweeps walk, so that every word address is visited once however many ranges
// cover it: ranges (or byte spans) that overlap or touch and start at the same address modulo 4 are
// merged, which keeps exactly the word addresses begin, begin + 4, ... (while address + 4 <= end) of
// the ranges given. Sorted by begin.
[[nodiscard]] std::vector<ExecutableRange> distinct_word_spans(std::vector<ExecutableRange> spans);

// Reads the extra code range profile from the file named by ENCORE_EXTRA_CODE_RANGES (when set and
// not empty). Throws strata::Error with the profile messages, and "Invalid extra code number: "
// with the field for a start or size that is not a number.
[[nodiscard]] ProgramAnalysis analyze_program(const Elf32Image &image, const GuestMemory &memory,
                                              std::uint32_t load_base, std::uint64_t instruction_limit);

// The same with the profile path given explicitly (none: no profile).
[[nodiscard]] ProgramAnalysis analyze_program(const Elf32Image &image, const GuestMemory &memory,
                                              std::uint32_t load_base, std::uint64_t instruction_limit,
                                              const std::optional<std::filesystem::path> &extra_code_profile);

// Reads an extra code range profile ("name,start,size" lines) from `in` for an image loaded into
// `memory` at `load_base`: appends each range that no range of `ranges` already contains, sorts
// `ranges` again and returns the range starts (the islands) in profile order. Throws as
// analyze_program does.
[[nodiscard]] std::vector<std::uint32_t> parse_extra_code_ranges(std::istream &in, const Elf32Image &image,
                                                                 const GuestMemory &memory, std::uint32_t load_base,
                                                                 std::vector<ExecutableRange> &ranges);

} // namespace strata
