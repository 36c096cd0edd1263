// The launcher without its window: the root rule and options, the script's
// line protocol, and the worker end to end with stand-in programs in a project
// root of the test's own (a Python stand-in for the preparation script and a
// stand-in game host that records how it was started).

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "launcher/options.hpp"
#include "launcher/prepare_and_launch.hpp"
#include "launcher/process.hpp"
#include "launcher/script_lines.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orv::launcher;

// Only an executable directly inside a folder pair named exactly build/encore has its root two
// levels up. In the other cases the root is the executable's own folder: a different case, a
// missing build or a longer name such as encore2 is enough to break the match. With build at the
// top of the file system the root is "/".
TEST(LauncherRoot, BuildEncoreFolderGivesTheProject) {
    struct Case {
        char const *executable;
        char const *root;
    };
    for (Case const &c : {Case{"/x/build/encore/launcher", "/x"}, Case{"/x/build/Encore/launcher", "/x/build/Encore"},
                          Case{"/x/encore/launcher", "/x/encore"},
                          Case{"/x/build/encore2/launcher", "/x/build/encore2"}, Case{"/build/encore/launcher", "/"}}) {
        EXPECT_EQ(root_of_executable(c.executable), fs::path(c.root)) << c.executable;
    }
}

TEST(LauncherOptions, ValuesAndOverrides) {
    fs::path exe = "/p/build/encore/launcher";
    EXPECT_EQ(parse_options({}, exe).root, fs::path("/p"));
    EXPECT_EQ(parse_options({"--root"}, exe).root, fs::path("/p")); // last argument: ignored
    // A repeated option overrides the earlier one, so the last --root decides.
    EXPECT_EQ(parse_options({"--root", "/a", "--root", "/b"}, exe).root, fs::path("/b"));
    // A relative root is resolved against the current folder, not against the folder of the
    // executable.
    EXPECT_EQ(parse_options({"--root", "rel/x"}, exe).root, fs::current_path() / "rel/x");
    EXPECT_TRUE(parse_options({"--no-log"}, exe).hide_log);
    // Near misses of the flag are ignored without an error, so a mistyped option simply leaves the
    // log visible.
    for (char const *ignored : {"--no-log=1", "--NO-LOG", "-no-log", "--no-lo"}) {
        EXPECT_FALSE(parse_options({ignored}, exe).hide_log) << ignored;
    }
    EXPECT_EQ(parse_options({"--diagnostic-ms"}, exe).diagnostic_ms, 0u);
    EXPECT_EQ(parse_options({"--diagnostic-ms", "5", "--diagnostic-ms", "7"}, exe).diagnostic_ms, 7u);
    // The value argument is consumed even when it looks like an option.
    LauncherOptions consumed = parse_options({"--root", "--no-log"}, exe);
    // --no-log was taken as the folder name here, so it must not also act as the flag.
    EXPECT_EQ(consumed.root, fs::current_path() / "--no-log");
    EXPECT_FALSE(consumed.hide_log);
}

TEST(LauncherOptions, DiagnosticLimitReadsLikeStrtoul) {
    struct Case {
        char const *text;
        std::uint32_t value;
    };
    // The result is capped at 900000. "-1" reaches the cap because strtoul negates in unsigned
    // arithmetic and yields a huge number, while "-0" stays 0. Digits are read up to the first
    // other character, so "250abc" gives 250, and text with no leading number, such as "- 5",
    // gives 0.
    for (Case const &c : {Case{"1800000", 900000}, Case{"-1", 900000}, Case{"250abc", 250}, Case{"abc", 0}, Case{"", 0},
                          Case{"  +42", 42}, Case{"900000", 900000}, Case{"99999999999999", 900000}, Case{"-0", 0},
                          Case{"1", 1}, Case{"- 5", 0}}) {
        EXPECT_EQ(parse_diagnostic_ms(c.text), c.value) << '"' << c.text << '"';
    }
}

