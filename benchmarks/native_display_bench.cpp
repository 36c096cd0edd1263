// Frame-buffer conversion of one 480 x 272 frame in each pixel format, through
// the direct paths (tables, word shuffle) and the per-pixel fallback; the
// "frames/s" counter is per core (one thread converts). Then present to screen:
// a converted frame handed to the game window until the UI thread has painted
// it, under SDL's offscreen driver unless the environment names another.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>

#include "host/graphics/native_display.hpp"

namespace {

struct Fixture {
    strata::GuestMemory memory{0x2000000u};
    orv::NativeDisplay display{memory, false};
    Fixture() {
        std::mt19937 random(1);
        std::vector<std::uint8_t> bytes(0x200000);
        for (auto &b : bytes) {
            b = static_cast<std::uint8_t>(random());
        }
        memory.copy_in(strata::GuestMemory::kVramBase, bytes);
        (void)orv::NativeDisplay::bgra_tables();
    }
};

Fixture &fixture() {
    static Fixture f;
    return f;
}

// format in range(0), direct (1) or across the end of a VRAM repeat (0).
void BM_PixelsInto(benchmark::State &state) {
    Fixture &f = fixture();
    const auto format = static_cast<std::uint32_t>(state.range(0));
    const std::uint32_t address =
        state.range(1) != 0 ? strata::GuestMemory::kVramBase : strata::GuestMemory::kVramBase + 0x200000u - 0x20000u;
    std::vector<std::uint32_t> pixels;
    for (auto _ : state) {
        f.display.pixels_into({address, 512, format, 0}, pixels);
        benchmark::DoNotOptimize(pixels.data());
        benchmark::ClobberMemory();
    }
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_PixelsInto)->ArgNames({"format", "direct"})->ArgsProduct({{0, 1, 2, 3}, {1}});
BENCHMARK(BM_PixelsInto)->ArgNames({"format", "direct"})->ArgsProduct({{0, 3}, {0}});

// The window's client area is 960 x 544: the frame is scaled twice.
void BM_PresentToScreen(benchmark::State &state) {
    Fixture &f = fixture();
    orv::EncorePreferences::fps = state.range(0) != 0;
    orv::NativeWindow window;
    std::vector<std::uint32_t> pixels;
    f.display.pixels_into({strata::GuestMemory::kVramBase, 512, 3, 0}, pixels);
    for (auto _ : state) {
        window.present(pixels, 480, 272, true, 0);
        orv::NativeWindow::sync();
    }
    state.counters["presents/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The round trip of one task through the UI thread's event queue, the floor
// under every present-to-screen figure.
void BM_UiRoundTrip(benchmark::State &state) {
    orv::NativeWindow window;
    for (auto _ : state) {
        orv::NativeWindow::sync();
    }
}

BENCHMARK(BM_UiRoundTrip)->UseRealTime();
BENCHMARK(BM_PresentToScreen)->ArgName("fps_box")->Arg(0)->Arg(1)->UseRealTime();

} // namespace

int main(int argc, char **argv) {
    setenv("SDL_VIDEODRIVER", "offscreen", 0);
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
