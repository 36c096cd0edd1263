// Run once per environment case (see guest_memory.cmake): the write watch reads
// STRATA_WATCH_WRITE and STRATA_WATCH_WRITE_SIZE once per process.
// GUEST_MEMORY_EXPECT names, by letter, the stores of the scenario that must be
// reported, in order.

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <string>

#include "strata/guest_memory"
#include "strata/thread_identity.hpp"

namespace {

using strata::GuestMemory;

struct Step {
    char id;
    void (*run)(GuestMemory &);
    const char *line;
};

const Step kScenario[] = {
    {'A', [](GuestMemory &m) { m.aot_store32(0x08000100u, 0x11223344u); },
     "[watch-write] uid=7 name=main pc=0x08804020 op=store32 address=0x08000100 size=4 old=0x0 new=0x11223344\n"},
    {'B', [](GuestMemory &m) { m.aot_store16(0x08000106u, 0xBEEF); },
     "[watch-write] uid=7 name=main pc=0x08804020 op=store16 address=0x08000106 size=2 old=0x0 new=0xbeef\n"},
    {'C', [](GuestMemory &m) { m.store8(0x08000200u, 0xAB); },
     "[watch-write] uid=7 name=main pc=0x08804020 op=store8 address=0x08000200 size=1 old=0x0 new=0xab\n"},
    {'D', [](GuestMemory &m) { m.aot_store_word_left(0x08000301u, 0xAABBCCDDu); },
     "[watch-write] uid=7 name=main pc=0x08804020 op=store32 address=0x08000300 size=4 old=0x0 new=0xaabb\n"},
    {'E',
     [](GuestMemory &m) {
         const std::array<std::uint8_t, 8> bytes = {1, 2, 3, 4, 5, 6, 7, 8};
         m.copy_in(0x48000400u, bytes);
     },
     "[watch-write] uid=7 name=main pc=0x08804020 op=copy_in address=0x48000400 size=8 old=0x0 new=0x0\n"},
    {'F', [](GuestMemory &m) { m.zero(0x08000500u, 0x10); },
     "[watch-write] uid=7 name=main pc=0x08804020 op=zero address=0x08000500 size=16 old=0x0 new=0x0\n"},
    {'-', [](GuestMemory &m) { m.zero(0x08000100u, 0); }, ""}, // zero bytes are never reported
};

TEST(GuestMemoryWatch, ReportsTheExpectedStores) {
    const char *expect = std::getenv("GUEST_MEMORY_EXPECT");
    ASSERT_NE(expect, nullptr) << "run through ctest";
    std::string expected;
    for (const Step &step : kScenario) {
        if (std::string(expect).find(step.id) != std::string::npos) {
            expected += step.line;
        }
    }

    GuestMemory m(0x2000000u);
    EXPECT_TRUE(m.watches_writes()); // any value, even a malformed one, routes stores to the slow paths
    strata::set_runtime_thread_identity(7, "main");
    strata::set_runtime_dispatch_pc(0x08804020u);
    testing::internal::CaptureStderr();
    for (const Step &step : kScenario) {
        step.run(m);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
    // The slow paths still store.
    EXPECT_EQ(m.load32(0x08000100u), 0x11223344u);
    EXPECT_EQ(m.load16(0x08000106u), 0xBEEFu);
    EXPECT_EQ(m.load32(0x08000300u), 0xAABBu);
}

} // namespace
