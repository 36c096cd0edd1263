// Transfer rules of the constant propagation and the driver's block and window passes.

#include <gtest/gtest.h>

#include <vector>

#include "strata/analysis/constant_propagation.hpp"
#include "strata/guest_memory"
#include "tests/analysis/mips_words.hpp"

namespace strata {
namespace {

using namespace strata::test;

constexpr std::uint32_t kCode = 0x08804000;
const ExecutableAddressSet kRanges({{kCode, kCode + 0x1000}});

struct Propagation {
    RegisterConstants state;
    std::map<std::uint32_t, std::string> seeds;
    Propagation() { clear_all_constants(state); }
    Propagation &run(std::initializer_list<std::uint32_t> words, std::uint32_t pc = kCode) {
        for (std::uint32_t w : words) {
            propagate_constant(decode_allegrex(w), pc, state, seeds, kRanges);
            pc += 4;
        }
        return *this;
    }
    Propagation &set(std::uint32_t reg, std::uint32_t value) {
        state[reg] = value;
        return *this;
    }
};

struct Rule {
    const char *name;
    std::uint32_t word;
    std::uint32_t dest;
    std::optional<std::uint32_t> value; // with r4 = 0x80001234 and r5 = 0x0000FF0F known
};

// With r4 and r5 known, each rule's result lands in its destination.
TEST(ConstantPropagation, TransferRules) {
    const Rule rules[] = {
        {"addiu", addiu(2, 4, -0x1234), 2, 0x80000000u},
        {"andi", i_word(12, 4, 2, 0xF0F0), 2, 0x1030u},
        {"ori", ori(2, 4, 0x8001), 2, 0x80009235u},
        {"xori", i_word(14, 4, 2, 0xFFFF), 2, 0x8000EDCBu},
        {"lui", lui(2, 0x8004), 2, 0x80040000u},
        {"addu", addu(2, 4, 5), 2, 0x80011143u},
        {"subu", r_word(0, 4, 5, 2, 0, 35), 2, 0x80001234u - 0xFF0Fu},
        {"and", r_word(0, 4, 5, 2, 0, 36), 2, 0x1204u},
        {"or", r_word(0, 4, 5, 2, 0, 37), 2, 0x8000FF3Fu},
        {"xor", r_word(0, 4, 5, 2, 0, 38), 2, 0x8000ED3Bu},
        {"nor", r_word(0, 4, 5, 2, 0, 39), 2, ~0x8000FF3Fu},
        {"sll", r_word(0, 0, 4, 2, 4, 0), 2, 0x00012340u},
        {"srl", r_word(0, 0, 4, 2, 4, 2), 2, 0x08000123u},
        {"sra", r_word(0, 0, 4, 2, 4, 3), 2, 0xF8000123u},
        {"ext 8 bits at 4", r_word(31, 4, 2, 7, 4, 0), 2, 0x23u},
        {"ext 32 bits", r_word(31, 4, 2, 31, 0, 0), 2, 0x80001234u},
        // ins r5 <- r4 bits 0-7 at bit 8 of r5
        {"ins", r_word(31, 4, 5, 15, 8, 4), 5, 0x0000340Fu},
        {"ins msb below lsb", r_word(31, 4, 5, 3, 8, 4), 5, 0x0000FF0Fu},
        {"slti", i_word(10, 4, 2, 1), 2, std::nullopt},
        {"lw", i_word(35, 4, 2, 0), 2, std::nullopt},
        {"lwc1 names rt", i_word(49, 4, 2, 0), 2, std::nullopt},
        {"mfc1", r_word(17, 0, 2, 3, 0, 0), 2, std::nullopt},
        {"slt", r_word(0, 4, 5, 2, 0, 42), 2, std::nullopt},
        {"mflo", r_word(0, 0, 0, 2, 0, 18), 2, std::nullopt},
        {"jalr", r_word(0, 4, 0, 2, 0, 9), 2, kCode + 8},
        {"bgezal", i_word(1, 4, 17, 3), 31, kCode + 8},
        {"jal", jal(kCode + 0x100), 31, kCode + 8},
        // kinds that write a register without a value rule make it unknown
        {"add", r_word(0, 4, 5, 2, 0, 32), 2, std::nullopt},
        {"sub", r_word(0, 4, 5, 2, 0, 34), 2, std::nullopt},
        {"max", r_word(0, 4, 5, 2, 0, 44), 2, std::nullopt},
        {"min", r_word(0, 4, 5, 2, 0, 45), 2, std::nullopt},
        {"movz", r_word(0, 4, 5, 2, 0, 10), 2, std::nullopt},
        {"movn", r_word(0, 4, 5, 2, 0, 11), 2, std::nullopt},
        {"rotr", r_word(0, 1, 4, 2, 4, 2), 2, std::nullopt},
        {"sllv", r_word(0, 5, 4, 2, 0, 4), 2, std::nullopt},
        {"srlv", r_word(0, 5, 4, 2, 0, 6), 2, std::nullopt},
        {"srav", r_word(0, 5, 4, 2, 0, 7), 2, std::nullopt},
        {"rotrv", r_word(0, 5, 4, 2, 1, 6), 2, std::nullopt},
        {"clz", r_word(0, 4, 0, 2, 0, 22), 2, std::nullopt},
        {"clo", r_word(0, 4, 0, 2, 0, 23), 2, std::nullopt},
        {"seb", r_word(31, 0, 4, 2, 16, 32), 2, std::nullopt},
        {"seh", r_word(31, 0, 4, 2, 24, 32), 2, std::nullopt},
        {"bitrev", r_word(31, 0, 4, 2, 20, 32), 2, std::nullopt},
        {"wsbh", r_word(31, 0, 4, 2, 2, 32), 2, std::nullopt},
        {"wsbw", r_word(31, 0, 4, 2, 3, 32), 2, std::nullopt},
    };
    for (const Rule &rule : rules) {
        Propagation p;
        p.set(4, 0x80001234u).set(5, 0x0000FF0Fu).set(2, 0x11111111u).set(31, 0x22222222u);
        p.run({rule.word});
        EXPECT_EQ(p.state[rule.dest], rule.value) << rule.name;
        EXPECT_EQ(p.state[4], 0x80001234u) << rule.name;
    }
}

TEST(ConstantPropagation, StoresAndHiLoWritesLeaveRegistersAlone) {
    Propagation p;
    p.set(2, 7).set(4, 9).run({i_word(43, 4, 2, 0), r_word(0, 2, 4, 0, 0, 24), r_word(0, 2, 0, 0, 0, 17)});
    EXPECT_EQ(p.state[2], 7u);
    EXPECT_EQ(p.state[4], 9u);
}

TEST(ConstantPropagation, RecordsComputedCodeAddresses) {
    auto seeds_of = [](std::initializer_list<std::uint32_t> words) { return Propagation().run(words).seeds; };
    using Seeds = std::map<std::uint32_t, std::string>;
    const Seeds one = {{kCode + 0x100, "materialized_code_pointer"}};
    EXPECT_EQ(seeds_of({lui(4, 0x0880), addiu(4, 4, 0x4100)}), one);
    EXPECT_EQ(seeds_of({lui(4, 0x0880), ori(4, 4, 0x4100)}), one);
    // The same pair into the link register records nothing.
    EXPECT_EQ(seeds_of({lui(31, 0x0880), addiu(31, 31, 0x4100)}), Seeds{});
    // An ori on an unknown register stays unknown.
    EXPECT_EQ(seeds_of({ori(4, 6, 0x4100)}), Seeds{});
    // Not a multiple of 4.
    EXPECT_EQ(seeds_of({lui(4, 0x0880), addiu(4, 4, 0x4102)}), Seeds{});
    // jal makes the link register pc + 8; a value derived from it in another register is recorded.
    EXPECT_EQ(seeds_of({jal(kCode + 0x800), addiu(5, 31, 0xF8)}), one);
    // A syscall forgets everything.
    EXPECT_EQ(seeds_of({lui(4, 0x0880), syscall_word(), addiu(4, 4, 0x4100)}), Seeds{});
    // Register 0 discards writes and reads as 0.
    const ExecutableAddressSet low({{0, 0x100}});
    Propagation zero;
    propagate_constant(decode_allegrex(lui(0, 0x1234)), kCode, zero.state, zero.seeds, low);
    EXPECT_EQ(zero.state[0], 0u);
    propagate_constant(decode_allegrex(addiu(5, 0, 0x40)), kCode, zero.state, zero.seeds, low);
    EXPECT_EQ(zero.seeds, (Seeds{{0x40, "materialized_code_pointer"}}));
}

TEST(ConstantPropagation, LuiAloneRecordsItsValueInsideCode) {
    const ExecutableAddressSet ranges({{0x08810000, 0x08820000}});
    Propagation p;
    propagate_constant(decode_allegrex(lui(7, 0x0881)), kCode, p.state, p.seeds, ranges);
    EXPECT_EQ(p.seeds.count(0x08810000), 1u);
}

TEST(ConstantPropagation, ExistingSeedKeepsItsName) {
    Propagation p;
    p.seeds[kCode + 0x100] = "direct_jal_target";
    p.run({lui(4, 0x0880), addiu(4, 4, 0x4100)});
    EXPECT_EQ(p.seeds.at(kCode + 0x100), "direct_jal_target");
}

// Code: lui at 0, a leader at word 10 (target of a branch near the end), and addiu at word `at`.
// The block pass restarts at the leader; only the 24-instruction window after the lui can join them.
std::map<std::uint32_t, std::string> driver_seeds(std::uint32_t at) {
    GuestMemory memory(0x2000000);
    constexpr std::uint32_t kWords = 32;
    std::vector<std::uint32_t> code(kWords, kNop);
    code[0] = lui(4, 0x0880);
    code[at] = addiu(4, 4, 0x4040);
    code[30] = beq(0, 0, kCode + 30 * 4, kCode + 10 * 4);
    for (std::uint32_t i = 0; i < kWords; ++i) memory.store32(kCode + 4 * i, code[i]);
    std::map<std::uint32_t, std::string> seeds;
    seed_materialized_code_pointers(memory, {{kCode, kCode + 4 * kWords}}, seeds);
    return seeds;
}

TEST(ConstantPropagationDriver, WindowCrossesLeadersForTwentyFourInstructions) {
    EXPECT_EQ(driver_seeds(5).count(kCode + 0x40), 1u);  // same block
    EXPECT_EQ(driver_seeds(23).count(kCode + 0x40), 1u); // last instruction of the window
    EXPECT_EQ(driver_seeds(24).count(kCode + 0x40), 0u); // one past it
}

} // namespace
} // namespace strata
