/*
 * Turns the bytes of a PSP executable into checked program and section headers, then places its
 * segments in guest memory and patches them for a load base. from_file reads the file and hands
 * over to from_bytes, which parses before it returns an image, so later methods can rely on header
 * ranges already tested. Reads of file ranges go through checked_span, which throws instead of
 * running past the end. Relocation patches words already in guest memory, so load_into has to run
 * before apply_relocations; load_and_relocate keeps that order.
 */
#include "strata/elf_image.hpp"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>

#include "strata/error.hpp"
#include "strata/guest_memory"
#include "strata/hex.hpp"

namespace strata {
namespace {

constexpr std::uint64_t kElfHeaderSize = 52;
// Program and section headers may be declared larger than these sizes; the declared size is then
// the step from one entry to the next, and only these leading bytes are read.
constexpr std::uint64_t kProgramHeaderSize = 32;
constexpr std::uint64_t kSectionHeaderSize = 40;
constexpr std::uint64_t kRelocationEntrySize = 8;
constexpr std::uint64_t kToEnd = std::numeric_limits<std::uint64_t>::max();
// Far above any real PSP executable (a handful of program headers, a few dozen
// sections with short names), low enough that a small crafted file cannot
// multiply the work done per header: zero fills, code sweeps, relocations.
constexpr std::uint32_t kMaxProgramHeaders = 256;
constexpr std::uint32_t kMaxSectionHeaders = 4096;
// Sections may name the same bytes, so one long name can be copied once per section; the limit of
// 1,048,576 bytes is on the sum of the copies.
constexpr std::uint64_t kMaxSectionNameBytes = 1u << 20;

enum RelocationType : std::uint32_t {
    kRelMips32 = 2,
    kRelMipsRel32 = 3,
    kRelMips26 = 4,
    kRelMipsHi16 = 5,
    kRelMipsLo16 = 6,
};

std::uint16_t read16(std::span<const std::uint8_t> data, std::size_t at) {
    return static_cast<std::uint16_t>(data[at] | (data[at + 1] << 8));
}

std::uint32_t read32(std::span<const std::uint8_t> data, std::size_t at) {
    return static_cast<std::uint32_t>(data[at]) | (static_cast<std::uint32_t>(data[at + 1]) << 8) |
           (static_cast<std::uint32_t>(data[at + 2]) << 16) | (static_cast<std::uint32_t>(data[at + 3]) << 24);
}

// Copies bit 15 into the upper half: 0x8000 becomes 0xFFFF8000 and 0x7FFF stays as it is. Bits
// 16-31 are dropped first, so a whole instruction word can be passed.
std::uint32_t sign_extend16(std::uint32_t value) {
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(value & 0xFFFF)));
}

// The array of five is four magic bytes and a terminator that is not compared. memcmp is needed
// because one magic begins with a zero byte, where a string compare would stop.
bool starts_with(std::span<const std::uint8_t> data, const char (&magic)[5]) {
    return data.size() >= 4 && std::memcmp(data.data(), magic, 4) == 0;
}

} // namespace

Elf32Image::Elf32Image(std::vector<std::uint8_t> bytes, std::string source_name)
    : bytes_(std::move(bytes)), source_name_(std::move(source_name)) {}

Elf32Image Elf32Image::from_file(const std::filesystem::path &path) {
    const std::string name = path.string();
    // Only a regular file is opened: a directory opens as a stream on Linux
    // with an absurd end position, and a FIFO or device would block the open
    // or never end.
    std::error_code ignored;
    if (!std::filesystem::is_regular_file(path, ignored)) {
        throw Error("Cannot open PSP executable: " + name);
    }
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        throw Error("Cannot open PSP executable: " + name);
    }
    const std::streamoff size = in.tellg();
    // Also catches the -1 that tellg returns on failure, before the size is turned into an
    // unsigned length.
    if (size < 1) {
        throw Error("PSP executable is empty: " + name);
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    in.seekg(0);
    if (!in.read(reinterpret_cast<char *>(bytes.data()), size)) {
        throw Error("Failed reading PSP executable: " + name);
    }
    return from_bytes(std::move(bytes), name);
}

Elf32Image Elf32Image::from_bytes(std::vector<std::uint8_t> bytes, std::string source_name) {
    Elf32Image image(std::move(bytes), std::move(source_name));
    image.parse();
    return image;
}

