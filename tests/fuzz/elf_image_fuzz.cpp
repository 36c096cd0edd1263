// libFuzzer target: arbitrary bytes through the executable loader, the PSP
// relocations and the module metadata readers. Every failure must be a
// strata::Error; anything else (a crash, an over-read, undefined behaviour)
// is a finding.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "tests/fuzz/guest_fuzz.hpp"

namespace {

void exercise(strata::GuestMemory &memory, const strata::Elf32Image &image) {
    (void)image.runtime_entry(fuzz::kBase);
    try {
        (void)image.read_word_at_vaddr(image.entry());
    } catch (const strata::Error &) {
    }
    // Partly loaded memory is still read below, as a caller that ignored the error would.
    (void)fuzz::load(memory, image);
    const std::optional<strata::PspModuleInfo> info = image.find_module_info(memory, fuzz::kBase);
    // No input is skipped: the import bound of scan_imports keeps every table cheap.
    if (info) {
        try {
            (void)image.scan_imports(memory, *info);
        } catch (const strata::Error &) {
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::optional<strata::Elf32Image> image = fuzz::parse(data, size);
    if (!image) return 0;
    strata::GuestMemory &memory = fuzz::guest_memory();
    exercise(memory, *image);
    fuzz::scrub(memory, *image);
    return 0;
}
