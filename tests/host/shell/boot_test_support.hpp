#pragma once
// Runs the game host's main in this process with captured output, in a
// scratch folder of its own (TempDir), on crafted executables.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "host/shell/boot_profile.hpp"
#include "host/shell/boot_session.hpp"
#include "strata/sha256.hpp"
#include "tests/host/shell/shell_test_support.hpp"
#include "tests/strata/elf_builder.hpp"

namespace orv::test {

namespace fs = std::filesystem;
using strata::test::Bytes;

struct BootResult {
    int code = 0;
    std::string out;
    std::string err;
};

inline BootResult run_boot(const std::vector<std::string> &arguments, const BootProgram &build = {}) {
    std::ostringstream out;
    std::ostringstream err;
    std::streambuf *saved_out = std::cout.rdbuf(out.rdbuf());
    std::streambuf *saved_err = std::cerr.rdbuf(err.rdbuf());
    const int code = boot_main(arguments, "/nonexistent/encore_boot", build);
    std::cout.rdbuf(saved_out);
    std::cerr.rdbuf(saved_err);
    std::cout << std::nounitbuf;
    return {code, out.str(), err.str()};
}

inline void write_file(const fs::path &path, const Bytes &bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A fixed-address executable at 0x08804000 whose entry is the thread-return
// sentinel (so a run ends at once through it) and whose module record names
// `module` with an empty import table.
inline Bytes crafted_executable(const std::string &module, bool with_record = true,
                                std::uint32_t entry = kThreadReturnSentinel) {
    using strata::test::put16;
    using strata::test::put32;
    constexpr std::uint32_t kRecord = 0x40;
    Bytes data(kRecord + 52, 0);
    put16(data, kRecord, 0x1000);
    std::copy(module.begin(), module.end(), data.begin() + kRecord + 4);
    put32(data, kRecord + 32, 0x08810000);               // gp
    put32(data, kRecord + 44, kLoadBase + kRecord + 52); // stub table top
    put32(data, kRecord + 48, kLoadBase + kRecord + 52); // and end: no imports
    strata::test::ElfBuilder builder;
    builder.entry = entry;
    builder.segment({.vaddr = kLoadBase, .data = data});
    if (with_record) {
        builder.section({.name = ".rodata.sceModuleInfo", .type = 8, .addr = kLoadBase + kRecord, .size = 52});
    }
    return builder.build();
}

// A content root holding `executable` as its game executable, with the disc
// files the banner resolves.
inline fs::path content_root(const fs::path &folder, const Bytes &executable) {
    write_file(folder / "local/japan/EBOOT.ELF", executable);
    for (const char *edition : {"jp", "en"}) {
        write_file(folder / "analysis/extracted" / edition / "PSP_GAME/USRDIR/media/afs/EncoreDataList.afs", "AFS");
    }
    write_file(folder / "analysis/extracted/jp/PSP_GAME/USRDIR/media/afs/EncoreSoundList.afs", "AFS");
    return folder;
}

// A build that expects exactly the executable of `root`.
inline BootProgram program_for(const fs::path &root, std::size_t imports = 0, const std::string &module = "EncApp") {
    BootProgram build;
    build.profile.digests = {strata::sha256_file(root / "local/japan/EBOOT.ELF"), ""};
    build.profile.module_name = module;
    build.profile.import_count = imports;
    return build;
}

} // namespace orv::test