// Returns a view into bytes_, not a copy, so it must not outlive that buffer. An offset equal to
// the file size is accepted with size 0 or kToEnd and gives an empty view.
std::span<const std::uint8_t> Elf32Image::checked_span(std::uint64_t offset, std::uint64_t size) const {
    const std::uint64_t file_size = bytes_.size();
    // The size is compared with the room left, never added to the offset, so no sum can wrap. In a
    // 100-byte file, offset 96 with size 8 fails because only 4 bytes remain.
    if (offset > file_size || (size != kToEnd && size > file_size - offset)) {
        throw Error("Truncated ELF structure in " + source_name_);
    }
    const std::uint64_t length = size == kToEnd ? file_size - offset : size;
    return std::span<const std::uint8_t>(bytes_).subspan(static_cast<std::size_t>(offset),
                                                         static_cast<std::size_t>(length));
}

void Elf32Image::parse() {
    if (starts_with(bytes_, "~PSP")) {
        throw Error("Encrypted/compressed ~PSP executable detected. Provide a decrypted ELF/PRX dump.");
    }
    if (starts_with(bytes_, "\0PBP")) {
        throw Error("PBP container detected. Extract DATA.PSP or provide BOOT.BIN/decrypted EBOOT.BIN.");
    }
    const auto header = checked_span(0, kElfHeaderSize);
    // The literal is split because a hex escape takes in all hex digits that follow, and E is one.
    if (!starts_with(header, "\x7F"
                             "ELF")) {
        throw Error("Not an ELF file: " + source_name_);
    }
    if (header[4] != 1 || header[5] != 1) {
        throw Error("Strata requires ELF32 little-endian input");
    }
    if (read16(header, 18) != 8) {
        throw Error("ELF machine is not MIPS/Allegrex");
    }
    const std::uint16_t ph_entry_size = read16(header, 42);
    const std::uint16_t sh_entry_size = read16(header, 46);
    if (ph_entry_size != 0 && ph_entry_size < kProgramHeaderSize) {
        throw Error("Invalid ELF program header size");
    }
    if (sh_entry_size != 0 && sh_entry_size < kSectionHeaderSize) {
        throw Error("Invalid ELF section header size");
    }
    type_ = read16(header, 16);
    entry_ = read32(header, 24);

    const std::uint64_t ph_offset = read32(header, 28);
    const std::uint16_t ph_count = read16(header, 44);
    const std::uint16_t sh_count = read16(header, 48);
    // A table that does not fit in the file is truncated, whatever its count.
    if (ph_count != 0 && ph_entry_size != 0) {
        // The last entry needs only the bytes that are read, not a full step: 3 entries of 40
        // bytes take 2 * 40 + 32 = 112 bytes.
        checked_span(ph_offset, std::uint64_t{ph_count - 1u} * ph_entry_size + kProgramHeaderSize);
    }
    if (sh_count != 0 && sh_entry_size != 0) {
        checked_span(read32(header, 32), std::uint64_t{sh_count - 1u} * sh_entry_size + kSectionHeaderSize);
    }
    if (ph_count > kMaxProgramHeaders) {
        throw Error("Too many ELF program headers (" + std::to_string(ph_count) + ", at most " +
                    std::to_string(kMaxProgramHeaders) + ") in " + source_name_);
    }
    if (sh_count > kMaxSectionHeaders) {
        throw Error("Too many ELF section headers (" + std::to_string(sh_count) + ", at most " +
                    std::to_string(kMaxSectionHeaders) + ") in " + source_name_);
    }
    segments_.reserve(ph_count);
    for (std::uint64_t i = 0; i < ph_count; ++i) {
        const auto raw = checked_span(ph_offset + i * ph_entry_size, kProgramHeaderSize);
        ElfSegment segment{read32(raw, 0),  read32(raw, 4),  read32(raw, 8),  read32(raw, 12),
                           read32(raw, 16), read32(raw, 20), read32(raw, 24), read32(raw, 28)};
        // Segments of every type are checked, not only loadable ones. An empty one may carry any
        // offset, so users must test filesz before asking for its bytes.
        if (segment.filesz != 0) {
            checked_span(segment.offset, segment.filesz);
        }
        segments_.push_back(segment);
    }

    const std::uint64_t sh_offset = read32(header, 32);
    // The name offsets wait until the name table (itself one of the sections) is known.
    std::vector<std::uint32_t> name_offsets;
    name_offsets.reserve(sh_count);
    sections_.reserve(sh_count);
    for (std::uint64_t i = 0; i < sh_count; ++i) {
        const auto raw = checked_span(sh_offset + i * sh_entry_size, kSectionHeaderSize);
        ElfSection section{{},
                           read32(raw, 4),
                           read32(raw, 8),
                           read32(raw, 12),
                           read32(raw, 16),
                           read32(raw, 20),
                           read32(raw, 24),
                           read32(raw, 28),
                           read32(raw, 32),
                           read32(raw, 36)};
        // A no-bits section takes no room in the file, so its size says nothing about file bytes
        // and its range is not tested.
        if (section.type != kElfSectionNoBits && section.size != 0) {
            checked_span(section.offset, section.size);
        }
        name_offsets.push_back(read32(raw, 0));
        sections_.push_back(std::move(section));
    }
    // Honest relocation sections never share their entries: together they
    // hold no more bytes than the file.
    std::uint64_t relocation_bytes = 0;
    for (const ElfSection &section : sections_) {
        if (section.type == kElfSectionPspRelocation) relocation_bytes += section.size;
    }
    // Each section's range was tested above, but several could cover the same bytes; the sum keeps
    // the total number of entries within the file size divided by 8.
    if (relocation_bytes > bytes_.size()) {
        throw Error("PSP relocation sections declare more entries than the file holds in " + source_name_);
    }

    std::span<const std::uint8_t> names;
    const std::uint16_t names_index = read16(header, 50);
    if (names_index < sections_.size()) {
        names = checked_span(sections_[names_index].offset, sections_[names_index].size);
    }
    std::uint64_t name_bytes = 0;
    for (std::size_t i = 0; i < sections_.size(); ++i) {
        const std::uint32_t offset = name_offsets[i];
        if (offset >= names.size()) continue;
        const auto rest = names.subspan(offset);
        const auto *end = static_cast<const std::uint8_t *>(std::memchr(rest.data(), 0, rest.size()));
        // A name with no zero byte before the end of the table is left empty.
        if (end != nullptr) {
            name_bytes += static_cast<std::uint64_t>(end - rest.data());
            if (name_bytes > kMaxSectionNameBytes) {
                throw Error("ELF section names longer than " + std::to_string(kMaxSectionNameBytes) +
                            " bytes in all in " + source_name_);
            }
            sections_[i].name.assign(reinterpret_cast<const char *>(rest.data()),
                                     static_cast<std::size_t>(end - rest.data()));
        }
    }
}

