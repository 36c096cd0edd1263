#pragma once

// PSP module metadata read from a loaded executable: the module-info record and
// the import table. Elf32Image::find_module_info and Elf32Image::scan_imports
// (strata/elf_image.hpp) produce these records.

#include <array>
#include <cstdint>
#include <string>

namespace strata {

// The 52-byte module-info record as it lies in guest memory.
struct PspModuleInfo {
    std::uint16_t attributes = 0;
    // Bytes at record offsets 2 and 3, in that order.
    std::array<std::uint8_t, 2> version{};
    std::string name;
    std::uint32_t gp = 0;
    std::uint32_t export_top = 0;
    std::uint32_t export_end = 0;
    // Import table bounds: start inclusive, end exclusive.
    std::uint32_t stub_top = 0;
    std::uint32_t stub_end = 0;
    // Guest address of the record itself.
    std::uint32_t address = 0;
};

// One imported system function.
struct PspImport {
    std::string module;
    std::uint32_t nid = 0;
    // Guest address of the function's 8-byte stub.
    std::uint32_t stub_address = 0;

    friend bool operator==(const PspImport &, const PspImport &) = default;
};

inline constexpr std::uint32_t kPspModuleInfoSize = 52;

} // namespace strata
