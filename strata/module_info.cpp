/*
 * Locates the module info record in guest memory and walks the import stub table it points to,
 * giving one flat entry per imported function. The record is sought by section name first and, for
 * a PRX, then through a file offset kept in a segment header. The walk takes its bounds from that
 * record, so the lookup must come first. A record that cannot be found gives an empty result,
 * while a malformed import table throws.
 */
#include "strata/module_info.hpp"

#include "strata/elf_image.hpp"
#include "strata/error.hpp"
#include "strata/guest_memory"
#include "strata/hex.hpp"

#include <string>

namespace strata {
namespace {

constexpr std::uint64_t kImportEntryMinSize = 20;
constexpr std::uint64_t kModuleNameSize = 28;
constexpr std::uint64_t kLibraryNameLimit = 128;
// The game imports 228 functions; every library of the system together exports
// a few thousand. Entries that declare more (over shared NID and stub tables)
// would only multiply the registry and the wrappers the tools write.
constexpr std::uint64_t kMaxImports = 65536;

bool is_module_info_section(const ElfSection &section) {
    return section.name == ".sceModuleInfo" || section.name == ".rodata.sceModuleInfo";
}

} // namespace

std::optional<PspModuleInfo> Elf32Image::find_module_info(const GuestMemory &memory, std::uint32_t base) const {
    std::optional<std::uint32_t> address;
    for (const ElfSection &section : sections_) {
        if (is_module_info_section(section)) {
            if (section.size >= kPspModuleInfoSize) {
                address = section_runtime_address(section, base);
            }
            // The first section with a matching name ends the search even when it is too small; a
            // PRX then still gets the segment lookup below.
            break;
        }
    }
    if (!address && is_psp_prx()) {
        // A PRX names the record's file offset in the first loadable
        // segment's paddr.
        const ElfSegment *first_load = nullptr;
        for (const ElfSegment &segment : segments_) {
            if (segment.type == kElfSegmentLoad) {
                first_load = &segment;
                break;
            }
        }
        if (first_load == nullptr) {
            return std::nullopt;
        }
        // The top bit is not part of the offset: 0x80001000 means file offset 0x1000.
        const std::uint64_t file_offset = first_load->paddr & 0x7FFFFFFFu;
        for (std::size_t i = 0; i < segments_.size() && !address; ++i) {
            const ElfSegment &segment = segments_[i];
            // The whole record must lie in the segment's file bytes. Testing the offset first
            // keeps the unsigned subtraction from wrapping.
            if (segment.type != kElfSegmentLoad || segment.offset > file_offset ||
                (file_offset - segment.offset) + kPspModuleInfoSize > segment.filesz) {
                continue;
            }
            // Summed in 64 bits so that an address past the 32-bit range is rejected instead of
            // wrapping to a low one.
            const std::uint64_t record =
                std::uint64_t{segment_runtime_address(i, base)} + (file_offset - segment.offset);
            if (record > 0xFFFFFFFFu) {
                return std::nullopt;
            }
            address = static_cast<std::uint32_t>(record);
        }
    }
    if (!address || !memory.contains(*address, kPspModuleInfoSize)) {
        return std::nullopt;
    }

    const std::uint32_t at = *address;
    PspModuleInfo info;
    // A name that fills all 28 bytes needs no terminating zero.
    for (std::uint32_t i = 0; i < kModuleNameSize; ++i) {
        const std::uint8_t byte = memory.load8(at + 4 + i);
        if (byte == 0) {
            break;
        }
        info.name.push_back(static_cast<char>(byte));
    }
    info.attributes = memory.load16(at);
    info.version = {memory.load8(at + 2), memory.load8(at + 3)};
    info.gp = memory.load32(at + 32);
    info.export_top = memory.load32(at + 36);
    info.export_end = memory.load32(at + 40);
    info.stub_top = memory.load32(at + 44);
    info.stub_end = memory.load32(at + 48);
    info.address = at;
    return info;
}

std::vector<PspImport> Elf32Image::scan_imports(const GuestMemory &memory, const PspModuleInfo &info) const {
    std::vector<PspImport> imports;
    std::uint32_t p = info.stub_top;
    if (p >= info.stub_end) {
        return imports;
    }
    for (;;) {
        if (!memory.contains(p, kImportEntryMinSize)) {
            throw Error("Invalid PSP import stub table at " + hex32(p));
        }
        const std::uint32_t name_address = memory.load32(p);
        const std::uint8_t length_words = memory.load8(p + 8);
        const std::uint16_t count = memory.load16(p + 10);
        const std::uint32_t nid_table = memory.load32(p + 12);
        const std::uint32_t stub_table = memory.load32(p + 16);

        // The length byte counts 4-byte words: 6 gives 24 bytes, while 0 to 5 all give 20. The
        // result is never zero, so the walk always advances.
        const std::uint64_t length = length_words < 6 ? kImportEntryMinSize : std::uint64_t{length_words} * 4;
        const std::uint64_t next = std::uint64_t{p} + length;
        // An entry may end exactly at stub_end but not beyond it. The 64-bit sum also catches
        // 0xFFFFFFF0 + 20, which would wrap to 4.
        if (next > 0xFFFFFFFFu || next > info.stub_end) {
            throw Error("Corrupt PSP import table length at " + hex32(p));
        }
        std::string library = memory.read_c_string(name_address, kLibraryNameLimit);
        if (!memory.contains(nid_table, std::uint64_t{count} * 4)) {
            throw Error("PSP import NID table outside RAM");
        }
        if (!memory.contains(stub_table, std::uint64_t{count} * 8)) {
            throw Error("PSP import stub table outside RAM");
        }
        // The limit covers the running total of all entries and is tested before this entry's
        // functions are added.
        if (imports.size() + count > kMaxImports) {
            throw Error("PSP import table declares more than " + std::to_string(kMaxImports) + " functions at " +
                        hex32(p));
        }
        for (std::uint32_t i = 0; i < count; ++i) {
            // NIDs are 4 bytes apart and stubs 8, so function 3 reads its NID at +12 and has its
            // stub at +24.
            imports.push_back({library, memory.load32(nid_table + 4 * i), stub_table + 8 * i});
        }
        if (next >= info.stub_end) {
            break;
        }
        p = static_cast<std::uint32_t>(next);
    }
    return imports;
}

} // namespace strata
