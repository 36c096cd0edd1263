/*
 * Finds the code in a loaded ELF image and splits it into functions without running it.
 * analyze_program first settles the executable ranges, from sections or segments plus an optional
 * profile, then gathers seeds, the addresses where a function may start, and last walks the
 * control flow from each seed. Seeds are filtered by the ranges and a walk stops at other seeds,
 * so ranges and seeds must both be complete before the first walk. The walks are then merged into
 * program-wide sets of instructions and block entries.
 */
#include "strata/analysis/analysis.hpp"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <istream>
#include <stdexcept>
#include <string_view>

#include "strata/analysis/constant_propagation.hpp"
#include "strata/analysis/decoder.hpp"
#include "strata/elf_image.hpp"
#include "strata/error.hpp"
#include "strata/guest_memory"
#include "strata/number_text.hpp"

namespace strata {

namespace {

using Kind = DecodedInstruction::Kind;
using Seeds = std::map<std::uint32_t, std::string>;

constexpr std::uint32_t kSectionProgbits = 1;
constexpr std::uint32_t kSectionFlagAlloc = 2;
// Alloc (2) plus execute (4). Flags are masked with this and compared: 6 selects code, 2 alone
// selects allocated data that is not executable.
constexpr std::uint32_t kSectionFlagsAllocExec = 6;
constexpr std::uint32_t kSegmentFlagExecute = 1;
constexpr std::uint32_t kRelocationMips32 = 2;
constexpr std::uint64_t kAddressLimit = 0x100000000ull;

void sort_ranges(std::vector<ExecutableRange> &ranges) {
    std::stable_sort(ranges.begin(), ranges.end(),
                     [](const ExecutableRange &a, const ExecutableRange &b) { return a.begin < b.begin; });
}

// The result is sorted by begin but not merged, so ranges may still overlap or nest. Segments are
// consulted only when no section qualifies.
std::vector<ExecutableRange> executable_ranges(const Elf32Image &image, std::uint32_t base) {
    std::vector<ExecutableRange> ranges;
    for (const ElfSection &section : image.sections()) {
        if (section.type != kSectionProgbits || (section.flags & kSectionFlagsAllocExec) != kSectionFlagsAllocExec ||
            section.size == 0)
            continue;
        const std::uint32_t begin = image.section_runtime_address(section, base);
        const std::uint64_t end = std::uint64_t{begin} + section.size;
        // An end of exactly 2^32 is refused too, because it would not fit the 32-bit field: begin
        // 0xFFFFFFF0 with size 0x10 would be stored as end 0.
        if (end >= kAddressLimit) continue;
        ranges.push_back({begin, static_cast<std::uint32_t>(end)});
    }
    if (ranges.empty()) {
        // Images without usable section headers: fall back to the executable segments.
        const auto &segments = image.segments();
        for (std::size_t i = 0; i < segments.size(); ++i) {
            const ElfSegment &segment = segments[i];
            if (segment.type != kElfSegmentLoad || (segment.flags & kSegmentFlagExecute) == 0 || segment.filesz == 0)
                continue;
            const std::uint32_t begin = image.segment_runtime_address(i, base);
            const std::uint64_t end = std::uint64_t{begin} + segment.filesz;
            if (end >= kAddressLimit) continue;
            ranges.push_back({begin, static_cast<std::uint32_t>(end)});
        }
    }
    sort_ranges(ranges);
    return ranges;
}

// A start or size field as strtoull with base 0 reads it (a negative number
// wraps and a number past 64 bits saturates, so the extent check refuses both).
std::uint64_t parse_profile_number(std::string_view field) {
    const std::optional<CUnsigned> read = scan_c_unsigned(field);
    if (!read) throw Error("Invalid extra code number: " + std::string(field));
    // An overflowed number is not negated: 0 minus the saturated maximum would be 1, a small value
    // that could pass the extent check.
    return read->negative && !read->overflow ? std::uint64_t{0} - read->value : read->value;
}

// The whole extent must lie in the file bytes of a single loadable segment. One that straddles two
// segments is refused, and so is one that reaches into the part of a segment past filesz.
bool file_backed(const Elf32Image &image, std::uint32_t base, std::uint64_t start, std::uint64_t end) {
    const auto &segments = image.segments();
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (segments[i].type != kElfSegmentLoad) continue;
        const std::uint64_t a = image.segment_runtime_address(i, base);
        if (a <= start && end <= a + segments[i].filesz) return true;
    }
    return false;
}

std::vector<std::uint32_t> read_extra_code_profile(const std::filesystem::path &path, const Elf32Image &image,
                                                   const GuestMemory &memory, std::uint32_t base,
                                                   std::vector<ExecutableRange> &ranges) {
    // Not even opened unless it is a regular file: a FIFO would block the open.
    std::error_code ignored;
    // Given an error_code the query does not throw, so a missing path ends in the same Error as a
    // path that is not a regular file.
    if (!std::filesystem::is_regular_file(path, ignored)) throw Error("Cannot read extra code profile");
    std::ifstream in(path);
    if (!in) throw Error("Cannot read extra code profile");
    std::vector<std::uint32_t> islands = parse_extra_code_ranges(in, image, memory, base, ranges);
    // A read error (a directory opens as a stream too) must not pass for the end of the profile.
    if (in.bad()) throw Error("Cannot read extra code profile");
    return islands;
}

// Filters candidates, so callers may pass raw data words: misaligned values and values outside the
// executable ranges are dropped. It keeps references, so the map and the set must outlive it.
class SeedCollector {
public:
    SeedCollector(Seeds &seeds, const ExecutableAddressSet &executable) : seeds_(seeds), executable_(executable) {}
    void add(std::uint32_t address, const char *source) {
        // try_emplace keeps the first source recorded for an address, which makes the order of the
        // calls in collect_seeds the priority of the labels. An ELF entry that is also a jal
        // target stays an ELF entry.
        if (executable_.contains(address)) seeds_.try_emplace(address, source);
    }

private:
    Seeds &seeds_;
    const ExecutableAddressSet &executable_;
};

// Expects result.ranges to be final and `executable` to be built from them. Data words are taken
// as pointers merely because their value lands on an executable address, so a seed is a candidate
// and not proof of a function.
void collect_seeds(const Elf32Image &image, const GuestMemory &memory, std::uint32_t base,
                   const std::vector<std::uint32_t> &islands, const ExecutableAddressSet &executable,
                   ProgramAnalysis &result) {
    SeedCollector seeds(result.seeds, executable);
    seeds.add(image.runtime_entry(base), kSeedElfEntry);

    // Each sweep below visits every word once, however many ranges, segments or sections repeat it:
    // every seed of one sweep has the same source, so the order of visits cannot change the result.
    for (const ExecutableRange &range : distinct_word_spans(result.ranges)) {
        // The 64-bit counter keeps pc + 4 from wrapping: after 0xFFFFFFFC a 32-bit sum would be 0
        // and the loop would go on. A tail shorter than four bytes is not read.
        for (std::uint64_t pc = range.begin; pc + 4 <= range.end; pc += 4) {
            const auto a = static_cast<std::uint32_t>(pc);
            const DecodedInstruction d = decode_allegrex(memory.load32(a));
            if (d.op == Kind::jal) seeds.add(d.jump_target(a), kSeedDirectJalTarget);
        }
    }

    seed_materialized_code_pointers(memory, result.ranges, result.seeds);

    const auto &segments = image.segments();
    std::vector<ExecutableRange> data_words;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const ElfSegment &segment = segments[i];
        if (segment.type != kElfSegmentLoad || (segment.flags & kSegmentFlagExecute) != 0 || segment.filesz <= 3)
            continue;
        const std::uint32_t begin = image.segment_runtime_address(i, base);
        // The mask drops a partial last word: a filesz of 10 gives 8 bytes, two words.
        const std::uint64_t end = std::uint64_t{begin} + (segment.filesz & ~3u);
        // Words past 0xFFFFFFFF wrap, as the 32-bit sum did; a span is kept below 2^32.
        if (end < kAddressLimit) {
            data_words.push_back({begin, static_cast<std::uint32_t>(end)});
            continue;
        }
        for (std::uint32_t offset = 0; offset < (segment.filesz & ~3u); offset += 4)
            seeds.add(memory.load32(begin + offset), kSeedRelocatedDataCodePointer);
    }
    for (const ExecutableRange &span : distinct_word_spans(std::move(data_words))) {
        for (std::uint64_t a = span.begin; a + 4 <= span.end; a += 4)
            seeds.add(memory.load32(static_cast<std::uint32_t>(a)), kSeedRelocatedDataCodePointer);
    }