std::uint32_t Elf32Image::runtime_entry(std::uint32_t base) const { return is_psp_prx() ? entry_ + base : entry_; }

std::uint32_t Elf32Image::segment_runtime_address(std::size_t segment_index, std::uint32_t base) const {
    if (segment_index >= segments_.size()) {
        throw Error("PSP segment index outside program header table");
    }
    const std::uint32_t vaddr = segments_[segment_index].vaddr;
    return is_psp_prx() ? vaddr + base : vaddr;
}

// Keeps one address for each program header, loadable or not, because relocation entries select a
// segment by its program header number.
std::vector<std::uint32_t> Elf32Image::segment_runtime_addresses(std::uint32_t base) const {
    std::vector<std::uint32_t> addresses;
    addresses.reserve(segments_.size());
    for (std::size_t i = 0; i < segments_.size(); ++i) {
        addresses.push_back(segment_runtime_address(i, base));
    }
    return addresses;
}

std::uint32_t Elf32Image::section_runtime_address(const ElfSection &section, std::uint32_t base) const {
    return is_psp_prx() ? section.addr + base : section.addr;
}

void Elf32Image::load_into(GuestMemory &memory, std::uint32_t base) const {
    // Loadable segments of an honest image do not overlap, so together they
    // fit in guest memory; more would only repeat zero fills and copies.
    std::uint64_t declared = 0;
    for (const ElfSegment &segment : segments_) {
        if (segment.type == kElfSegmentLoad) declared += std::max(segment.memsz, segment.filesz);
    }
    if (declared > std::uint64_t{memory.size()} + GuestMemory::vram_size()) {
        throw Error("ELF PT_LOAD segments declare more memory than the guest has in " + source_name_);
    }
    bool any_loadable = false;
    for (std::size_t i = 0; i < segments_.size(); ++i) {
        const ElfSegment &segment = segments_[i];
        if (segment.type != kElfSegmentLoad) {
            continue;
        }
        any_loadable = true;
        if (segment.memsz < segment.filesz) {
            throw Error("ELF PT_LOAD memsz is smaller than filesz");
        }
        const std::uint32_t address = segment_runtime_address(i, base);
        // An empty segment reads nothing, wherever its offset points.
        const auto data =
            segment.filesz == 0 ? std::span<const std::uint8_t>{} : checked_span(segment.offset, segment.filesz);
        // Runs for an empty segment too, so its address must still lie in guest memory.
        memory.copy_in(address, data);
        if (segment.memsz > segment.filesz) {
            // With filesz 0x100 and memsz 0x180, 0x80 bytes are cleared from address + 0x100,
            // whatever guest memory held before.
            memory.zero(address + segment.filesz, segment.memsz - segment.filesz);
        }
    }
    if (!any_loadable) {
        throw Error("ELF contains no PT_LOAD segment");
    }
}

