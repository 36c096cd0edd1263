/*
 * Exercises the generator's manual mode, from the helpers that clean names and read the function
 * list up to whole runs that turn an ELF and a CSV into one C++ source. Whole runs call
 * run_strata_gen in-process with string streams for output and errors, then read the written file
 * back from a temporary folder. Most checks on that file go through registrations, which reduces
 * it to its register_function lines, so one comparison covers addresses, identifiers, names and
 * order. Failures are compared as complete message text, which makes the wording of errors part of
 * what is tested.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "recompiler/command_line.hpp"
#include "recompiler/manual_mode.hpp"
#include "recompiler/naming.hpp"
#include "strata/elf_image.hpp"
#include "strata/hex.hpp"
#include "tests/analysis/elf_symbols.hpp"
#include "tests/recompiler/allegrex_asm.hpp"
#include "tests/recompiler/gen_test_support.hpp"
#include "tests/strata/elf_builder.hpp"

namespace {

namespace fs = std::filesystem;
using gen_test::read_file;
using gen_test::TempDir;
using gen_test::write_file;

// Turns a thrown std::exception into its message and a normal return into a fixed text. A call
// that unexpectedly succeeds then shows up as a plain string mismatch in EXPECT_EQ. An exception
// of another type passes through to the test framework.
template <typename F>
std::string error_of(F &&f) {
    try {
        f();
    } catch (const std::exception &error) {
        // The message is copied into the returned string before the exception object goes away.
        return error.what();
    }
    return "(no error)";
}

// The address matters only where a cleaned name could not start an identifier: an empty name and
// one starting with a digit get it as a prefix. The other rows ignore it, even when it is zero.
TEST(GenManualMode, SafeName) {
    EXPECT_EQ(strata::safe_name("a.b c", 0x08804010u), "a_b_c");
    EXPECT_EQ(strata::safe_name("", 0x08804010u), "fn_08804010_");
    EXPECT_EQ(strata::safe_name("9lives", 0x0880ABCDu), "fn_0880ABCD_9lives");
    // Replacement works byte by byte, so the two bytes of one UTF-8 letter become two underscores.
    EXPECT_EQ(strata::safe_name("\xC3\xA9t", 0u), "__t");
    EXPECT_EQ(strata::safe_name("_run2", 0u), "_run2");
}

TEST(GenManualMode, FunctionsCsv) {
    TempDir dir;
    const fs::path csv = dir / "functions.csv";
    write_file(csv, "name,start,size\n# comment\n\nmain,0x08804000,0x10\n,08804010,8\r\nname\n");
    const std::string bad_header = error_of([&] { (void)strata::read_functions_csv(csv); });
    EXPECT_EQ(bad_header, "Invalid function CSV line 6");

    // The same text without the broken row. Hex values are read with or without 0x, and the
    // carriage return after the last size does not spoil it.
    write_file(csv, "name,start,size\n# comment\n\nmain,0x08804000,0x10\n,08804010,8\r\n");
    const std::vector<strata::Function> functions = strata::read_functions_csv(csv);
    ASSERT_EQ(functions.size(), 2u);
    EXPECT_EQ(functions[0].name, "main");
    EXPECT_EQ(functions[0].start, 0x08804000u);
    EXPECT_EQ(functions[0].size, 0x10u);
    EXPECT_EQ(functions[1].name, "");
    EXPECT_EQ(functions[1].size, 8u);

    // An empty size fails the shape check and names the line, while an empty start gets past that
    // check and fails as a hex value with nothing after the colon.
    const struct {
        const char *text;
        const char *message;
    } bad[] = {
        {"f,0x10,4\r\n\r\n", "Invalid function CSV line 2"}, // a CRLF blank line is not blank
        {"# x\nf,0x10\n", "Invalid function CSV line 2"},
        {"f,0x10,\n", "Invalid function CSV line 1"},
        {"f,,4\n", "Invalid hex value: "},
        {"f,0x10,g\n", "Invalid hex value: g"},
    };
    for (const auto &c : bad) {
        write_file(csv, c.text);
        EXPECT_EQ(error_of([&] { (void)strata::read_functions_csv(csv); }), c.message) << c.text;
    }
    EXPECT_EQ(error_of([&] { (void)strata::read_functions_csv(dir / "none.csv"); }),
              "Cannot open function CSV: " + (dir / "none.csv").string());
    // A directory opens as a stream but cannot be read: not an empty list.
    EXPECT_EQ(error_of([&] { (void)strata::read_functions_csv(dir.path()); }),
              "Cannot read function CSV: " + dir.path().string());
}

// One argument list, without the program name, and the exact result expected for it.
struct CommandCase {
    std::vector<std::string> args;
    // 2 stands for a wrong argument count or shape, 1 for an error raised once the arguments had a
    // usable shape.
    int code;
    std::string err;
};

TEST(GenManualMode, CommandLineUsageAndErrors) {
    const std::string usage = "Usage:\n  strata_gen <ELF> <functions.csv> <generated_manifest>\n"
                              "  strata_gen <ELF> --auto <generated_dir> [load_base_hex] [unit_span_bytes]\n";
    const std::string auto_usage = "Usage: strata_gen <ELF> --auto <generated_dir> [load_base_hex] [unit_span_bytes]\n";
    const std::string span_error = "strata_gen error: unit_span_bytes must be non-zero and 4-byte aligned\n";
    // Rows that test option values name a guest program instead of a dummy, so that a complaint
    // about the input file does not hide the expected message.
    const std::string elf = gen_test::guest_program("fnptr_table_fixed.elf").string();
    // Six arguments with --auto get the shorter usage text, since the mode is already known. Span
    // 6 is refused because 6 is no multiple of 4. Span 0x40000 is aligned but holds 0x40000 / 4 =
    // 65536 words, one more than the limit.
    const CommandCase cases[] = {
        {{}, 2, usage},
        {{"a"}, 2, usage},
        {{"a", "b"}, 2, usage},
        {{"a", "b", "c", "d"}, 2, usage},
        {{"a", "--auto", "d", "1", "2", "3"}, 2, auto_usage},
        {{elf, "--auto", "/nonexistent/d", "0x08804000", "0"}, 1, span_error},
        {{elf, "--auto", "/nonexistent/d", "0x08804000", "6"}, 1, span_error},
        // Entry ids are 16 bits: a span with more than 65535 words is refused.
        {{elf, "--auto", "/nonexistent/d", "0x08804000", "0x40000"}, 1, span_error},
        {{elf, "--auto", "/nonexistent/d", "-1"}, 1, "strata_gen error: Invalid load_base_hex: -1\n"},
        // The load base is read before the span.
        {{elf, "--auto", "/nonexistent/d", "x", "0"}, 1, "strata_gen error: Invalid load_base_hex: x\n"},
    };
    for (const CommandCase &c : cases) {
        std::ostringstream out;
        std::ostringstream err;
        EXPECT_EQ(strata::run_strata_gen(c.args, out, err), c.code) << ::testing::PrintToString(c.args);
        EXPECT_EQ(err.str(), c.err) << ::testing::PrintToString(c.args);
        // Failing runs must leave the normal output empty; everything they say goes to the error
        // stream.
        EXPECT_EQ(out.str(), "");
    }
}

// The registration lines of one output, in file order.
std::vector<std::string> registrations(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // rfind with position 0 can match only at the start of the line, so this is a prefix test.
        // The four spaces of indentation belong to the prefix.
        if (line.rfind("    runtime.register_function(", 0) == 0) lines.push_back(line);
    }
    return lines;
}

TEST(GenManualMode, WritesListedFunctionsAndImports) {
    TempDir dir;
    const fs::path elf = gen_test::guest_program("fnptr_table_reloc.prx");
    const strata::Elf32Image image = strata::Elf32Image::from_file(elf);
    // Symbols are read with base 0, so their addresses are module offsets, and the load base is
    // added by hand below.
    const auto symbols = strata::test::elf_symbols(image, 0);
    const strata::test::ElfSymbol mix = symbols.at("mix");
    const strata::test::ElfSymbol step_add = symbols.at("step_add");
    const strata::test::ElfSymbol step_xor = symbols.at("step_xor");

    // PRX starts below the load base are module offsets; the same name twice
    // and a name the file defines itself get distinct identifiers.
    const fs::path csv = dir / "functions.csv";
    // Rows of size 0 still get a function body but no registration line, which is why three of the
    // six rows are missing from the expected list.
    write_file(csv, "name,start,size\nstep_add," + strata::hex32(step_add.address) + "," +
                        strata::hex32(step_add.size) + "\nstep_add," + strata::hex32(step_xor.address) + ",0\n" +
                        "step_add," + strata::hex32(mix.address) + ",8\nregister_generated_functions," +
                        strata::hex32(step_xor.address) + ",4\n" +
                        // Empty names show the start: the last offset moves, the load base stays.
                        ",0x08803FFF,0\n,0x08804000,0\n");
    const fs::path output = dir / "generated_manifest.cpp";
    std::ostringstream out;
    std::ostringstream err;
    ASSERT_EQ(strata::run_strata_gen({elf.string(), csv.string(), output.string()}, out, err), 0) << err.str();
    EXPECT_EQ(out.str(), "Generated 6 manual functions, 4 import wrappers into " + output.string() + "\n");

    const std::string text = read_file(output);
    EXPECT_EQ(text.rfind("#include \"strata/runtime\"\n#include <bit>\n#include <cmath>\n#include <cstdint>\n"
                         "#include <limits>\n\nnamespace strata {\n",
                         0),
              0u);
    const std::uint32_t base = 0x08804000u;
    // substr(2) drops the 0x of hex32, leaving the eight digits that are appended to a clashing
    // name.
    const std::string mix_id = "step_add_" + strata::hex32(base + mix.address).substr(2);
    const std::string reserved_id = "register_generated_functions_" + strata::hex32(base + step_xor.address).substr(2);
    EXPECT_NE(text.find("void step_add(Runtime &rt, AllegrexContext &ctx) {"), std::string::npos);
    EXPECT_NE(text.find("void " + mix_id + "(Runtime &rt, AllegrexContext &ctx) {"), std::string::npos);
    EXPECT_NE(text.find("void " + reserved_id + "(Runtime &rt, AllegrexContext &ctx) {"), std::string::npos);
    // Wrappers are numbered from 0, so the last of the four is import_3.
    EXPECT_NE(text.find("static void import_3(Runtime &rt, AllegrexContext &ctx) {"), std::string::npos);
    // 0x08803FFF lies below the load base and is taken as an offset: 0x08803FFF + 0x08804000 =
    // 0x11007FFF.
    EXPECT_NE(text.find("void fn_11007FFF_(Runtime &rt, AllegrexContext &ctx) {"), std::string::npos);
    EXPECT_NE(text.find("void fn_08804000_(Runtime &rt, AllegrexContext &ctx) {"), std::string::npos);

    std::vector<std::string> expected;
    // Each word of the function is an entry, except the last delay slot. For a size of 0x10 the
    // offsets are 0, 4 and 8: at 8, a + 8 equals the end, so the step of 8 skips the slot at 0xC
    // and ends the loop.
    for (std::uint32_t a = base + step_add.address; a < base + step_add.address + step_add.size;) {
        expected.push_back("    runtime.register_function(" + strata::hex32(a) + "u, &step_add, \"step_add\");");
        // step_add ends in `jr ra` with its delay slot: the slot is no entry.
        a += a + 8 == base + step_add.address + step_add.size ? 8 : 4;
    }
    // The identifier carries the address suffix, while the quoted name stays as written in the
    // CSV. The row's size of 8 gives two entries.
    expected.push_back("    runtime.register_function(" + strata::hex32(base + mix.address) + "u, &" + mix_id +
                       ", \"step_add\");");
    expected.push_back("    runtime.register_function(" + strata::hex32(base + mix.address + 4) + "u, &" + mix_id +
                       ", \"step_add\");");
    expected.push_back("    runtime.register_function(" + strata::hex32(base + step_xor.address) + "u, &" +
                       reserved_id + ", \"register_generated_functions\");");
    const std::vector<std::string> lines = registrations(text);
    // The four extra lines are the import wrappers, which follow the listed functions. This must
    // be an ASSERT, because the iterator range below relies on the length.
    ASSERT_EQ(lines.size(), expected.size() + 4);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(expected.size())),
              expected);
    EXPECT_EQ(lines.back().rfind("    runtime.register_function(0x", 0), 0u);
    EXPECT_NE(lines.back().find("&import_3, \""), std::string::npos);
    // The closing text is exactly 24 characters long, so nothing may follow it.
    EXPECT_EQ(text.substr(text.size() - 24), "}\n} // namespace strata\n");
}

TEST(GenManualMode, ExecutableWithoutModuleInfo) {
    using namespace allegrex_asm;
    TempDir dir;
    strata::test::ElfBuilder builder;
    builder.entry = 0x08804000u;
    builder.segment({.vaddr = 0x08804000u, .data = strata::test::words({addiu(2, 0, 7), jr(31), nop})});
    builder.section(
        {.name = ".text", .addr = 0x08804000u, .data = strata::test::words({addiu(2, 0, 7), jr(31), nop}), .flags = 6});
    const strata::test::Bytes bytes = builder.build();
    const fs::path elf = dir / "tiny.elf";
    write_file(elf, std::string(bytes.begin(), bytes.end()));
    const fs::path csv = dir / "functions.csv";
    // 0xC bytes cover all three instructions, yet two entries are expected, because the word at
    // 0x08804008 is the delay slot of the jump.
    write_file(csv, "tiny,0x08804000,0xC\n");
    const fs::path output = dir / "out.cpp";

    std::ostringstream out;
    std::ostringstream err;
    ASSERT_EQ(strata::run_strata_gen({elf.string(), csv.string(), output.string()}, out, err), 0) << err.str();
    EXPECT_EQ(out.str(), "Generated 1 manual functions, 0 import wrappers into " + output.string() + "\n");
    const std::string text = read_file(output);
    EXPECT_EQ(text.find("import_"), std::string::npos);
    EXPECT_EQ(registrations(text),
              (std::vector<std::string>{"    runtime.register_function(0x08804000u, &tiny, \"tiny\");",
                                        "    runtime.register_function(0x08804004u, &tiny, \"tiny\");"}));

    // The parent folder of the output does not exist and is not created, so the run ends with code
    // 1.
    EXPECT_EQ(strata::run_strata_gen({elf.string(), csv.string(), (dir / "none" / "out.cpp").string()}, out, err), 1);
    EXPECT_NE(err.str().find("strata_gen error: Cannot create generated source\n"), std::string::npos);

    // Names that stay reserved whatever is appended (a double underscore, a
    // leading underscore and capital) get the address once; clashes add more.
    const struct {
        // Order matters, because a repeated name clashes with the row before it. The second empty
        // name turns fn_08804000_ into fn_08804000__08804000. import_0 is reserved even though
        // this ELF yields no wrappers.
        const char *name;
        const char *identifier;
    } names[] = {
        {"Game::update", "Game__update_08804000"},
        {"_ZN4Game6updateEv", "_ZN4Game6updateEv_08804000"},
        {"Game::update", "Game__update_08804000_08804000"},
        {"", "fn_08804000_"},
        {"", "fn_08804000__08804000"},
        {"int", "int_08804000"},
        {"import_0", "import_0_08804000"},
    };
    std::string rows;
    std::vector<std::string> expected;
    for (const auto &n : names) {
        // Size 4 gives each row exactly one registration line, so rows and expected lines pair up
        // one to one.
        rows += std::string(n.name) + ",0x08804000,4\n";
        expected.push_back("    runtime.register_function(0x08804000u, &" + std::string(n.identifier) + ", \"" +
                           n.name + "\");");
    }
    write_file(csv, rows);
    std::ostringstream names_out;
    ASSERT_EQ(strata::run_strata_gen({elf.string(), csv.string(), output.string()}, names_out, err), 0) << err.str();
    EXPECT_EQ(registrations(read_file(output)), expected);
}

} // namespace