    for (const PspRelocationSite &site : image.relocation_sites(base)) {
        // The pointer is read from guest memory at the site, after checking that all four bytes
        // are inside it. This also finds pointers held in executable segments, which the sweep
        // above leaves out.
        if (site.type == kRelocationMips32 && memory.contains(site.address, 4))
            seeds.add(memory.load32(site.address), kSeedRelocatedRMips32CodePointer);
    }

    for (const std::uint32_t island : islands) seeds.add(island, kSeedProfileCodeIsland);

    std::vector<ExecutableRange> section_words;
    for (const ElfSection &section : image.sections()) {
        // Allocated but not executable. This reaches data sections that lie inside an executable
        // segment, which the segment sweep skipped.
        if (section.type != kSectionProgbits || (section.flags & kSectionFlagsAllocExec) != kSectionFlagAlloc) continue;
        const std::uint32_t begin = image.section_runtime_address(section, base);
        // Inside guest memory, so the span ends below 2^32.
        if (!memory.contains(begin, section.size)) continue;
        section_words.push_back({begin, static_cast<std::uint32_t>(std::uint64_t{begin} + section.size)});
    }
    for (const ExecutableRange &span : distinct_word_spans(std::move(section_words))) {
        for (std::uint64_t a = span.begin; a + 4 <= span.end; a += 4)
            seeds.add(memory.load32(static_cast<std::uint32_t>(a)), kSeedAllocatedSectionCodePointer);
    }
}

