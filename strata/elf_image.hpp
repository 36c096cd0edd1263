#pragma once

// A decrypted PSP executable (fixed-address ELF or relocatable PRX, MIPS
// little-endian) held in memory: validated headers, program and section
// headers, loading into guest memory and PSP relocations.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "strata/module_info.hpp"

namespace strata {

class GuestMemory;

// A program header as stored.
struct ElfSegment {
    std::uint32_t type = 0;
    std::uint32_t offset = 0;
    std::uint32_t vaddr = 0;
    std::uint32_t paddr = 0;
    std::uint32_t filesz = 0;
    std::uint32_t memsz = 0;
    std::uint32_t flags = 0;
    std::uint32_t align = 0;
};

// A section header with its name resolved.
struct ElfSection {
    std::string name;
    std::uint32_t type = 0;
    std::uint32_t flags = 0;
    std::uint32_t addr = 0;
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
    std::uint32_t link = 0;
    std::uint32_t info = 0;
    std::uint32_t addralign = 0;
    std::uint32_t entsize = 0;
};

// One entry of a PSP relocation section, resolved against a load base.
struct PspRelocationSite {
    std::uint32_t address = 0; // relocated target address
    std::uint32_t type = 0;    // relocation type, 4 bits
    std::uint32_t offset_segment = 0;
    std::uint32_t address_segment = 0;

    friend bool operator==(const PspRelocationSite &, const PspRelocationSite &) = default;
};

// What apply_relocations did; all zero for an image that is not a PRX.
struct RelocationStats {
    std::uint32_t total = 0;
    std::uint32_t r_mips_32 = 0;
    std::uint32_t r_mips_26 = 0;
    std::uint32_t r_mips_hi16 = 0;
    std::uint32_t r_mips_lo16 = 0;
    std::uint32_t unsupported = 0;
    std::uint32_t invalid = 0;

    friend bool operator==(const RelocationStats &, const RelocationStats &) = default;
};

inline constexpr std::uint16_t kElfTypePspPrx = 0xFFA0;
inline constexpr std::uint32_t kElfSegmentLoad = 1;
inline constexpr std::uint32_t kElfSectionNoBits = 8;
inline constexpr std::uint32_t kElfSectionPspRelocation = 0x700000A0;

class Elf32Image {
public:
    // Both throw strata::Error when the file is unreadable or malformed.
    static Elf32Image from_file(const std::filesystem::path &path);
    static Elf32Image from_bytes(std::vector<std::uint8_t> bytes, std::string source_name);

    // Images are moved or held by their owner, never copied.
    Elf32Image(const Elf32Image &) = delete;
    Elf32Image &operator=(const Elf32Image &) = delete;
    Elf32Image(Elf32Image &&) noexcept = default;
    Elf32Image &operator=(Elf32Image &&) noexcept = default;
    ~Elf32Image() = default;

    std::uint32_t entry() const { return entry_; }
    std::uint16_t type() const { return type_; }
    const std::vector<std::uint8_t> &bytes() const { return bytes_; }
    const std::vector<ElfSegment> &segments() const { return segments_; }
    const std::vector<ElfSection> &sections() const { return sections_; }
    const std::string &source_name() const { return source_name_; }

    bool is_psp_prx() const { return type_ == kElfTypePspPrx; }
    // Link-time addresses moved by the base for a PRX, unchanged otherwise.
    std::uint32_t runtime_entry(std::uint32_t base) const;
    std::uint32_t segment_runtime_address(std::size_t segment_index, std::uint32_t base) const;
    std::vector<std::uint32_t> segment_runtime_addresses(std::uint32_t base) const;
    std::uint32_t section_runtime_address(const ElfSection &section, std::uint32_t base) const;

    // The file bytes [offset, offset + size); a size of all ones means up to
    // the end. Throws when the range does not lie in the file.
    std::span<const std::uint8_t> checked_span(std::uint64_t offset, std::uint64_t size) const;

    void load_into(GuestMemory &memory, std::uint32_t base) const;
    RelocationStats apply_relocations(GuestMemory &memory, std::uint32_t base) const;
    RelocationStats load_and_relocate(GuestMemory &memory, std::uint32_t base) const;
    std::vector<PspRelocationSite> relocation_sites(std::uint32_t base) const;

    // The word stored in the file for a link-time address (no base, no relocation).
    std::uint32_t read_word_at_vaddr(std::uint32_t address) const;

    // Module metadata, read from guest memory after load_and_relocate
    // (defined in module_info.cpp).
    std::optional<PspModuleInfo> find_module_info(const GuestMemory &memory, std::uint32_t base) const;
    std::vector<PspImport> scan_imports(const GuestMemory &memory, const PspModuleInfo &info) const;

private:
    Elf32Image(std::vector<std::uint8_t> bytes, std::string source_name);
    void parse();
    std::span<const std::uint8_t> relocation_entries(const ElfSection &section) const;

    std::vector<std::uint8_t> bytes_;
    std::string source_name_;
    std::uint16_t type_ = 0;
    std::uint32_t entry_ = 0;
    std::vector<ElfSegment> segments_;
    std::vector<ElfSection> sections_;
};

} // namespace strata