// Collects the callbacks of a ScriptLines object in the order they arrive, as pairs of percentage
// and status.
struct Seen {
    std::vector<std::pair<int, std::string>> progress;
};

TEST(ScriptLines, ProtocolLines) {
    struct Case {
        char const *line;
        int progress; // -1: no progress change
        char const *status;
    };
    // A progress line needs the exact upper-case word, a number and a second bar; "PROGRESS|42"
    // lacks that bar and is dropped. The status is everything after the second bar, so "7|a|b"
    // keeps "a|b", less a final carriage return. The number is clamped to 0..100 only if it fits
    // an int: -2147483648 becomes 0, but 2147483648 drops the whole line. A stray byte \xff in the
    // status turns into U+FFFD.
    for (Case const &c :
         {Case{"PROGRESS|150|Copiando", 100, "Copiando"}, Case{"PROGRESS|-5|x", 0, "x"},
          Case{"PROGRESS| 42abc|x", 42, "x"}, Case{"PROGRESS|42|", 42, ""}, Case{"PROGRESS|7|a|b", 7, "a|b"},
          Case{"PROGRESS|+9|x\r", 9, "x"}, Case{"PROGRESS|abc|x", -1, ""}, Case{"PROGRESS||x", -1, ""},
          Case{"PROGRESS|99999999999|x", -1, ""}, Case{"PROGRESS|2147483648|x", -1, ""},
          Case{"PROGRESS|-2147483648|x", 0, "x"}, Case{"PROGRESS|42", -1, ""}, Case{"progress|5|x", -1, ""},
          Case{"PROGRESS", -1, ""}, Case{"PROGRESS|1|\xff", 1, "\xEF\xBF\xBD"}}) {
        Seen seen;
        ScriptLines lines([&](int p, std::string s) { seen.progress.emplace_back(p, std::move(s)); });
        lines.line(c.line);
        if (c.progress < 0) {
            EXPECT_TRUE(seen.progress.empty()) << c.line;
        } else {
            // An ASSERT, because the checks below index the first entry and must not run on an
            // empty vector.
            ASSERT_EQ(seen.progress.size(), 1u) << c.line;
            EXPECT_EQ(seen.progress[0].first, c.progress) << c.line;
            EXPECT_EQ(seen.progress[0].second, c.status) << c.line;
        }
    }
}

TEST(ScriptLines, ReadyAndErrorLines) {
    struct Case {
        std::vector<char const *> lines;
        char const *folder;
        char const *language;
        char const *error;
    };
    // Each READY replaces the folder, even with an empty one, but the language changes only when
    // the text after the second bar is a known code. So pt leaves the en of the line before, and
    // "en|x" leaves the initial ja. READY or ERROR without a bar is ignored. An error keeps its
    // inner bars, and the last one wins.
    for (Case const &c : {Case{{"READY|/g"}, "/g", "ja", ""}, Case{{"READY|/g|en"}, "/g", "en", ""},
                          Case{{"READY|/g|en", "READY|/h|pt"}, "/h", "en", ""}, Case{{"READY|/g|EN"}, "/g", "ja", ""},
                          Case{{"READY|/g|en|x"}, "/g", "ja", ""}, Case{{"READY|/g", "READY|"}, "", "ja", ""},
                          Case{{"Ready|/g", "READY", "ERROR"}, "", "ja", ""},
                          Case{{"ERROR|one", "ERROR|two|x\r"}, "", "ja", "two|x"}}) {
        ScriptLines lines([](int, std::string) {});
        for (char const *line : c.lines) {
            lines.line(line);
        }
        EXPECT_EQ(lines.game_folder(), c.folder) << c.lines[0];
        EXPECT_EQ(lines.language(), c.language) << c.lines[0];
        EXPECT_EQ(lines.error_text(), c.error) << c.lines[0];
    }
}