std::span<const std::uint8_t> Elf32Image::relocation_entries(const ElfSection &section) const {
    if (section.size % kRelocationEntrySize != 0) {
        throw Error("Malformed PSP relocation section " + section.name);
    }
    // Parsing checked the range of every non-empty section; an empty one
    // holds no entries wherever its offset points.
    if (section.size == 0) {
        return {};
    }
    return checked_span(section.offset, section.size);
}

// Works in three passes per section: read the target words, pair HI16 with LO16, then compute and
// store. It adds to what it finds in guest memory, so a second run without a fresh load would add
// the segment addresses twice. An image that is not a PRX is left as it is.
RelocationStats Elf32Image::apply_relocations(GuestMemory &memory, std::uint32_t base) const {
    RelocationStats stats;
    if (!is_psp_prx()) {
        return stats;
    }
    const std::vector<std::uint32_t> seg = segment_runtime_addresses(base);

    struct Entry {
        std::uint32_t info = 0;
        std::uint32_t target = 0;
        std::uint32_t word = 0; // first-pass word at the target
        bool valid = false;
        std::size_t lo_partner = 0; // index of the paired LO16 + 1; 0 when none
    };

    std::vector<Entry> entries;
    std::unordered_map<std::uint32_t, std::size_t> next_lo;
    for (const ElfSection &section : sections_) {
        if (section.type != kElfSectionPspRelocation) {
            continue;
        }
        // Sections apply one after the other: a malformed one stops the
        // relocation with the earlier ones already written.
        const auto table = relocation_entries(section);
        const std::size_t count = table.size() / kRelocationEntrySize;
        entries.assign(count, Entry{});

        // First pass: every word of the section is read before any is written,
        // so HI16/LO16 pairs see the unrelocated instruction halves.
        for (std::size_t i = 0; i < count; ++i) {
            Entry &entry = entries[i];
            // An entry is an offset word, then an info word: type in bits 0-3, the segment holding
            // the target in bits 8-15, the segment whose address is added in bits 16-23. So
            // 0x00010005 is a HI16 in segment 0 that refers to segment 1.
            const std::uint32_t offset = read32(table, i * kRelocationEntrySize);
            entry.info = read32(table, i * kRelocationEntrySize + 4);
            const std::uint32_t type = entry.info & 0xF;
            const std::uint32_t offset_segment = (entry.info >> 8) & 0xFF;
            if (offset_segment < seg.size()) {
                entry.target = offset + seg[offset_segment];
                // An unusable target is counted and skipped, not thrown. Only the plain 32-bit
                // type may sit at an unaligned address, since the others patch instruction words.
                entry.valid = memory.contains(entry.target, 4) && (type == kRelMips32 || entry.target % 4 == 0);
            }
            if (entry.valid) {
                entry.word = memory.load32(entry.target);
            } else {
                ++stats.invalid;
            }
        }

        // Each HI16 pairs with the first later valid LO16 whose info matches in
        // bits 8-31; found by one backward sweep instead of a search per HI16.
        next_lo.clear();
        for (std::size_t i = count; i-- > 0;) {
            Entry &entry = entries[i];
            const std::uint32_t key = entry.info >> 8;
            const std::uint32_t type = entry.info & 0xF;
            if (type == kRelMipsHi16) {
                const auto found = next_lo.find(key);
                entry.lo_partner = found == next_lo.end() ? 0 : found->second + 1;
            } else if (type == kRelMipsLo16 && entry.valid) {
                // Going backward, a newer entry replaces one further on, so a HI16 finds the
                // closest LO16 after it. Several HI16 entries may share that partner.
                next_lo[key] = i;
            }
        }

        for (const Entry &entry : entries) {
            // Each entry adds one to total and one to exactly one other counter, counting the
            // first pass, so total equals the sum of the rest.
            ++stats.total;
            if (!entry.valid) {
                continue;
            }
            const std::uint32_t type = entry.info & 0xF;
            const std::uint32_t address_segment = (entry.info >> 16) & 0xFF;
            if (address_segment >= seg.size()) {
                ++stats.invalid;
                continue;
            }
            const std::uint32_t s = seg[address_segment];
            const std::uint32_t a = entry.word;
            switch (type) {
            case kRelMips32:
                memory.store32(entry.target, a + s);
                ++stats.r_mips_32;
                break;
            case kRelMipsRel32: ++stats.unsupported; break;
            case kRelMips26:
                // The 26-bit field counts words, so the segment address is added divided by four
                // and the opcode bits are kept. With s = 0x08804000, 0x0C000010 becomes
                // 0x0E201010, a jump to 0x08804040.
                memory.store32(entry.target, (a & 0xFC000000u) | ((a + (s >> 2)) & 0x03FFFFFFu));
                ++stats.r_mips_26;
                break;
            case kRelMipsHi16: {
                if (entry.lo_partner == 0) {
                    ++stats.invalid;
                    break;
                }
                // Taken from the first pass, not from memory, as an earlier entry of this loop may
                // already have patched the LO16 instruction.
                const std::uint32_t lo = sign_extend16(entries[entry.lo_partner - 1].word);
                const std::uint32_t full = (a << 16) + s + lo;
                // The CPU adds the low half as a signed number, so the high half is rounded to
                // make up for a negative one. With a ending in 0x0001, lo 0xFFFF8000 and s
                // 0x08804000, full is 0x0880C000; its low half counts as -0x4000, so 0x0881 is
                // stored, and 0x08810000 - 0x4000 gives the address back.
                memory.store32(entry.target, (a & 0xFFFF0000u) | ((full - sign_extend16(full)) >> 16));
                ++stats.r_mips_hi16;
                break;
            }
            case kRelMipsLo16:
                // A carry out of the low half is dropped here, because the rounding in the HI16
                // case accounts for it.
                memory.store32(entry.target, (a & 0xFFFF0000u) | ((a + s) & 0xFFFFu));
                ++stats.r_mips_lo16;
                break;
            default: ++stats.unsupported; break;
            }
        }
    }
    return stats;
}