// Functions that share code each walk it; in compiled code the walks together collect a few times
// the code (seeds inside loops walk them again), far below this budget. Past it (crafted code where
// every word is a call to the next, so every walk runs to the end) later walks share what earlier
// ones collected instead of copying it, which keeps memory and time linear in the code.
std::uint64_t walk_budget(const std::vector<ExecutableRange> &ranges) {
    std::uint64_t words = 0;
    for (const ExecutableRange &span : distinct_word_spans(ranges)) words += (span.end - span.begin) / 4;
    // For 1000 distinct words the budget is 16000 + 262144 = 278144, so the constant part keeps
    // small programs well below the limit.
    return 16 * words + (1u << 18);
}

// `shared`, when given, holds the instructions of earlier walks: a walk that reaches one of them
// stops there (the earlier record holds the code) and is marked truncated.
FunctionAnalysis walk_function(std::uint32_t entry, const ProgramAnalysis &program,
                               const ExecutableAddressSet &executable_set, const GuestMemory &memory,
                               std::uint64_t instruction_limit, const std::set<std::uint32_t> *shared) {
    auto executable = [&](std::uint32_t a) { return executable_set.contains(a); };

    FunctionAnalysis f;
    f.entry = entry;
    std::deque<std::uint32_t> work{entry};
    // An address enters the work list at most once, so loops in the guest code cannot keep the
    // walk going.
    std::set<std::uint32_t> queued{entry};
    auto queue = [&](std::uint32_t x) {
        if (executable(x) && queued.insert(x).second) work.push_back(x);
    };

    while (!work.empty()) {
        const std::uint32_t b = work.front();
        work.pop_front();
        if (!executable(b)) continue;
        // The block is recorded before the test for collected instructions. A branch into the
        // middle of a run already walked therefore still yields a block entry, though no
        // instruction is collected twice.
        if (f.blocks.insert(b).second) ++f.block_count;
        if (f.instructions.contains(b)) continue;
        for (std::uint32_t a = b;; a += 4) {
            if (!executable(a)) break;
            // Running into collected code ends the path, since whatever follows it has been
            // followed or queued already.
            if (f.instructions.contains(a)) break;
            // Falling through into another function's entry ends this path; branching to it does not.
            if (a != entry && a != b && program.seeds.contains(a)) break;
            // Tested only when another instruction would really be collected, so a walk that ends on
            // its own at the limit is not reported as cut.
            if (f.instructions.size() >= instruction_limit) {
                // Clearing the work list ends the whole walk, whereas meeting shared code below
                // ends only this path and leaves the other queued blocks to be walked.
                f.truncated = true;
                work.clear();
                break;
            }
            if (shared != nullptr && shared->contains(a)) {
                f.truncated = true;
                break;
            }
            f.instructions.insert(a);
            const DecodedInstruction d = decode_allegrex(memory.load32(a));
            // Such words are counted but still collected, and the walk continues past them.
            if (d.op == Kind::unsupported || d.op == Kind::unknown) ++f.unsupported_count;
            if (d.is_conditional_branch() || d.is_condition_code_branch()) {
                queue(d.branch_target(a));
                // The word at a + 4 is the delay slot and belongs to the branch, so the path not
                // taken resumes at a + 8: a branch at 0x1000 queues its target and 0x1008.
                queue(a + 8);
                break;
            }
            if (d.op == Kind::j) {
                const std::uint32_t target = d.jump_target(a);
                if (!executable(target)) break;
                // A jump to another seed leaves this function and is recorded as a call. A jump to
                // any other executable address is part of the function, and one back to its own
                // entry is a loop that queue ignores.
                if (target != entry && program.seeds.contains(target)) {
                    f.direct_calls.insert(target); // tail call
                    break;
                }
                queue(target);
                break;
            }
            if (d.op == Kind::jal) {
                const std::uint32_t target = d.jump_target(a);
                // The callee is not walked here. The jal sweep in collect_seeds has already made
                // it a seed, so it gets a walk of its own; this one goes on at the return point
                // behind the delay slot.
                if (executable(target)) f.direct_calls.insert(target);
                queue(a + 8);
                break;
            }
            if (d.op == Kind::jalr) {
                // The target is in a register and unknown here, so only the site is kept.
                f.indirect_call_sites.insert(a);
                queue(a + 8);
                break;
            }
            // Register jumps end the path, returns and jump tables alike. Code reached only
            // through a table is found only if one of the seed sources supplies its address.
            if (d.op == Kind::jr) break;
        }
    }
    return f;
}

