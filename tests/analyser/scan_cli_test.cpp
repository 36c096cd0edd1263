// strata_scan run as a child process: golden reports for the guest test
// programs and for a small PRX without module info, and the exact messages
// and exit codes of bad input.
//
// Golden files live in tests/analyser/golden/. After a deliberate change of
// the output, run the test with UPDATE_GOLDEN=1 in its environment to rewrite
// them, and review the difference before keeping it. The guest build folder in
// the output is replaced by "@GUEST@" before the comparison.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/strata/elf_builder.hpp"

// Starts the scanner as a real child process and checks what a user would see: exit code, both
// output streams and the files left behind. Each test prepares inputs in a private work folder,
// calls scan(), then compares the captured text with literals or golden files and the folder with
// an expected listing. Because files() lists the whole folder, inputs count too, and a test that
// runs several successful scans must call reset_work() between them. The environment-driven
// fixture reuses all this but lets the profile variable through to the child.
extern char **environ;

namespace {

namespace fs = std::filesystem;
using strata::test::Bytes;
using strata::test::ElfBuilder;

const std::string kUsage = "Usage: strata_scan <decrypted ELF/PRX> [report.json] [load_base_hex]\n";

std::string read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const fs::path &path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string as_text(const Bytes &bytes) { return std::string(bytes.begin(), bytes.end()); }

// The search resumes after the inserted text, so a replacement that contains the pattern is not
// expanded again. An empty pattern would match at every position and never finish, hence the early
// return.
void replace_all(std::string &text, std::string_view from, std::string_view to) {
    if (from.empty()) return;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

std::string normalised(std::string text) {
#ifdef ENCORE_GUEST_DIR
    replace_all(text, ENCORE_GUEST_DIR, "@GUEST@");
#endif
    return text;
}

// In update mode the file is rewritten and nothing is compared, so such a run proves nothing about
// the output. A missing file ends only this helper, not the calling test, so the caller's
// remaining golden files are still checked.
void expect_golden(const std::string &name, const std::string &actual) {
    const fs::path path = fs::path(SCAN_GOLDEN_DIR) / name;
    const std::string text = normalised(actual);
    const char *update = std::getenv("UPDATE_GOLDEN");
    if (update != nullptr && std::string_view(update) == "1") {
        write_file(path, text);
        return;
    }
    ASSERT_TRUE(fs::exists(path)) << "missing golden file " << path << " (run with UPDATE_GOLDEN=1)";
    EXPECT_EQ(read_file(path), text) << "differs from golden file " << path;
}

// A small PRX: a call to a leaf function, its R_MIPS_26 relocation, and, when
// asked, one relocation of a type the loader does not apply and one naming a
// segment that does not exist. No module-info record.
Bytes small_prx(bool bad_relocations) {
    using strata::test::Reloc;
    // The jump field of the first word holds 4, counted in words, which gives byte address 0x10:
    // the fifth word here. The seventh word, at 0x18, is the place the unapplied relocation type
    // points to.
    const Bytes code = strata::test::words({0x0C000004, // jal 0x10
                                            0x00000000, 0x03E00008, 0x00000000,
                                            0x03E00008, // 0x10: jr ra
                                            0x00000000, 0x00000000});
    // The entry with segment 7 is the invalid one, as the image has a single segment. The plain
    // {0, 4} entry stays in both variants, so the call is relocated either way.
    Bytes relocations =
        bad_relocations ? strata::test::relocs({{0, 4}, {0x18, 3}, {0, 2, 7, 0}}) : strata::test::relocs({{0, 4}});
    ElfBuilder b;
    b.prx();
    b.segment({.vaddr = 0, .data = code, .flags = 5});
    // The offset is the 52-byte ELF header plus one 32-byte program header, so a second segment
    // would make it wrong. The size of 0x18 ends the section just before the seventh word.
    b.section({.name = ".text", .addr = 0, .size = 0x18, .offset = 52 + 32, .flags = 6});
    b.section({.name = ".rel.text", .type = 0x700000A0, .data = std::move(relocations), .flags = 0});
    return b.build();
}

struct ScanRun {
    int code = -1;
    std::string out;
    std::string err;
};

class ScanCli : public ::testing::Test {
protected:
    void SetUp() override {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Suite, test name and process id keep tests that run in parallel out of each other's
        // folders. An earlier failed run may have left a folder with the same name, so it is
        // removed first.
        root_ = fs::path(::testing::TempDir()) / ("strata_scan_" + std::string(info->test_suite_name()) + "_" +
                                                  info->name() + "_" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(work());
    }
    void TearDown() override {
        // A failed test keeps its folder, with the captured streams and the scanner's files, for
        // inspection.
        if (!HasFailure()) fs::remove_all(root_);
    }

    fs::path work() const { return root_ / "work"; }

    void reset_work() {
        fs::remove_all(work());
        fs::create_directories(work());
    }

    // Runs strata_scan in the work folder. ENCORE_EXTRA_CODE_RANGES reaches it
    // only when asked, so an outer setting cannot change the golden outputs.
    ScanRun scan(const std::vector<std::string> &args, bool pass_profile = false) const {
        // The captured streams sit beside the work folder, not in it, so files() does not list
        // them.
        const std::string out_path = (root_ / "stdout.txt").string();
        const std::string err_path = (root_ / "stderr.txt").string();
        const std::string dir = work().string();
        std::vector<std::string> env;
        for (char **e = environ; *e != nullptr; ++e) {
            const std::string_view entry(*e);
            if (!pass_profile && entry.starts_with("ENCORE_EXTRA_CODE_RANGES=")) continue;
            env.emplace_back(entry);
        }
        // The argument and environment arrays are built before the fork, which leaves only system
        // calls for the child. The const_casts satisfy the signature of execve, which does not
        // modify the strings.
        std::vector<char *> argv{const_cast<char *>(STRATA_SCAN_EXE)};
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char *> envp;
        // Pointers are taken only once env is complete: growing the vector moves its strings and
        // would leave earlier pointers dangling.
        for (std::string &e : env) envp.push_back(e.data());
        envp.push_back(nullptr);

        const pid_t pid = ::fork();
        if (pid == 0) {
            // Both files are opened before chdir, so a relative temporary folder still resolves.
            // The executable is looked up after it, so its path has to be absolute.
            const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // The child leaves through _exit, which neither flushes the stdio buffers copied from
            // the test process nor runs its exit handlers. Code 126 means the setup failed and 127
            // that execve did; both then show up as an unexpected exit code.
            if (out < 0 || err < 0 || ::chdir(dir.c_str()) != 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
                ::_exit(126);
            }
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ScanRun run;
        int status = 0;
        // Returning the default result leaves code at -1, which no exit status can equal, so the
        // caller's own check fails as well.
        if (pid < 0 || ::waitpid(pid, &status, 0) != pid) {
            ADD_FAILURE() << "cannot run " << STRATA_SCAN_EXE;
            return run;
        }
        // A signal (a crash) is never an acceptable way to end.
        EXPECT_TRUE(WIFEXITED(status)) << "strata_scan ended by signal " << WTERMSIG(status);
        run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.out = read_file(out_path);
        run.err = read_file(err_path);
        return run;
    }

    // Regular files below the work folder, relative, sorted.
    std::vector<std::string> files() const {
        // Folders are left out, which the output-failure test relies on for its blocking folders.
        // Sorting is needed because directory iteration has no defined order.
        std::vector<std::string> names;
        for (const auto &entry : fs::recursive_directory_iterator(work())) {
            if (entry.is_regular_file()) names.push_back(fs::relative(entry.path(), work()).string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path root_;
};

#ifdef ENCORE_GUEST_DIR
TEST_F(ScanCli, GuestProgramsMatchTheirGoldenReports) {
    for (const char *input :
         {"fnptr_table_fixed.elf", "fnptr_table_reloc.prx", "jump_table_fixed.elf", "jump_table_reloc.prx"}) {
        SCOPED_TRACE(input);
        reset_work();
        const std::string name = fs::path(input).stem().string();
        // The nested folder does not exist yet: the scan creates it.
        const ScanRun run = scan({std::string(ENCORE_GUEST_DIR) + "/" + input, "out/nested/" + name + ".json"});
        EXPECT_EQ(run.code, 0);
        EXPECT_EQ(run.err, "");
        const std::string stem = "out/nested/" + name;
        // This is byte order, as files() sorts: '.' comes before '_', and "_function_seeds" before
        // "_functions_auto" because '_' comes before 's'.
        EXPECT_EQ(files(), (std::vector<std::string>{stem + ".json", stem + "_function_seeds.csv",
                                                     stem + "_functions_auto.csv", stem + "_imports.csv"}));
        expect_golden(name + ".stdout", run.out);
        for (const char *suffix : {".json", "_imports.csv", "_function_seeds.csv", "_functions_auto.csv"}) {
            expect_golden(name + suffix, read_file(work() / (stem + suffix)));
        }
    }
}

TEST_F(ScanCli, NamesFromTheCommandLineAndTheImageCannotBreakTheFiles) {
    // A library name with a comma and a quotation mark, patched into the
    // image's import table in place of one of the same length.
    std::string image = read_file(fs::path(ENCORE_GUEST_DIR) / "fnptr_table_fixed.elf");
    const std::size_t at = image.find("UtilsForUser");
    ASSERT_NE(at, std::string::npos);
    // Equal length keeps every later offset in the image valid; only the 'l' and the 'F' change.
    image.replace(at, 12, "Uti,s\"orUser");
    // The backslash and the control byte are legal in a POSIX file name but must both be escaped
    // in JSON.
    const std::string input = std::string("odd\\name\x01.elf");
    write_file(work() / input, image);

    const ScanRun run = scan({input, "odd.json"});
    EXPECT_EQ(run.code, 0) << run.err;
    // Only the first line is compared. Without any line break, npos + 1 wraps to 0 and the empty
    // string fails the comparison.
    EXPECT_EQ(run.out.substr(0, run.out.find('\n') + 1), "Analyzed " + input + "\n");
    const std::string report = read_file(work() / "odd.json");
    EXPECT_NE(report.find("\n  \"input\": \"odd\\\\name\\u0001.elf\",\n"), std::string::npos) << report;
    // The comma needs no escape in JSON, while the quotation mark gets a backslash. The
    // surrounding text also pins the order and the end of the list.
    EXPECT_NE(report.find("\n    \"ThreadManForUser\": 2,\n    \"Uti,s\\\"orUser\": 2\n  },\n"), std::string::npos)
        << report;
    const std::string imports = read_file(work() / "odd_imports.csv");
    // CSV quotes the whole field because of the comma and doubles the inner quotation mark.
    EXPECT_NE(imports.find("\n\"Uti,s\"\"orUser\",0x79D1C3FA,,0x08804350\n"), std::string::npos) << imports;
}

TEST_F(ScanCli, ModuleNamesReachTheConsoleEscapedAndTheReportAsUtf8) {
    // The module name patched to hold a terminal escape, a line break and
    // bytes that are not UTF-8, in place of a name of the same length.
    std::string image = read_file(fs::path(ENCORE_GUEST_DIR) / "fnptr_table_fixed.elf");
    const std::size_t at = image.find("FnptrTable");
    ASSERT_NE(at, std::string::npos);
    // Ten bytes again: four for the terminal sequence, the line break, 'A', the invalid 0xFF, two
    // for a well-formed UTF-8 character, and 'Z'.
    image.replace(at, 10, "\x1b[2J\nA\xff\xc3\xa9Z");
    write_file(work() / "named.elf", image);

    const ScanRun run = scan({"named.elf", "named.json"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.out.find("\n  module:              \\x1B[2J\\x0AA\xff\xc3\xa9Z\n  imports:"), std::string::npos)
        << run.out;
    const std::string report = read_file(work() / "named.json");
    EXPECT_NE(report.find("{\"name\":\"\\u001b[2J\\nA\\u00ff\xc3\xa9Z\","), std::string::npos) << report;
}

TEST_F(ScanCli, DefaultReportPathAndEquivalentLoadBases) {
    const std::string input = std::string(ENCORE_GUEST_DIR) + "/jump_table_reloc.prx";
    const std::vector<std::string> outputs = {"psp_report.json", "psp_report_function_seeds.csv",
                                              "psp_report_functions_auto.csv", "psp_report_imports.csv"};
    // With no report argument the four files land in the current folder, which for the child is
    // the work folder. This run is the reference for the loop below.
    const ScanRun first = scan({input});
    ASSERT_EQ(first.code, 0) << first.err;
    ASSERT_EQ(files(), outputs);
    std::vector<std::string> contents;
    for (const std::string &f : outputs) contents.push_back(read_file(work() / f));
    EXPECT_NE(first.out.find("\nWrote psp_report.json\n"), std::string::npos);

    // 142622720 is 0x08804000 in decimal. Equal output for all three spellings also shows that
    // this is the base used when none is given; a leading space and an upper-case prefix are
    // accepted.
    for (const char *base : {"0x08804000", "142622720", " 0X08804000"}) {
        SCOPED_TRACE(base);
        reset_work();
        const ScanRun run = scan({input, "psp_report.json", base});
        EXPECT_EQ(run.code, 0) << run.err;
        EXPECT_EQ(run.out, first.out);
        // This has to be an ASSERT in spirit with the reads that follow: a missing file would
        // otherwise read as empty text and blur the cause.
        ASSERT_EQ(files(), outputs);
        for (std::size_t i = 0; i < outputs.size(); ++i) EXPECT_EQ(read_file(work() / outputs[i]), contents[i]);
    }
}
#endif

TEST_F(ScanCli, MissingModuleInfoAndUnappliedRelocations) {
    write_file(work() / "no_module.prx", as_text(small_prx(true)));
    const ScanRun run = scan({"no_module.prx", "no_module.json"});
    // Relocations that cannot be applied and a missing module record do not fail the scan: the
    // exit code stays 0, and what is said about them is held by the stderr golden file.
    EXPECT_EQ(run.code, 0);
    expect_golden("no_module.stderr", run.err);
    expect_golden("no_module.stdout", run.out);
    for (const char *suffix : {".json", "_imports.csv", "_function_seeds.csv", "_functions_auto.csv"}) {
        expect_golden(std::string("no_module") + suffix, read_file(work() / (std::string("no_module") + suffix)));
    }
}

TEST_F(ScanCli, BadInputEndsWithItsMessageAndNoOutput) {
    const std::string plain = as_text(small_prx(false));
    // The PBP magic starts with a zero byte, so its length is given explicitly; as a plain C
    // string it would be empty. Cutting the valid image to 40 bytes ends it inside the 52-byte ELF
    // header.
    const std::vector<std::pair<std::string, std::string>> inputs = {
        {"plain.prx", plain},
        {"enc.bin", "~PSP" + std::string(60, '\0')},
        {"eboot.pbp", std::string("\0PBP", 4) + std::string(60, '\0')},
        {"trunc.elf", plain.substr(0, 40)},
        {"empty.elf", ""},
    };
    std::vector<std::string> input_names;
    for (const auto &[name, bytes] : inputs) {
        write_file(work() / name, bytes);
        input_names.push_back(name);
    }
    std::sort(input_names.begin(), input_names.end());

    const std::string e = "strata_scan error: ";
    // A wrong number of arguments, none or four, gives the usage text and code 2; every other
    // failure gives one error line and code 1. 0x100000000 is the first value that does not fit in
    // 32 bits.
    const struct {
        std::vector<std::string> args;
        std::string err;
        int code;
    } cases[] = {
        {{}, kUsage, 2},
        {{"plain.prx", "r.json", "0x08804000", "extra"}, kUsage, 2},
        {{"missing.elf"}, e + "Cannot open PSP executable: missing.elf\n", 1},
        {{"enc.bin"}, e + "Encrypted/compressed ~PSP executable detected. Provide a decrypted ELF/PRX dump.\n", 1},
        {{"eboot.pbp"}, e + "PBP container detected. Extract DATA.PSP or provide BOOT.BIN/decrypted EBOOT.BIN.\n", 1},
        {{"trunc.elf"}, e + "Truncated ELF structure in trunc.elf\n", 1},
        {{"empty.elf"}, e + "PSP executable is empty: empty.elf\n", 1},
        {{"plain.prx", "r.json", "zz"}, e + "Invalid load base: zz\n", 1},
        {{"plain.prx", "r.json", "-1"}, e + "Invalid load base: -1\n", 1},
        {{"plain.prx", "r.json", "0x100000000"}, e + "Invalid load base: 0x100000000\n", 1},
        // Past the end of the 32 MiB of guest RAM.
        {{"plain.prx", "r.json", "0x0A000000"}, e + "Guest memory access outside PSP RAM/EDRAM at 0x0A000000\n", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.empty() ? std::string("no arguments") : c.args.front() + " ...");
        const ScanRun run = scan(c.args);
        EXPECT_EQ(run.code, c.code);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.out, "");
        // The listing must still be exactly the inputs, so a partial report fails here. It also
        // lets the cases share one folder without a reset.
        EXPECT_EQ(files(), input_names);
    }
}

TEST_F(ScanCli, OutputFailuresKeepWhatWasWrittenBefore) {
    const std::string e = "strata_scan error: ";
    // The cases follow the order in which the outputs are written: imports, seeds, automatic
    // functions, report. Each blocks one step and lists what the earlier steps leave. A folder at
    // the output's path makes opening it fail even for a privileged user, which file permissions
    // would not.
    const struct {
        const char *blocker; // a folder (or, for the report folder, a file) in the way
        bool blocker_is_file;
        const char *report;
        std::string err;
        std::vector<std::string> left; // outputs written before the failure
    } cases[] = {
        {"blocker", true, "blocker/x.json", e + "Cannot create report folder: blocker (Not a directory)\n", {}},
        {"out/x_imports.csv", false, "out/x.json", e + "Cannot create import CSV: out/x_imports.csv\n", {}},
        {"out/x_function_seeds.csv",
         false,
         "out/x.json",
         e + "Cannot create function seed CSV: out/x_function_seeds.csv\n",
         {"out/x_imports.csv"}},
        {"out/x_functions_auto.csv",
         false,
         "out/x.json",
         e + "Cannot create automatic function CSV: out/x_functions_auto.csv\n",
         {"out/x_function_seeds.csv", "out/x_imports.csv"}},
        {"out/x.json",
         false,
         "out/x.json",
         e + "Cannot create report: out/x.json\n",
         {}}, // the CSV files go with the report that failed
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.blocker);
        reset_work();
        write_file(work() / "plain.prx", as_text(small_prx(false)));
        // A file blocks the creation of the report folder. A folder blocks one output, and
        // creating it also creates its parent "out", so the scan gets past the folder step.
        if (c.blocker_is_file) {
            write_file(work() / c.blocker, "");
        } else {
            fs::create_directories(work() / c.blocker);
        }
        const ScanRun run = scan({"plain.prx", c.report});
        EXPECT_EQ(run.code, 1);
        EXPECT_EQ(run.err, c.err);
        std::vector<std::string> expected = c.left;
        expected.push_back("plain.prx");
        // Only a file blocker appears in the listing, since files() skips folders.
        if (c.blocker_is_file) expected.push_back(c.blocker);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(files(), expected);
        for (const std::string &left : c.left) {
            const std::string text = read_file(work() / left);
            // A final line break shows that the earlier file was written to its end, not merely
            // created.
            EXPECT_TRUE(!text.empty() && text.back() == '\n') << left << " left incomplete";
        }
    }
}

// ScanRun in CTest entries of their own with ENCORE_EXTRA_CODE_RANGES set (scan.cmake).
class ScanEnvironment : public ScanCli {
protected:
    static const char *profile() { return std::getenv("ENCORE_EXTRA_CODE_RANGES"); }

    // Passes true to scan() so the child sees the variable that other tests strip. The image
    // itself is valid, so the profile is the only reason to fail, and no output may appear.
    void expect_profile_error(const std::string &message) {
        write_file(work() / "plain.prx", as_text(small_prx(false)));
        const ScanRun run = scan({"plain.prx"}, true);
        EXPECT_EQ(run.code, 1);
        EXPECT_EQ(run.err, "strata_scan error: " + message + "\n");
        EXPECT_EQ(files(), std::vector<std::string>{"plain.prx"});
    }
};

TEST_F(ScanEnvironment, MissingProfileEndsTheScan) {
    // Skips unless the variable names a path that does not exist. An absolute path is needed for a
    // sound check, because this test and the child run in different folders.
    if (profile() == nullptr || *profile() == '\0' || fs::exists(profile())) {
        GTEST_SKIP() << "needs ENCORE_EXTRA_CODE_RANGES naming a missing file";
    }
    expect_profile_error("Cannot read extra code profile");
}

TEST_F(ScanEnvironment, MalformedProfileEndsTheScan) {
    // An unset, empty or missing path skips, so one setting can activate at most one of these two
    // tests. A well-formed profile would not skip but fail, as an error is expected.
    if (profile() == nullptr || !fs::is_regular_file(profile())) {
        GTEST_SKIP() << "needs ENCORE_EXTRA_CODE_RANGES naming a malformed profile";
    }
    expect_profile_error("Invalid extra code range");
}

} // namespace
