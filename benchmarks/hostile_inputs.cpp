// Crafted executables under 200 KB that once made strata_scan and strata_gen
// do work out of proportion to their size, run through both tools as child
// processes. Prints, per input and tool, the exit code, the wall time and the
// peak resident memory. With --check it exits 1 when a run used 512 MiB or
// more, or ended by a signal (the time bound is the caller's: a CTest TIMEOUT).
//   hostile_inputs <strata_scan> <strata_gen> <work dir> [--check]
// Built with the tests (build/default/tests/hostile_inputs), for example:
//   build/default/tests/hostile_inputs build/default/tools/analyser/strata_scan
//       build/default/recompiler/strata_gen /tmp/hostile

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/strata/elf_builder.hpp"

namespace {

namespace fs = std::filesystem;
using strata::test::Bytes;
using strata::test::ElfBuilder;
using strata::test::put16;
using strata::test::put32;

constexpr std::uint32_t kBase = 0x08804000;
constexpr std::size_t kSize = 190 * 1024;

std::uint32_t jal(std::uint32_t target) { return 0x0C000000u | ((target >> 2) & 0x03FFFFFFu); }

// Every word is a call to the next word: every word a seed, every walk to the end.
Bytes jal_chain() {
    Bytes code;
    for (std::uint32_t pc = kBase; code.size() < kSize; pc += 4) put32(code, code.size(), jal(pc + 4));
    ElfBuilder b;
    b.entry = kBase;
    b.segment({.vaddr = kBase, .data = code, .flags = 5});
    b.section({.name = ".text",
               .addr = kBase,
               .size = static_cast<std::uint32_t>(code.size()),
               .offset = 52 + 32,
               .flags = 6});
    return b.build();
}

// The code's section header repeated 4096 times with entry size 0: as many
// overlapping executable ranges over the same calls.
Bytes repeated_code_sections() {
    Bytes bytes = jal_chain();
    const std::uint32_t table = bytes[32] | bytes[33] << 8 | bytes[34] << 16;
    put32(bytes, 32, table + 40);
    put16(bytes, 46, 0);
    put16(bytes, 48, 4096);
    put16(bytes, 50, 0xFFFF); // no name table

    return bytes;
}

// 65535 program headers and 65535 section headers of entry size 0.
Bytes repeated_headers() {
    Bytes bytes = jal_chain();
    put16(bytes, 42, 0);
    put16(bytes, 44, 65535);
    return bytes;
}

// A module info whose import table holds 9000 entries of 65535 functions each
// over one NID table and one stub table.
Bytes import_flood() {
    Bytes data(0x100, 0);
    const std::uint32_t data_base = kBase + 0x1000;
    const std::uint32_t table = data_base + 0x100, names = data_base + 0x40, nids = data_base + 0x200000;
    const std::uint32_t entries = 9000;
    std::copy_n("sceCtrl", 8, data.begin() + 0x40);
    put32(data, 44, table);
    put32(data, 48, table + 20 * entries);
    for (std::uint32_t e = 0; e < entries; ++e) {
        const std::size_t at = 0x100 + 20 * e;
        put32(data, at, names);
        data.resize(at + 20, 0);
        data[at + 8] = 5;
        put16(data, at + 10, 65535);
        put32(data, at + 12, nids);
        put32(data, at + 16, nids);
    }
    ElfBuilder b;
    b.entry = kBase;
    b.segment({.vaddr = kBase, .data = strata::test::words({0x03E00008, 0}), .flags = 5});
    b.segment({.vaddr = data_base, .data = data, .memsz = 0x400000, .flags = 6});
    b.section({.name = ".text", .addr = kBase, .data = strata::test::words({0x03E00008, 0}), .flags = 6});
    b.section({.name = ".sceModuleInfo", .type = 8, .addr = data_base, .size = 52, .flags = 2});
    return b.build();
}

struct Run {
    int status = 0;
    double seconds = 0;
    long peak_kib = 0;
};

Run run(const std::vector<std::string> &args, const fs::path &dir) {
    std::fflush(stdout);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(dir.c_str()) != 0) _exit(127);
        std::freopen("/dev/null", "w", stdout);
        std::freopen("stderr.txt", "w", stderr);
        std::vector<char *> argv;
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    Run r;
    r.status = status;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.peak_kib = usage.ru_maxrss;
    return r;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 4 || argc > 5) {
        std::fprintf(stderr, "usage: hostile_inputs <strata_scan> <strata_gen> <work dir> [--check]\n");
        return 2;
    }
    const bool check = argc == 5 && std::string(argv[4]) == "--check";
    const fs::path work = fs::absolute(argv[3]);
    const std::string scan = fs::absolute(argv[1]).string(), gen = fs::absolute(argv[2]).string();
    const struct {
        const char *name;
        Bytes bytes;
    } inputs[] = {{"jal_chain", jal_chain()},
                  {"repeated_code_sections", repeated_code_sections()},
                  {"repeated_headers", repeated_headers()},
                  {"import_flood", import_flood()}};
    int failures = 0;
    std::printf("%-24s %-12s %6s %9s %10s\n", "input", "tool", "exit", "seconds", "peak MiB");
    for (const auto &input : inputs) {
        const fs::path dir = work / input.name;
        fs::remove_all(dir);
        fs::create_directories(dir);
        const fs::path elf = dir / "input.elf";
        std::ofstream(elf, std::ios::binary)
            .write(reinterpret_cast<const char *>(input.bytes.data()),
                   static_cast<std::streamsize>(input.bytes.size()));
        const struct {
            const char *tool;
            std::vector<std::string> args;
        } runs[] = {{"strata_scan", {scan, elf.string(), (dir / "scan" / "report.json").string()}},
                    {"strata_gen", {gen, elf.string(), "--auto", (dir / "gen").string()}}};
        for (const auto &r : runs) {
            const Run result = run(r.args, dir);
            const bool exited = WIFEXITED(result.status);
            const double mib = static_cast<double>(result.peak_kib) / 1024.0;
            std::printf("%-24s %-12s %6d %9.2f %10.1f (%zu bytes)\n", input.name, r.tool,
                        exited ? WEXITSTATUS(result.status) : -WTERMSIG(result.status), result.seconds, mib,
                        input.bytes.size());
            if (!exited || mib >= 512.0) ++failures;
        }
    }
    return check && failures != 0 ? 1 : 0;
}