RelocationStats Elf32Image::load_and_relocate(GuestMemory &memory, std::uint32_t base) const {
    load_into(memory, base);
    return apply_relocations(memory, base);
}

// Resolves entries without guest memory, so unlike apply_relocations it also lists targets that
// lie outside memory, are unaligned or have an unsupported type. Entries naming a segment that
// does not exist are left out.
std::vector<PspRelocationSite> Elf32Image::relocation_sites(std::uint32_t base) const {
    std::vector<PspRelocationSite> sites;
    if (!is_psp_prx()) {
        return sites;
    }
    const std::vector<std::uint32_t> seg = segment_runtime_addresses(base);
    for (const ElfSection &section : sections_) {
        if (section.type != kElfSectionPspRelocation) {
            continue;
        }
        const auto table = relocation_entries(section);
        for (std::size_t at = 0; at < table.size(); at += kRelocationEntrySize) {
            const std::uint32_t offset = read32(table, at);
            const std::uint32_t info = read32(table, at + 4);
            const std::uint32_t offset_segment = (info >> 8) & 0xFF;
            const std::uint32_t address_segment = (info >> 16) & 0xFF;
            if (offset_segment < seg.size() && address_segment < seg.size()) {
                sites.push_back({offset + seg[offset_segment], info & 0xF, offset_segment, address_segment});
            }
        }
    }
    return sites;
}

// Takes the first loadable segment whose file bytes hold all four bytes at the address; a word in
// the zero-filled tail, or across the end of the file bytes, is not found.
std::uint32_t Elf32Image::read_word_at_vaddr(std::uint32_t address) const {
    for (const ElfSegment &segment : segments_) {
        if (segment.type != kElfSegmentLoad || segment.vaddr > address) {
            continue;
        }
        const std::uint64_t delta = address - segment.vaddr;
        // delta is 64 bits wide, so delta + 4 cannot wrap. With filesz 0x10, a delta of 0xC is the
        // last that fits.
        if (delta + 4 <= segment.filesz) {
            return read32(checked_span(std::uint64_t{segment.offset} + delta, 4), 0);
        }
    }
    throw Error("No file-backed instruction at " + hex32(address));
}

} // namespace strata