std::optional<std::filesystem::path> profile_from_environment() {
    const char *value = std::getenv("ENCORE_EXTRA_CODE_RANGES");
    // An unset variable and an empty one both mean no profile.
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::filesystem::path(value);
}

} // namespace

// `ranges` must be sorted by begin for the binary search, which finds the last range that begins
// at or before the address.
bool is_executable_address(const std::vector<ExecutableRange> &ranges, std::uint32_t address) {
    if (address % 4 != 0) return false;
    auto it = std::upper_bound(ranges.begin(), ranges.end(), address,
                               [](std::uint32_t a, const ExecutableRange &r) { return a < r.begin; });
    if (it == ranges.begin()) return false;
    --it;
    // With ranges 0x1000-0x5000 and 0x2000-0x3000, address 0x4000 fails here against the nested
    // range, and the scan below then finds it in the outer one.
    if (address < it->end) return true;
    // Ranges are not merged: a range that begins earlier may still reach past a nested one.
    return std::any_of(ranges.begin(), it, [&](const ExecutableRange &r) { return address < r.end; });
}

// Works on a sorted copy, so the order of the input does not matter, and drops empty ranges.
// Ranges that overlap or just touch become one, which leaves the merged list ascending with gaps
// between its members; contains relies on that.
ExecutableAddressSet::ExecutableAddressSet(const std::vector<ExecutableRange> &ranges) {
    std::vector<ExecutableRange> sorted;
    sorted.reserve(ranges.size());
    for (const ExecutableRange &r : ranges)
        if (r.begin < r.end) sorted.push_back(r);
    std::sort(sorted.begin(), sorted.end(),
              [](const ExecutableRange &a, const ExecutableRange &b) { return a.begin < b.begin; });
    for (const ExecutableRange &r : sorted) {
        if (!merged_.empty() && r.begin <= merged_.back().end)
            merged_.back().end = std::max(merged_.back().end, r.end);
        else
            merged_.push_back(r);
    }
}

// Merges spans so that a sweep in steps of four from each begin reads a word once. Spans are
// grouped by begin modulo 4 because differently aligned spans read different words: 0x1000-0x1010
// and 0x1008-0x1020 become 0x1000-0x1020, while 0x1002-0x1012 stays separate.
std::vector<ExecutableRange> distinct_word_spans(std::vector<ExecutableRange> spans) {
    std::sort(spans.begin(), spans.end(), [](const ExecutableRange &a, const ExecutableRange &b) {
        return a.begin % 4 != b.begin % 4 ? a.begin % 4 < b.begin % 4 : a.begin < b.begin;
    });
    std::vector<ExecutableRange> merged;
    for (const ExecutableRange &span : spans) {
        if (span.end <= span.begin) continue;
        if (!merged.empty() && merged.back().begin % 4 == span.begin % 4 && span.begin <= merged.back().end)
            merged.back().end = std::max(merged.back().end, span.end);
        else
            merged.push_back(span);
    }
    // Merging went through one alignment group after another, so the order by begin has to be
    // restored.
    sort_ranges(merged);
    return merged;
}

bool ExecutableAddressSet::contains(std::uint32_t address) const {
    if (address % 4 != 0) return false;
    auto it = std::upper_bound(merged_.begin(), merged_.end(), address,
                               [](std::uint32_t a, const ExecutableRange &r) { return a < r.begin; });
    // Merged ranges do not overlap, so the one found by the search is the only one that can hold
    // the address; no further scan is needed as in is_executable_address.
    return it != merged_.begin() && address < std::prev(it)->end;
}

