// Loads the toolchain's guest test programs in both forms and checks them
// against what their sources declare: the module name given to the build, the
// import lists, and the symbols of the fixed-address link.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "strata/elf_image.hpp"
#include "strata/guest_memory"
#include "strata/loaded_executable.hpp"

namespace strata {
namespace {

constexpr std::uint32_t kBase = 0x08804000;
constexpr std::uint32_t kRam = 0x2000000;

// The name is both the source directory and the stem of the built files; module is the name the
// loaded program must report about itself.
struct GuestProgram {
    const char *name;
    const char *module;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it the
// struct would be shown as raw bytes.
void PrintTo(const GuestProgram &program, std::ostream *out) { *out << program.name; }

const GuestProgram kPrograms[] = {{"fnptr_table", "FnptrTable"}, {"jump_table", "JumpTable"}};

std::string guest_file(const std::string &name) { return std::string(ENCORE_GUEST_DIR) + "/" + name; }

// Symbol values of an ELF, read with the cross toolchain's nm.
std::map<std::string, std::uint32_t> symbols_of(const std::string &path) {
    const std::string command = std::string(ENCORE_MIPSEL_NM) + " '" + path + "'";
    // The deleter closes the pipe on return and is skipped if popen gave null. In that case the
    // map stays empty, and the caller's check for _gp reports it.
    std::unique_ptr<FILE, int (*)(FILE *)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::map<std::string, std::uint32_t> symbols;
    if (!pipe) return symbols;
    char line[512];
    while (std::fgets(line, sizeof line, pipe.get()) != nullptr) {
        std::istringstream fields(line);
        std::string value, kind, name;
        // Lines without a value, as nm prints for undefined symbols, yield too few fields and are
        // skipped.
        if (fields >> value >> kind >> name) symbols[name] = static_cast<std::uint32_t>(std::stoul(value, nullptr, 16));
    }
    return symbols;
}

struct Declared {
    std::string library;
    std::uint32_t nid;
    std::string symbol;
};

// The import list format of the toolchain: "<library> <nid> [<symbol>]", '#'
// comments; the table groups one library's imports, libraries in order of
// first appearance.
std::vector<Declared> declared_imports(const std::string &path) {
    std::ifstream in(path);
    std::vector<Declared> listed;
    std::string line;
    while (std::getline(in, line)) {
        // Without a '#', find gives npos and substr keeps the whole line. A line that is blank or
        // all comment fails the extraction below and is skipped.
        std::istringstream fields(line.substr(0, line.find('#')));
        std::string library, nid_text, symbol;
        if (!(fields >> library >> nid_text)) continue;
        const auto nid = static_cast<std::uint32_t>(std::stoul(nid_text, nullptr, 16));
        if (!(fields >> symbol)) {
            // Room for eight digits and the terminator. An import listed without a symbol gets one
            // built from its number: library Lib with 0x1A becomes Lib_0000001A.
            char digits[9];
            std::snprintf(digits, sizeof digits, "%08X", nid);
            symbol = library + "_" + digits;
        }
        listed.push_back({library, nid, symbol});
    }
    std::vector<Declared> grouped;
    std::vector<std::string> order;
    for (const Declared &d : listed) {
        if (std::find(order.begin(), order.end(), d.library) == order.end()) order.push_back(d.library);
    }
    // The result is compared element by element, so order counts. Entries of libraries A, B, A
    // come out as A, A, B, with the order inside a library kept.
    for (const std::string &library : order) {
        for (const Declared &d : listed) {
            if (d.library == library) grouped.push_back(d);
        }
    }
    return grouped;
}

std::vector<std::uint8_t> guest_bytes(const GuestMemory &memory, std::uint32_t address, std::uint32_t size) {
    std::vector<std::uint8_t> bytes(size);
    memory.copy_out(address, bytes);
    return bytes;
}

class GuestProgramLoad : public ::testing::TestWithParam<GuestProgram> {};

TEST_P(GuestProgramLoad, BothFormsMatchTheDeclarations) {
    const GuestProgram &program = GetParam();
    const std::string fixed_path = guest_file(std::string(program.name) + "_fixed.elf");
    const std::string reloc_path = guest_file(std::string(program.name) + "_reloc.prx");
    // The symbols of the fixed link are the reference for both forms, which requires the PRX to be
    // loaded at the base the fixed one is linked for.
    const auto symbols = symbols_of(fixed_path);
    ASSERT_TRUE(symbols.contains("_gp")) << "no symbols read from " << fixed_path;

    std::vector<PspImport> expected;
    for (const Declared &d : declared_imports(std::string(ENCORE_SOURCE_DIR) + "/tests/guest/" + program.name + "/" +
                                              program.name + ".imports")) {
        ASSERT_TRUE(symbols.contains(d.symbol)) << d.symbol;
        expected.push_back({d.library, d.nid, symbols.at(d.symbol)});
    }
    // An unreadable import list gives no entries; this keeps two empty lists from passing as a
    // match.
    ASSERT_FALSE(expected.empty());

    GuestMemory fixed_memory(kRam);
    GuestMemory reloc_memory(kRam);
    const Elf32Image fixed = Elf32Image::from_file(fixed_path);
    const Elf32Image reloc = Elf32Image::from_file(reloc_path);
    EXPECT_FALSE(fixed.is_psp_prx());
    EXPECT_TRUE(reloc.is_psp_prx());

    EXPECT_EQ(fixed.load_and_relocate(fixed_memory, kBase), RelocationStats{});
    const RelocationStats stats = reloc.load_and_relocate(reloc_memory, kBase);
    EXPECT_GT(stats.total, 0u);
    EXPECT_EQ(stats.unsupported, 0u);
    EXPECT_EQ(stats.invalid, 0u);
    // With nothing unsupported or invalid, the four applied kinds must add up to the total, and
    // the site list must hold one site per entry.
    EXPECT_EQ(stats.total, stats.r_mips_32 + stats.r_mips_26 + stats.r_mips_hi16 + stats.r_mips_lo16);
    EXPECT_EQ(reloc.relocation_sites(kBase).size(), stats.total);

    EXPECT_EQ(fixed.runtime_entry(kBase), symbols.at("module_start"));
    EXPECT_EQ(reloc.runtime_entry(kBase), symbols.at("module_start"));

    for (const auto *form : {&fixed, &reloc}) {
        // An image has to be read with the memory it was loaded into.
        const GuestMemory &memory = form == &fixed ? fixed_memory : reloc_memory;
        const auto info = form->find_module_info(memory, kBase);
        ASSERT_TRUE(info.has_value()) << form->source_name();
        EXPECT_EQ(info->name, program.module);
        EXPECT_EQ(info->gp, symbols.at("_gp"));
        EXPECT_EQ(info->address, symbols.at("module_info"));
        EXPECT_EQ(form->scan_imports(memory, *info), expected) << form->source_name();
    }

    // The relocated module is word for word the fixed-address link.
    bool compared = false;
    // Segment addresses of the fixed link are absolute and the relocated copy occupies the same
    // ones, so one address serves both memories. The length is memsz, so the zero-filled tail is
    // compared as well.
    for (const ElfSegment &segment : fixed.segments()) {
        if (segment.type != kElfSegmentLoad || segment.memsz == 0) continue;
        compared = true;
        EXPECT_EQ(guest_bytes(reloc_memory, segment.vaddr, segment.memsz),
                  guest_bytes(fixed_memory, segment.vaddr, segment.memsz))
            << "segment at " << std::hex << segment.vaddr;
    }
    // Without this, a file with no loadable segment would pass with nothing compared.
    EXPECT_TRUE(compared);
}

// load_executable is the steps above in one call, for both forms.
TEST_P(GuestProgramLoad, LoadExecutableGivesWhatTheStepsGive) {
    for (const std::string suffix : {"_fixed.elf", "_reloc.prx"}) {
        const std::string path = guest_file(std::string(GetParam().name) + suffix);
        // The single steps and load_executable fill separate memories, so neither can hide what
        // the other failed to write.
        GuestMemory step_memory(kRam);
        const Elf32Image image = Elf32Image::from_file(path);
        const RelocationStats stats = image.load_and_relocate(step_memory, kBase);
        const std::optional<PspModuleInfo> info = image.find_module_info(step_memory, kBase);
        ASSERT_TRUE(info.has_value()) << path;

        GuestMemory memory(kRam);
        const LoadedExecutable loaded = load_executable(path, memory, kBase);
        EXPECT_EQ(loaded.image.source_name(), path);
        EXPECT_EQ(loaded.relocations, stats) << path;
        ASSERT_TRUE(loaded.module_info.has_value()) << path;
        EXPECT_EQ(loaded.module_info->address, info->address);
        EXPECT_EQ(loaded.module_info->gp, info->gp);
        EXPECT_EQ(loaded.imports, image.scan_imports(step_memory, *info)) << path;
        for (const ElfSegment &segment : image.segments()) {
            if (segment.type != kElfSegmentLoad || segment.memsz == 0) continue;
            // PRX segment addresses are offsets from the base, so 0x100 is found at 0x08804100;
            // fixed ones are used unchanged.
            const std::uint32_t at = image.is_psp_prx() ? kBase + segment.vaddr : segment.vaddr;
            EXPECT_EQ(guest_bytes(memory, at, segment.memsz), guest_bytes(step_memory, at, segment.memsz)) << path;
        }
    }
}

// The lambda names the instances after their programs. GoogleTest accepts only letters, digits and
// underscores there, so program names have to keep to that.
INSTANTIATE_TEST_SUITE_P(Programs, GuestProgramLoad, ::testing::ValuesIn(kPrograms),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

} // namespace
} // namespace strata
