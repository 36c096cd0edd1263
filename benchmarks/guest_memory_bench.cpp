// Cost of generated code's RAM access against a plain host pointer access over
// the same random address sequence.

#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>

#include "strata/guest_memory"

namespace {

// Each benchmark loads or stores one 32-bit word per iteration, in three forms: a memcpy on the
// host pointer, the access methods of GuestMemory, and those of its AotFastView. All share one
// memory object and one address table, both built on first use and fetched before the timed loop.
// Entry i of the guest and host tables names the same word, so the forms differ only in how they
// reach it.
constexpr std::size_t kAddresses = 4096; // power of two: the index wraps with a mask
constexpr std::uint32_t kWindow = 0x100000u;

// Guest addresses in a 1 MiB window of RAM (cache-resident) with random mirror
// bits, and the matching host offsets, so every variant does one table load
// and the guest ones really mask, subtract and compare.
struct Addresses {
    std::array<std::uint32_t, kAddresses> guest{};
    std::array<std::uint32_t, kAddresses> host{};
    Addresses() {
        std::mt19937 random(42);
        for (std::size_t i = 0; i < kAddresses; ++i) {
            // kWindow - 4 is the mask 0xFFFFC: it aligns the offset to a word and keeps all four
            // bytes inside the window. A random 0x12345677 becomes 0x45674.
            host[i] = static_cast<std::uint32_t>(random()) & (kWindow - 4);
            // Three random bits land in bits 29 to 31; a draw of 5 sets 0xA0000000.
            guest[i] = (strata::GuestMemory::kRamBase + host[i]) | ((static_cast<std::uint32_t>(random()) & 7u) << 29);
        }
    }
};

const Addresses &addresses() {
    static const Addresses a;
    return a;
}

strata::GuestMemory &memory() {
    // 32 MiB, well above the window. Stores from one benchmark stay visible to the later ones.
    static strata::GuestMemory m(0x2000000u);
    return m;
}

void BM_plain_load32(benchmark::State &state) {
    std::uint8_t *host = memory().bytes();
    const std::uint32_t *offsets = addresses().host.data();
    std::size_t i = 0;
    for (auto _ : state) {
        std::uint32_t value;
        // The mask wraps the growing index: 4097 reads entry 1.
        std::memcpy(&value, host + offsets[i++ & (kAddresses - 1)], 4);
        // Keeps the otherwise unused load from being removed.
        benchmark::DoNotOptimize(value);
    }
}

void BM_aot_load32(benchmark::State &state) {
    strata::GuestMemory &m = memory();
    const std::uint32_t *guest = addresses().guest.data();
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(m.aot_load32(guest[i++ & (kAddresses - 1)]));
    }
}

void BM_view_aot_load32(benchmark::State &state) {
    // Taken once, so the loop does not include the cost of obtaining the view.
    strata::GuestMemory::AotFastView view = memory().aot_fast_view();
    const std::uint32_t *guest = addresses().guest.data();
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(view.aot_load32(guest[i++ & (kAddresses - 1)]));
    }
}

void BM_plain_store32(benchmark::State &state) {
    std::uint8_t *host = memory().bytes();
    const std::uint32_t *offsets = addresses().host.data();
    std::size_t i = 0;
    for (auto _ : state) {
        // Read before i advances, so the value stored matches the index used.
        const auto value = static_cast<std::uint32_t>(i);
        std::memcpy(host + offsets[i++ & (kAddresses - 1)], &value, 4);
        // Forces the store to be carried out in each iteration, since memory counts as read here.
        benchmark::ClobberMemory();
    }
}

void BM_aot_store32(benchmark::State &state) {
    strata::GuestMemory &m = memory();
    const std::uint32_t *guest = addresses().guest.data();
    std::size_t i = 0;
    for (auto _ : state) {
        const auto value = static_cast<std::uint32_t>(i);
        m.aot_store32(guest[i++ & (kAddresses - 1)], value);
        benchmark::ClobberMemory();
    }
}

void BM_view_aot_store32(benchmark::State &state) {
    strata::GuestMemory::AotFastView view = memory().aot_fast_view();
    const std::uint32_t *guest = addresses().guest.data();
    std::size_t i = 0;
    for (auto _ : state) {
        const auto value = static_cast<std::uint32_t>(i);
        view.aot_store32(guest[i++ & (kAddresses - 1)], value);
        benchmark::ClobberMemory();
    }
}

BENCHMARK(BM_plain_load32);
BENCHMARK(BM_aot_load32);
BENCHMARK(BM_view_aot_load32);
BENCHMARK(BM_plain_store32);
BENCHMARK(BM_aot_store32);
BENCHMARK(BM_view_aot_store32);

} // namespace

BENCHMARK_MAIN();
