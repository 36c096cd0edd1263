// libFuzzer target: arbitrary bytes through the executable loader, the PSP
// relocations and the module metadata readers. Every failure must be a
// strata::Error; anything else (a crash, an over-read, undefined behaviour)
// is a finding.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "tests/fuzz/guest_fuzz.hpp"

namespace {

// A table may legitimately list millions of imports (entries may share their
// NID and stub tables); past this the input only measures the allocator.
constexpr std::uint64_t kImportLimit = 1u << 20;

// The functions the table declares, counted up to the first entry at which
// scan_imports would stop anyway (outside memory or a name that cannot be read).
std::uint64_t declared_import_count(const strata::GuestMemory &memory, const strata::PspModuleInfo &info) {
    std::uint64_t total = 0;
    for (std::uint64_t p = info.stub_top; p < info.stub_end;) {
        const auto at = static_cast<std::uint32_t>(p);
        if (!memory.contains(at, 20) || !memory.contains(memory.load32(at), 1)) break;
        total += memory.load16(at + 10);
        const std::uint8_t length = memory.load8(at + 8);
        p += length < 6 ? 20 : length * 4u;
    }
    return total;
}

void exercise(strata::GuestMemory &memory, const strata::Elf32Image &image) {
    (void)image.runtime_entry(fuzz::kBase);
    try {
        (void)image.read_word_at_vaddr(image.entry());
    } catch (const strata::Error &) {
    }
    // Partly loaded memory is still read below, as a caller that ignored the error would.
    (void)fuzz::load(memory, image);
    const std::optional<strata::PspModuleInfo> info = image.find_module_info(memory, fuzz::kBase);
    if (info && declared_import_count(memory, *info) <= kImportLimit) {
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
