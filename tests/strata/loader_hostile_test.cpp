// Crafted executables that would make the loader's work out of proportion to
// the file (headers repeated with entry size 0, relocation or name tables
// shared by many headers, import entries over one shared table), and inputs
// that are not regular files.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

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
namespace field = test::elf_field;

constexpr std::uint32_t kBase = 0x08804000;
constexpr std::uint32_t kRam = 0x2000000;

std::string error_of(const std::function<void()> &action) {
    try {
        action();
    } catch (const Error &e) {
        return e.what();
    }
    return "(no error)";
}

Bytes code_image() {
    ElfBuilder b;
    b.entry = kBase;
    b.segment({.vaddr = kBase, .data = test::words({0x03E00008, 0})});
    b.section({.name = ".text", .addr = kBase, .data = test::words({0x03E00008, 0}), .flags = 6});
    return b.build();
}

Bytes patched(Bytes bytes, const std::function<void(Bytes &)> &patch) {
    patch(bytes);
    return bytes;
}

TEST(LoaderBounds, RepeatedAndSharedHeadersAreRefused) {
    // Three relocation headers over one table of 0x6000 bytes: more entries
    // than the file can hold.
    ElfBuilder shared;
    shared.prx();
    shared.segment({.vaddr = 0, .data = Bytes(16, 0)});
    shared.section({.name = ".rel.a", .type = 0x700000A0, .data = Bytes(0x6000, 0), .flags = 0});
    const Bytes shared_relocs = shared.build();
    const std::uint32_t sh_offset = shared_relocs[field::kShOffset] | shared_relocs[field::kShOffset + 1] << 8 |
                                    shared_relocs[field::kShOffset + 2] << 16;
    const struct {
        const char *what;
        Bytes bytes;
        std::string error;
    } cases[] = {
        {"65535 program headers of entry size 0",
         patched(code_image(),
                 [](Bytes &b) {
                     put16(b, field::kPhEntrySize, 0);
                     put16(b, field::kPhCount, 65535);
                 }),
         "Too many ELF program headers (65535, at most 256) in img.elf"},
        {"65535 section headers of entry size 0",
         patched(code_image(),
                 [](Bytes &b) {
                     put16(b, field::kShEntrySize, 0);
                     put16(b, field::kShCount, 65535);
                 }),
         "Too many ELF section headers (65535, at most 4096) in img.elf"},
        {"relocation sections sharing one table",
         patched(shared_relocs,
                 [&](Bytes &b) {
                     // Sections 0 (null), 1 (.rel.a), 2 (.shstrtab): make 0 and 2 copies of 1.
                     for (std::size_t k = 0; k < 40; ++k) {
                         b[sh_offset + k] = b[sh_offset + 40 + k];
                         b[sh_offset + 80 + k] = b[sh_offset + 40 + k];
                     }
                 }),
         "PSP relocation sections declare more entries than the file holds in img.elf"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(error_of([&] { (void)Elf32Image::from_bytes(c.bytes, "img.elf"); }), c.error) << c.what;
    }

    // The name table's own header, named by a 4000-byte name and repeated
    // with entry size 0: every copy carries the long name.
    ElfBuilder named;
    named.section({.name = std::string(4000, 'n'), .type = 1, .data = Bytes(4, 0)});
    Bytes base = named.build();
    const std::uint32_t table =
        base[field::kShOffset] | base[field::kShOffset + 1] << 8 | base[field::kShOffset + 2] << 16;
    put32(base, table + 80, 1); // the name table's header (index 2) takes the long name
    put32(base, field::kShOffset, table + 80);
    put16(base, field::kShEntrySize, 0);
    put16(base, field::kShNameIndex, 0);
    put16(base, field::kShCount, 200);
    EXPECT_EQ(Elf32Image::from_bytes(base, "img.elf").sections()[199].name, std::string(4000, 'n'));
    put16(base, field::kShCount, 300);
    EXPECT_EQ(error_of([&] { (void)Elf32Image::from_bytes(base, "img.elf"); }),
              "ELF section names longer than 1048576 bytes in all in img.elf");
}

TEST(LoaderBounds, HonestRepetitionAtTheLimitsStillLoads) {
    const Bytes bytes = patched(code_image(), [](Bytes &b) {
        put16(b, field::kPhEntrySize, 0);
        put16(b, field::kPhCount, 256);
        put16(b, field::kShCount, 3);
    });
    const Elf32Image image = Elf32Image::from_bytes(bytes, "img.elf");
    EXPECT_EQ(image.segments().size(), 256u);
    // 256 copies of an 8-byte segment fit in guest memory many times over.
    GuestMemory memory(kRam);
    EXPECT_NO_THROW((void)image.load_and_relocate(memory, kBase));
}

TEST(LoaderBounds, LoadableSegmentsDeclaringMoreThanGuestMemoryAreRefused) {
    ElfBuilder b;
    b.entry = kBase;
    b.segment({.vaddr = kBase, .data = test::words({0x03E00008, 0}), .memsz = 0x400000});
    Bytes bytes = b.build();
    put16(bytes, field::kPhEntrySize, 0);
    put16(bytes, field::kPhCount, 16); // 16 x 4 MiB: twice the guest's memory
    const Elf32Image image = Elf32Image::from_bytes(bytes, "img.elf");
    GuestMemory memory(kRam);
    EXPECT_EQ(error_of([&] { image.load_into(memory, kBase); }),
              "ELF PT_LOAD segments declare more memory than the guest has in img.elf");
}

TEST(LoaderBounds, ImportEntriesOverOneSharedTableAreBounded) {
    GuestMemory memory(kRam);
    const Elf32Image image = Elf32Image::from_bytes(code_image(), "img.elf");
    constexpr std::uint32_t kTable = 0x08900000, kName = 0x08901000, kNids = 0x08A00000, kStubs = 0x08B00000;
    memory.store8(kName, 'L');
    memory.store8(kName + 1, 0);
    // Two entries of 40000 functions each over the same NID and stub tables.
    for (std::uint32_t e = 0; e < 2; ++e) {
        const std::uint32_t at = kTable + 20 * e;
        memory.store32(at, kName);
        memory.store8(at + 8, 5);
        memory.store16(at + 10, 40000);
        memory.store32(at + 12, kNids);
        memory.store32(at + 16, kStubs);
    }
    PspModuleInfo info;
    info.stub_top = kTable;
    info.stub_end = kTable + 40;
    EXPECT_EQ(error_of([&] { (void)image.scan_imports(memory, info); }),
              "PSP import table declares more than 65536 functions at 0x08900014");
    info.stub_end = kTable + 20;
    EXPECT_EQ(image.scan_imports(memory, info).size(), 40000u);
}

TEST(LoaderInput, NonRegularFilesAreRefusedWithoutOpening) {
    const auto dir = std::filesystem::temp_directory_path() / ("strata_loader_hostile_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const auto fifo = dir / "game.elf";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening the FIFO for reading would wait for a writer forever.
    EXPECT_EQ(error_of([&] { (void)Elf32Image::from_file(fifo); }), "Cannot open PSP executable: " + fifo.string());
    EXPECT_EQ(error_of([&] { (void)Elf32Image::from_file("/dev/null"); }), "Cannot open PSP executable: /dev/null");
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace strata