// Each line holds a label that is not interpreted, a start and a size, separated by commas.
// Returns the starts in file order, duplicates included, and adds extents to `ranges` where
// needed.
std::vector<std::uint32_t> parse_extra_code_ranges(std::istream &in, const Elf32Image &image, const GuestMemory &memory,
                                                   std::uint32_t load_base, std::vector<ExecutableRange> &ranges) {
    std::vector<std::uint32_t> islands;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line.front() == '#' || (line.size() >= 5 && line.starts_with("name,"))) continue;
        const std::size_t first = line.find(',');
        const std::size_t second = first == std::string::npos ? first : line.find(',', first + 1);
        if (second == std::string::npos) throw Error("Invalid extra code range");
        const std::uint64_t start = parse_profile_number(std::string_view(line).substr(first + 1, second - first - 1));
        const std::uint64_t size = parse_profile_number(std::string_view(line).substr(second + 1));
        const std::uint64_t end = start + size;
        // Start and size are each bounded as well as their sum, because the 64-bit sum can wrap: a
        // start of "-4" reads as 2^64 - 4, and with size 8 the end would be 4. These tests also
        // come before the cast to 32 bits.
        if (size == 0 || start >= kAddressLimit || size >= kAddressLimit || end >= kAddressLimit || start % 4 != 0 ||
            size % 4 != 0 || !memory.contains(static_cast<std::uint32_t>(start), size))
            throw Error("Invalid extra code extent");
        if (!file_backed(image, load_base, start, end)) throw Error("Extra code is not file backed");
        // Covered means inside one existing range. An extent that only partly overlaps is added
        // whole, and ExecutableAddressSet merges the overlap later. The start is returned as an
        // island in either case.
        const bool covered = std::any_of(ranges.begin(), ranges.end(),
                                         [&](const ExecutableRange &r) { return r.begin <= start && end <= r.end; });
        if (!covered) ranges.push_back({static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end)});
        islands.push_back(static_cast<std::uint32_t>(start));
    }
    sort_ranges(ranges);
    return islands;
}

ProgramAnalysis analyze_program(const Elf32Image &image, const GuestMemory &memory, std::uint32_t load_base,
                                std::uint64_t instruction_limit) {
    return analyze_program(image, memory, load_base, instruction_limit, profile_from_environment());
}

ProgramAnalysis analyze_program(const Elf32Image &image, const GuestMemory &memory, std::uint32_t load_base,
                                std::uint64_t instruction_limit,
                                const std::optional<std::filesystem::path> &extra_code_profile) {
    ProgramAnalysis result;
    result.ranges = executable_ranges(image, load_base);
    std::vector<std::uint32_t> islands;
    if (extra_code_profile)
        islands = read_extra_code_profile(*extra_code_profile, image, memory, load_base, result.ranges);

    // Built only after the profile has added its extents; the set is a merged copy and would not
    // see ranges added later.
    const ExecutableAddressSet executable(result.ranges);
    collect_seeds(image, memory, load_base, islands, executable, result);

    result.functions.reserve(result.seeds.size());
    std::map<std::uint32_t, std::size_t> block_owner;
    const std::uint64_t budget = walk_budget(result.ranges);
    std::uint64_t walked = 0;
    // The map yields entries in ascending order, so result.functions has one record per seed in
    // that same order.
    for (const auto &[entry, source] : result.seeds) {
        FunctionAnalysis f = walk_function(entry, result, executable, memory, instruction_limit,
                                           walked > budget ? &result.instruction_labels : nullptr);
        // Counts every set entry the record holds, not just instructions, so the budget follows
        // the memory used. Once passed it stays passed, and later walks get the labels of all
        // walks before them.
        walked += f.instructions.size() + f.blocks.size() + f.direct_calls.size() + f.indirect_call_sites.size();
        const std::size_t index = result.functions.size();
        result.instruction_labels.insert(f.instructions.begin(), f.instructions.end());
        for (const std::uint32_t block : f.blocks) {
            // The first function to list a block owns it, and each later function with the same
            // block adds one overlap: a block shared by three functions counts 2.
            const auto [owner, claimed] = block_owner.try_emplace(block, index);
            if (!claimed && owner->second != index) ++result.overlapping_block_entries;
            result.block_entries.insert(block);
        }
        result.functions.push_back(std::move(f));
    }
    return result;
}

} // namespace strata
