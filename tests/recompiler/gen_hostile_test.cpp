// strata_gen against hostile input: names that would form trigraphs or carry
// terminal control sequences, operand forms whose comparison is constant,
// inputs and leftovers that are not regular files.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "recompiler/command_line.hpp"
#include "recompiler/generated_files.hpp"
#include "recompiler/lowering.hpp"
#include "recompiler/manual_mode.hpp"
#include "strata/analysis/decoder.hpp"
#include "tests/recompiler/gen_test_support.hpp"
#include "tests/strata/elf_builder.hpp"

namespace {

using gen_test::TempDir;
namespace fs = std::filesystem;

// Each name in the generated source (a string literal) and on the console (a
// malformed relocation section of that name: strata_gen's error line).
TEST(GenHostile, HostileNamesCannotFormTrigraphsNorReachTheTerminal) {
    // Each question mark is escaped, so no two stand side by side in the generated source; the
    // inputs here are spelled ?\? for the same reason. The console form differs: control bytes are
    // replaced by \x and two uppercase hexadecimal digits, while quotes, question marks and the
    // UTF-8 bytes 0xC3 0xA9 pass through.
    const struct {
        std::string name, escaped, console;
    } cases[] = {
        {"?\?/", "\\?\\?/", "?\?/"},
        {"a?\?=b", "a\\?\\?=b", "a?\?=b"},
        {"?", "\\?", "?"},
        {"\"\\", "\\\"\\\\", "\"\\"},
        {"\x1B[2J\n", "\\033[2J\\012", "\\x1B[2J\\x0A"},
        {"\x1B]0;x\x07\r\x7F\xc3\xa9", "\\033]0;x\\007\\015\\177\\303\\251", "\\x1B]0;x\\x07\\x0D\\x7F\xc3\xa9"},
    };
    TempDir dir;
    for (const auto &c : cases) {
        EXPECT_EQ(strata::cpp_escape(c.name), c.escaped) << c.name;

        strata::test::ElfBuilder b;
        b.prx();
        b.segment({.vaddr = 0, .data = strata::test::words({0x03E00008u, 0u})});
        // The 12 data bytes make one and a half 8-byte ELF32 REL entries, so the section is
        // malformed and its name ends up in the error message.
        b.section({.name = c.name, .type = 0x700000A0, .data = strata::test::Bytes(12, 0), .flags = 0});
        const std::vector<std::uint8_t> elf = b.build();
        gen_test::write_file(dir / "hostile.prx", std::string(elf.begin(), elf.end()));
        std::ostringstream out, err;
        EXPECT_EQ(strata::run_strata_gen({(dir / "hostile.prx").string(), "--auto", (dir / "out").string()}, out, err),
                  1);
        EXPECT_EQ(err.str(), "strata_gen error: Malformed PSP relocation section " + c.console + "\n") << c.name;
    }
}

TEST(GenHostile, UnsignedComparisonsWithZeroAreWrittenAsTheirResult) {
    // An unsigned value is never below zero, so sltu and sltiu against 0 are written as 0u. With
    // $0 on the left the result still depends on the other register, and the comparison stays. The
    // immediate is sign-extended first: 0xFFFF becomes -1, as unsigned 0xFFFFFFFF, so the last
    // case is true for every value but that one.
    const struct {
        std::uint32_t word;
        std::string text;
    } cases[] = {
        {0x0060102Bu, "    ctx.set_gpr(2, 0u);\n"},                                                   // sltu $2, $3, $0
        {0x2C620000u, "    ctx.set_gpr(2, 0u);\n"},                                                   // sltiu $2, $3, 0
        {0x0064102Bu, "    ctx.set_gpr(2, ctx.gpr[3] < ctx.gpr[4] ? 1u : 0u);\n"},                    // sltu $2, $3, $4
        {0x0003102Bu, "    ctx.set_gpr(2, 0u < ctx.gpr[3] ? 1u : 0u);\n"},                            // sltu $2, $0, $3
        {0x2C620001u, "    ctx.set_gpr(2, ctx.gpr[3] < static_cast<std::uint32_t>(1) ? 1u : 0u);\n"}, // sltiu 1
        {0x2C62FFFFu, "    ctx.set_gpr(2, ctx.gpr[3] < static_cast<std::uint32_t>(-1) ? 1u : 0u);\n"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(strata::emit_regular(strata::decode_allegrex(c.word), 0x08804000u), c.text) << std::hex << c.word;
    }
}

TEST(GenHostile, FifoInputsAreRefusedAndFifoLeftoversReplaced) {
    TempDir dir;
    strata::test::ElfBuilder b;
    b.entry = 0x08804000u;
    b.segment({.vaddr = 0x08804000u, .data = strata::test::words({0x03E00008u, 0u})});
    const std::vector<std::uint8_t> elf = b.build();
    gen_test::write_file(dir / "game.elf", std::string(elf.begin(), elf.end()));
    // Opening a FIFO for reading normally waits for a writer, and there is none here, so a tool
    // that simply opened it would hang instead of failing.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

    // Joins exit code and error text, so one comparison checks both.
    const auto run = [](const std::vector<std::string> &args) {
        std::ostringstream out, err;
        const int code = strata::run_strata_gen(args, out, err);
        return std::to_string(code) + " " + err.str();
    };
    const std::string fifo = (dir / "fifo").string();
    EXPECT_EQ(run({fifo, "--auto", (dir / "out").string()}),
              "1 strata_gen error: Cannot open PSP executable: " + fifo + "\n");
    // The executable is a regular file this time, so the run gets as far as the CSV argument.
    EXPECT_EQ(run({(dir / "game.elf").string(), fifo, (dir / "manual.cpp").string()}),
              "1 strata_gen error: Cannot open function CSV: " + fifo + "\n");

    // A FIFO at a generated file's name, or at its temporary name, would block
    // the comparison or the write: both are replaced by the regular file.
    ASSERT_EQ(::mkfifo((dir / "generated_registry.cpp").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((dir / "generated_registry.cpp.tmp").c_str(), 0600), 0);
    // A FIFO at the target counts as changed, so the function reports a write.
    EXPECT_TRUE(strata::write_text_if_changed(dir / "generated_registry.cpp", "text"));
    EXPECT_TRUE(fs::is_regular_file(dir / "generated_registry.cpp"));
    EXPECT_EQ(gen_test::read_file(dir / "generated_registry.cpp"), "text");
}

TEST(GenHostile, FailedInMemoryStreamsAreReported) {
    std::ostringstream out;
    out << "partial";
    // The buffer still holds "partial" after the failure, so str() alone would hand out cut-off
    // text; only the stream state tells.
    out.setstate(std::ios::badbit);
    try {
        (void)strata::checked_text(out, "generated_registry.cpp");
        FAIL() << "no error";
    } catch (const std::exception &error) {
        EXPECT_STREQ(error.what(), "Cannot build the text of generated_registry.cpp");
    }
}

} // namespace
