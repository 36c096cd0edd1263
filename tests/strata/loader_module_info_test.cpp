/*
 * Builds small ELF images in memory, loads them into guest RAM and checks which module record is
 * found and which imports are listed. For the record tests, image_with_record lays out one
 * segment, and loaded_info loads it and searches, in that order, because the search is handed the
 * loaded guest memory. One test goes through a real file and load_executable instead. The import
 * tests fill in a stub range by hand and scan it without a record. Failures are compared by their
 * exact text, which error_of turns into a plain string.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "strata/elf_image.hpp"
#include "strata/error.hpp"
#include "strata/guest_memory"
#include "strata/loaded_executable.hpp"
#include "tests/strata/elf_builder.hpp"

namespace strata {
namespace {

using test::Bytes;
using test::ElfBuilder;
using test::put16;
using test::put32;

// Serves both as the load base and as the link address of fixed images. A PRX linked at 0 has its
// addresses moved up by this much, while an image linked here must keep them.
constexpr std::uint32_t kBase = 0x08804000;
// 32 MiB. PSP RAM starts at 0x08000000, so it ends at 0x0A000000, and the cases placed just below
// that address are meant to cross it.
constexpr std::uint32_t kRam = 0x2000000;
constexpr std::uint32_t kRecordOffset = 0x40; // record position inside the data segment

// Only strata's Error is caught, so another exception type still fails the test. The fallback text
// makes a missing throw show up as a mismatch in the comparison.
std::string error_of(const std::function<void()> &action) {
    try {
        action();
    } catch (const Error &e) {
        return e.what();
    }
    return "(no error)";
}

// Layout of the 52 bytes: attributes at 0, two version bytes at 2 and 3, the name in 4 to 31, then
// gp, export top, export end, stub top and stub end as words from 32.
Bytes module_record(const std::string &name, std::uint32_t gp, std::uint32_t stub_top, std::uint32_t stub_end) {
    Bytes r(52, 0);
    put16(r, 0, 0x1007);
    r[2] = 3;
    r[3] = 1;
    // The name may have at most 28 bytes, because gp starts at 32. Shorter names get their
    // terminator from the zero fill.
    std::copy(name.begin(), name.end(), r.begin() + 4);
    put32(r, 32, gp);
    put32(r, 36, 0x100);
    put32(r, 40, 0x110);
    put32(r, 44, stub_top);
    put32(r, 48, stub_end);
    return r;
}

// One data segment at `vaddr` holding a module record at kRecordOffset, plus
// (optionally) a section naming it.
ElfBuilder image_with_record(std::uint16_t type, std::uint32_t vaddr, const std::string &name, const char *section_name,
                             std::uint32_t section_size = 52) {
    ElfBuilder b;
    b.type = type;
    Bytes data(kRecordOffset, 0);
    // gp follows the link address, so an image linked at 0 records 0x7FF0. The stub range 0x120 to
    // 0x134 spans 20 bytes, the size of one import entry.
    const Bytes record = module_record(name, vaddr + 0x7FF0, 0x120, 0x134);
    data.insert(data.end(), record.begin(), record.end());
    b.segment({.vaddr = vaddr, .paddr = 0, .data = data});
    // The section carries no bytes of its own and only points at the record inside the segment. A
    // section_size below 52 makes a section too short to hold a record.
    if (section_name != nullptr) {
        b.section({.name = section_name, .type = 8, .addr = vaddr + kRecordOffset, .size = section_size});
    }
    return b;
}

// The segment data starts right after the header and the one program header.
constexpr std::uint32_t kSegmentFileOffset = 52 + 32;

// Takes the builder by value so that paddr can be changed without touching the caller's copy. The
// builder must already have a segment.
std::optional<PspModuleInfo> loaded_info(ElfBuilder b, std::uint32_t paddr = 0) {
    b.segments[0].paddr = paddr;
    GuestMemory memory(kRam);
    const Elf32Image image = Elf32Image::from_bytes(b.build(), "m");
    image.load_and_relocate(memory, kBase);
    return image.find_module_info(memory, kBase);
}

TEST(ModuleInfo, DecodesTheRecordFromTheNamedSection) {
    // Both spellings of the section name must lead to the same record. The image is linked at 0,
    // so the address found is 0x08804000 + 0x40 = 0x08804040.
    for (const char *section : {".sceModuleInfo", ".rodata.sceModuleInfo"}) {
        const auto info = loaded_info(image_with_record(0xFFA0, 0, "Probe", section));
        ASSERT_TRUE(info.has_value()) << section;
        EXPECT_EQ(info->address, kBase + kRecordOffset);
        EXPECT_EQ(info->name, "Probe");
        EXPECT_EQ(info->attributes, 0x1007);
        EXPECT_EQ(info->version[0], 3);
        EXPECT_EQ(info->version[1], 1);
        EXPECT_EQ(info->gp, 0x7FF0u); // link-time words: nothing relocates them here
        EXPECT_EQ(info->export_top, 0x100u);
        EXPECT_EQ(info->export_end, 0x110u);
        EXPECT_EQ(info->stub_top, 0x120u);
        EXPECT_EQ(info->stub_end, 0x134u);
    }
    // This image is linked at kBase already, so the expected address shows that the base is not
    // added a second time.
    const auto fixed = loaded_info(image_with_record(2, kBase, "Fixed", ".rodata.sceModuleInfo"));
    ASSERT_TRUE(fixed.has_value());
    EXPECT_EQ(fixed->address, kBase + kRecordOffset);
}

TEST(ModuleInfo, NameOfTwentyEightBytesHasNoTerminator) {
    // 26 letters and 2 digits fill the whole field. The next byte belongs to gp and is not zero,
    // so a reader that kept looking for a terminator would return a longer name.
    const std::string name = "ABCDEFGHIJKLMNOPQRSTUVWXYZ01";
    const auto info = loaded_info(image_with_record(0xFFA0, 0, name, ".sceModuleInfo"));
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->name, name);
}

TEST(ModuleInfo, PrxWithoutUsableSectionFindsTheRecordThroughPaddr) {
    // 84 + 64 = 148, the record's position in the file rather than its address. A PRX gives this
    // offset in the first segment's paddr.
    const std::uint32_t record_file_offset = kSegmentFileOffset + kRecordOffset;
    // Bit 31 of paddr is not part of the offset.
    const auto by_paddr =
        loaded_info(image_with_record(0xFFA0, 0, "ByPaddr", nullptr), 0x80000000 | record_file_offset);
    ASSERT_TRUE(by_paddr.has_value());
    EXPECT_EQ(by_paddr->address, kBase + kRecordOffset);
    EXPECT_EQ(by_paddr->name, "ByPaddr");

    // 48 bytes cannot hold a 52-byte record, so the section is passed over and paddr decides, just
    // as if there were no section.
    const auto short_section =
        loaded_info(image_with_record(0xFFA0, 0, "Short", ".sceModuleInfo", 48), record_file_offset);
    ASSERT_TRUE(short_section.has_value());
    EXPECT_EQ(short_section->name, "Short");

    // The record must lie within the segment's file bytes.
    EXPECT_FALSE(loaded_info(image_with_record(0xFFA0, 0, "Cut", nullptr), record_file_offset + 4).has_value());
    // The segment's file bytes run from 84 to 200. A record at 152 would end at 204, and one at 80
    // would begin 4 bytes too early.
    EXPECT_FALSE(loaded_info(image_with_record(0xFFA0, 0, "Before", nullptr), kSegmentFileOffset - 4).has_value());
}

TEST(ModuleInfo, AbsentWhereNoRecordCanBeRead) {
    const std::uint32_t record_file_offset = kSegmentFileOffset + kRecordOffset;
    // A fixed-address image uses only the section, whatever paddr says.
    EXPECT_FALSE(loaded_info(image_with_record(2, kBase, "Fixed", nullptr), record_file_offset).has_value());
    // The same short section leads a PRX on to paddr, but a fixed image has no such second way.
    EXPECT_FALSE(loaded_info(image_with_record(2, kBase, "Fixed", ".sceModuleInfo", 48)).has_value());
    // A section naming a record outside guest memory.
    ElfBuilder outside = image_with_record(2, kBase, "Fixed", nullptr);
    // 0x09FFFFF0 + 52 = 0x0A000024, past the end of RAM. The outcome is an empty result and not an
    // error.
    outside.section({.name = ".sceModuleInfo", .type = 8, .addr = 0x09FFFFF0, .size = 52});
    EXPECT_FALSE(loaded_info(outside).has_value());
    // Only the first such section counts.
    ElfBuilder second = image_with_record(2, kBase, "Fixed", ".sceModuleInfo", 48);
    // This section is complete and correct, yet the result stays empty because the short one
    // before it has already settled the search.
    second.section({.name = ".rodata.sceModuleInfo", .type = 8, .addr = kBase + kRecordOffset, .size = 52});
    EXPECT_FALSE(loaded_info(second).has_value());
}

TEST(LoadExecutable, WithoutModuleInfoHasNoImportsAndErrorsNameTheFile) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "strata_load_executable_test";
    std::filesystem::create_directories(dir);
    const std::filesystem::path path = dir / "fixed.elf";
    {
        const Bytes bytes = image_with_record(2, kBase, "Fixed", nullptr).build();
        // The stream closes at the end of this block, so the whole image is in the file before
        // load_executable reads it.
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    GuestMemory memory(kRam);
    const LoadedExecutable loaded = load_executable(path, memory, kBase);
    EXPECT_EQ(loaded.relocations, RelocationStats{});
    EXPECT_FALSE(loaded.module_info.has_value());
    EXPECT_TRUE(loaded.imports.empty());
    EXPECT_EQ(memory.load16(kBase + kRecordOffset), 0x1007u); // the record's bytes are loaded all the same

    const std::filesystem::path missing = dir / "missing.elf";
    EXPECT_EQ(error_of([&] { (void)load_executable(missing, memory, kBase); }),
              "Cannot open PSP executable: " + missing.string());
    std::filesystem::remove_all(dir);
}

// Import tables are written straight into guest memory; the image only
// supplies the member function.
class ImportTable : public ::testing::Test {
protected:
    // The four areas lie 0x1000 bytes apart, so what the tests write to one does not reach the
    // next.
    static constexpr std::uint32_t kTable = 0x08900000;
    static constexpr std::uint32_t kNames = 0x08901000;
    static constexpr std::uint32_t kNids = 0x08902000;
    static constexpr std::uint32_t kStubs = 0x08903000;

    ImportTable()
        : memory(kRam), image(Elf32Image::from_bytes(image_with_record(2, kBase, "X", nullptr).build(), "m")) {
        write_string(kNames, "sceCtrl");
        // "sceCtrl" and its terminator take 8 bytes, so the second name at +0x10 leaves the first
        // intact.
        write_string(kNames + 0x10, "IoFileMgrForUser");
        // Each NID carries its own index in the low digits, so a wrong result shows which slot was
        // read.
        for (std::uint32_t i = 0; i < 8; ++i) memory.store32(kNids + 4 * i, 0xA0000000 + i);
    }

    void write_string(std::uint32_t at, const std::string &text) {
        for (std::size_t i = 0; i < text.size(); ++i) memory.store8(at + static_cast<std::uint32_t>(i), text[i]);
        memory.store8(at + static_cast<std::uint32_t>(text.size()), 0);
    }

    // Writes the fields of one import entry: name pointer at 0, length at 8, function count at 10,
    // NID table at 12, stub table at 16. The length counts 4-byte words, so 5 means 20 bytes and 7
    // means 28.
    void entry(std::uint32_t at, std::uint32_t name, std::uint8_t length, std::uint16_t count, std::uint32_t nids,
               std::uint32_t stubs) {
        memory.store32(at, name);
        memory.store8(at + 8, length);
        memory.store16(at + 10, count);
        memory.store32(at + 12, nids);
        memory.store32(at + 16, stubs);
    }

    std::vector<PspImport> scan(std::uint32_t top, std::uint32_t end) {
        PspModuleInfo info;
        info.stub_top = top;
        info.stub_end = end;
        return image.scan_imports(memory, info);
    }

    GuestMemory memory;
    Elf32Image image;
};

TEST_F(ImportTable, WalksEntriesOfEveryLength) {
    entry(kTable, kNames, 0, 2, kNids, kStubs);                        // length 0 counts as 20 bytes
    entry(kTable + 20, kNames, 5, 0, kNids, kStubs);                   // no functions: nothing added
    entry(kTable + 40, kNames + 0x10, 7, 3, kNids + 8, kStubs + 0x10); // 28 bytes
    // NIDs advance by 4 bytes and stubs by 8. The last entry starts at kNids + 8, which is index
    // 2, so its three functions get 0xA0000002 to 0xA0000004.
    const std::vector<PspImport> expected = {
        {"sceCtrl", 0xA0000000, kStubs},
        {"sceCtrl", 0xA0000001, kStubs + 8},
        {"IoFileMgrForUser", 0xA0000002, kStubs + 0x10},
        {"IoFileMgrForUser", 0xA0000003, kStubs + 0x18},
        {"IoFileMgrForUser", 0xA0000004, kStubs + 0x20},
    };
    EXPECT_EQ(scan(kTable, kTable + 68), expected); // the last entry ends exactly at the end
    EXPECT_TRUE(scan(kTable, kTable).empty());
    // A top above the end counts as an empty table, not as a corrupt one.
    EXPECT_TRUE(scan(kTable + 4, kTable).empty());
}

TEST_F(ImportTable, MalformedTablesGiveTheirExactErrors) {
    // Each row breaks one limit. Seven words need 28 bytes where 24 remain, and length 0 still
    // needs 20 where 16 remain. Three NIDs from 0x09FFFFF8 end at 0x0A000004. Two stubs from there
    // need 16 bytes and end at 0x0A000008.
    const struct {
        const char *what;
        std::uint32_t top, end;
        std::uint32_t name;
        std::uint8_t length;
        std::uint16_t count;
        std::uint32_t nids, stubs;
        std::string error;
    } cases[] = {
        {"entry outside RAM", 0x09FFFFF0, 0x0A000010, kNames, 0, 1, kNids, kStubs,
         "Invalid PSP import stub table at 0x09FFFFF0"},
        {"length past the end", kTable, kTable + 24, kNames, 7, 1, kNids, kStubs,
         "Corrupt PSP import table length at 0x08900000"},
        {"short length past the end", kTable, kTable + 16, kNames, 0, 1, kNids, kStubs,
         "Corrupt PSP import table length at 0x08900000"},
        {"unterminated name", kTable, kTable + 20, kNids + 0x100, 0, 1, kNids, kStubs,
         "Unterminated guest string at 0x08902100"},
        {"name outside RAM", kTable, kTable + 20, 0x10, 0, 1, kNids, kStubs,
         "Guest memory access outside PSP RAM/EDRAM at 0x00000010"},
        {"NID table outside RAM", kTable, kTable + 20, kNames, 0, 3, 0x09FFFFF8, kStubs,
         "PSP import NID table outside RAM"},
        {"stub table outside RAM", kTable, kTable + 20, kNames, 0, 2, kNids, 0x09FFFFF8,
         "PSP import stub table outside RAM"},
    };
    // 128 non-zero bytes for the unterminated name.
    for (std::uint32_t i = 0; i < 128; ++i) memory.store8(kNids + 0x100 + i, 'n');
    for (const auto &c : cases) {
        // The row with another top gets no entry, since its 20 bytes would cross the end of RAM
        // and storing them would fail before the scan. The other rows overwrite the same entry.
        if (c.top == kTable) entry(kTable, c.name, c.length, c.count, c.nids, c.stubs);
        EXPECT_EQ(error_of([&] { scan(c.top, c.end); }), c.error) << c.what;
    }
}

} // namespace
} // namespace strata
