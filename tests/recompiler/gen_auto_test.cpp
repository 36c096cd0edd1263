/*
 * Runs the automatic code generator on small guest executables and checks both what it reports and
 * what it leaves in the output directory. generate() performs one run and hands back its two text
 * streams, summary_value() picks a count out of the summary, and the tests compare those counts
 * with the report and the generated files. The rerun test depends on order: files are aged before
 * the baseline times are taken, so a later rewrite shows up as a changed time.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <sstream>

#include "recompiler/automatic_mode.hpp"
#include "recompiler/partition.hpp"
#include "strata/error.hpp"
#include "tests/recompiler/allegrex_asm.hpp"
#include "tests/recompiler/gen_test_support.hpp"
#include "tests/strata/elf_builder.hpp"

namespace {

namespace fs = std::filesystem;
using gen_test::read_file;
using gen_test::TempDir;
using gen_test::write_file;

struct GenRun {
    std::string summary;
    std::string progress;
};

// The base address is fixed and only the span varies between tests. Exceptions from generate_auto
// pass through, so the tests with bad input can catch them.
GenRun generate(const fs::path &elf, const fs::path &dir, std::uint32_t span) {
    std::ostringstream summary;
    std::ostringstream progress;
    strata::generate_auto(elf, dir, 0x08804000u, span, summary, progress);
    return {summary.str(), progress.str()};
}

// The label becomes part of the regular expression and must include its colon, as in "source
// units:". The newline before it pins the match to the start of a line. A missing label fails the
// test without ending it, and 0 is returned because stoull would throw on an empty match.
std::uint64_t summary_value(const std::string &summary, const std::string &label) {
    const std::regex pattern("\n  " + label + " +([0-9]+)\n");
    std::smatch match;
    EXPECT_TRUE(std::regex_search(summary, match, pattern)) << label << " in " << summary;
    return match.empty() ? 0 : std::stoull(match.str(1));
}

// Keyed by bare file name, so comparing two maps also catches a file that was added or removed,
// not just a changed time.
std::map<std::string, fs::file_time_type> times_of(const fs::path &dir) {
    std::map<std::string, fs::file_time_type> times;
    for (const auto &entry : fs::directory_iterator(dir)) {
        times[entry.path().filename().string()] = entry.last_write_time();
    }
    return times;
}

// A day is far beyond the resolution of file times, so a file written after this cannot keep the
// same time by chance, and no sleep is needed.
void age_files(const fs::path &dir) {
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
    for (const auto &entry : fs::directory_iterator(dir)) {
        fs::last_write_time(entry.path(), old_time);
    }
}

TEST(GenAuto, FirstRunSummaryAndReport) {
    TempDir dir;
    const fs::path out = dir / "out";
    const GenRun run = generate(gen_test::guest_program("fnptr_table_fixed.elf"), out, 0x40u);

    const std::regex summary_shape("Automatic global codegen completed\n"
                                   "  function seeds:    [0-9]+\n"
                                   "  emitted code PCs:  [0-9]+\n"
                                   "  registered blocks: [0-9]+\n"
                                   "  source units:      [0-9]+\n"
                                   "  rewritten units:   [0-9]+\n"
                                   "  import wrappers:   4\n"
                                   "  output:            " +
                                   out.string() + "\n");
    EXPECT_TRUE(std::regex_match(run.summary, summary_shape)) << run.summary;
    const std::uint64_t instructions = summary_value(run.summary, "emitted code PCs:");
    const std::uint64_t units = summary_value(run.summary, "source units:");
    const std::uint64_t entries = summary_value(run.summary, "registered blocks:");
    EXPECT_GT(units, 1u);
    EXPECT_EQ(summary_value(run.summary, "rewritten units:"), units);
    EXPECT_GE(entries, units);

    // rfind with position 0 can only match at the start, so this is a prefix test. It stops before
    // the unit's own instruction count, which the summary does not give.
    EXPECT_EQ(run.progress.rfind("Analyzing relocated executable...\nAnalysis complete: " +
                                     std::to_string(instructions) + " unique instructions\nEmitting unit 0 (",
                                 0),
              0u)
        << run.progress;
    EXPECT_NE(run.progress.find(" instructions)...\nUnit 0 complete\n"), std::string::npos);

    const std::string report = read_file(out / "auto_codegen_report.json");
    // The whole report is compared, so key order and spacing count too. The counts come from this
    // run's summary, while the span is fixed: 0x40 is 64.
    EXPECT_EQ(report, "{\n"
                      "  \"mode\": \"automatic_global_cfg\",\n"
                      "  \"emission\": \"single_copy_basic_blocks\",\n"
                      "  \"partitioning\": \"fixed_executable_address_span\",\n"
                      "  \"discovered_function_seeds\": " +
                          std::to_string(summary_value(run.summary, "function seeds:")) +
                          ",\n"
                          "  \"unique_emitted_instructions\": " +
                          std::to_string(instructions) +
                          ",\n"
                          "  \"unique_registered_block_entries\": " +
                          std::to_string(entries) +
                          ",\n"
                          "  \"translation_units\": " +
                          std::to_string(units) +
                          ",\n"
                          "  \"rewritten_translation_units\": " +
                          std::to_string(units) +
                          ",\n"
                          "  \"registry_rewritten\": true,\n"
                          "  \"import_wrappers\": 4,\n"
                          "  \"unit_span_bytes\": 64\n"
                          "}\n");

    // One file per unit, each with its registration lines; together they
    // register every entry once.
    std::uint64_t unit_files = 0;
    std::uint64_t registration_lines = 0;
    for (const auto &entry : fs::directory_iterator(out)) {
        const std::string name = entry.path().filename().string();
        // The trailing underscore matters: generated_units shares the first 14 characters and
        // would otherwise count as a unit. The registry is skipped too, so import registrations
        // stay out of the total.
        if (name.rfind("generated_unit_", 0) != 0) continue;
        ++unit_files;
        const std::string text = read_file(entry.path());
        for (std::size_t at = text.find("    runtime.register_function("); at != std::string::npos;
             at = text.find("    runtime.register_function(", at + 1)) {
            ++registration_lines;
        }
    }
    EXPECT_EQ(unit_files, units);
    EXPECT_EQ(registration_lines, entries);
    EXPECT_NE(read_file(out / "generated_units").find("void recomp_unit_0000_entry("), std::string::npos);
}

TEST(GenAuto, RepeatedRunsRewriteNothing) {
    TempDir dir;
    const fs::path elf = gen_test::guest_program("jump_table_fixed.elf");
    const fs::path out = dir / "out";
    (void)generate(elf, out, 0x4000u);
    age_files(out);
    const auto before = times_of(out);

    const GenRun second = generate(elf, out, 0x4000u);
    EXPECT_EQ(summary_value(second.summary, "rewritten units:"), 0u);
    const std::string report = read_file(out / "auto_codegen_report.json");
    EXPECT_NE(report.find("\"rewritten_translation_units\": 0,\n  \"registry_rewritten\": false,"), std::string::npos);
    auto after = times_of(out);
    // The report is the one file that has to change: its rewritten count drops to 0 and
    // registry_rewritten turns from true to false.
    EXPECT_NE(after.at("auto_codegen_report.json"), before.at("auto_codegen_report.json"));
    after.erase("auto_codegen_report.json");
    auto sources_before = before;
    sources_before.erase("auto_codegen_report.json");
    EXPECT_EQ(after, sources_before);

    age_files(out);
    // The second and third runs produce the same report text, so now even the report keeps its
    // time. Ageing again is what makes that visible.
    const auto aged = times_of(out);
    (void)generate(elf, out, 0x4000u);
    EXPECT_EQ(times_of(out), aged);
}

TEST(GenAuto, NewSpanRenumbersAndSweepsOnlyUnitFiles) {
    TempDir dir;
    const fs::path elf = gen_test::guest_program("fnptr_table_fixed.elf");
    const fs::path out = dir / "out";
    (void)generate(elf, out, 0x40u);
    ASSERT_TRUE(fs::exists(out / "generated_unit_0005.cpp"));
    write_file(out / "generated_manifest.cpp", "// manual mode output\n");

    const GenRun run = generate(elf, out, 0x4000u);
    EXPECT_EQ(summary_value(run.summary, "source units:"), 1u);
    std::set<std::string> names;
    for (const auto &entry : fs::directory_iterator(out)) {
        names.insert(entry.path().filename().string());
    }
    // Only unit 0000 is left: with 0x4000 bytes per unit the whole program fits into one, and the
    // higher numbers from the first run are gone.
    EXPECT_EQ(names, (std::set<std::string>{"auto_codegen_report.json", "generated_manifest.cpp",
                                            "generated_registry.cpp", "generated_unit_0000.cpp", "generated_units"}));
}

TEST(GenAuto, ExecutableWithoutCodeWritesNothing) {
    using namespace allegrex_asm;
    TempDir dir;
    strata::test::ElfBuilder builder;
    builder.entry = 0x08804000u;
    // Flags 6 are the ELF bits read (4) and write (2) without execute (1), so the two nops count
    // as data.
    builder.segment({.vaddr = 0x08804000u, .data = strata::test::words({nop, nop}), .flags = 6});
    const strata::test::Bytes bytes = builder.build();
    const fs::path elf = dir / "data_only.elf";
    write_file(elf, std::string(bytes.begin(), bytes.end()));
    try {
        (void)generate(elf, dir / "out", 0x4000u);
        FAIL() << "no error";
    } catch (const std::exception &error) {
        EXPECT_STREQ(error.what(), "ELF has no executable ranges");
    }
    // The ranges are checked before the output directory is created, so a refused input leaves no
    // directory behind.
    EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST(GenAuto, BlockedOutputDirectoryIsNamed) {
    TempDir dir;
    write_file(dir / "blocker", "");
    const fs::path out = dir / "blocker" / "out";
    try {
        (void)generate(gen_test::guest_program("fnptr_table_fixed.elf"), out, 0x4000u);
        FAIL() << "no error";
    } catch (const strata::Error &error) {
        EXPECT_EQ(std::string(error.what()), "Cannot create generated directory: " + out.string() + " (" +
                                                 std::make_error_code(std::errc::not_a_directory).message() + ")");
    }
}

// Run once with STRATA_PLAIN_AUTO unset (lowered units) and, as CTest entries
// of their own, with it set to an empty value and to 1 (plain units).
TEST(GenPlainAuto, UnitFormFollowsTheVariable) {
    TempDir dir;
    // Being set is what counts, not the value: an empty string selects plain units as well.
    const bool plain = std::getenv("STRATA_PLAIN_AUTO") != nullptr;
    // The CTest entries say which form they set up, so a lost variable fails.
    if (const char *expect = std::getenv("GEN_EXPECT_PLAIN")) {
        ASSERT_EQ(plain, std::string(expect) == "1");
    }
    (void)generate(gen_test::guest_program("fnptr_table_fixed.elf"), dir / "out", 0x4000u);
    const std::string unit = read_file(dir / "out" / "generated_unit_0000.cpp");
    // Lowering turns ctx.set_gpr(2, x) into ctx.gpr[2] = (x) and loads memory through aot_mem, so
    // these three texts tell the forms apart. A single leftover set_gpr call in a lowered unit
    // fails the first check.
    EXPECT_EQ(unit.find("ctx.set_gpr(") != std::string::npos, plain);
    EXPECT_EQ(unit.find("rt.memory().aot_load32(") != std::string::npos, plain);
    EXPECT_EQ(unit.find("aot_mem.aot_load32(") != std::string::npos, !plain);
}

} // namespace
