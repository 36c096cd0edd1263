#pragma once
// Function and object symbols of a loaded test executable, read from its ELF symbol table, so
// expectations can name code by symbol instead of by address.

#include <cstdint>
#include <map>
#include <string>

#include "strata/elf_image.hpp"

namespace strata::test {

struct ElfSymbol {
    std::uint32_t address = 0; // run-time address for the load base
    std::uint32_t size = 0;
};

// The first definition of each name wins; section and file symbols are left out.
inline std::map<std::string, ElfSymbol> elf_symbols(const Elf32Image &image, std::uint32_t base) {
    constexpr std::uint32_t kSymtab = 2, kEntrySize = 16, kSectionSymbol = 3, kFileSymbol = 4;
    const auto &bytes = image.bytes();
    auto u32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(bytes.at(at) | bytes.at(at + 1) << 8 | bytes.at(at + 2) << 16) |
               static_cast<std::uint32_t>(bytes.at(at + 3)) << 24;
    };
    std::map<std::string, ElfSymbol> symbols;
    const auto &sections = image.sections();
    for (const ElfSection &table : sections) {
        if (table.type != kSymtab || table.link >= sections.size()) continue;
        const ElfSection &names = sections[table.link];
        for (std::uint32_t at = table.offset; at + kEntrySize <= table.offset + table.size; at += kEntrySize) {
            const std::uint32_t kind = bytes.at(at + 12) & 0xFu;
            const std::uint16_t section_index = static_cast<std::uint16_t>(bytes.at(at + 14) | bytes.at(at + 15) << 8);
            if (kind == kSectionSymbol || kind == kFileSymbol || section_index == 0) continue;
            std::string name;
            for (std::size_t c = names.offset + u32(at); c < bytes.size() && bytes[c] != 0; ++c)
                name.push_back(static_cast<char>(bytes[c]));
            if (name.empty()) continue;
            // Absolute symbols (section index 0xFFF1) are not moved by the load base.
            const std::uint32_t value = u32(at + 4);
            const bool relocatable = image.is_psp_prx() && section_index != 0xFFF1;
            symbols.try_emplace(name, ElfSymbol{relocatable ? value + base : value, u32(at + 8)});
        }
    }
    return symbols;
}

} // namespace strata::test
