// The pieces of strata_scan's output that do not need an executable: string
// escaping, CSV quoting and the derived file names (the load-base argument is
// read by strata/number_text.hpp, tested there).

#include <gtest/gtest.h>

#include <string>

#include "strata/console_text.hpp"
#include "strata/error.hpp"
#include "tools/analyser/report_writer.hpp"

namespace strata::scan {
namespace {

TEST(ScanJsonEscape, EscapesEveryByteThatCouldBreakTheString) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain EncApp", "plain EncApp"},
        {"tab\tlf\ncr\r", "tab\\tlf\\ncr\\r"},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"C:\\psp\\EBOOT.BIN", "C:\\\\psp\\\\EBOOT.BIN"},
        {std::string("nul\0soh\x01us\x1f", 11), "nul\\u0000soh\\u0001us\\u001f"},
        {"\x7f caf\xc3\xa9 \xff", "\x7f caf\xc3\xa9 \\u00ff"},
        // Bytes outside well-formed UTF-8 (a lone continuation, an overlong
        // form, a surrogate, a cut sequence) become their code points.
        {"\x80 \xc0\xaf \xed\xa0\x80 \xe2\x82", "\\u0080 \\u00c0\\u00af \\u00ed\\u00a0\\u0080 \\u00e2\\u0082"},
        {"\xf0\x9f\x8e\xae \xf4\x90\x80\x80", "\xf0\x9f\x8e\xae \\u00f4\\u0090\\u0080\\u0080"},
    };
    for (const auto &c : cases) EXPECT_EQ(json_escape(c.in), c.out) << c.in;
}

TEST(ScanConsoleText, ControlBytesCannotReachTheTerminal) {
    EXPECT_EQ(console_text("EncApp"), "EncApp");
    EXPECT_EQ(console_text("\x1b[2Jname\nline\x7f\xc3\xa9"), "\\x1B[2Jname\\x0Aline\\x7F\xc3\xa9");
}

TEST(ScanCsvField, QuotesOnlyFieldsThatWouldShiftColumns) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"sceAudio", "sceAudio"},
        {"", ""},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"cr\r", "\"cr\r\""},
    };
    for (const auto &c : cases) EXPECT_EQ(csv_field(c.in), c.out) << c.in;
}

TEST(ScanArtifacts, CsvFilesSitBesideTheReportUnderItsStem) {
    const struct {
        const char *report;
        const char *base;
    } cases[] = {
        {"psp_report.json", "psp_report"},
        {"out/scan.json", "out/scan"},
        {"/abs/dir/game.v1.json", "/abs/dir/game.v1"},
        {"noext", "noext"},
    };
    for (const auto &c : cases) {
        const ScanArtifacts a = artifact_paths(c.report);
        EXPECT_EQ(a.imports_csv.string(), std::string(c.base) + "_imports.csv");
        EXPECT_EQ(a.function_seeds_csv.string(), std::string(c.base) + "_function_seeds.csv");
        EXPECT_EQ(a.automatic_functions_csv.string(), std::string(c.base) + "_functions_auto.csv");
    }
}

TEST(ScanWriters, AWriteThatDoesNotReachTheFileIsAnError) {
    // /dev/full opens but refuses every write; the failure shows when the
    // buffered rows are flushed on closing.
    const std::vector<PspImport> imports(3, PspImport{"sceAudio", 0x13F592BC, 0x08804000});
    try {
        write_imports_csv("/dev/full", imports, NidRegistry{});
        ADD_FAILURE() << "write to /dev/full reported as success";
    } catch (const Error &e) {
        EXPECT_STREQ(e.what(), "Cannot write import CSV: /dev/full");
    }
}

TEST(ScanWriters, UnopenableFilesNameTheirKindAndPath) {
    const ProgramAnalysis analysis;
    const std::string dir = ::testing::TempDir(); // a folder cannot be opened as a file
    const auto message = [](auto write) -> std::string {
        try {
            write();
        } catch (const Error &e) {
            return e.what();
        }
        return "no error";
    };
    EXPECT_EQ(message([&] { write_imports_csv(dir, {}, NidRegistry{}); }), "Cannot create import CSV: " + dir);
    EXPECT_EQ(message([&] { write_function_seeds_csv(dir, analysis, 0); }), "Cannot create function seed CSV: " + dir);
    EXPECT_EQ(message([&] { write_automatic_functions_csv(dir, analysis); }),
              "Cannot create automatic function CSV: " + dir);
}

TEST(ScanTotals, SumOverFunctionRecords) {
    ProgramAnalysis analysis;
    FunctionAnalysis a;
    a.block_count = 3;
    a.indirect_call_sites = {0x10, 0x20};
    a.unsupported_count = 1;
    a.truncated = true;
    FunctionAnalysis b;
    b.block_count = 4;
    b.indirect_call_sites = {0x20};
    analysis.functions = {a, b};
    const ScanTotals t = scan_totals(analysis);
    EXPECT_EQ(t.blocks, 7u);
    EXPECT_EQ(t.indirect_call_sites, 3u); // a site shared by two functions counts in each
    EXPECT_EQ(t.unsupported, 1u);
    EXPECT_EQ(t.truncated, 1u);
}

TEST(ScanLibraries, CountedPerNameInByteOrder) {
    const std::vector<PspImport> imports = {{"sceAudio", 1, 0}, {"UtilsForUser", 2, 0}, {"sceAudio", 3, 0}};
    const std::map<std::string, std::uint64_t> counts = imports_per_library(imports);
    // Upper-case letters sort before lower-case ones.
    using Counts = std::vector<std::pair<std::string, std::uint64_t>>;
    EXPECT_EQ(Counts(counts.begin(), counts.end()), (Counts{{"UtilsForUser", 1}, {"sceAudio", 2}}));
}

} // namespace
} // namespace strata::scan
