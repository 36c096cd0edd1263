// The write watch, in processes of their own: the watched words and the delay
// come from the environment, read once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>

#include "host/shell/diagnostics.hpp"
#include "strata/guest_memory"

namespace {

constexpr std::uint32_t kWatched = 0x08800000; // with STRATA_WATCH_WRITE_SIZE=0x200

std::string report() {
    std::ostringstream out;
    orv::print_watch_report(out);
    return out.str();
}

// Keeps the store from being a tail call, so this frame stays on the stack.
inline void barrier() { asm volatile("" ::: "memory"); }

[[gnu::noinline]] void store_five(strata::GuestMemory &memory) {
    memory.store32(kWatched, 5);
    barrier();
}
constexpr int kStoreFiveLine = __LINE__ - 3;

// Adds one to `count` words, then takes one from the first again: all from one site.
[[gnu::noinline]] void store_many(strata::GuestMemory &memory, std::uint32_t count) {
    for (std::uint32_t i = 0; i <= count; ++i) {
        const std::uint32_t address = i < count ? kWatched + 4 * i : kWatched;
        memory.store32(address, i < count ? memory.load32(address) + 1 : memory.load32(address) - 1);
        barrier();
    }
}

TEST(WriteWatch, SiteNamesTheStoringSourceLine) {
    orv::install_write_watch();
    strata::GuestMemory memory(strata::GuestMemory::kRamSize32);
    store_five(memory);
    const std::string text = report();
    const std::string expected = "native_watch_site writes=1 addresses=1 first=0x08800000 deltas=5, at=0x08800000, | "
                                 "diagnostics_watch_test.cpp:" +
                                 std::to_string(kStoreFiveLine) + " | ";
    EXPECT_EQ(text.substr(0, expected.size()), expected) << text;
    EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
}

TEST(WriteWatch, SiteKeepsAtMost64AddressesAndItsDistinctDeltas) {
    orv::install_write_watch();
    strata::GuestMemory memory(strata::GuestMemory::kRamSize32);
    store_many(memory, 70);
    const std::string text = report();
    EXPECT_EQ(text.rfind("native_watch_site writes=71 addresses=64 first=0x08800000 deltas=1,-1, | ", 0), 0u) << text;
    EXPECT_EQ(text.find(" at="), std::string::npos) << text;
}

TEST(WriteWatch, StoresBeforeTheDelayAreIgnored) {
    orv::install_write_watch();
    strata::GuestMemory memory(strata::GuestMemory::kRamSize32);
    store_five(memory);
    EXPECT_EQ(report(), "");
}

TEST(WriteWatch, MalformedDelayIsRefusedWhenInstalled) {
    try {
        orv::install_write_watch();
        FAIL() << "accepted";
    } catch (const std::invalid_argument &error) {
        EXPECT_STREQ(error.what(), std::getenv("EXPECT_ERROR"));
    }
}

} // namespace
