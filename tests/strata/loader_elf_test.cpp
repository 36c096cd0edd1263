/*
 * Builds small ELF32 images in memory, hands them to Elf32Image and checks parsing, loading,
 * relocation and the exact error texts. An ElfBuilder describes an image and build() turns it into
 * bytes; several tests then overwrite single header fields to get a damaged input. Parsing has to
 * succeed before an image can be loaded into a GuestMemory, from which the tests read words back.
 * The images come in two kinds: fixed ones, whose addresses are final, and PRX ones, whose
 * addresses are offsets from the load base.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>

#include "strata/elf_image.hpp"
#include "strata/error.hpp"
#include "strata/guest_memory"
#include "tests/strata/elf_builder.hpp"

namespace strata {
namespace {

using test::Bytes;
using test::ElfBuilder;
using test::put16;
using test::put32;
using test::words;
namespace field = test::elf_field;

constexpr std::uint32_t kBase = 0x08804000;
constexpr std::uint32_t kRam = 0x2000000;

// The valid baseline that other tests damage or extend. Twelve bytes of file data back a segment
// of 0x20 bytes, so offsets 0x0C to 0x1F have no data and must load as zero. The section has type
// 8 (no file data), so its size needs no bytes behind it.
ElfBuilder fixed_image() {
    ElfBuilder b;
    b.entry = kBase + 8;
    b.segment({.vaddr = kBase, .paddr = kBase, .data = words({0x11111111, 0x22222222, 0x33333333}), .memsz = 0x20});
    b.section({.name = ".text", .type = 8, .addr = kBase, .size = 12});
    return b;
}

// Returns a fixed text when nothing was thrown, so a missing failure shows up as a string
// mismatch. Exceptions other than strata's Error pass through and fail the test.
std::string error_of(const std::function<void()> &action) {
    try {
        action();
    } catch (const Error &e) {
        return e.what();
    }
    return "(no error)";
}

std::string parse_error(Bytes bytes) {
    return error_of([&] { Elf32Image::from_bytes(std::move(bytes), "img.elf"); });
}

Bytes patched(Bytes bytes, const std::function<void(Bytes &)> &patch) {
    patch(bytes);
    return bytes;
}

TEST(ElfImage, ParsesHeadersSegmentsAndNamedSections) {
    ElfBuilder b = fixed_image();
    b.segment({.type = 0x70000000, .vaddr = 0x1234, .data = words({7}), .flags = 4, .align = 4});
    const Elf32Image image = Elf32Image::from_bytes(b.build(), "img.elf");

    EXPECT_EQ(image.source_name(), "img.elf");
    EXPECT_EQ(image.type(), 2);
    EXPECT_FALSE(image.is_psp_prx());
    EXPECT_EQ(image.entry(), kBase + 8);
    EXPECT_EQ(image.runtime_entry(kBase), kBase + 8);
    ASSERT_EQ(image.segments().size(), 2u);
    const ElfSegment &s = image.segments()[0];
    EXPECT_EQ(s.type, 1u);
    EXPECT_EQ(s.vaddr, kBase);
    EXPECT_EQ(s.filesz, 12u);
    EXPECT_EQ(s.memsz, 0x20u);
    EXPECT_EQ(image.segments()[1].type, 0x70000000u);
    EXPECT_EQ(image.segments()[1].vaddr, 0x1234u);
    // One section was added but three are read: the builder puts an empty entry before it and the
    // name table after it, so .text has index 1.
    ASSERT_EQ(image.sections().size(), 3u);
    EXPECT_EQ(image.sections()[0].name, "");
    EXPECT_EQ(image.sections()[1].name, ".text");
    EXPECT_EQ(image.sections()[1].type, 8u);
    EXPECT_EQ(image.sections()[1].size, 12u);
    EXPECT_EQ(image.sections()[2].name, ".shstrtab");
    EXPECT_EQ(image.segment_runtime_addresses(kBase), (std::vector<std::uint32_t>{kBase, 0x1234}));
    EXPECT_EQ(image.section_runtime_address(image.sections()[1], kBase), kBase);
}

TEST(ElfImage, PrxAddressesMoveByTheBase) {
    ElfBuilder b;
    // In a PRX the stored addresses are offsets from the base: entry 0x10 becomes 0x08804010, and
    // segment 1 at 0x100 becomes 0x08804100.
    b.prx().entry = 0x10;
    b.segment({.vaddr = 0, .data = words({1, 2})}).segment({.vaddr = 0x100, .data = words({3})});
    b.section({.name = ".data", .addr = 0x100, .data = words({3})});
    const Elf32Image image = Elf32Image::from_bytes(b.build(), "m.prx");
    EXPECT_TRUE(image.is_psp_prx());
    EXPECT_EQ(image.runtime_entry(kBase), kBase + 0x10);
    EXPECT_EQ(image.segment_runtime_address(1, kBase), kBase + 0x100);
    EXPECT_EQ(image.section_runtime_address(image.sections()[1], kBase), kBase + 0x100);
    EXPECT_EQ(error_of([&] { image.segment_runtime_address(2, kBase); }),
              "PSP segment index outside program header table");
}

TEST(ElfImage, MalformedInputsGiveTheirExactErrors) {
    const Bytes good = fixed_image().build();
    const std::string truncated = "Truncated ELF structure in img.elf";
    // The eight-byte PBP input is far shorter than the 52-byte ELF header and still gets its own
    // message, so the container magics are tested before the header length. Entry sizes 31 and 39
    // are one below the ELF32 sizes of 32 and 40. Dropping a single byte is enough for the last
    // case because the section headers end the file.
    const struct {
        const char *what;
        Bytes bytes;
        std::string error;
    } cases[] = {
        {"3-byte file skips the magic tests", Bytes{'~', 'P', 'S'}, truncated},
        {"encrypted", patched(good, [](Bytes &b) { std::copy_n("~PSP", 4, b.begin()); }),
         "Encrypted/compressed ~PSP executable detected. Provide a decrypted ELF/PRX dump."},
        {"PBP container", Bytes{0, 'P', 'B', 'P', 0, 0, 1, 0},
         "PBP container detected. Extract DATA.PSP or provide BOOT.BIN/decrypted EBOOT.BIN."},
        {"header cut at 51 bytes", Bytes(good.begin(), good.begin() + 51), truncated},
        {"not ELF", patched(good, [](Bytes &b) { b[1] = 'X'; }), "Not an ELF file: img.elf"},
        {"64-bit class", patched(good, [](Bytes &b) { b[field::kClass] = 2; }),
         "Strata requires ELF32 little-endian input"},
        {"big-endian", patched(good, [](Bytes &b) { b[field::kEncoding] = 2; }),
         "Strata requires ELF32 little-endian input"},
        {"x86 machine", patched(good, [](Bytes &b) { put16(b, field::kMachine, 3); }),
         "ELF machine is not MIPS/Allegrex"},
        {"program header entry 31", patched(good, [](Bytes &b) { put16(b, field::kPhEntrySize, 31); }),
         "Invalid ELF program header size"},
        {"section header entry 39", patched(good, [](Bytes &b) { put16(b, field::kShEntrySize, 39); }),
         "Invalid ELF section header size"},
        {"program headers past the end", patched(good, [](Bytes &b) { put16(b, field::kPhCount, 60000); }), truncated},
        {"program header table offset past the end",
         patched(good, [](Bytes &b) { put32(b, field::kPhOffset, 0xFFFFFFF0); }), truncated},
        {"section headers past the end", patched(good, [](Bytes &b) { put16(b, field::kShCount, 200); }), truncated},
        {"file cut inside the section headers", Bytes(good.begin(), good.end() - 1), truncated},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(parse_error(c.bytes), c.error) << c.what;
    }
}

TEST(ElfImage, DataRangesMustLieInTheFile) {
    const std::string truncated = "Truncated ELF structure in img.elf";
    ElfBuilder segment_past_end = fixed_image();
    segment_past_end.segments[0].filesz = 0x10000;
    ElfBuilder offset_wraps = fixed_image();
    // In 32 bits, 0xFFFFFFFC + 12 wraps to 8 and would look like a range inside the file; the
    // expected error rules out such a sum.
    offset_wraps.segments[0].offset = 0xFFFFFFFC;
    ElfBuilder section_past_end = fixed_image();
    section_past_end.section({.name = ".data", .size = 0x7FFFFFFF, .offset = 0x20});

    EXPECT_EQ(parse_error(segment_past_end.build()), truncated);
    EXPECT_EQ(parse_error(offset_wraps.build()), truncated);
    EXPECT_EQ(parse_error(section_past_end.build()), truncated);
    Bytes bytes = fixed_image().build();
    // Point the name table (last section header) past the end of the file.
    const std::size_t names_header = bytes.size() - 40;
    put32(bytes, names_header + 16, static_cast<std::uint32_t>(bytes.size()));
    EXPECT_EQ(parse_error(bytes), truncated);
}

TEST(ElfImage, ZeroEntrySizeReadsEveryEntryAtTheTableOffset) {
    ElfBuilder b = fixed_image();
    b.segment({.vaddr = 0x1000, .data = words({5})});
    Bytes bytes = b.build();
    // With a stride of zero, offset + index * size is the same for both indices, so the second
    // segment repeats the first header and shows kBase in place of 0x1000.
    put16(bytes, field::kPhEntrySize, 0);
    const Elf32Image image = Elf32Image::from_bytes(bytes, "img.elf");
    ASSERT_EQ(image.segments().size(), 2u);
    EXPECT_EQ(image.segments()[1].vaddr, kBase);
    EXPECT_EQ(image.segments()[1].filesz, 12u);
}

TEST(ElfImage, SectionNamesNeedATableAndATerminator) {
    ElfBuilder b = fixed_image();
    const auto names_of = [](const Elf32Image &image) {
        std::vector<std::string> names;
        for (const auto &s : image.sections()) names.push_back(s.name);
        return names;
    };
    Bytes no_table = b.build();
    // The image has three sections, so index 9 names no table. Parsing still succeeds and the
    // names are left empty.
    put16(no_table, field::kShNameIndex, 9);
    EXPECT_EQ(names_of(Elf32Image::from_bytes(no_table, "a")), (std::vector<std::string>{"", "", ""}));

    // ".text\0.shstrtab\0" with the table cut before the last terminator: the
    // last name has no zero byte and reads as empty; an offset at the end too.
    Bytes cut = b.build();
    // Section headers take 40 bytes each and end the file, so the name table's header starts 40
    // bytes before the end and that of .text 80 bytes before it. Offset 20 in a header is the
    // size, offset 0 the name's position in the table.
    const std::size_t names_header = cut.size() - 40;
    put32(cut, names_header + 20, 16);
    put32(cut, cut.size() - 80, 16);
    EXPECT_EQ(names_of(Elf32Image::from_bytes(cut, "a")), (std::vector<std::string>{"", "", ""}));
}

TEST(ElfImage, CheckedSpanCoversExactlyTheFile) {
    const Elf32Image image = Elf32Image::from_bytes(fixed_image().build(), "img.elf");
    const std::uint64_t size = image.bytes().size();
    // A size of all ones asks for the rest of the file. From an offset equal to the file size that
    // is an empty span, not an error.
    EXPECT_EQ(image.checked_span(4, ~std::uint64_t{0}).size(), size - 4);
    EXPECT_EQ(image.checked_span(size, ~std::uint64_t{0}).size(), 0u);
    EXPECT_EQ(image.checked_span(size - 4, 4).size(), 4u);
    EXPECT_EQ(error_of([&] { image.checked_span(size - 4, 5); }), "Truncated ELF structure in img.elf");
    EXPECT_EQ(error_of([&] { image.checked_span(size + 1, ~std::uint64_t{0}); }), "Truncated ELF structure in img.elf");
    // Offset 2^64 - 1 plus 2 wraps to 1, so a check on the plain sum would accept this range.
    EXPECT_EQ(error_of([&] { image.checked_span(~std::uint64_t{0}, 2); }), "Truncated ELF structure in img.elf");
}

TEST(ElfImage, FromFileReportsUnreadableFiles) {
    const auto dir = std::filesystem::temp_directory_path() / ("strata_loader_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto missing = dir / "missing.elf";
    const auto empty = dir / "empty.elf";
    const auto good = dir / "good.elf";
    std::ofstream(empty, std::ios::binary).close();
    {
        const Bytes bytes = fixed_image().build();
        std::ofstream(good, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    EXPECT_EQ(error_of([&] { Elf32Image::from_file(missing); }), "Cannot open PSP executable: " + missing.string());
    EXPECT_EQ(error_of([&] { Elf32Image::from_file(empty); }), "PSP executable is empty: " + empty.string());
    // Opening a directory for reading can succeed on Linux, yet it must give the open error and
    // not the one for an empty file.
    EXPECT_EQ(error_of([&] { Elf32Image::from_file(dir); }), "Cannot open PSP executable: " + dir.string());
    const Elf32Image image = Elf32Image::from_file(good);
    EXPECT_EQ(image.source_name(), good.string());
    EXPECT_EQ(image.segments().size(), 1u);
    std::filesystem::remove_all(dir);
}

TEST(ElfImage, LoadCopiesSegmentsAndZeroFillsTheTail) {
    GuestMemory memory(kRam);
    memory.store32(kBase + 0x10, 0xDEADBEEF); // inside the zero-filled tail
    const Elf32Image image = Elf32Image::from_bytes(fixed_image().build(), "img.elf");
    EXPECT_EQ(image.load_and_relocate(memory, kBase), RelocationStats{});
    EXPECT_EQ(memory.load32(kBase), 0x11111111u);
    EXPECT_EQ(memory.load32(kBase + 8), 0x33333333u);
    EXPECT_EQ(memory.load32(kBase + 0x10), 0u);
    // This read goes to the image's own bytes, not to guest memory, and needs four file-backed
    // bytes. kBase + 12 lies in the zero-filled tail, and a word at kBase + 9 would need byte 12,
    // one past the data.
    EXPECT_EQ(image.read_word_at_vaddr(kBase + 4), 0x22222222u);
    EXPECT_EQ(error_of([&] { image.read_word_at_vaddr(kBase + 12); }), "No file-backed instruction at 0x0880400C");
    EXPECT_EQ(error_of([&] { image.read_word_at_vaddr(kBase + 9); }), "No file-backed instruction at 0x08804009");
    EXPECT_EQ(error_of([&] { image.read_word_at_vaddr(kBase - 4); }), "No file-backed instruction at 0x08803FFC");
}

TEST(ElfImage, LoadFailuresGiveTheirExactErrors) {
    ElfBuilder small_memsz = fixed_image();
    small_memsz.segments[0].memsz = 8;
    ElfBuilder no_load = fixed_image();
    no_load.segments[0].type = 6;
    ElfBuilder outside = fixed_image();
    // Eight of the segment's 0x20 bytes would fit below 0x0A000000, the end of RAM; the error
    // names the start of the range.
    outside.segments[0].vaddr = 0x0A000000 - 8;
    const struct {
        const char *what;
        ElfBuilder builder;
        std::string error;
    } cases[] = {
        {"memsz below filesz", small_memsz, "ELF PT_LOAD memsz is smaller than filesz"},
        {"no PT_LOAD", no_load, "ELF contains no PT_LOAD segment"},
        {"segment past the end of RAM", outside, "Guest memory access outside PSP RAM/EDRAM at 0x09FFFFF8"},
    };
    for (const auto &c : cases) {
        GuestMemory memory(kRam);
        const Elf32Image image = Elf32Image::from_bytes(c.builder.build(), "img.elf");
        EXPECT_EQ(error_of([&] { image.load_into(memory, kBase); }), c.error) << c.what;
    }
}

// A PRX of two segments: code at 0 and data at 0x100, with one relocation
// section per entry list.
ElfBuilder prx_with(std::vector<Bytes> relocation_sections, Bytes code) {
    ElfBuilder b;
    b.prx();
    b.segment({.vaddr = 0, .data = std::move(code), .memsz = 0x100});
    b.segment({.vaddr = 0x100, .data = words({0, 0}), .flags = 6});
    int n = 0;
    for (Bytes &r : relocation_sections) {
        b.section({.name = ".rel.s" + std::to_string(n++),
                   .type = kElfSectionPspRelocation,
                   .data = std::move(r),
                   .flags = 0,
                   .entsize = 8});
    }
    return b;
}

struct RelocCase {
    const char *what;
    // An entry reads {offset, type, segment of the offset, segment whose address is added}, and
    // segments left out are 0. So {0, 2, 0, 1} patches the word at the start of segment 0 with the
    // address of segment 1.
    std::vector<Bytes> sections;
    Bytes code;
    // The total includes refused entries: it equals the applied ones plus unsupported plus
    // invalid.
    RelocationStats stats;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> expected; // (offset from the base, word)
};

TEST(ElfImage, RelocationsRewriteWordsAndCountEveryEntry) {
    using test::relocs;
    constexpr std::uint32_t S1 = kBase + 0x100; // run-time address of segment 1
    // The low half is sign-extended when the two halves are added, so a high half can't be
    // computed without its LO16. In the first case the addend is -0x8000, which with kBase makes
    // 0x087FC000. Its low half 0xC000 is negative, so the high half rounds up: (0x087FC000 +
    // 0x8000) >> 16 = 0x0880. With two LO16, the first gives 0x08808000 and thus 0x0881; the
    // second would have given 0x0880.
    const RelocCase cases[] = {
        {"HI16/LO16 pair with a negative low half",
         {relocs({{0, 5}, {4, 6}})},
         words({0x3C040000, 0x24848000}),
         {.total = 2, .r_mips_hi16 = 1, .r_mips_lo16 = 1},
         {{0, 0x3C040880}, {4, 0x2484C000}}},
        {"R_MIPS_32 against segment 1, also unaligned",
         {relocs({{0, 2, 0, 1}, {5, 2}})},
         words({0x10, 0, 0}),
         {.total = 2, .r_mips_32 = 2},
         {{0, S1 + 0x10}, {4, 0x80400000}, {8, 0x08}}},
        {"R_MIPS_26 on a jal; unaligned one is invalid",
         {relocs({{0, 4}, {6, 4}})},
         words({0x0C000010, 0, 0}),
         {.total = 2, .r_mips_26 = 1, .invalid = 1},
         {{0, 0x0E201010}, {4, 0}}},
        {"HI16 pairs with the first of two LO16",
         {relocs({{0, 5}, {4, 6}, {8, 6}})},
         words({0x3C040000, 0x24844000, 0x24840000}),
         {.total = 3, .r_mips_hi16 = 1, .r_mips_lo16 = 2},
         {{0, 0x3C040881}, {4, 0x24848000}, {8, 0x24844000}}},
        {"two HI16 pair with one later LO16",
         {relocs({{0, 5}, {4, 5}, {8, 6}})},
         words({0x3C040000, 0x3C050001, 0x2484C000}),
         {.total = 3, .r_mips_hi16 = 2, .r_mips_lo16 = 1},
         {{0, 0x3C040880}, {4, 0x3C050881}, {8, 0x24840000}}},
        {"HI16 whose only LO16 comes earlier, or differs in its segments",
         {relocs({{4, 6}, {0, 5}, {8, 5}, {12, 6, 0, 1}})},
         words({0x3C040000, 0x24840000, 0x3C050000, 0x24A50000}),
         {.total = 4, .r_mips_lo16 = 2, .invalid = 2},
         {{0, 0x3C040000}, {4, 0x24844000}, {8, 0x3C050000}, {12, 0x24A54100}}},
        {"HI16 does not pair with an invalid LO16",
         {relocs({{0, 5}, {0x02000000, 6}})},
         words({0x3C040000}),
         {.total = 2, .invalid = 2},
         {{0, 0x3C040000}}},
        {"bad segments, targets outside RAM, unsupported types",
         {relocs({{0, 2, 2, 0}, {0, 2, 0, 9}, {0x02000000, 2}, {0, 3}, {0, 7}, {0, 0}, {4, 15}})},
         words({0x10, 0x20}),
         {.total = 7, .unsupported = 4, .invalid = 3},
         {{0, 0x10}, {4, 0x20}}},
        {"one section reads all its words before writing",
         {relocs({{0, 2}, {0, 2}})},
         words({0x10}),
         {.total = 2, .r_mips_32 = 2},
         {{0, kBase + 0x10}}},
        {"a later section sees the words an earlier one wrote",
         {relocs({{0, 2}}), relocs({{0, 2}})},
         words({0x10}),
         {.total = 2, .r_mips_32 = 2},
         {{0, 2 * kBase + 0x10}}},
    };
    for (const RelocCase &c : cases) {
        GuestMemory memory(kRam);
        const Elf32Image image = Elf32Image::from_bytes(prx_with(c.sections, c.code).build(), "m.prx");
        // R_MIPS_26 keeps the opcode and moves the target: 0x0C000010 jumps to 0x40, plus kBase is
        // 0x08804040, and that shifted right by 2 under the same opcode is 0x0E201010.
        EXPECT_EQ(image.load_and_relocate(memory, kBase), c.stats) << c.what;
        // Two entries of one section on the word 0x10 both read 0x10, so the base is added once;
        // in two sections the second entry reads the patched word and the base is added twice.
        // Refused entries leave their word as loaded.
        for (const auto &[offset, word] : c.expected) {
            // These reads are aligned, so the patch at offset 5 appears split: its bytes 00 40 80
            // 08 give 0x80400000 at 4 and 0x08 at 8.
            EXPECT_EQ(memory.load32(kBase + offset), word) << c.what << " at +" << offset;
        }
    }
}

TEST(ElfImage, RelocationSitesListEntriesWithValidSegments) {
    using test::relocs;
    const Elf32Image image = Elf32Image::from_bytes(
        prx_with({relocs({{0, 5}, {4, 6, 0, 1}}), relocs({{8, 4, 3, 0}, {0xC, 2, 1, 1}})}, words({0, 0, 0, 0})).build(),
        "m.prx");
    // The entry {8, 4, 3, 0} names segment 3 of a two-segment image and is dropped. The last one
    // lies in segment 1: kBase + 0x100 + 0xC = kBase + 0x10C.
    const std::vector<PspRelocationSite> expected = {{kBase, 5, 0, 0}, {kBase + 4, 6, 0, 1}, {kBase + 0x10C, 2, 1, 1}};
    EXPECT_EQ(image.relocation_sites(kBase), expected);
}

TEST(ElfImage, RelocationSectionsOfAFixedImageAreIgnored) {
    using test::relocs;
    // The second section, 12 bytes long, would make a PRX fail to relocate; in a fixed image it
    // must go unnoticed.
    ElfBuilder b = prx_with({relocs({{0, 2}}), Bytes(12, 0)}, words({0x10}));
    b.type = 2;
    // Fixed addresses are used as they stand, so the segments have to be moved into RAM here.
    b.segments[0].vaddr = kBase;
    b.segments[1].vaddr = kBase + 0x100;
    GuestMemory memory(kRam);
    const Elf32Image image = Elf32Image::from_bytes(b.build(), "a.elf");
    EXPECT_EQ(image.load_and_relocate(memory, kBase), RelocationStats{});
    EXPECT_TRUE(image.relocation_sites(kBase).empty());
    EXPECT_EQ(memory.load32(kBase), 0x10u);
}

TEST(ElfImage, RelocationSectionOfTwelveBytesIsRefusedByName) {
    using test::relocs;
    GuestMemory memory(kRam);
    // Twelve is not a multiple of the 8-byte entry size, so the second section can't be split into
    // whole entries.
    const Elf32Image image =
        Elf32Image::from_bytes(prx_with({relocs({{0, 2}}), Bytes(12, 0)}, words({0x10})).build(), "m.prx");
    EXPECT_EQ(error_of([&] { image.load_and_relocate(memory, kBase); }), "Malformed PSP relocation section .rel.s1");
    EXPECT_EQ(memory.load32(kBase), kBase + 0x10); // the earlier section stays applied
    EXPECT_EQ(error_of([&] { image.relocation_sites(kBase); }), "Malformed PSP relocation section .rel.s1");
}

TEST(ElfImage, RangesWithoutFileDataAreNeverRead) {
    ElfBuilder fixed = fixed_image();
    // The offset points far past the file, but with no file bytes there is no range to check. The
    // same holds for the type 8 section below, despite its large size.
    fixed.segment({.vaddr = kBase + 0x100, .memsz = 0x40, .offset = 0xFFFFFFF0, .filesz = 0});
    fixed.section({.name = ".bss", .type = 8, .size = 0x7FFFFFFF, .offset = 0xFFFFFFF0});
    GuestMemory memory(kRam);
    EXPECT_NO_THROW(Elf32Image::from_bytes(fixed.build(), "img.elf").load_into(memory, kBase));

    ElfBuilder prx = prx_with({test::relocs({{0, 2}}), Bytes{}}, words({0x10}));
    // The builder's list lacks the empty first entry, so index 1 is .rel.s1, the section without
    // data.
    prx.sections[1].offset = 0xFFFFFFF0;
    const Elf32Image image = Elf32Image::from_bytes(prx.build(), "m.prx");
    EXPECT_EQ(image.load_and_relocate(memory, kBase), (RelocationStats{.total = 1, .r_mips_32 = 1}));
    EXPECT_EQ(image.relocation_sites(kBase).size(), 1u);
}

} // namespace
} // namespace strata
