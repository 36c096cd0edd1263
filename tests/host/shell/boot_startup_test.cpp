/*
 * Runs the program's start in-process through run_boot, which returns an exit code and the
 * captured standard output and error, and checks what is printed and left on disk. A typical test
 * makes a scratch content root around a crafted executable and then calls program_for on that
 * root, in this order, because the build is matched to the executable already there. Exit code 2
 * marks a run that came to its end, 1 a failure with its message on standard error. Host functions
 * registered at guest addresses stand in for guest code and reach the run's state through
 * active_services. The last tests call root discovery, number parsing and log handling directly.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "host/shell/bindings.hpp"
#include "host/shell/boot_session.hpp"
#include "host/shell/interactive_log.hpp"
#include "strata/runtime"
#include "tests/host/shell/boot_test_support.hpp"

namespace orv {
namespace {

using test::BootResult;
using test::content_root;
using test::crafted_executable;
using test::program_for;
using test::read_file;
using test::run_boot;
using test::TempDir;

// Splits at newlines and drops them. A closing newline adds no empty entry, a blank line in the
// middle does, and a last line without a newline is kept: "a\n\nb" gives "a", "" and "b".
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        // When no newline is left, end is npos and end - at is still a huge count, which substr
        // cuts to the rest of the text.
        lines.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// Compares whole lines, so a longer line that merely contains the text does not count:
// worker_PC=0x08804204 would not satisfy a search for PC=0x08804204.
bool has_line(const std::string &text, const std::string &line) {
    for (const std::string &l : lines_of(text)) {
        if (l == line) return true;
    }
    return false;
}

// One executable and the message it must be refused with. The message is stored without the
// "Diagnostic failed: " prefix, which the test adds. The imports number is what the build claims,
// not what the file holds.
struct Crafted {
    const char *what;
    strata::test::Bytes executable;
    std::size_t imports;
    std::string message;
};

// The checks of the executable, each with its own message, on files no
// compiler writes; the build expects each file's own digest.
TEST(BootStartup, ExecutableChecksRefuseCraftedFiles) {
    // A relocatable module with one segment of 64 zero bytes and a single relocation record, type
    // 7 at offset 0. That record is what the start must refuse to leave unresolved.
    strata::test::ElfBuilder bad_relocation;
    bad_relocation.prx();
    bad_relocation.segment({.vaddr = 0, .data = strata::test::Bytes(64, 0)});
    bad_relocation.section({.name = ".rel.text",
                            .type = strata::kElfSectionPspRelocation,
                            .data = strata::test::relocs({{.offset = 0, .type = 7}})});
    const Crafted cases[] = {
        {"module named otherwise", crafted_executable("EncAp"), 0, "Wrong module-info"},
        {"no module record", crafted_executable("EncApp", false), 0, "Wrong module-info"},
        {"import count", crafted_executable("EncApp"), 228, "Wrong import table"},
        {"relocation", bad_relocation.build(), 0, "Unresolved ELF relocations"},
    };
    // A new scratch folder per case keeps one crafted file from being found by the next. Since the
    // build takes the digest of the file in this root, the digest check passes and the later
    // checks are reached.
    for (const Crafted &c : cases) {
        TempDir scratch;
        const auto root = content_root(scratch.path(), c.executable);
        const BootResult result = run_boot({"--root", root.string()}, program_for(root, c.imports));
        EXPECT_EQ(result.code, 1) << c.what;
        EXPECT_EQ(result.err, "Diagnostic failed: " + c.message + "\n") << c.what;
    }
}

// Walks one root through three states: a build made for another file, a build whose second digest
// matches, and a root whose executable is gone.
TEST(BootStartup, WrongOrMissingExecutableFailsBeforeTheRuntime) {
    TempDir scratch;
    const auto root = content_root(scratch.path(), crafted_executable("EncApp"));
    BootProgram other = program_for(root);
    other.profile.digests = {std::string(64, '0'), ""};
    BootResult result = run_boot({"--root", root.string()}, other);
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(result.err, "Diagnostic failed: Wrong ELF: rebuild generated code for this input\n");

    // The second digest selects the English edition.
    BootProgram english = program_for(root);
    // The right-hand side is built before the assignment, so digests[0] is still this file's
    // digest when it is read and ends up in the second place.
    english.profile.digests = {std::string(64, '0'), english.profile.digests[0]};
    result = run_boot({"--root", root.string(), "--bootstrap"}, english);
    EXPECT_EQ(result.code, 2) << result.err;
    EXPECT_TRUE(has_line(result.out, "ELF_PROFILE=en")) << result.out;

    std::filesystem::remove(root / "local/japan/EBOOT.ELF");
    // The build is the mismatching one again, yet the message is about opening the file: the
    // digest has to be computed before it can be compared. The path in the message is built on the
    // canonical root.
    result = run_boot({"--root", root.string()}, other);
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(result.err, "Diagnostic failed: Cannot open file for SHA-256: " +
                              (std::filesystem::weakly_canonical(root) / "local/japan/EBOOT.ELF").string() + "\n");
}

// Conditions checked during the start, in its order: the replay and capture
// conditions before the executable, the Vulkan refusal after it.
TEST(BootStartup, LaterConditionsFailAtTheirStep) {
    TempDir scratch;
    const auto root = content_root(scratch.path(), crafted_executable("EncApp"));
    const std::string r = root.string();
    // This build does not match the executable, which makes the order visible. Where an option's
    // own message appears with it, that option was checked first; where the wrong-ELF message
    // appears, the executable was.
    BootProgram wrong = program_for(root);
    wrong.profile.digests = {std::string(64, '0'), ""};
    const struct {
        std::vector<std::string> args;
        // A reference, so wrong has to outlive the array. The last case binds a temporary instead,
        // which lives as long as the array because aggregate initialisation with braces extends
        // its lifetime.
        const BootProgram &build;
        std::string message;
    } cases[] = {
        {{"--root", r, "--input-replay", "p"},
         wrong,
         "Controller replay requires a running guest (--window or --bootstrap)"},
        {{"--root", r, "--bootstrap", "--audio-anchored-input-replay", "p"},
         wrong,
         "Audio-anchored input requires a menu replay (--input-replay)"},
        {{"--root", r, "--capture-interval-ms", "50"}, wrong, "Periodic captures require --capture-frame path"},
        {{"--root", r, "--vulkan-batch"}, wrong, "Wrong ELF: rebuild generated code for this input"},
        {{"--root", r, "--vulkan-batch"},
         program_for(root),
         "This build does not include the native Vulkan clear backend"},
    };
    // The two --vulkan-batch cases differ just in the build. The mismatching one stops at the
    // executable, and only the matching one gets as far as the Vulkan refusal.
    for (const auto &c : cases) {
        const BootResult result = run_boot(c.args, c.build);
        EXPECT_EQ(result.code, 1) << c.message;
        EXPECT_EQ(result.err, "Diagnostic failed: " + c.message + "\n");
    }
}

TEST(BootStartup, ControllerReplaysAreLoadedAndAnnounced) {
    TempDir scratch;
    // The root is a subfolder here so that the replay files lie outside it; they are passed with
    // their full paths.
    const auto root = content_root(scratch.path() / "root", crafted_executable("EncApp"));
    const auto replay = scratch.path() / "menu.txt";
    const auto anchored = scratch.path() / "song.txt";
    // Two events after a comment line, with the first column rising from 0 to 5000. The anchored
    // file is a separate list with its own option and channel.
    test::write_file(replay, "# menu\n0 0 128 128\n5000 16384 128 128\n");
    test::write_file(anchored, "100 8192 0 255\n");
    BootResult result = run_boot({"--root", root.string(), "--bootstrap", "--input-replay", replay.string(),
                                  "--audio-anchored-input-replay", anchored.string(), "--input-anchor-channel", "5"},
                                 program_for(root));
    ASSERT_EQ(result.code, 2) << result.err;
    EXPECT_TRUE(
        has_line(result.out, "synthetic_controller_replay=" + replay.string() + " (hardware input unverified)"));
    EXPECT_TRUE(has_line(result.out, "synthetic_audio_anchored_replay=" + anchored.string() +
                                         " channel=5 (timing hypotheses, hardware input unverified)"));
    // A start without replays prints input_offset_ms=0, as CompletedRunExitsTwo expects; with
    // these replays loaded the line must be absent.
    EXPECT_EQ(result.out.find("input_offset_ms="), std::string::npos);

    test::write_file(replay, "0 0 128 128\n0 1 128 128\n");
    result = run_boot({"--root", root.string(), "--bootstrap", "--input-replay", replay.string()}, program_for(root));
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(result.err, "Diagnostic failed: Invalid controller replay event (line 2)\n");
}

// A run that ends (here at once, through the thread-return sentinel) exits 2
// after its banner and reports.
TEST(BootStartup, CompletedRunExitsTwo) {
    TempDir scratch;
    const auto root = content_root(scratch.path(), crafted_executable("EncApp"));
    // The printed data paths are built on the canonical root, which can differ from the scratch
    // path, for instance when the temporary folder is reached through a symbolic link.
    const auto canonical = std::filesystem::weakly_canonical(root);
    const BootProgram build = program_for(root);
    const BootResult result = run_boot({"--root", root.string(), "--bootstrap", "--language", "ja"}, build);
    ASSERT_EQ(result.code, 2) << result.err;
    EXPECT_EQ(result.err, "");
    // The first lines of the output, in this order. The entry address 0x08000100 is the sentinel
    // itself, so the module is finished as soon as it starts.
    const std::vector<std::string> expected = {
        "native_logic_fps=30 original=1",
        "persistent_texture_cache=0 (experimental; whole-game speed benefit unverified)",
        "discord_presence=off",
        "input_offset_ms=0",
        "Native AOT bootstrap diagnostic; playable_port=false",
        "language=ja",
        "std=" + (canonical / "analysis/extracted/jp/PSP_GAME/USRDIR/media/afs/EncoreDataList.afs").string(),
        "sound=" + (canonical / "analysis/extracted/jp/PSP_GAME/USRDIR/media/afs/EncoreSoundList.afs").string(),
        "ELF_SHA256=" + build.profile.digests[0],
        "ELF_PROFILE=ja",
        "entry=0x08000100",
        "imports=0",
    };
    // The system-call log's lines interleave with main's own.
    std::vector<std::string> lines;
    for (const std::string &line : lines_of(result.out)) {
        if (!line.starts_with("HLE: ")) lines.push_back(line);
    }
    // Stops the test before the loop below could read past the end of a short output. The loop
    // compares the leading lines and leaves those after them to the separate checks.
    ASSERT_GE(lines.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[i], expected[i]);
    EXPECT_TRUE(has_line(result.out, "module_stop=module_start returned"));
    EXPECT_TRUE(has_line(result.out, "PC=0x08000100"));
    EXPECT_TRUE(has_line(result.out, "module_return_value=0"));
    // The leading newline ties the match to the start of a line, and the search ends at the equals
    // sign because the value depends on the host.
    EXPECT_NE(result.out.find("\nHLE: SchedulerTimer high_resolution="), std::string::npos);
    EXPECT_EQ(result.out.find("not_built_yet=scheduler hooks"), std::string::npos);
}

// The module entry (a host function here) leaves one ready thread behind
// and returns; the bootstrap run then runs that thread as the worker.
constexpr std::uint32_t kEntry = kLoadBase + 0x100;
// With the load base at 0x08804000 the entry is 0x08804100 and the worker 0x08804200, which is
// where the addresses in the expected texts below come from.
constexpr std::uint32_t kWorkerEntry = kLoadBase + 0x200;

// Registers the two host functions that play the module. The first fills the kernel state with one
// example of each row the reports distinguish and returns; the second stops the run with a
// message. Neither lambda captures anything: state is reached through active_services, which
// therefore has to be set when the entry runs.
void register_entry_and_worker(strata::Runtime &runtime) {
    runtime.register_function(
        kEntry,
        [](strata::Runtime &, strata::AllegrexContext &ctx) {
            Thread worker;
            worker.uid = 7;
            worker.name = "worker";
            worker.priority = 32;
            worker.entry = kWorkerEntry;
            worker.ready = true;
            // The entry address alone is not enough: the saved context carries the PC that the
            // task report prints, 0x08804200 for the thread that never runs.
            worker.context.pc = kWorkerEntry;
            active_services->threads.emplace(worker.uid, worker);
            // Copied from the worker, so it is ready too and has the same priority. Only the
            // suspended flag rules it out, and its lower uid of 5 would win if threads were picked
            // by uid without looking at that flag.
            Thread suspended = worker;
            suspended.uid = 5;
            suspended.name = "suspended";
            suspended.suspended = true;
            active_services->threads.emplace(suspended.uid, suspended);
            // A held mutex together with a record of where it was locked. The two live in separate
            // maps and are joined by the mutex uid, 9, when the report is written.
            active_services->kernel_mutexes.mutexes[9] = {.uid = 9, .name = "held", .lock_count = 2, .owner = 7};
            active_services->mutex_lock_sites[9] = {.thread = 7,
                                                    .ra = 0x08804010,
                                                    .pc = 0x08804020,
                                                    .time_us = 55,
                                                    .callback_depth = 1,
                                                    .interrupts_enabled = false};
            // Held, but without a lock record, so the report must fall back to defaults: zeros for
            // the place and interrupts=1. The owner 0xFFFFFFFF is printed as the signed number -1.
            active_services->kernel_mutexes.mutexes[10] = {
                .uid = 10, .name = "unsited", .lock_count = 1, .owner = 0xFFFFFFFFu};
            // No lock count is given, so this mutex is not held, and the report must leave it out.
            active_services->kernel_mutexes.mutexes[11] = {.uid = 11, .name = "free"};
            active_services->interrupt_transitions.push_back("suspend uid=1");
            // r2 carries a guest function's return value; 0x2A comes back in the report as
            // module_return_value=42.
            ctx.gpr[2] = 0x2A;
            // Jumps to the return address as a guest return would. It is the sentinel 0x08000100,
            // which ends the module start and is the PC printed after it.
            ctx.pc = ctx.gpr[31];
        },
        "entry");
    runtime.register_function(
        kWorkerEntry,
        [](strata::Runtime &running, strata::AllegrexContext &ctx) {
            // Moves the PC off the entry before stopping, so that worker_PC=0x08804204 proves the
            // report shows where the worker stopped and not where it began.
            ctx.pc = kWorkerEntry + 4;
            // The name is read on the thread that runs the worker, so the stop reason also shows
            // that the guest thread's name was given to it.
            running.stop(std::string("worker ran as ") + strata::runtime_thread_name());
        },
        "worker");
}

TEST(BootStartup, BootstrapRunsTheFirstReadyWorker) {
    TempDir scratch;
    // The third argument makes the executable start at the address registered above; without it
    // the run would end at the sentinel and the entry function would not be called.
    const auto root = content_root(scratch.path(), crafted_executable("EncApp", true, kEntry));
    BootProgram build = program_for(root);
    build.register_generated_functions = &register_entry_and_worker;
    BootResult result = run_boot({"--root", root.string(), "--bootstrap"}, build);
    ASSERT_EQ(result.code, 2) << result.err;
    const std::string out = result.out;
    const std::size_t from = out.find("module_stop=");
    ASSERT_NE(from, std::string::npos);
    // Compares the text from the module's stop up to the elapsed time, whose value changes from
    // run to run. Inside that slice the order is fixed: module result first, then the worker's
    // start, stop and PC.
    EXPECT_EQ(out.substr(from, out.find("native_elapsed_ms=") - from), "module_stop=module_start returned\n"
                                                                       "PC=0x08000100\n"
                                                                       "module_return_value=42\n"
                                                                       "Running native worker uid=7 name=worker\n"
                                                                       "worker_stop=worker ran as worker\n"
                                                                       "worker_PC=0x08804204\n");
    // The suspended thread keeps ready=1 and its starting PC, because it was not run. The match
    // ends before the runtime value, which is not predictable.
    EXPECT_NE(out.find("\nnative_task uid=5 name=suspended priority=32 ready=1 finished=0 wait=0 wait_id=0 "
                       "pc=0x08804200 ra=0x00000000 runtime_us="),
              std::string::npos)
        << out;
    // After its run the worker has ready=0 but finished=0: it was stopped by the message and did
    // not return.
    EXPECT_NE(out.find("\nnative_task uid=7 name=worker priority=32 ready=0 finished=0 wait=0 wait_id=0 "),
              std::string::npos)
        << out;
    EXPECT_TRUE(has_line(out, "native_interrupt_transition suspend uid=1"));
    EXPECT_TRUE(has_line(out, "native_mutex uid=9 name=held count=2 owner=7 locked_by=7 ra=0x08804010 "
                              "pc=0x08804020 at_us=55 callback_depth=1 interrupts=0"));
    EXPECT_TRUE(has_line(out, "native_mutex uid=10 name=unsited count=1 owner=-1 locked_by=0 ra=0x00000000 "
                              "pc=0x00000000 at_us=0 callback_depth=0 interrupts=1"));
    EXPECT_EQ(out.find("name=free"), std::string::npos);

    // Probe mode runs the module entry only.
    result = run_boot({"--root", root.string()}, build);
    ASSERT_EQ(result.code, 2) << result.err;
    EXPECT_EQ(result.out.find("Running native worker"), std::string::npos);
    EXPECT_EQ(result.out.find("module_return_value="), std::string::npos);
}

// A relative --userdata is taken inside the canonical content root, not the
// working directory.
TEST(BootStartup, RelativeUserdataIsJoinedToTheContentRoot) {
    TempDir scratch;
    const auto root = content_root(scratch.path() / "root", crafted_executable("EncApp", true, kEntry));
    std::filesystem::create_directories(scratch.path() / "elsewhere");
    // The working directory belongs to the whole process. From here ../root leads back to the
    // content root, while joining saves/ms0 to the working directory would give a path under
    // elsewhere and fail the comparison.
    std::filesystem::current_path(scratch.path() / "elsewhere");
    // Static, so that the lambdas below can store into it without capturing.
    static std::filesystem::path seen;
    BootProgram build = program_for(root);
    build.register_generated_functions = [](strata::Runtime &runtime) {
        runtime.register_function(
            kEntry,
            [](strata::Runtime &, strata::AllegrexContext &ctx) {
                // Read while the module entry runs, when active_services points at this run's
                // services; the path is copied out for the check after the run.
                seen = active_services->memory_stick();
                ctx.pc = ctx.gpr[31];
            },
            "entry");
    };
    const BootResult result = run_boot({"--root", "../root", "--userdata", "saves/ms0"}, build);
    ASSERT_EQ(result.code, 2) << result.err;
    EXPECT_EQ(seen, std::filesystem::weakly_canonical(root) / "saves/ms0");
}

// An error escaping a run ends the process as a failure, without reports.
TEST(BootStartup, ErrorInsideARunFailsWithoutReports) {
    TempDir scratch;
    const auto root = content_root(scratch.path(), crafted_executable("EncApp", true, kEntry));
    BootProgram build = program_for(root);
    build.register_generated_functions = [](strata::Runtime &runtime) {
        // The exception leaves a host function called from guest execution, so it has to travel
        // through the runtime up to the start's own error handling. Its text becomes the message
        // unchanged.
        runtime.register_function(
            kEntry, [](strata::Runtime &, strata::AllegrexContext &) { throw std::out_of_range("host part broke"); },
            "entry");
    };
    const BootResult result = run_boot({"--root", root.string(), "--bootstrap"}, build);
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(result.err, "Diagnostic failed: host part broke\n");
    // The banner up to the imports line proves that the start got as far as the run, so the
    // missing stop and elapsed lines are due to the error.
    EXPECT_NE(result.out.find("imports=0\n"), std::string::npos);
    EXPECT_EQ(result.out.find("module_stop="), std::string::npos);
    EXPECT_EQ(result.out.find("native_elapsed_ms="), std::string::npos);
}

// Interactive mode: standard output goes to the log, the console gets the
// notice, a worker's unexpected stop leaves the failure note in the root as
// given, and the previous start's log is kept once.
TEST(BootStartup, InteractiveStartLogsAndKeepsOnePreviousLog) {
    TempDir scratch;
    const auto root = content_root(scratch.path(), crafted_executable("EncApp", true, kEntry));
    BootProgram build = program_for(root);
    build.register_generated_functions = &register_entry_and_worker;
    const auto canonical = std::filesystem::weakly_canonical(root);
    const auto log = canonical / "analysis/native_interactive_en.log";
    const auto previous = canonical / "analysis/native_interactive_en_anterior.log";
    // --window alone is enough for the worker to run; --bootstrap is not given. With no language
    // chosen the log name carries en, as in the paths above.
    const std::vector<std::string> args = {"--root", root.string(), "--window", "--max-dispatches", "10"};
    std::string before;
    // Three starts are needed to see the rotation. The second moves the first log to _anterior,
    // and the third must replace that copy with the second log, so that the first one is gone.
    for (int start = 1; start <= 3; ++start) {
        const BootResult result = run_boot(args, build);
        ASSERT_EQ(result.code, 2) << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "Port en desarrollo. Registro: " + log.string() + "\n");
        const std::string text = read_file(log);
        EXPECT_TRUE(has_line(text, "worker_stop=worker ran as worker"));
        // Uses root and not canonical: the note goes to the root as it was passed, while the log
        // path printed on the console is canonical.
        EXPECT_TRUE(has_line(text, "failure_report=" + (root / "ultimo_fallo.txt").string()));
        if (start > 1) {
            EXPECT_EQ(read_file(previous), before) << "the previous start's log is kept";
        }
        // Mark this generation so the next start's _anterior can be told apart.
        std::ofstream(log, std::ios::app) << "start " << start << "\n";
        before = read_file(log);
    }
    std::size_t logs = 0;
    for (const auto &entry : std::filesystem::directory_iterator(canonical / "analysis")) {
        // The comparison gives a bool, which adds 1 for each log file directly in this folder. Two
        // means the current and the previous one, however many starts there were.
        logs += entry.path().extension() == ".log";
    }
    EXPECT_EQ(logs, 2u);
    const std::string note = read_file(root / "ultimo_fallo.txt");
    // The values are the worker's at its stop. RA is 0 because its context got nothing but a PC,
    // and r4 follows hilo directly because no import matches that PC.
    EXPECT_NE(note.find("\nmotivo=worker ran as worker\nPC=0x08804204\nRA=0x00000000\nhilo=7\nr4=0x00000000\n"),
              std::string::npos)
        << note;
    EXPECT_NE(note.find("\nHLE: SchedulerTimer high_resolution="), std::string::npos) << note;

    // Without a worker run there is no note.
    std::filesystem::remove(root / "ultimo_fallo.txt");
    // This executable ends at the sentinel and creates no thread, so there is no worker to fail.
    // Its module_stop line still goes to the log.
    const auto plain = content_root(scratch.path() / "plain", crafted_executable("EncApp"));
    EXPECT_EQ(run_boot({"--root", plain.string(), "--window"}, program_for(plain)).code, 2);
    EXPECT_FALSE(std::filesystem::exists(plain / "ultimo_fallo.txt"));
    EXPECT_TRUE(has_line(read_file(plain / "analysis/native_interactive_en.log"), "module_stop=module_start returned"));
}

// Gives paths relative to the root, folders included, which is why a newly made config folder
// counts as an entry of its own. Two calls, before and after a start, can then be compared.
std::set<std::string> files_under(const std::filesystem::path &root) {
    std::set<std::string> files;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(root)) {
        files.insert(std::filesystem::relative(entry.path(), root).string());
    }
    return files;
}

// A start that fails at the executable check leaves in the content root only
// what the start writes first: the interactive log and the bindings template.
TEST(BootStartup, FailedStartChangesOnlyWhatIsWrittenFirst) {
    TempDir scratch;
    const auto root = content_root(scratch.path() / "root", crafted_executable("EncApp"));
    // The short note goes to the working directory. Keeping that outside the root stops the note
    // from appearing among the files added to it.
    std::filesystem::current_path(scratch.path());
    const std::set<std::string> before = files_under(root);
    BootProgram other = program_for(root);
    other.profile.digests = {std::string(64, '0'), ""};
    const BootResult result = run_boot({"--root", root.string(), "--window"}, other);
    EXPECT_EQ(result.code, 1);
    std::set<std::string> added;
    for (const std::string &file : files_under(root)) {
        if (!before.contains(file)) added.insert(file);
    }
    // The analysis folder is not in the list because the prepared root already has it; the start
    // adds just the log inside.
    EXPECT_EQ(added, (std::set<std::string>{"analysis/native_interactive_en.log", "config", "config/controls.ini"}));
    // The log was opened but received nothing: the executable is refused before the first banner
    // line is printed.
    EXPECT_EQ(read_file(root / "analysis/native_interactive_en.log"), "");
    EXPECT_EQ(lines_of(read_file(scratch.path() / "ultimo_fallo.txt"))[1],
              "error=Wrong ELF: rebuild generated code for this input");
}

TEST(BootStartup, InteractiveLogThatCannotBeOpenedEndsTheStart) {
    TempDir scratch;
    const auto root = scratch.path() / "root";
    // The root is built by hand because content_root would also create the analysis folder, and
    // this test needs it absent.
    test::write_file(root / "local/japan/EBOOT.ELF", crafted_executable("EncApp"));
    // A language pack of its own, so that the root has no analysis folder.
    test::write_file(root / "assets/locales/xx/PSP_GAME/USRDIR/media/afs/EncoreDataList.afs", "AFS");
    std::filesystem::current_path(scratch.path());
    const BootResult interactive =
        run_boot({"--root", root.string(), "--bootstrap", "--window", "--language", "xx"}, {});
    EXPECT_EQ(interactive.code, 1);
    EXPECT_EQ(interactive.err, "Diagnostic failed: Cannot write native interactive diagnostic log\n");
    EXPECT_FALSE(std::filesystem::exists(root / "analysis"));
}

// With --window among the arguments a failure leaves the short note in the
// working directory.
TEST(BootStartup, FailureWithWindowWritesTheShortNote) {
    TempDir scratch;
    std::filesystem::current_path(scratch.path());
    // 300001 is one millisecond over five minutes, so the start is refused while the options are
    // checked and no content root is needed.
    const BootResult result = run_boot({"--window", "--hold-on-stop", "300001"});
    EXPECT_EQ(result.code, 1);
    const std::vector<std::string> note = lines_of(read_file(scratch.path() / "ultimo_fallo.txt"));
    ASSERT_EQ(note.size(), 2u);
    EXPECT_EQ(note[0].substr(0, 6), "fecha=");
    // Six characters for the key and 19 for a time such as 2026-12-19 08:05:09.
    EXPECT_EQ(note[0].size(), 6u + 19u);
    EXPECT_EQ(note[1], "error=Diagnostic hold exceeds five minutes");

    // Removed first, or the note of the first start would still be found. The second start fails
    // as well, but --window= is not the exact argument --window, so no note may be written.
    std::filesystem::remove(scratch.path() / "ultimo_fallo.txt");
    EXPECT_EQ(run_boot({"--window=", "--hold-on-stop", "300001"}).code, 1);
    EXPECT_FALSE(std::filesystem::exists(scratch.path() / "ultimo_fallo.txt"));
}

// The bindings template is written when the file is missing, before the
// bindings are loaded, and an existing file is never replaced.
TEST(BootStartup, ControlsTemplateWrittenOnce) {
    TempDir scratch;
    const auto root = content_root(scratch.path(), crafted_executable("EncApp"));
    const auto controls = std::filesystem::weakly_canonical(root) / "config/controls.ini";
    ASSERT_EQ(run_boot({"--root", root.string()}, program_for(root)).code, 2);
    EXPECT_EQ(read_file(controls), std::string(controls_template()));
    // The length is pinned beside the text. The comparison above uses the same template on both
    // sides and would not notice an edit, so an intended change needs this number updated.
    EXPECT_EQ(read_file(controls).size(), 673u);
    test::write_file(controls, "[keyboard]\nnot_a_button=Z\n");
    // An unknown button name is reported with its line and does not stop the start: the exit code
    // stays 2 and the user's file is left as it was.
    const BootResult result = run_boot({"--root", root.string()}, program_for(root));
    EXPECT_EQ(result.code, 2);
    EXPECT_EQ(read_file(controls), "[keyboard]\nnot_a_button=Z\n");
    EXPECT_TRUE(has_line(result.out, "controls_ini_problem=unknown PSP button not_a_button (line 2)")) << result.out;
}

// Mods: each folder listed, the enabled ones' disc folders become overlays.
TEST(BootStartup, ModsAreListedAndOverlaid) {
    TempDir scratch;
    const auto root = content_root(scratch.path(), crafted_executable("EncApp"));
    const std::string data_list = "PSP_GAME/USRDIR/media/afs/EncoreDataList.afs";
    // Four folders and one plain file, each a different case: b and a replace the same disc file,
    // -c is switched off by its leading dash, B has nothing to overlay, and file.txt is not a
    // folder.
    test::write_file(root / "mods/b/disc" / data_list, "AFS b");
    test::write_file(root / "mods/a/disc" / data_list, "AFS a");
    test::write_file(root / "mods/-c/disc" / data_list, "AFS c");
    test::write_file(root / "mods/B/readme.txt", "no disc folder");
    test::write_file(root / "mods/file.txt", "not a mod");
    const BootResult result = run_boot({"--root", root.string(), "--language", "ja"}, program_for(root));
    ASSERT_EQ(result.code, 2) << result.err;
    const std::string out = result.out;
    const std::size_t first = out.find("mod=");
    ASSERT_NE(first, std::string::npos);
    // Takes the text from the first mod= line through the end of the totals line. Names sort by
    // character code, so the order is -c, B, a, b. The totals count four folders but two overlays,
    // because -c is disabled and B has no disc folder.
    EXPECT_EQ(out.substr(first, out.find("\n", out.find("mods=")) + 1 - first),
              "mod=-c enabled=0\nmod=B enabled=1\nmod=a enabled=1\nmod=b enabled=1\n"
              "mods=4 disc_folders=2 texture_replacements=0\n");
    // The mod whose name sorts last serves the file.
    EXPECT_TRUE(has_line(out, "std=" + (std::filesystem::weakly_canonical(root) / "mods/b/disc" / data_list).string()));
}

// After the runs: the hold, the frame trace and the two profile files; a
// profile that cannot be written fails after the earlier reports.
TEST(BootStartup, ReportsAfterTheRuns) {
    TempDir scratch;
    const auto root = content_root(scratch.path(), crafted_executable("EncApp"));
    const auto out = scratch.path() / "out";
    // The folder has to exist beforehand: as the missing/ case below shows, the start does not
    // create the parent of an output file.
    std::filesystem::create_directories(out);
    BootResult result =
        run_boot({"--root", root.string(), "--hold-on-stop", "20", "--trace-frames", (out / "trace.txt").string(), "0",
                  "9", "--profile-render", (out / "render.json").string(), "--profile-frames",
                  (out / "frames.json").string(), "--verify-render-frames", "2"},
                 program_for(root));
    ASSERT_EQ(result.code, 2) << result.err;
    EXPECT_TRUE(has_line(result.out, "diagnostic_hold_ms=20 (guest execution is stopped)"));
    EXPECT_TRUE(has_line(result.out, "native_private_frame_replay_verified=0 rejected=0"));
    // No frame is rendered in this run, so the trace is empty and the replay counters are 0, while
    // the two profiles still have their JSON frame.
    EXPECT_EQ(read_file(out / "trace.txt"), "");
    EXPECT_EQ(read_file(out / "render.json").substr(0, 10), "{\"draws\":[");
    EXPECT_EQ(read_file(out / "frames.json").substr(0, 22), "{\"sample_interval_us\":");

    result = run_boot({"--root", root.string(), "--profile-frames", (out / "missing/frames.json").string()},
                      program_for(root));
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(result.err, "Diagnostic failed: Cannot save frame profile\n");
    // This line belongs to the reports printed before the profile is saved, so it must survive the
    // failure even though the exit code is 1.
    EXPECT_TRUE(has_line(result.out, "native_masked_context_switches=0"));
}

// The extra arguments are added after --root, and each string in lines must appear as a whole line
// of the output.
struct SettingsCase {
    std::string settings; // config/settings.ini of the root
    std::vector<std::string> extra;
    std::vector<std::string> lines;
};

// The language and the logic rate from the settings file, and what is refused.
TEST(BootStartup, SettingsKeysMainReads) {
    // A value from the command line beats the file. What cannot be used falls back to the default
    // instead of failing the start: es gives en, abc and 300 give 30, and 12ms gives 0, not 12.
    const SettingsCase cases[] = {
        {"language=ja\n", {}, {"language=ja"}},
        {"language=es\n", {}, {"language=en"}},
        {"language=ja\n", {"--language", "en"}, {"language=en"}},
        {"logic_fps=60\n", {}, {"native_logic_fps=60 original=0"}},
        {"logic_fps=abc\n", {}, {"native_logic_fps=30 original=1"}},
        {"logic_fps=300\n", {}, {"native_logic_fps=30 original=1"}},
        {"logic_fps=60\n", {"--logic-fps", "120"}, {"native_logic_fps=120 original=0"}},
        {"input_offset_ms=-12\n", {}, {"input_offset_ms=-12"}},
        {"input_offset_ms=12ms\n", {}, {"input_offset_ms=0"}},
    };
    for (const SettingsCase &c : cases) {
        TempDir scratch;
        const auto root = content_root(scratch.path(), crafted_executable("EncApp"));
        test::write_file(root / "config/settings.ini", c.settings);
        std::vector<std::string> args = {"--root", root.string()};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const BootResult result = run_boot(args, program_for(root));
        ASSERT_EQ(result.code, 2) << result.err;
        for (const std::string &line : c.lines) EXPECT_TRUE(has_line(result.out, line)) << c.settings << line;
    }
    // --settings-file names the one settings file of the run, for the keys
    // main reads itself too.
    TempDir scratch;
    const auto root = content_root(scratch.path(), crafted_executable("EncApp"));
    // Both files exist and disagree on both keys, so a result of 60 and ja can only come from the
    // named file, without any mixing in of the root's own.
    test::write_file(root / "config/settings.ini", "logic_fps=90\nlanguage=en\n");
    test::write_file(scratch.path() / "elsewhere/settings.ini", "logic_fps=60\nlanguage=ja\n");
    const BootResult result =
        run_boot({"--root", root.string(), "--settings-file", (scratch.path() / "elsewhere/settings.ini").string()},
                 program_for(root));
    ASSERT_EQ(result.code, 2) << result.err;
    EXPECT_TRUE(has_line(result.out, "native_logic_fps=60 original=0"));
    EXPECT_TRUE(has_line(result.out, "language=ja"));
}

TEST(BootStartup, NoArgumentDiscovery) {
    TempDir scratch;
    const auto top = scratch.path();
    // Only the folder is created; discovery works from the path and does not need the program file
    // to exist. The places tried are its folder a/b, then a, and top is what remains.
    const auto program = top / "a/b/encore_boot";
    std::filesystem::create_directories(program.parent_path());
    // Nothing anywhere: the grandparent, with Japanese forced.
    DiscoveredRoot found = discover_content_root(program);
    EXPECT_EQ(found.root, top);
    EXPECT_TRUE(found.forced_japanese);
    test::write_file(top / "a/local/japan/EBOOT.ELF", "x");
    found = discover_content_root(program);
    EXPECT_EQ(found.root, top / "a");
    EXPECT_FALSE(found.forced_japanese);
    // Now both a/b and a hold an executable, and the one nearest the program wins.
    test::write_file(top / "a/b/local/japan/EBOOT.ELF", "x");
    EXPECT_EQ(discover_content_root(program).root, top / "a/b");
    // A folder where the executable should be is no executable.
    std::filesystem::remove(top / "a/b/local/japan/EBOOT.ELF");
    std::filesystem::create_directories(top / "a/b/local/japan/EBOOT.ELF");
    EXPECT_EQ(discover_content_root(program).root, top / "a");
}

TEST(BootStartup, AudioBlockFromThePreference) {
    // The preference is rounded to the nearest multiple of 64, halves upwards, and kept within 256
    // and 4096. So 1055 gives 1024, 1056 is 1024 + 32 and gives 1088, and 223 would round to 192
    // but is raised to 256. The last case guards against wrapping: adding 32 to 0xFFFFFFFF in 32
    // bits gives 31, which would end at 256.
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {{0, 256},     {223, 256},   {224, 256},
                                                             {1024, 1024}, {1055, 1024}, {1056, 1088},
                                                             {4064, 4096}, {9000, 4096}, {0xFFFFFFFFu, 4096}};
    for (const auto &[preference, frames] : cases) EXPECT_EQ(audio_block_frames(preference), frames) << preference;
}

TEST(BootStartup, InputOffsetNumbers) {
    EXPECT_EQ(parse_offset_ms("0"), 0);
    EXPECT_EQ(parse_offset_ms("-25"), -25);
    EXPECT_EQ(parse_offset_ms("+40"), 40);
    // The largest accepted number: times 1000 it is 9223372036854775000, which still fits a signed
    // 64-bit count of microseconds. One more would not, hence its place among the refused texts.
    EXPECT_EQ(parse_offset_ms("9223372036854775"), 9223372036854775);
    // The whole text must be a decimal number. A lone sign, trailing letters, a leading blank and
    // a hexadecimal prefix are refused, and none of them is read in part.
    for (const char *bad : {"", "-", "12x", " 5", "9223372036854776", "0x10"}) {
        EXPECT_FALSE(parse_offset_ms(bad).has_value()) << bad;
    }
}

TEST(InteractiveLog, RotationKeepsExactlyOnePreviousGeneration) {
    TempDir scratch;
    const auto log = interactive_log_path(scratch.path(), "ja");
    const auto previous = previous_interactive_log_path(scratch.path(), "ja");
    EXPECT_EQ(log, scratch.path() / "analysis/native_interactive_ja.log");
    EXPECT_EQ(previous, scratch.path() / "analysis/native_interactive_ja_anterior.log");
    // Opening without the analysis folder throws and must not create it, the condition that ends
    // an interactive start in the test above.
    EXPECT_THROW(open_interactive_log(log, previous), std::runtime_error);
    EXPECT_FALSE(std::filesystem::exists(scratch.path() / "analysis"));
    std::filesystem::create_directories(scratch.path() / "analysis");
    for (const char *generation : {"one\n", "two\n", "three\n"}) {
        // The stream closes at the end of each pass, so the text is on disk before the next open
        // moves the file. After the third pass "one" has been replaced by "two".
        std::ofstream file = open_interactive_log(log, previous);
        file << generation;
    }
    EXPECT_EQ(read_file(log), "three\n");
    EXPECT_EQ(read_file(previous), "two\n");
}

TEST(InteractiveLog, RedirectPutsTheBufferBack) {
    std::ostringstream original;
    // Shares original's buffer, so whatever reaches original at the end proves that this very
    // buffer was put back.
    std::ostream stream(original.rdbuf());
    std::ostringstream replacement;
    {
        DiagnosticRedirect redirect(stream, replacement.rdbuf());
        stream << "into the log";
        // A stream in this state drops further writes. For "back" to arrive, leaving the scope
        // must clear the error as well as restore the buffer.
        stream.setstate(std::ios::badbit);
    }
    stream << "back";
    EXPECT_EQ(replacement.str(), "into the log");
    EXPECT_EQ(original.str(), "back");
    EXPECT_EQ(console_notice("/r/analysis/native_interactive_en.log"),
              "Port en desarrollo. Registro: /r/analysis/native_interactive_en.log\n");
}

} // namespace
} // namespace orv
