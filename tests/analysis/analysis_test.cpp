// Program analysis on small hand-built executables: executable ranges, seed priority, the
// function walk's rules, truncation, and the extra code range profile.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "strata/analysis/analysis.hpp"
#include "strata/elf_image.hpp"
#include "strata/error.hpp"
#include "strata/guest_memory"
#include "tests/analysis/mips_words.hpp"
#include "tests/strata/elf_builder.hpp"

namespace strata {
namespace {

using namespace strata::test;

constexpr std::uint32_t kCode = 0x08804000;
constexpr std::uint32_t kData = 0x08805000;
constexpr std::uint32_t kRam = 0x2000000;
constexpr std::uint32_t kUnknownWord = 8u << 26; // addi: no Allegrex kind

// Entry points of the fragment below.
constexpr std::uint32_t A = kCode, B = kCode + 0x40, C = kCode + 0x48, D = kCode + 0x80;
constexpr std::uint32_t kCodeSize = 0x88;

// A (entry): calls B, a target outside the code, and D; branches into D; jumps locally; tail-calls C.
// B falls through into C. C and D are pointed to from data; D is also a jal target.
Bytes fragment_code() {
    std::vector<std::uint32_t> w(kCodeSize / 4, kNop);
    auto at = [&](std::uint32_t address) -> std::uint32_t & { return w[(address - kCode) / 4]; };
    at(A + 0x00) = jal(B);
    at(A + 0x08) = jal(0x08900000);
    at(A + 0x10) = jal(D);
    at(A + 0x18) = beq(4, 0, A + 0x18, D);
    at(A + 0x20) = j(A + 0x2C);
    at(A + 0x28) = addiu(2, 0, 99); // skipped by the jump
    at(A + 0x2C) = kUnknownWord;
    at(A + 0x30) = j(C);
    at(B + 0x00) = addiu(2, 0, 1);
    at(C + 0x00) = jr(31);
    at(D + 0x00) = jr(31);
    Bytes bytes;
    for (std::uint32_t v : w) put32(bytes, bytes.size(), v);
    return bytes;
}

struct Built {
    Elf32Image image;
    GuestMemory memory{kRam};
    explicit Built(const ElfBuilder &builder) : image(Elf32Image::from_bytes(builder.build(), "fragment.elf")) {
        image.load_and_relocate(memory, kCode);
    }
    ProgramAnalysis analyze(std::uint64_t limit = kDefaultInstructionLimit,
                            const std::optional<std::filesystem::path> &profile = std::nullopt) const {
        return analyze_program(image, memory, kCode, limit, profile);
    }
};

// Code segment larger than the .text section, so a profile can name file-backed bytes past it. The
// sections' file offsets are those the builder gives the two segments (after 52 + 2 * 32 header bytes).
ElfBuilder fragment(std::uint32_t text_size = kCodeSize) {
    Bytes code = fragment_code();
    code.resize(0x100, 0);
    ElfBuilder b;
    b.entry = A;
    b.segment({.vaddr = kCode, .paddr = kCode, .data = code, .flags = 5})
        .segment({.vaddr = kData, .paddr = kData, .data = words({C, D, 0x12345678, A + 2}), .flags = 6})
        .section({.name = ".text", .type = 1, .addr = kCode, .data = {}, .size = text_size, .offset = 0x74, .flags = 6})
        .section({.name = ".data", .type = 1, .addr = kData, .data = {}, .size = 16, .offset = 0x174, .flags = 3});
    return b;
}

const FunctionAnalysis &function_at(const ProgramAnalysis &a, std::uint32_t entry) {
    for (const FunctionAnalysis &f : a.functions)
        if (f.entry == entry) return f;
    throw std::runtime_error("no function");
}

TEST(Analysis, SeedsWalksAndCalls) {
    const Built built(fragment());
    const ProgramAnalysis a = built.analyze();
    ASSERT_EQ(a.ranges, (std::vector<ExecutableRange>{{kCode, kCode + kCodeSize}}));
    // D is both a jal target and a data pointer: the earlier source names it.
    const std::map<std::uint32_t, std::string> seeds = {
        {A, "elf_entry"}, {B, "direct_jal_target"}, {C, "relocated_data_code_pointer"}, {D, "direct_jal_target"}};
    EXPECT_EQ(a.seeds, seeds);
    ASSERT_EQ(a.functions.size(), 4u);

    const FunctionAnalysis &fa = function_at(a, A);
    // The branch into D walks D's code; the local jump skips A + 0x28; the tail call ends the path.
    EXPECT_EQ(fa.instructions,
              (std::set<std::uint32_t>{A, A + 0x08, A + 0x10, A + 0x18, A + 0x20, A + 0x2C, A + 0x30, D}));
    EXPECT_EQ(fa.blocks, (std::set<std::uint32_t>{A, A + 0x08, A + 0x10, A + 0x18, A + 0x20, A + 0x2C, D}));
    EXPECT_EQ(fa.block_count, fa.blocks.size());
    EXPECT_EQ(fa.direct_calls, (std::set<std::uint32_t>{B, C, D})); // not the call outside the code
    EXPECT_EQ(fa.unsupported_count, 1u);
    EXPECT_FALSE(fa.truncated);

    // B falls through into C's entry and stops there.
    EXPECT_EQ(function_at(a, B).instructions, (std::set<std::uint32_t>{B, B + 4}));
    EXPECT_EQ(function_at(a, C).instructions, (std::set<std::uint32_t>{C}));
    EXPECT_EQ(function_at(a, D).instructions, (std::set<std::uint32_t>{D}));
    // D's entry block was claimed by A first.
    EXPECT_EQ(a.overlapping_block_entries, 1u);
    EXPECT_EQ(a.instruction_labels.size(), 11u);
    EXPECT_TRUE(a.block_entries.contains(D));
}

TEST(Analysis, IndirectCallSitesAndCallbackPointer) {
    // lui/addiu builds B's address, jalr calls through it; B is found only by the propagation.
    ElfBuilder b;
    b.entry = kCode;
    b.segment({.vaddr = kCode,
               .paddr = kCode,
               .data = words({lui(4, kCode >> 16), addiu(4, 4, static_cast<std::int32_t>((kCode & 0xFFFF) + 0x20)),
                              jalr(4), kNop, jr(31), kNop, kNop, kNop, addiu(2, 0, 5), jr(31), kNop}),
               .flags = 5});
    const Built built(b);
    const ProgramAnalysis a = built.analyze();
    EXPECT_EQ(a.seeds.at(kCode + 0x20), "materialized_code_pointer");
    const FunctionAnalysis &f = function_at(a, kCode);
    EXPECT_EQ(f.indirect_call_sites, (std::set<std::uint32_t>{kCode + 8}));
    EXPECT_EQ(f.instructions, (std::set<std::uint32_t>{kCode, kCode + 4, kCode + 8, kCode + 0x10}));
}

TEST(Analysis, RangesFallBackToExecutableSegments) {
    // Empty .text: the executable segment's file bytes are the code.
    const Built built(fragment(0));
    EXPECT_EQ(built.analyze().ranges, (std::vector<ExecutableRange>{{kCode, kCode + 0x100}}));

    // A section whose end would pass the top of the address space is ignored.
    ElfBuilder wrap = fragment();
    wrap.section(
        {.name = ".high", .type = 1, .addr = 0xFFFFFF00u, .data = {}, .size = 0x100, .offset = 0x74, .flags = 6});
    const Built wrapped(wrap);
    EXPECT_EQ(wrapped.analyze().ranges, (std::vector<ExecutableRange>{{kCode, kCode + kCodeSize}}));
}

TEST(Analysis, ExecutableAddressNeedsAlignmentAndARange) {
    const std::vector<ExecutableRange> ranges = {{0x100, 0x200}, {0x180, 0x190}, {0x300, 0x304}};
    EXPECT_TRUE(is_executable_address(ranges, 0x100));
    EXPECT_TRUE(is_executable_address(ranges, 0x1FC));
    EXPECT_FALSE(is_executable_address(ranges, 0x200));
    EXPECT_FALSE(is_executable_address(ranges, 0x102));
    EXPECT_TRUE(is_executable_address(ranges, 0x300));
    EXPECT_FALSE(is_executable_address(ranges, 0xFC));
    EXPECT_FALSE(is_executable_address({}, 0x100));

    // The set over the union of overlapping, nested and touching ranges answers the same.
    const std::vector<ExecutableRange> tangled = {{0x100, 0x200}, {0x180, 0x190}, {0x1F0, 0x240},
                                                  {0x240, 0x250}, {0x300, 0x304}, {0x400, 0x400}};
    const ExecutableAddressSet set(tangled);
    for (std::uint32_t a = 0xF0; a < 0x420; ++a) EXPECT_EQ(set.contains(a), is_executable_address(tangled, a)) << a;
    EXPECT_FALSE(ExecutableAddressSet({}).contains(0x100));
}

TEST(Analysis, TruncationStopsAtTheLimitExactly) {
    const Built built(fragment());
    const ProgramAnalysis a = built.analyze(3);
    const FunctionAnalysis &fa = function_at(a, A);
    EXPECT_TRUE(fa.truncated);
    EXPECT_EQ(fa.instructions.size(), 3u);
    // B walks exactly two instructions and reaches no further one: not truncated at a limit of 2.
    EXPECT_FALSE(function_at(built.analyze(2), B).truncated);
    EXPECT_TRUE(function_at(built.analyze(1), B).truncated);
}

class ProfileFile {
public:
    explicit ProfileFile(const std::string &text)
        : path_(std::filesystem::temp_directory_path() /
                ("strata_profile_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++) + ".csv")) {
        std::ofstream(path_) << text;
    }
    ~ProfileFile() { std::filesystem::remove(path_); }
    const std::filesystem::path &path() const { return path_; }

private:
    static inline int counter_ = 0;
    std::filesystem::path path_;
};

TEST(AnalysisProfile, AddsIslandsAndTheirRanges) {
    const Built built(fragment());
    // Header, comment and blank lines are skipped; the second island lies inside .text already.
    const ProfileFile profile("name,start,size\n# islands\n\nloose,0x88040A0,0x10\ninner,0x8804050,8\n");
    const ProgramAnalysis a = built.analyze(kDefaultInstructionLimit, profile.path());
    EXPECT_EQ(a.ranges, (std::vector<ExecutableRange>{{kCode, kCode + kCodeSize}, {kCode + 0xA0, kCode + 0xB0}}));
    EXPECT_EQ(a.seeds.at(kCode + 0xA0), "profile_code_island");
    EXPECT_EQ(a.seeds.at(kCode + 0x50), "profile_code_island");
    // The data word A + 2 is not aligned and never becomes a seed.
    EXPECT_FALSE(a.seeds.contains(A + 2));
}

TEST(AnalysisProfile, RefusesBadLines) {
    const Built built(fragment());
    const struct {
        const char *text;
        const char *message;
    } cases[] = {
        {"two,0x08804090\n", "Invalid extra code range"},
        {"\r\n", "Invalid extra code range"}, // a lone carriage return is not an empty line
        {"zero,0x08804090,0\n", "Invalid extra code extent"},
        {"odd,0x08804091,4\n", "Invalid extra code extent"},
        {"odd size,0x08804090,6\n", "Invalid extra code extent"},
        {"wraps,0xFFFFFFF0,0x20\n", "Invalid extra code extent"},
        {"start past 64 bits,0x10000000000000000,4\n", "Invalid extra code extent"},
        {"size past 64 bits,0x08804090,99999999999999999999\n", "Invalid extra code extent"},
        {"outside memory,0x10000000,0x10\n", "Invalid extra code extent"},
        {"no file bytes,0x08806000,0x10\n", "Extra code is not file backed"},
        {"octal,01040042000,4\n", "Extra code is not file backed"}, // 0x08804400, parsed as octal
    };
    for (const auto &c : cases) {
        const ProfileFile profile(c.text);
        try {
            (void)built.analyze(kDefaultInstructionLimit, profile.path());
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), c.message) << c.text;
        }
    }
    const ProfileFile not_a_number("bad,start,4\n");
    try {
        (void)built.analyze(kDefaultInstructionLimit, not_a_number.path());
        ADD_FAILURE() << "a start that is not a number was accepted";
    } catch (const Error &e) {
        EXPECT_STREQ(e.what(), "Invalid extra code number: start");
    }
    // A missing file, and a directory, which opens but cannot be read.
    for (const std::filesystem::path &unreadable :
         {std::filesystem::path("/nonexistent/profile.csv"), std::filesystem::temp_directory_path()}) {
        try {
            (void)built.analyze(kDefaultInstructionLimit, unreadable);
            ADD_FAILURE() << "unreadable profile accepted: " << unreadable;
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "Cannot read extra code profile") << unreadable;
        }
    }
}

// Run in processes of their own with ENCORE_EXTRA_CODE_RANGES set (see analysis.cmake).
TEST(AnalysisEnvironment, MissingProfileFileIsReported) {
    const char *value = std::getenv("ENCORE_EXTRA_CODE_RANGES");
    if (value == nullptr || *value == '\0') GTEST_SKIP() << "needs ENCORE_EXTRA_CODE_RANGES";
    const Built built(fragment());
    try {
        (void)analyze_program(built.image, built.memory, kCode, kDefaultInstructionLimit);
        ADD_FAILURE() << "missing profile accepted";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Cannot read extra code profile");
    }
}

TEST(AnalysisEnvironment, EmptyValueMeansNoProfile) {
    const char *value = std::getenv("ENCORE_EXTRA_CODE_RANGES");
    if (value == nullptr || *value != '\0') GTEST_SKIP() << "needs ENCORE_EXTRA_CODE_RANGES set and empty";
    const Built built(fragment());
    EXPECT_EQ(analyze_program(built.image, built.memory, kCode, kDefaultInstructionLimit).seeds.size(), 4u);
}

} // namespace
} // namespace strata
