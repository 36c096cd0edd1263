#pragma once

// What the fuzz targets over guest executables share: one guest memory for the
// whole run and the scrub that restores it between inputs.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "strata/elf_image.hpp"
#include "strata/error.hpp"
#include "strata/guest_memory"

namespace fuzz {

inline constexpr std::uint32_t kBase = 0x08804000;
inline constexpr std::uint32_t kRam = 0x2000000;
inline strata::GuestMemory &guest_memory() {
    // One memory for the whole run: building 32 MiB per input would dominate
    // the time. scrub() puts back the zeros after each input.
    static strata::GuestMemory memory(kRam);
    return memory;
}

// Puts back the zeros wherever load_and_relocate may have written non-zero
// bytes (segment file data and relocation targets), so every input starts
// from the same all-zero memory. Zero-filled tails need nothing.
inline void scrub(strata::GuestMemory &memory, const strata::Elf32Image &image) {
    const auto clear = [&](std::uint32_t address, std::uint64_t size) {
        if (memory.contains(address, size)) memory.zero(address, size);
    };
    for (std::size_t i = 0; i < image.segments().size(); ++i) {
        const strata::ElfSegment &segment = image.segments()[i];
        if (segment.type != strata::kElfSegmentLoad) continue;
        const std::uint32_t address = image.segment_runtime_address(i, kBase);
        clear(address, segment.filesz);
    }
    // Relocation targets, section by section up to the first malformed one
    // (where apply_relocations stopped).
    const std::vector<std::uint32_t> seg = image.segment_runtime_addresses(kBase);
    for (const strata::ElfSection &section : image.sections()) {
        if (section.type != strata::kElfSectionPspRelocation) continue;
        if (section.size % 8 != 0) break;
        if (section.size == 0) continue;
        const auto table = image.checked_span(section.offset, section.size);
        for (std::size_t at = 0; at + 8 <= table.size(); at += 8) {
            const std::uint32_t offset =
                table[at] | table[at + 1] << 8 | table[at + 2] << 16 | static_cast<std::uint32_t>(table[at + 3]) << 24;
            const std::uint32_t offset_segment = table[at + 5];
            if (offset_segment < seg.size()) clear(offset + seg[offset_segment], 4);
        }
    }
}

// Parses the input; nothing when the loader refuses it.
inline std::optional<strata::Elf32Image> parse(const std::uint8_t *data, std::size_t size) {
    try {
        return strata::Elf32Image::from_bytes(std::vector<std::uint8_t>(data, data + size), "fuzz-input");
    } catch (const strata::Error &) {
        return std::nullopt;
    }
}

// Loads and relocates at kBase; false when the loader refused (memory may
// then be partly written, as the loader leaves it).
inline bool load(strata::GuestMemory &memory, const strata::Elf32Image &image) {
    try {
        (void)image.load_and_relocate(memory, kBase);
        return true;
    } catch (const strata::Error &) {
        return false;
    }
}

} // namespace fuzz
