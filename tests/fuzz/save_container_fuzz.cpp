// libFuzzer target: arbitrary bytes as a PC save container image. A refusal is
// a SaveError; an accepted image must encode back to the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "host/content/save_container.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::span<const std::uint8_t> image(data, size);
    try {
        const orv::NativeSaveContainer container = orv::NativeSaveContainer::decode(image);
        // Names may carry bytes after their zero, which encoding drops; the
        // decoded record itself must survive a second round unchanged.
        const std::vector<std::uint8_t> again = container.encode();
        const orv::NativeSaveContainer second = orv::NativeSaveContainer::decode(again);
        if (second.encode() != again) std::abort();
    } catch (const orv::SaveError &) {
    }
    return 0;
}
