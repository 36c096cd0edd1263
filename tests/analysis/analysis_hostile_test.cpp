// Program analysis over executables whose headers repeat the same code or
// data many times: the sweeps visit every word once, and the result is the
// one the code alone gives.

#include <gtest/gtest.h>

#include <vector>

#include "strata/analysis/analysis.hpp"
#include "strata/elf_image.hpp"
#include "strata/guest_memory"
#include "tests/analysis/mips_words.hpp"
#include "tests/strata/elf_builder.hpp"

namespace strata {
namespace {

using namespace strata::test;

constexpr std::uint32_t kCode = 0x08804000;
constexpr std::uint32_t kData = 0x08805000;

TEST(AnalysisWordSpans, EveryWordOfTheGivenSpansOnce) {
    using Spans = std::vector<ExecutableRange>;
    const struct {
        const char *what;
        Spans in, out;
    } cases[] = {
        {"overlapping", {{0, 8}, {4, 12}}, {{0, 12}}},
        {"a ragged end is kept", {{0, 6}, {4, 10}}, {{0, 10}}},
        {"touching", {{0, 4}, {4, 8}}, {{0, 8}}},
        {"apart", {{8, 12}, {0, 4}}, {{0, 4}, {8, 12}}},
        {"nested, repeated", {{0, 100}, {8, 12}, {0, 100}, {8, 12}}, {{0, 100}}},
        {"other word offsets stay apart", {{0, 8}, {2, 10}, {6, 14}}, {{0, 8}, {2, 14}}},
        {"empty spans go", {{5, 5}, {9, 3}}, {}},
    };
    for (const auto &c : cases) EXPECT_EQ(distinct_word_spans(c.in), c.out) << c.what;
}

// A entry calls B; B builds a pointer to C with lui/addiu; data points to D.
ElfBuilder program(int code_copies, int data_copies) {
    const std::uint32_t A = kCode, B = kCode + 0x10, C = kCode + 0x20, D = kCode + 0x30;
    std::vector<std::uint32_t> w(0x40 / 4, kNop);
    auto at = [&](std::uint32_t address) -> std::uint32_t & { return w[(address - kCode) / 4]; };
    at(A) = jal(B);
    at(A + 8) = jr(31);
    at(B) = lui(4, C >> 16);
    at(B + 4) = addiu(4, 4, static_cast<std::int32_t>(C & 0xFFFF));
    at(B + 8) = jr(31);
    at(C) = beq(0, 0, C, C + 8);
    at(C + 8) = jr(31);
    at(D) = jr(31);
    Bytes code;
    for (const std::uint32_t v : w) put32(code, code.size(), v);
    ElfBuilder b;
    b.entry = A;
    b.segment({.vaddr = kCode, .data = code, .flags = 5}).segment({.vaddr = kData, .data = words({D, 0}), .flags = 6});
    for (int i = 0; i < code_copies; ++i)
        b.section({.name = ".text", .addr = kCode, .size = 0x40, .offset = 52 + 64, .flags = 6});
    for (int i = 0; i < data_copies; ++i)
        b.section({.name = ".data", .addr = kData, .size = 8, .offset = 52 + 64 + 0x40, .flags = 3});
    return b;
}

ProgramAnalysis analysed(const ElfBuilder &builder, GuestMemory &memory) {
    const Elf32Image image = Elf32Image::from_bytes(builder.build(), "repeat.elf");
    (void)image.load_and_relocate(memory, kCode);
    return analyze_program(image, memory, kCode, kDefaultInstructionLimit, std::nullopt);
}

TEST(AnalysisRepeatedHeaders, RepeatedSectionsGiveTheAnalysisOfOne) {
    GuestMemory once_memory(0x2000000), repeated_memory(0x2000000);
    const ProgramAnalysis once = analysed(program(1, 1), once_memory);
    const ProgramAnalysis repeated = analysed(program(64, 64), repeated_memory);
    ASSERT_EQ(repeated.ranges.size(), 64u);
    EXPECT_EQ(once.seeds.size(), 4u);
    EXPECT_EQ(repeated.seeds, once.seeds);
    EXPECT_EQ(repeated.instruction_labels, once.instruction_labels);
    EXPECT_EQ(repeated.block_entries, once.block_entries);
    EXPECT_EQ(repeated.overlapping_block_entries, once.overlapping_block_entries);
    ASSERT_EQ(repeated.functions.size(), once.functions.size());
    for (std::size_t i = 0; i < once.functions.size(); ++i) {
        const FunctionAnalysis &a = once.functions[i], &b = repeated.functions[i];
        EXPECT_EQ(b.entry, a.entry);
        EXPECT_EQ(b.instructions, a.instructions);
        EXPECT_EQ(b.blocks, a.blocks);
        EXPECT_EQ(b.direct_calls, a.direct_calls);
        EXPECT_EQ(b.indirect_call_sites, a.indirect_call_sites);
        EXPECT_EQ(b.truncated, a.truncated);
    }
}

} // namespace
} // namespace strata

namespace strata {
namespace {

// Every word a call to the next: every word is a seed and every walk would run
// to the end of the code. Past the walk budget the later walks share what the
// earlier ones collected; the program's sets still hold every word.
TEST(AnalysisSharedWalks, CallChainsStayLinearAndComplete) {
    constexpr std::uint32_t kWords = 20000;
    Bytes code;
    for (std::uint32_t i = 0; i < kWords; ++i) put32(code, code.size(), jal(kCode + 4 * (i + 1)));
    ElfBuilder b;
    b.entry = kCode;
    b.segment({.vaddr = kCode, .data = code, .flags = 5});
    GuestMemory memory(0x2000000);
    const ProgramAnalysis a = analysed(b, memory);
    ASSERT_EQ(a.functions.size(), kWords);
    EXPECT_EQ(a.instruction_labels.size(), kWords);
    EXPECT_EQ(a.block_entries.size(), kWords);
    // The first walks are whole: every other word from their entry to the end.
    EXPECT_EQ(a.functions[0].instructions.size(), kWords / 2);
    EXPECT_FALSE(a.functions[0].truncated);
    // The last walks stop at once, on code an earlier walk holds.
    EXPECT_TRUE(a.functions[kWords / 2].truncated);
    std::uint64_t kept = 0;
    for (const FunctionAnalysis &f : a.functions) kept += f.instructions.size() + f.blocks.size();
    EXPECT_LT(kept, 64u * kWords); // linear, not kWords * kWords / 2
}

} // namespace
} // namespace strata
