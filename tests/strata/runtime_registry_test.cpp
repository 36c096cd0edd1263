// Function registry: dense tables, the map fallback, chainable names and the
// generated-unit table; path translation.

#include <gtest/gtest.h>

#include "tests/strata/runtime_test_support.hpp"

namespace strata {
namespace {

using testing_support::RuntimeTest;

// The three stubs have empty bodies because these tests compare their addresses and never run
// them.
void fn_a(Runtime &, AllegrexContext &) {}
void fn_b(Runtime &, AllegrexContext &) {}
void unit_wrapper(Runtime &, AllegrexContext &) {}
void unit_entry(Runtime &, AllegrexContext &, std::uint16_t, GuestMemory::AotFastView &) {}

class RuntimeRegistry : public RuntimeTest {};

TEST_F(RuntimeRegistry, DenseWindowsGrowAndMoveTheirBase) {
    runtime().register_function(0x08804000u, &fn_a, "a");
    EXPECT_EQ(runtime().dense_base(), 0x08800000u);
    // One slot stands for four bytes of RAM, so 0x40000 slots cover 1 MiB, from 0x08800000 up to
    // 0x08900000.
    EXPECT_EQ(runtime().dense_slot_count(), 0x40000u);

    runtime().register_function(0x08B10000u, &fn_b, "b");
    // 0x08B10000 lies 0x310000 bytes above the base, which is slot 0xC4000. The count goes up to a
    // multiple of 0x40000, here 0x100000, and the window then ends at 0x08C00000.
    EXPECT_EQ(runtime().dense_slot_count(), 0x100000u);

    runtime().register_function(0x08000100u, &fn_b, "sentinel");
    EXPECT_EQ(runtime().dense_base(), 0x08000000u);
    // The base moved down by 0x800000 bytes, so 0x200000 slots are added in front of the 0x100000
    // already there. Earlier entries must move along with it, which the next lookups check.
    EXPECT_EQ(runtime().dense_slot_count(), 0x300000u);
    EXPECT_EQ(runtime().lookup_function(0x08804000u), &fn_a);
    EXPECT_EQ(runtime().lookup_function(0x08B10000u), &fn_b);
    EXPECT_EQ(runtime().lookup_function(0x08000100u), &fn_b);
    // Mirrors of the same RAM address share the dense slot.
    EXPECT_EQ(runtime().lookup_function(0x48804000u), &fn_a);
    // The next word lies inside the window but was never registered, so its slot reads as null.
    EXPECT_EQ(runtime().lookup_function(0x08804004u), nullptr);
}

TEST_F(RuntimeRegistry, PcsOutsideRamAlignmentLiveInTheMapOnly) {
    struct Case {
        std::uint32_t pc;
        const char *why;
    };
    const Case cases[] = {
        {0x08804002u, "not a multiple of 4"},
        {0x00010000u, "scratchpad"},
        {0x0A000000u, "just past 32 MiB of RAM"},
        {0x1FFFFFFCu, "top of the masked address space"},
    };
    // One runtime takes the cases in turn, so the zero slot count also shows that no earlier case
    // opened a dense window.
    for (const Case &c : cases) {
        runtime().register_function(c.pc, &fn_b, "outside");
        EXPECT_EQ(runtime().lookup_function(c.pc), &fn_b) << c.why;
        EXPECT_EQ(runtime().dense_slot_count(), 0u) << c.why;
    }
    // Only the exact key finds them.
    EXPECT_EQ(runtime().lookup_function(0x00010004u), nullptr);
}

TEST_F(RuntimeRegistry, ReRegisteringKeepsOneEntryAndTheLaterFunctionWins) {
    runtime().register_function(0x08804000u, &fn_a, "first");
    runtime().register_function(0x08804000u, &fn_b, "second");
    // The second registration replaces the entry for the address, name included, instead of adding
    // one beside it.
    EXPECT_EQ(runtime().function_count(), 1u);
    EXPECT_EQ(runtime().lookup_function(0x08804000u), &fn_b);
    // A fatal check, because the next line dereferences the entry.
    ASSERT_NE(runtime().lookup_entry(0x08804000u), nullptr);
    EXPECT_EQ(runtime().lookup_entry(0x08804000u)->name, "second");
    // Entries are found by the address as registered. The mirror 0x48804000 has none, although
    // lookup_function folds mirrors onto one dense slot.
    EXPECT_EQ(runtime().lookup_entry(0x48804000u), nullptr);
    EXPECT_TRUE(runtime().has_function(0x08804000u));
}

TEST_F(RuntimeRegistry, NullFunctionIsRefusedAndChangesNothing) {
    try {
        runtime().register_function(0x08804000u, nullptr, "null");
        // FAIL ends the test body, so a registration that does not throw cannot pass unnoticed.
        FAIL() << "expected an error";
    } catch (const Error &error) {
        EXPECT_STREQ(error.what(), "Attempted to register a null recompiled function");
    }
    // The refusal must come before any table is touched: a window opened for this address would
    // show up as a nonzero slot count.
    EXPECT_EQ(runtime().function_count(), 0u);
    EXPECT_EQ(runtime().dense_slot_count(), 0u);
}

TEST_F(RuntimeRegistry, NonUnitNamesOverrideTheirUnitForGood) {
    // Unit 219 alone fixes the geometry: 219 * 0x4000 is 0x36C000, and 0x08B70000 minus that puts
    // unit 0 at 0x08804000 before unit 0 itself is registered.
    runtime().register_generated_unit(219, 0x08B70000u, 0x4000, &unit_wrapper, &unit_entry);
    EXPECT_EQ(runtime().unit_base(), 0x08804000u);
    EXPECT_EQ(runtime().unit_span(), 0x4000u);
    runtime().register_generated_unit(0, 0x08804000u, 0x4000, &unit_wrapper, &unit_entry);
    runtime().register_generated_unit(1, 0x08808000u, 0x4000, &unit_wrapper, &unit_entry);
    // An address inside the window finds the wrapper, not just the first address of the unit.
    EXPECT_EQ(runtime().lookup_generated_unit(0x08804010u), &unit_wrapper);

    // A name of the unit form is no override, so unit 0 keeps its wrapper, as the last check
    // confirms.
    runtime().register_function(0x08804000u, &unit_wrapper, "recomp_unit_0000");
    // Unit 1 becomes overridden: its wrapper is gone for good.
    runtime().register_function(0x08808000u, &fn_b, "InterruptManager::0xCA04A2B9");
    EXPECT_EQ(runtime().lookup_generated_unit(0x08808010u), nullptr);
    // Neither a unit-form name nor a second unit registration brings the wrapper back.
    runtime().register_function(0x08808000u, &unit_wrapper, "recomp_unit_0001");
    runtime().register_generated_unit(1, 0x08808000u, 0x4000, &unit_wrapper, &unit_entry);
    EXPECT_EQ(runtime().lookup_generated_unit(0x08808010u), nullptr);
    EXPECT_EQ(runtime().lookup_generated_unit(0x08804010u), &unit_wrapper);
}

TEST_F(RuntimeRegistry, PcsPastRamStillOverrideAUnitWindowReachingThem) {
    struct Case {
        std::uint32_t pc;
        const char *name;
        bool overrides;
    };
    // Unit 0's window runs from 0x09FFC000 to 0x0A003FFF, past the end of 32 MiB of RAM.
    const Case cases[] = {
        {0x0A000000u, "InterruptManager::0xCA04A2B9", true},
        {0x4A000000u, "InterruptManager::0xCA04A2B9", true},
        {0x0A000000u, "recomp_unit_0000", false},
        {0x0A000002u, "InterruptManager::0xCA04A2B9", false},
    };
    // 0x4A000000 is a mirror of 0x0A000000 and overrides like it. The unit-form name and the
    // address that is not a multiple of 4 leave the wrapper in place. Since an override is
    // permanent, each case needs its own runtime.
    for (const Case &c : cases) {
        Runtime fresh(0x2000000u);
        fresh.register_generated_unit(0, 0x09FFC000u, 0x8000, &unit_wrapper, &unit_entry);
        fresh.register_function(c.pc, &fn_b, c.name);
        // The probe lies in the RAM part of the window, away from the registered address: an
        // override takes out the whole unit, not one address.
        EXPECT_EQ(fresh.lookup_generated_unit(0x09FFC010u), c.overrides ? nullptr : &unit_wrapper) << c.pc;
        EXPECT_EQ(fresh.lookup_function(c.pc), &fn_b) << c.pc;
        EXPECT_EQ(fresh.dense_slot_count(), 0u) << c.pc;
    }
}

TEST_F(RuntimeRegistry, ConflictingGeometryDisablesTheUnitTableForGood) {
    runtime().register_generated_unit(219, 0x08B70000u, 0x4000, &unit_wrapper, &unit_entry);
    // Implied unit-0 address 0x08800000 differs from 0x08804000.
    runtime().register_generated_unit(1, 0x08804000u, 0x4000, &unit_wrapper, &unit_entry);
    // The conflict also drops unit 219, which had been accepted, and resets the span to 0.
    EXPECT_FALSE(runtime().units_enabled());
    EXPECT_EQ(runtime().unit_span(), 0u);
    EXPECT_EQ(runtime().lookup_generated_unit(0x08B70000u), nullptr);
    // Repeating the registration that was valid the first time must not switch the table on again.
    runtime().register_generated_unit(219, 0x08B70000u, 0x4000, &unit_wrapper, &unit_entry);
    EXPECT_EQ(runtime().lookup_generated_unit(0x08B70000u), nullptr);
    EXPECT_EQ(runtime().unit_span(), 0u);
}

TEST_F(RuntimeRegistry, InvalidUnitRegistrationsChangeNothing) {
    struct Case {
        std::uint32_t unit, base, span;
        RecompiledFunction wrapper;
        const char *why;
    };
    const Case cases[] = {
        {512, 0x08804000u + 512u * 0x4000u, 0x4000, &unit_wrapper, "unit 512"},
        {3, 0x08810000u, 0, &unit_wrapper, "span 0"},
        {3, 0x08810000u, 0x4000, nullptr, "no wrapper"},
        {3, 0x00008000u, 0x4000, &unit_wrapper, "unit x span above the base"},
    };
    // Apart from the named defect, the first three cases agree with a unit 0 at 0x08804000, for
    // example 0x08810000 - 3 * 0x4000. In the last one 3 * 0x4000 is 0xC000, more than the base
    // 0x8000, so the address of unit 0 would fall below zero.
    for (const Case &c : cases) {
        runtime().register_generated_unit(c.unit, c.base, c.span, c.wrapper, &unit_entry);
        EXPECT_EQ(runtime().unit_span(), 0u) << c.why;
        // Unlike a conflict in geometry, a refused registration leaves the table enabled for later
        // units.
        EXPECT_TRUE(runtime().units_enabled()) << c.why;
    }
}

TEST_F(RuntimeRegistry, TranslatePathStripsDevicesAndRefusesTraversal) {
    // The root is reduced as well: "." drops out and "x/.." cancels, which leaves
    // /tmp/encore-root.
    runtime().set_game_root("/tmp/encore-root/./x/..");
    EXPECT_EQ(runtime().translate_path("disc0:/PSP_GAME/USRDIR/a.bin"),
              std::filesystem::path("/tmp/encore-root/PSP_GAME/USRDIR/a.bin"));
    // Backslashes separate folders just as slashes do, and a "." component disappears.
    EXPECT_EQ(runtime().translate_path("ms0:\\A\\.\\B"), std::filesystem::path("/tmp/encore-root/A/B"));
    // A/../B would still end up inside the root, yet the ".." alone is enough for refusal. The
    // message quotes the path as it was passed in, device included.
    try {
        (void)runtime().translate_path("host0:/A/../B");
        FAIL() << "expected an error";
    } catch (const Error &error) {
        EXPECT_STREQ(error.what(), "Rejected PSP path traversal: host0:/A/../B");
    }
}

} // namespace
} // namespace strata
