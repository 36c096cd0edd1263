// libFuzzer target: the program analysis over whatever executable the loader
// accepts, as strata_scan and strata_gen run it. Every failure must be a
// strata::Error.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "strata/analysis/analysis.hpp"
#include "tests/fuzz/guest_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::optional<strata::Elf32Image> image = fuzz::parse(data, size);
    // No input is skipped: the loader's header bounds and the analysis's
    // linear sweeps and shared walks keep every input cheap.
    if (!image) return 0;
    strata::GuestMemory &memory = fuzz::guest_memory();
    if (fuzz::load(memory, *image)) {
        try {
            (void)strata::analyze_program(*image, memory, fuzz::kBase, strata::kDefaultInstructionLimit, std::nullopt);
        } catch (const strata::Error &) {
        }
    }
    fuzz::scrub(memory, *image);
    return 0;
}
