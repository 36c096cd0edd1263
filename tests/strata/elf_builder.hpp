/*
 * Serialises chained segment and section descriptions into a 32-bit little-endian ELF image.
 * build() works in one forward pass over a growing vector: the vector's size just before a data
 * block is appended becomes that block's file offset, and the put helpers write the header fields
 * around it. The builder itself is left unchanged, so building twice gives the same bytes.
 * Overrides change only the number stored in a header, never where the data is placed.
 */
#pragma once

// Builds ELF files byte by byte, including malformed ones that no linker would
// write. Layout: header, program headers, segment data, section data, name
// table, section headers. Every offset and size the builder fills in can be
// overridden, and the result is a plain byte vector that tests may patch.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace strata::test {

using Bytes = std::vector<std::uint8_t>;

// Grows the vector when the field ends beyond it, so one call can either patch or append. Skipped
// bytes become zero: writing at 4 into 3 bytes gives size 6 with byte 3 zero.
inline void put16(Bytes &bytes, std::size_t at, std::uint16_t value) {
    if (bytes.size() < at + 2) bytes.resize(at + 2);
    bytes[at] = static_cast<std::uint8_t>(value);
    bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

inline void put32(Bytes &bytes, std::size_t at, std::uint32_t value) {
    if (bytes.size() < at + 4) bytes.resize(at + 4);
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline Bytes words(std::initializer_list<std::uint32_t> values) {
    Bytes bytes;
    // The size is passed by value before the vector grows, so each word lands directly after the
    // last: 0x11223344 is stored as 44 33 22 11.
    for (std::uint32_t v : values) put32(bytes, bytes.size(), v);
    return bytes;
}

// One PSP relocation entry: info bits 0-3 type, 8-15 offset segment, 16-23
// address segment.
struct Reloc {
    std::uint32_t offset;
    std::uint32_t type;
    std::uint32_t offset_segment = 0;
    std::uint32_t address_segment = 0;
};

inline Bytes relocs(std::initializer_list<Reloc> entries) {
    Bytes bytes;
    for (const Reloc &r : entries) {
        put32(bytes, bytes.size(), r.offset);
        // Type 2 with both segments 1 gives 0x00010102. Nothing is masked, so an offset segment
        // above 255 spills into the address segment bits.
        put32(bytes, bytes.size(), r.type | (r.offset_segment << 8) | (r.address_segment << 16));
    }
    return bytes;
}

// Header field offsets, for patching built files.
namespace elf_field {
inline constexpr std::size_t kClass = 4, kEncoding = 5, kType = 16, kMachine = 18, kEntry = 24, kPhOffset = 28,
                             kShOffset = 32, kPhEntrySize = 42, kPhCount = 44, kShEntrySize = 46, kShCount = 48,
                             kShNameIndex = 50;
}

struct ElfBuilder {
    struct Segment {
        std::uint32_t type = 1;
        std::uint32_t vaddr = 0;
        std::uint32_t paddr = 0;
        Bytes data{};
        // Falls back to the data size even when filesz is overridden; set it larger for memory
        // that has no bytes in the file.
        std::optional<std::uint32_t> memsz{}; // default: data size
        std::optional<std::uint32_t> offset{};
        std::optional<std::uint32_t> filesz{};
        std::uint32_t flags = 5;
        // Only recorded in the program header: build() does not pad the data to this alignment.
        std::uint32_t align = 16;
    };
    struct Section {
        std::string name{};
        std::uint32_t type = 1;
        std::uint32_t addr = 0;
        Bytes data{};
        // Set this with empty data to describe a section that occupies no file bytes.
        std::optional<std::uint32_t> size{}; // default: data size
        std::optional<std::uint32_t> offset{};
        std::uint32_t flags = 2;
        std::uint32_t link = 0;
        std::uint32_t info = 0;
        std::uint32_t addralign = 4;
        std::uint32_t entsize = 0;
    };

    std::uint16_t type = 2; // executable; 0xFFA0 for a PRX
    std::uint32_t entry = 0;
    std::vector<Segment> segments;
    std::vector<Section> sections; // a null section 0 and ".shstrtab" are added around them

    ElfBuilder &prx() {
        type = 0xFFA0;
        return *this;
    }
    ElfBuilder &segment(Segment s) {
        segments.push_back(std::move(s));
        return *this;
    }
    // The first section added gets index 1, because build() puts the null section before it; link
    // and info values must count that way.
    ElfBuilder &section(Section s) {
        sections.push_back(std::move(s));
        return *this;
    }

    Bytes build() const {
        // 52 bytes is the size of an ELF32 header; fields not written below stay zero.
        Bytes out(52, 0);
        out[0] = 0x7F;
        out[1] = 'E';
        out[2] = 'L';
        out[3] = 'F';
        out[elf_field::kClass] = 1;
        out[elf_field::kEncoding] = 1;
        out[6] = 1;
        put16(out, elf_field::kType, type);
        // Machine 8 is MIPS.
        put16(out, elf_field::kMachine, 8);
        put32(out, 20, 1);
        put32(out, elf_field::kEntry, entry);
        put16(out, 40, 52);
        put16(out, elf_field::kPhEntrySize, 32);
        put16(out, elf_field::kPhCount, static_cast<std::uint16_t>(segments.size()));
        put16(out, elf_field::kShEntrySize, 40);

        const std::size_t ph_offset = out.size();
        put32(out, elf_field::kPhOffset, segments.empty() ? 0 : static_cast<std::uint32_t>(ph_offset));
        // The whole program header table is reserved before any data, so with one segment the data
        // starts at 52 + 32 = 84.
        out.resize(ph_offset + 32 * segments.size(), 0);
        for (std::size_t i = 0; i < segments.size(); ++i) {
            const Segment &s = segments[i];
            const auto data_offset = static_cast<std::uint32_t>(out.size());
            out.insert(out.end(), s.data.begin(), s.data.end());
            const std::size_t at = ph_offset + 32 * i;
            const auto size = static_cast<std::uint32_t>(s.data.size());
            put32(out, at + 0, s.type);
            put32(out, at + 4, s.offset.value_or(data_offset));
            put32(out, at + 8, s.vaddr);
            put32(out, at + 12, s.paddr);
            put32(out, at + 16, s.filesz.value_or(size));
            put32(out, at + 20, s.memsz.value_or(size));
            put32(out, at + 24, s.flags);
            put32(out, at + 28, s.align);
        }

        std::vector<Section> all;
        all.push_back(Section{.type = 0, .flags = 0, .addralign = 0});
        all.insert(all.end(), sections.begin(), sections.end());
        // The leading zero byte makes offset 0 the empty name, which unnamed sections share.
        Bytes names(1, 0);
        std::vector<std::uint32_t> name_offsets;
        // Must be added before the name loop so that its own name gets into the table. With one
        // ".text" section the offsets are 1 and 7, and the table is 17 bytes long.
        all.push_back(Section{.name = ".shstrtab", .type = 3, .flags = 0, .addralign = 1});
        for (const Section &s : all) {
            name_offsets.push_back(s.name.empty() ? 0 : static_cast<std::uint32_t>(names.size()));
            if (!s.name.empty()) {
                names.insert(names.end(), s.name.begin(), s.name.end());
                names.push_back(0);
            }
        }
        // The table is complete only now, and it has to be in place before the data offsets are
        // taken below.
        all.back().data = names;

        std::vector<std::uint32_t> data_offsets;
        for (const Section &s : all) {
            data_offsets.push_back(static_cast<std::uint32_t>(out.size()));
            out.insert(out.end(), s.data.begin(), s.data.end());
        }
        while (out.size() % 4 != 0) out.push_back(0);
        const auto sh_offset = static_cast<std::uint32_t>(out.size());
        put32(out, elf_field::kShOffset, sh_offset);
        put16(out, elf_field::kShCount, static_cast<std::uint16_t>(all.size()));
        // The name table is always the last section: without user sections the count is 2 and this
        // index is 1.
        put16(out, elf_field::kShNameIndex, static_cast<std::uint16_t>(all.size() - 1));
        for (std::size_t i = 0; i < all.size(); ++i) {
            const Section &s = all[i];
            const std::size_t at = out.size();
            // Gives the null section offset 0 instead of the current file position; an explicit
            // offset still wins.
            const bool empty = s.type == 0 && s.data.empty();
            put32(out, at + 0, name_offsets[i]);
            put32(out, at + 4, s.type);
            put32(out, at + 8, s.flags);
            put32(out, at + 12, s.addr);
            put32(out, at + 16, s.offset.value_or(empty ? 0 : data_offsets[i]));
            put32(out, at + 20, s.size.value_or(static_cast<std::uint32_t>(s.data.size())));
            put32(out, at + 24, s.link);
            put32(out, at + 28, s.info);
            put32(out, at + 32, s.addralign);
            put32(out, at + 36, s.entsize);
        }
        return out;
    }
};

} // namespace strata::test
