// libFuzzer target: the program analysis over whatever executable the loader
// accepts, as strata_scan and strata_gen run it. Every failure must be a
// strata::Error.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "strata/analysis/analysis.hpp"
#include "tests/fuzz/guest_fuzz.hpp"

namespace {

// The analysis reads every word of the code it is told about, once per range
// that covers it, so a small input declaring hundreds of overlapping 32 MiB
// sections only measures that linear cost. Such inputs are skipped.
constexpr std::uint64_t kMaxDeclaredCode = 4u << 20;

bool declares_little_code(const strata::Elf32Image &image) {
    constexpr std::uint32_t kSectionExecutable = 4;
    constexpr std::uint32_t kSegmentExecutable = 1;
    std::uint64_t total = 0;
    for (const strata::ElfSection &section : image.sections())
        if ((section.flags & kSectionExecutable) != 0) total += section.size;
    for (const strata::ElfSegment &segment : image.segments())
        if ((segment.flags & kSegmentExecutable) != 0) total += segment.memsz;
    return total <= kMaxDeclaredCode;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::optional<strata::Elf32Image> image = fuzz::parse(data, size);
    if (!image || !declares_little_code(*image)) return 0;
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
