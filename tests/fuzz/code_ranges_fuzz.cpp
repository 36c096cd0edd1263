// libFuzzer target: arbitrary bytes as an extra code range profile for one
// small loaded executable. Every failure must be a strata::Error; anything
// else is a finding, and so is an accepted profile whose islands
// are not executable afterwards.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "strata/analysis/analysis.hpp"
#include "tests/fuzz/guest_fuzz.hpp"
#include "tests/strata/elf_builder.hpp"

namespace {

using strata::test::Bytes;

constexpr std::uint32_t kData = fuzz::kBase + 0x1000;

// A code segment longer than its .text section (so profiles can name file
// bytes past it) and a data segment with a zero-filled tail.
struct Fixture {
    strata::Elf32Image image;
    std::vector<strata::ExecutableRange> ranges;

    Fixture() : image(strata::Elf32Image::from_bytes(build(), "code-ranges.elf")) {
        strata::GuestMemory &memory = fuzz::guest_memory();
        (void)image.load_and_relocate(memory, fuzz::kBase);
        ranges = strata::analyze_program(image, memory, fuzz::kBase, 16, std::nullopt).ranges;
    }

    static Bytes build() {
        strata::test::ElfBuilder b;
        b.entry = fuzz::kBase;
        b.segment({.vaddr = fuzz::kBase, .paddr = fuzz::kBase, .data = Bytes(0x100, 0), .flags = 5})
            .segment({.vaddr = kData, .paddr = kData, .data = Bytes(0x40, 0), .memsz = 0x100, .flags = 6})
            .section({.name = ".text",
                      .type = 1,
                      .addr = fuzz::kBase,
                      .data = {},
                      .size = 0x80,
                      .offset = 0x74,
                      .flags = 6});
        return b.build();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static const Fixture fixture;
    std::istringstream in(std::string(reinterpret_cast<const char *>(data), size));
    std::vector<strata::ExecutableRange> ranges = fixture.ranges;
    std::vector<std::uint32_t> islands;
    try {
        islands = strata::parse_extra_code_ranges(in, fixture.image, fuzz::guest_memory(), fuzz::kBase, ranges);
    } catch (const strata::Error &) {
        return 0;
    }
    for (const std::uint32_t island : islands) {
        if (!strata::is_executable_address(ranges, island)) std::abort();
    }
    return 0;
}
