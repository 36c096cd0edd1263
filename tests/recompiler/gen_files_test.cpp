/*
 * Pins the exact text the generator writes and the way it gets to disk. The first tests compare
 * escaped literals, import wrappers, the shared header, a unit and the registry with their full
 * expected output, so even a changed space fails them. The others cover the file steps:
 * write_text_if_changed() compares first, writes under the name with .tmp added and renames that
 * into place, while remove_stale_unit_files() clears units the current run no longer has. Between
 * them they check results, error texts and what is left on disk.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "recompiler/generated_files.hpp"
#include "recompiler/partition.hpp"
#include "strata/error.hpp"
#include "tests/recompiler/gen_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using gen_test::read_file;
using gen_test::TempDir;
using gen_test::write_file;

// An octal escape takes at most three digits, so byte 0x7F followed by the character 1 gives \1771
// and reads back as two characters. A hexadecimal escape has no such limit, which is why the input
// is split into two literals. The null byte needs std::string(1, '\0'), since a plain literal
// would end there and give an empty string. Non-ASCII text is escaped byte by byte.
TEST(GenFiles, CppEscapeKeepsLiteralsClosed) {
    const struct {
        std::string input;
        std::string output;
    } cases[] = {
        {"ThreadManForUser", "ThreadManForUser"},
        {"a\"b", "a\\\"b"},
        {"a\\b", "a\\\\b"},
        // Bytes outside printable ASCII become three-digit octal escapes, so
        // a following digit can never extend them.
        {"x\ny", "x\\012y"},
        {std::string("\x7F"
                     "1",
                     2),
         "\\1771"},
        {"\xC3\xA9", "\\303\\251"},
        {std::string(1, '\0'), "\\000"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(strata::cpp_escape(c.input), c.output);
    }
}

TEST(GenFiles, ImportWrapperAndRegistrationLine) {
    const std::vector<strata::PspImport> imports = {
        {"IoFileMgrForUser", 0x109F50BCu, 0x08804350u},
        {"Odd\"Lib\\", 0x0000002Au, 0x08804358u},
    };
    std::ostringstream out;
    strata::write_import_wrappers(out, imports);
    // The number in the function name and in the first argument is the import's position in the
    // list. The wrapper saves pc and gpr[31] before the call, which may change both. It then
    // returns to the caller only if the runtime still runs, the execution context is the same and
    // pc has not moved, so a call that sets its own pc keeps it. Numbers are padded to eight
    // digits: 0x2A becomes 0x0000002A.
    EXPECT_EQ(out.str(),
              "static void import_0(Runtime &rt, AllegrexContext &ctx) {\n"
              "    const RuntimeExecutionContextToken caller_context = capture_runtime_execution_context();\n"
              "    const std::uint32_t import_pc = ctx.pc;\n"
              "    const std::uint32_t return_address = ctx.gpr[31];\n"
              "    rt.invoke_import_cached(0u, \"IoFileMgrForUser\", 0x109F50BCu, ctx);\n"
              "    if (!rt.stopped() && runtime_execution_context_matches(caller_context) &&\n"
              "        ctx.pc == import_pc) ctx.pc = return_address;\n"
              "}\n"
              "\n"
              "static void import_1(Runtime &rt, AllegrexContext &ctx) {\n"
              "    const RuntimeExecutionContextToken caller_context = capture_runtime_execution_context();\n"
              "    const std::uint32_t import_pc = ctx.pc;\n"
              "    const std::uint32_t return_address = ctx.gpr[31];\n"
              "    rt.invoke_import_cached(1u, \"Odd\\\"Lib\\\\\", 0x0000002Au, ctx);\n"
              "    if (!rt.stopped() && runtime_execution_context_matches(caller_context) &&\n"
              "        ctx.pc == import_pc) ctx.pc = return_address;\n"
              "}\n"
              "\n");
    // The index has to be the one the wrapper was written with, or the address would be bound to
    // another import's wrapper.
    EXPECT_EQ(strata::import_registration_line(1, imports[1]),
              "    runtime.register_function(0x08804358u, &import_1, \"Odd\\\"Lib\\\\::0x0000002A\");\n");
}

TEST(GenFiles, HeaderUnitAndRegistryTexts) {
    std::vector<strata::Unit> units(2);
    units[0].index = 2;
    units[0].instructions = {0x0880C000u, 0x0880C004u};
    units[0].entries = {0x0880C000u, 0x0880C004u};
    // Unit indices need not start at 0 or be consecutive, and 12345 shows that four digits are a
    // minimum width, not a limit.
    units[1].index = 12345;
    units[1].entries = {0x09000000u};

    EXPECT_EQ(strata::units_header_text(units),
              "#pragma once\n\n#include <cstdint>\n#include \"strata/guest_memory\"\n\nnamespace strata {\n"
              "class Runtime;\nstruct AllegrexContext;\n"
              "void recomp_unit_0002(Runtime &, AllegrexContext &);\n"
              "void recomp_unit_0002_entry(Runtime &, AllegrexContext &, std::uint16_t, GuestMemory::AotFastView &);\n"
              "void recomp_unit_12345(Runtime &, AllegrexContext &);\n"
              "void recomp_unit_12345_entry(Runtime &, AllegrexContext &, std::uint16_t, GuestMemory::AotFastView &);\n"
              "} // namespace strata\n");

    // The registered start equals base plus index times span: 0x08804000 + 2 * 0x4000 =
    // 0x0880C000, with the span printed in decimal as 16384. The unit is registered once, then
    // both entry addresses are bound to the same function. The registration function carries the
    // bare index 2, not the padded 0002.
    EXPECT_EQ(
        strata::unit_source_text(units[0], "BODY\n", 0x08804000u, 0x4000u),
        "#include \"strata/runtime\"\n#include \"generated_units\"\n#include <bit>\n#include <cmath>\n"
        "#include <cstdint>\n#include <limits>\n\nnamespace strata {\nBODY\n"
        "void register_generated_unit_2(Runtime &runtime) {\n"
        "    runtime.register_generated_unit(2u, 0x0880C000u, 16384u, &recomp_unit_0002, &recomp_unit_0002_entry);\n"
        "    runtime.register_function(0x0880C000u, &recomp_unit_0002, \"recomp_unit_0002\");\n"
        "    runtime.register_function(0x0880C004u, &recomp_unit_0002, \"recomp_unit_0002\");\n"
        "}\n} // namespace strata\n");

    // No imports: no wrappers, and registration only calls the units'.
    EXPECT_EQ(strata::registry_text(units, {}),
              "#include \"strata/runtime\"\n#include <cstdint>\n\nnamespace strata {\n"
              "void register_generated_unit_2(Runtime &runtime);\n"
              "void register_generated_unit_12345(Runtime &runtime);\n\n"
              "void register_generated_functions(Runtime &runtime) {\n"
              "    register_generated_unit_2(runtime);\n"
              "    register_generated_unit_12345(runtime);\n"
              "}\n} // namespace strata\n");
    EXPECT_EQ(strata::unit_file_name(7), "generated_unit_0007.cpp");
    EXPECT_EQ(strata::unit_file_name(12345), "generated_unit_12345.cpp");
}

TEST(GenFiles, WritesOnlyChangedText) {
    TempDir dir;
    const fs::path path = dir / "generated_unit_0000.cpp";
    EXPECT_TRUE(strata::write_text_if_changed(path, "one\r\n"));
    // The carriage return has to survive, so the text goes out without newline translation.
    EXPECT_EQ(read_file(path), "one\r\n");
    EXPECT_FALSE(fs::exists(dir / "generated_unit_0000.cpp.tmp"));

    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
    fs::last_write_time(path, old_time);
    EXPECT_FALSE(strata::write_text_if_changed(path, "one\r\n"));
    EXPECT_EQ(fs::last_write_time(path), old_time);

    // Differs only by the carriage return: the comparison is byte for byte.
    EXPECT_TRUE(strata::write_text_if_changed(path, "one\n"));
    EXPECT_EQ(read_file(path), "one\n");
    EXPECT_NE(fs::last_write_time(path), old_time);
}

TEST(GenFiles, WriteFailuresNameTheTarget) {
    TempDir dir;
    // A missing parent directory is an error, and the message names the final path, not the
    // temporary one.
    const fs::path missing = dir / "no_such_dir" / "generated_registry.cpp";
    try {
        strata::write_text_if_changed(missing, "x");
        FAIL() << "no error";
    } catch (const std::exception &error) {
        EXPECT_EQ(std::string(error.what()), "Cannot create generated file: " + missing.string());
    }

    // A full disk: the temporary file is a link to /dev/full, so the write
    // fails; the old file stays whole and the temporary file is gone.
    const fs::path path = dir / "generated_unit_0001.cpp";
    write_file(path, "old");
    fs::create_symlink("/dev/full", dir / "generated_unit_0001.cpp.tmp");
    try {
        // 64 KiB is more than a usual stream buffer holds, so the device is already hit while
        // writing and not only at the final flush.
        strata::write_text_if_changed(path, std::string(1 << 16, 'x'));
        FAIL() << "no error";
    } catch (const std::exception &error) {
        EXPECT_EQ(std::string(error.what()), "Cannot write generated file: " + path.string());
    }
    EXPECT_EQ(read_file(path), "old");
    // symlink_status looks at the link itself; following it would ask about /dev/full, which
    // exists either way.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "generated_unit_0001.cpp.tmp")));

    // A directory in the file's place: the rename fails, as strata::Error
    // naming the file, and the temporary file is gone.
    const fs::path occupied = dir / "generated_unit_0002.cpp";
    fs::create_directories(occupied / "inside");
    try {
        strata::write_text_if_changed(occupied, "x");
        FAIL() << "no error";
    } catch (const strata::Error &error) {
        EXPECT_EQ(std::string(error.what()), "Cannot write generated file: " + occupied.string() + " (" +
                                                 std::make_error_code(std::errc::is_a_directory).message() + ")");
    }
    EXPECT_FALSE(fs::exists(dir / "generated_unit_0002.cpp.tmp"));
}

TEST(GenFiles, StaleSweepOfAMissingDirectoryNamesIt) {
    TempDir dir;
    const fs::path missing = dir / "none";
    // A missing directory is reported and not taken as zero stale files.
    try {
        (void)strata::remove_stale_unit_files(missing, {});
        FAIL() << "no error";
    } catch (const strata::Error &error) {
        EXPECT_EQ(std::string(error.what()), "Cannot list generated directory: " + missing.string() + " (" +
                                                 std::make_error_code(std::errc::no_such_file_or_directory).message() +
                                                 ")");
    }
}

TEST(GenFiles, StaleSweepDeletesOnlyOldUnitFiles) {
    TempDir dir;
    for (const char *name : {"generated_unit_0000.cpp", "generated_unit_0003.cpp", "generated_unit_12.cpp",
                             "generated_manifest.cpp", "generated_units", "generated_unit_0003.cpp.tmp",
                             "generated_unit_x.cpp", "generated_registry.cpp", "notes.cpp"}) {
        write_file(dir / name, "x");
    }
    // The name fits the unit pattern, but a directory is not a generated file and must survive.
    fs::create_directory(dir / "generated_unit_0009.cpp");
    // The second argument lists the names to keep. Two files go, 0003 and 12, since a number
    // shorter than four digits counts too. The name ending in .tmp, the one with x in place of
    // digits and those without a unit number do not fit the pattern.
    EXPECT_EQ(strata::remove_stale_unit_files(dir.path(), {"generated_unit_0000.cpp", "generated_registry.cpp"}), 2u);
    std::set<std::string> left;
    for (const auto &entry : fs::directory_iterator(dir.path())) {
        left.insert(entry.path().filename().string());
    }
    EXPECT_EQ(left, (std::set<std::string>{"generated_unit_0000.cpp", "generated_manifest.cpp", "generated_units",
                                           "generated_unit_0003.cpp.tmp", "generated_unit_x.cpp",
                                           "generated_registry.cpp", "notes.cpp", "generated_unit_0009.cpp"}));
}

} // namespace