TEST(ScriptLines, LinesSplitAcrossReads) {
    Seen seen;
    ScriptLines lines([&](int p, std::string s) { seen.progress.emplace_back(p, std::move(s)); });
    lines.feed("PROGRESS|1");
    lines.feed("0|ten\r\nPROGRESS|20|twenty\nREADY|/g");
    // The READY line has no newline yet, so nothing of it may be visible: acting now would report
    // the folder as /g.
    EXPECT_EQ(lines.game_folder(), "");
    lines.feed("ame|en");
    // finish handles the unterminated rest as a line, since a script may end without a final
    // newline. The second call must change nothing.
    lines.finish();
    lines.finish();
    EXPECT_EQ(seen.progress, (std::vector<std::pair<int, std::string>>{{10, "ten"}, {20, "twenty"}}));
    EXPECT_EQ(lines.game_folder(), "/game");
    EXPECT_EQ(lines.language(), "en");
}

TEST(ScriptLines, MalformedUtf8BecomesReplacementCharacters) {
    EXPECT_EQ(valid_utf8("Copiando a\xC3\xA7\xC3\xA3o"), "Copiando a\xC3\xA7\xC3\xA3o");
    EXPECT_EQ(valid_utf8("a\xC3"), "a\xEF\xBF\xBD");
    // Each rejected byte gets a replacement of its own: two for this pair, three for the surrogate
    // below.
    EXPECT_EQ(valid_utf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");                 // overlong '/'
    EXPECT_EQ(valid_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"); // surrogate
    EXPECT_EQ(valid_utf8("\xF0\x9F\x8E\xB5"), "\xF0\x9F\x8E\xB5");
}

TEST(LauncherHost, CommandLine) {
    // The selected image is in the context but does not appear in the host's command, which gets
    // the prepared folder instead. A diagnostic time of 0 leaves out --max-runtime-ms.
    LaunchContext context{"/p", "/d/x.iso", false, 0};
    std::vector<std::string> expected = {"/p/build/encore/encore_boot",
                                         "--root",
                                         "/p/local/game",
                                         "--settings-file",
                                         "/p/config/settings.ini",
                                         "--language",
                                         "en",
                                         "--window",
                                         "--cpu-renderer"};
    EXPECT_EQ(host_command(context, "/p/local/game", "en"), expected);
    context.diagnostic_ms = 900000;
    expected.push_back("--max-runtime-ms");
    expected.push_back("900000");
    EXPECT_EQ(host_command(context, "/p/local/game", "en"), expected);
}

TEST(LauncherHost, EnvironmentSetsOrRemovesOneVariable) {
    // The variable has to exist beforehand, or the removal below would prove nothing.
    setenv("ENCORE_TEST_VARIABLE", "inherited", 1);
    std::vector<std::string> removed = environment_with("ENCORE_TEST_VARIABLE", std::nullopt);
    EXPECT_EQ(std::count_if(removed.begin(), removed.end(),
                            [](std::string const &e) { return e.starts_with("ENCORE_TEST_VARIABLE="); }),
              0);
    std::vector<std::string> set = environment_with("ENCORE_TEST_VARIABLE", "1");
    // Exactly one entry may remain: the inherited value is replaced, not joined by a second entry
    // with the same name.
    EXPECT_EQ(std::count(set.begin(), set.end(), "ENCORE_TEST_VARIABLE=1"), 1);
    EXPECT_EQ(set.size(), removed.size() + 1);
}

// Processes (not zombies) whose command line names this file.
int live_processes_running(fs::path const &file) {
    int count = 0;
    for (fs::directory_entry const &entry : fs::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        // Process folders in /proc have names made only of digits; the other entries are skipped.
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
        // The arguments in cmdline are separated by zero bytes, but a path lies within one
        // argument, so a plain search finds it. A process that ended since the listing gives empty
        // text and is skipped here.
        if (text.find(file.string()) == std::string::npos) {
            continue;
        }
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // In stat the state letter follows the command name in parentheses, so ") Z" marks a
        // zombie: it has ended and waits only for its parent to collect it.
        if (line.find(") Z") == std::string::npos) {
            ++count;
        }
    }
    return count;
}

// A project root of the test's own, removed afterwards.
class ProjectRoot : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name into this array, so it must be a writable copy and not a
        // pointer to a literal.
        char pattern[] = "/tmp/launcher_core_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        sandbox = pattern;
        root = sandbox / "project";
        fs::create_directories(root / "tools");
        fs::create_directories(root / "config");
        fs::create_directories(root / "build/encore");
        write(root / "config/controls.ini", "[keys]\ncross=X\n");
        write(root / "config/settings.ini", "language=ja\n");
        // The record and the exit code file lie beside the project, not in it, so clearing parts
        // of the project does not touch them.
        record = sandbox / "host_record.txt";
        // The stand-in game host writes one line per argument, then its
        // working directory and ENCORE_HIDE_LOG, and exits with the code in
        // host_exit.txt (or is killed by a signal for "signal").
        write(root / "build/encore/encore_boot",
              "#!/usr/bin/env python3\n"
              "import os, signal, sys\n"
              "with open(" +
                  quoted(record) +
                  ", 'w') as f:\n"
                  "    f.write('\\n'.join(sys.argv[1:]) + '\\n')\n"
                  "    f.write('cwd=' + os.getcwd() + '\\n')\n"
                  "    f.write('ENCORE_HIDE_LOG=' + os.environ.get('ENCORE_HIDE_LOG', '<unset>') + '\\n')\n"
                  "code = open(" +
                  quoted(sandbox / "host_exit.txt") +
                  ").read().strip()\n"
                  "if code == 'signal':\n"
                  "    os.kill(os.getpid(), signal.SIGKILL)\n"
                  "sys.exit(int(code))\n");
        fs::permissions(root / "build/encore/encore_boot", fs::perms::owner_all);
        // 2 is an exit code that does not count as a game failure, so tests that set nothing else
        // see a normal end.
        write(sandbox / "host_exit.txt", "2");
    }
    void TearDown() override { fs::remove_all(sandbox); }

    // Makes a Python string literal without escaping anything, so the path must hold no quote or
    // backslash. The sandbox pattern and the fixed names below it keep to that.
    static std::string quoted(fs::path const &path) { return "'" + path.string() + "'"; }

    static void write(fs::path const &path, std::string const &text) {
        std::ofstream out(path, std::ios::binary);
        out << text;
    }

    static std::string read(fs::path const &path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // The preparation script: a Python body that gets the image path as
    // image and can write with out(text) to stdout and err(text) to stderr.
    void script(std::string const &body) {
        write(root / "tools/prepare_launch.py", "import os, sys, time\n"
                                                "image = sys.argv[1]\n"
                                                "def out(t): sys.stdout.write(t); sys.stdout.flush()\n"
                                                "def err(t): sys.stderr.write(t); sys.stderr.flush()\n" +
                                                    body);
    }

    // Stands in for the window as receiver of the worker's events. They may come from a second
    // thread, as in the cancel test, so the lists change under the mutex and each change wakes
    // whoever waits on the condition.
    struct Recorder final : LaunchEvents {
        std::mutex mutex;
        std::condition_variable changed;
        int progress_events = 0;
        std::vector<Finish> finishes;
        void progress_changed() override {
            std::lock_guard lock(mutex);
            ++progress_events;
            changed.notify_all();
        }
        void finished(Finish how) override {
            std::lock_guard lock(mutex);
            finishes.push_back(how);
            changed.notify_all();
        }
    };

    void run(LaunchContext context = {}) {
        if (context.root.empty()) {
            context.root = root;
        }
        context.selected = sandbox / "disc.iso";
        prepare_and_launch(context, state, events, cancel);
    }

    // Returns the host's record line by line: arguments first, then the working directory and
    // ENCORE_HIDE_LOG. If the host never ran, read gives empty text and the result is empty, so
    // check the events before indexing into it.
    std::vector<std::string> host_lines() {
        std::vector<std::string> lines;
        std::istringstream in(read(record));
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    fs::path sandbox;
    fs::path root;
    fs::path record;
    // The state and the recorded events outlast a single run. A test that calls run more than once
    // has to clear what it compares in between.
    LauncherState state;
    Recorder events;
    CancelSignal cancel;
};

TEST_F(ProjectRoot, PreparesThenStartsTheHost) {
    // The noise line must be ignored, and the READY line ends without a newline, so it counts only
    // once the output has closed.
    script("out('PROGRESS|10|Lendo\\n')\n"
           "err('a warning on stderr\\n')\n"
           "out('PROGRESS|100|Pronto\\r\\nnoise\\nREADY|' + os.getcwd() + '/local/game|en')\n");
    fs::create_directories(root / "local/game/config");
    // An older copy is already there, so the check further down shows that the launcher overwrites
    // it and does not merely fill a gap.
    write(root / "local/game/config/controls.ini", "old");
    // With hide_log off the host must not see this inherited value; it is expected to record
    // <unset>.
    setenv("ENCORE_HIDE_LOG", "inherited", 1);
    run({root, {}, false, 250});

    EXPECT_EQ(events.finishes, std::vector<Finish>{Finish::game_started});
    // Just the two PROGRESS lines raise an event; noise, READY and the text on stderr do not.
    EXPECT_EQ(events.progress_events, 2);
    EXPECT_EQ(state.failure_text(), "");
    EXPECT_EQ(state.snapshot().progress, 100);
    EXPECT_EQ(state.snapshot().status, "Pronto");
    EXPECT_FALSE(state.game_failed);
    fs::path game = root / "local/game";
    EXPECT_EQ(host_lines(), (std::vector<std::string>{"--root", game.string(), "--settings-file",
                                                      (root / "config/settings.ini").string(), "--language", "en",
                                                      "--window", "--cpu-renderer", "--max-runtime-ms", "250",
                                                      "cwd=" + root.string(), "ENCORE_HIDE_LOG=<unset>"}));
    EXPECT_EQ(read(game / "config/controls.ini"), "[keys]\ncross=X\n");
    // The log holds both streams as they arrived, byte for byte.
    EXPECT_EQ(read(root / "local/launcher.log"), "PROGRESS|10|Lendo\na warning on stderr\nPROGRESS|100|Pronto\r\n"
                                                 "noise\nREADY|" +
                                                     root.string() + "/local/game|en");
}

TEST_F(ProjectRoot, HideLogReachesTheHost) {
    // No language is given, so ja is expected, and the folder is relative.
    script("out('READY|local/game\\n')\n");
    run({root, {}, true, 0});
    EXPECT_EQ(events.finishes, std::vector<Finish>{Finish::game_started});
    std::vector<std::string> lines = host_lines();
    EXPECT_EQ(lines[1], (root / "local/game").string()); // relative to the root
    EXPECT_EQ(lines[4], "--language");
    EXPECT_EQ(lines[5], "ja");
    EXPECT_EQ(lines.back(), "ENCORE_HIDE_LOG=1");
    // The last two lines are the working directory and the variable, so this is the host's final
    // argument: with a diagnostic time of 0 no runtime limit follows it.
    EXPECT_EQ(lines[lines.size() - 3], "--cpu-renderer");
}

TEST_F(ProjectRoot, ScriptOutcomes) {
    struct Case {
        char const *body;
        char const *failure; // empty: the game starts
    };
    // Success needs exit code 0 and a READY whose folder is not empty. An ERROR text becomes the
    // failure only when the script also fails; with exit code 0 it is ignored. The folder must lie
    // below the project: the root itself is refused, and so are a path that climbs out through
    // ".." and one that leaves through a symbolic link.
    for (Case const &c : {
             Case{"out('PROGRESS|50|x\\n')\n", text_preparation_failed},
             Case{"out('READY|' + os.getcwd() + '/local/game\\n')\nsys.exit(3)\n", text_preparation_failed},
             Case{"out('READY|' + os.getcwd() + '/local/game\\nERROR|Disco ruim\\n')\nsys.exit(3)\n", "Disco ruim"},
             Case{"out('ERROR|ignorado\\nREADY|' + os.getcwd() + '/local/game\\n')\n", ""},
             Case{"out('READY|' + os.getcwd() + '/local/game\\nREADY|\\n')\n", text_preparation_failed},
             Case{"out('READY|/tmp\\n')\n", text_folder_outside},
             Case{"out('READY|' + os.getcwd() + '\\n')\n", text_folder_outside},
             Case{"out('READY|' + os.getcwd() + '/local/../../x\\n')\n", text_folder_outside},
             Case{"os.makedirs('local', exist_ok=True)\nos.symlink('/tmp', "
                  "'local/escape')\nout('READY|local/escape/game\\n')\n",
                  text_folder_outside},
             Case{"os.kill(os.getpid(), 9)\n", text_preparation_failed},
         }) {
        SCOPED_TRACE(c.body);
        // Removes the link left by the escape case as well; remove_all deletes a link itself and
        // does not follow it to /tmp.
        fs::remove_all(root / "local");
        // The record must go before each case, or an old one would make it look as if the host had
        // started.
        fs::remove(record);
        script(c.body);
        // Clears the failure text of the case before, which would otherwise still be there when
        // this one succeeds.
        state.fail("");
        events.finishes.clear();
        run();
        if (*c.failure == 0) {
            EXPECT_EQ(events.finishes, std::vector<Finish>{Finish::game_started});
            EXPECT_TRUE(fs::exists(record));
        } else {
            EXPECT_EQ(events.finishes, std::vector<Finish>{Finish::failed});
            EXPECT_EQ(state.failure_text(), c.failure);
            EXPECT_FALSE(fs::exists(record));
        }
    }
}

TEST_F(ProjectRoot, GameStartFailures) {
    script("out('READY|' + os.getcwd() + '/local/game\\n')\n");
    // Without this file the copy into the game folder fails, and the text of the file system
    // exception becomes the failure shown.
    fs::remove(root / "config/controls.ini");
    run();
    EXPECT_EQ(events.finishes, std::vector<Finish>{Finish::failed});
    EXPECT_TRUE(state.failure_text().starts_with("filesystem error: cannot copy file")) << state.failure_text();

    // Put back so that the missing host is the only thing wrong in the second run.
    write(root / "config/controls.ini", "x");
    fs::remove(root / "build/encore/encore_boot");
    events.finishes.clear();
    run();
    EXPECT_EQ(events.finishes, std::vector<Finish>{Finish::failed});
    EXPECT_EQ(state.failure_text(), text_host_missing);
}

TEST_F(ProjectRoot, HostExitCodes) {
    script("out('READY|' + os.getcwd() + '/local/game\\n')\n");
    struct Case {
        char const *exit;
        bool game_failed;
    };
    // An exit code that cannot be read (the host killed) counts as a failure.
    for (Case const &c : {Case{"2", false}, Case{"0", false}, Case{"1", true}, Case{"signal", true}}) {
        // Codes 0 and 2 count as a normal end, while 1 and death by signal set game_failed. In all
        // four cases the launch itself succeeded, so the event stays game_started and no failure
        // text is set.
        write(sandbox / "host_exit.txt", c.exit);
        // Reset before each run, so that a true value can only come from the host of this case.
        state.game_failed = false;
        events.finishes.clear();
        run();
        EXPECT_EQ(events.finishes, std::vector<Finish>{Finish::game_started}) << c.exit;
        EXPECT_EQ(state.game_failed, c.game_failed) << c.exit;
        EXPECT_EQ(state.failure_text(), "") << c.exit;
    }
}

TEST_F(ProjectRoot, NoPythonOnThePath) {
    fs::create_directories(sandbox / "empty_bin");
    // The only folder on the path is empty, so no interpreter can be found under any name.
    setenv("PATH", (sandbox / "empty_bin").c_str(), 1);
    script("out('READY|local/game\\n')\n");
    run();
    EXPECT_EQ(events.finishes, std::vector<Finish>{Finish::failed});
    EXPECT_EQ(state.failure_text(), text_no_python);
}

TEST_F(ProjectRoot, Python39PreferredWhenItRuns) {
    // A python3.9 that does not run (as an unconfigured shim) is passed over.
    fs::path bin = sandbox / "bin";
    fs::create_directories(bin);
    std::string path = getenv("PATH");
    write(bin / "python3.9", "#!/bin/sh\nexit 127\n");
    fs::permissions(bin / "python3.9", fs::perms::owner_all);
    setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
    EXPECT_EQ(choose_python(root), "python3");
    // Rewriting the file keeps its permissions, so it stays executable. It now passes its
    // arguments on to python3 and works as an interpreter.
    write(bin / "python3.9", "#!/bin/sh\nexec python3 \"$@\"\n");
    EXPECT_EQ(choose_python(root), "python3.9");
}

// N10: whatever the script does, a cancel request ends it, with any child it
// started that still holds the pipe.
TEST_F(ProjectRoot, CancelEndsAHangingScript) {
    // The child inherits the script's output, so ending the script alone would leave the pipe
    // open. Its process id is written before the progress line, so once progress has arrived the
    // file child.pid can be read.
    script("import subprocess\n"
           "child = subprocess.Popen([sys.executable, '-c', 'import time; time.sleep(3600)'])\n"
           "open('child.pid', 'w').write(str(child.pid))\n"
           "out('PROGRESS|37|Copiando\\n')\n"
           "time.sleep(3600)\n");
    std::thread worker([&] { run(); });
    {
        std::unique_lock lock(events.mutex);
        // Waiting for a finish as well keeps the test from hanging here if the worker fails before
        // any progress.
        events.changed.wait(lock, [&] { return events.progress_events > 0 || !events.finishes.empty(); });
    }
    cancel.request();
    // The join comes before the events and the state are read without a lock: from here on the
    // worker thread no longer runs.
    worker.join();
    EXPECT_EQ(events.finishes, std::vector<Finish>{Finish::cancelled});
    EXPECT_EQ(state.failure_text(), text_cancelled);
    pid_t child = std::stoi(read(root / "child.pid"));
    // Killed with its group: SIGKILL lands at once, the exit itself a moment
    // later; at most a zombie then waits for its new parent.
    auto gone = [&] {
        // Signal 0 delivers nothing and only asks whether the process still exists.
        if (kill(child, 0) != 0) {
            return true;
        }
        return read("/proc/" + std::to_string(child) + "/stat").find(") Z") != std::string::npos;
    };
    // Polls for at most 2000 times 5 ms, about ten seconds, and stops as soon as the child is
    // gone.
    for (int i = 0; i < 2000 && !gone(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(gone());
    // A cancelled preparation must not go on to start the game.
    EXPECT_FALSE(fs::exists(record));
}

// N10: a failure after the script started ends it.
TEST_F(ProjectRoot, LogFolderFailureEndsTheScript) {
    // A plain file takes the name of the log's folder, so local/launcher.log cannot be created.
    write(root / "local", "a file where the folder should be");
    // The script would sleep for an hour, so it cannot have ended by itself when the count below
    // is taken.
    script("time.sleep(3600)\n");
    run();
    EXPECT_EQ(events.finishes, std::vector<Finish>{Finish::failed});
    EXPECT_TRUE(state.failure_text().starts_with("filesystem error: ")) << state.failure_text();
    // Looks for the script's path in the command lines of all processes, since the test has no
    // process id to ask about.
    EXPECT_EQ(live_processes_running(root / "tools/prepare_launch.py"), 0);
}

} // namespace
