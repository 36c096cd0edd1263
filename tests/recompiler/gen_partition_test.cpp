/*
 * Checks how a program's instruction addresses are cut into units of a fixed byte span and which
 * addresses become numbered entries. Each test builds a small analysis by hand, passes it to
 * partition_units and compares units, entries and ids, or the exact error text. Units are windows
 * counted from the start of the executable range, so an address alone decides its unit.
 */
#include <gtest/gtest.h>

#include "recompiler/partition.hpp"
#include "strata/analysis/analysis.hpp"

namespace {

using Addresses = std::set<std::uint32_t>;
constexpr std::uint32_t B = 0x08804000u;

// The executable range is fixed and begins at B, so the windows start there whatever the labels
// are. Seeds map an address to the reason it was found.
strata::ProgramAnalysis analysis_of(Addresses labels, Addresses blocks = {},
                                    std::map<std::uint32_t, std::string> seeds = {}) {
    strata::ProgramAnalysis analysis;
    analysis.ranges = {{B, 0x08A00000u}};
    analysis.instruction_labels = std::move(labels);
    analysis.block_entries = std::move(blocks);
    analysis.seeds = std::move(seeds);
    return analysis;
}

TEST(GenPartition, EntriesAndIdsPerUnit) {
    // Unit 0 ends with a run after a gap; unit 1 starts right after an
    // instruction, holds a block entry, a run after a gap and a seed.
    const strata::ProgramAnalysis analysis = analysis_of(
        {B, B + 4, 0x08807FF8u, 0x08807FFCu, 0x08808000u, 0x08808004u, 0x08808010u, 0x08808014u, 0x08808018u},
        {0x08808004u},
        {{B, "elf_entry"}, {0x08808014u, "direct_jal_target"}, {0x08900000u, "materialized_code_pointer"}});
    // With span 0x4000, unit 0 covers B up to 0x08808000 and unit 1 starts there.
    const strata::UnitPartition partition = strata::partition_units(analysis, 0x4000u);

    EXPECT_EQ(partition.base, B);
    ASSERT_EQ(partition.units.size(), 2u);
    EXPECT_EQ(partition.units[0].index, 0u);
    EXPECT_EQ(partition.units[0].instructions, (Addresses{B, B + 4, 0x08807FF8u, 0x08807FFCu}));
    // B + 4 and 0x08807FFC directly follow another instruction, so they are no entries.
    EXPECT_EQ(partition.units[0].entries, (Addresses{B, 0x08807FF8u}));
    EXPECT_EQ(partition.units[1].index, 1u);
    // 0x08808000 is an entry because it opens the unit, although an instruction precedes it.
    // 0x08808018 has no such reason and is left out. Ids restart at 1 in each unit.
    EXPECT_EQ(partition.units[1].entries, (Addresses{0x08808000u, 0x08808004u, 0x08808010u, 0x08808014u}));
    // The seed that is no instruction is not registered anywhere.
    const strata::EntryIdMap expected_ids = {{B, 1},           {0x08807FF8u, 2}, {0x08808000u, 1},
                                             {0x08808004u, 2}, {0x08808010u, 3}, {0x08808014u, 4}};
    EXPECT_EQ(partition.entry_ids, expected_ids);

    // At the default span both windows are one unit and the ids run on.
    const strata::UnitPartition wide = strata::partition_units(analysis, strata::kDefaultUnitSpan);
    ASSERT_EQ(wide.units.size(), 1u);
    // 0x08808000 now lies inside the unit and drops out, which makes 0x08808014 the fifth entry.
    EXPECT_EQ(wide.units[0].entries, (Addresses{B, 0x08807FF8u, 0x08808004u, 0x08808010u, 0x08808014u}));
    EXPECT_EQ(wide.entry_ids.at(0x08808014u), 5u);
}

TEST(GenPartition, WindowsWithoutCodeGetNoUnit) {
    const strata::UnitPartition partition = strata::partition_units(analysis_of({B, B + 5 * 0x4000u + 8}), 0x4000u);
    ASSERT_EQ(partition.units.size(), 2u);
    // The index is the window number, not the position in the vector: (5 * 0x4000 + 8) / 0x4000 =
    // 5.
    EXPECT_EQ(partition.units[1].index, 5u);
    EXPECT_EQ(partition.units[1].entries, (Addresses{B + 5 * 0x4000u + 8}));

    const strata::GeneratedFunctionInput input = strata::unit_function_input(partition, partition.units[1], {});
    EXPECT_EQ(input.name, "recomp_unit_0005");
    // The start of the window, not the first instruction 8 bytes later.
    EXPECT_EQ(input.entry, B + 5 * 0x4000u);
    EXPECT_EQ(input.unit_base, B);
    EXPECT_EQ(input.unit_span, 0x4000u);
    // The input points into the partition, which must therefore outlive it.
    EXPECT_EQ(input.entry_ids, &partition.entry_ids);
}

TEST(GenPartition, RefusesWhatTheRuntimeCannotHold) {
    // 511 is the highest unit index accepted; the next window is refused below.
    EXPECT_NO_THROW(strata::partition_units(analysis_of({B + 511 * 0x40u}), 0x40u));
    try {
        strata::partition_units(analysis_of({B, B + 512 * 0x40u}), 0x40u);
        FAIL() << "no error";
    } catch (const std::exception &error) {
        EXPECT_STREQ(error.what(), "Executable needs unit 512 at unit_span_bytes 64; units above 511 are not supported "
                                   "(use a larger span)");
    }
    strata::ProgramAnalysis empty;
    try {
        strata::partition_units(empty, 0x4000u);
        FAIL() << "no error";
    } catch (const std::exception &error) {
        EXPECT_STREQ(error.what(), "ELF has no executable ranges");
    }
}

} // namespace
