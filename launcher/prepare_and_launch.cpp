/*
 * Does the launcher's long work on the worker thread: finds a Python interpreter, runs the
 * preparation script on the chosen image, then starts the game host and waits for it. The script's
 * output goes both to the log and to a line parser, which drives the progress display and yields
 * the game folder and language for the host. Failures travel as exceptions up to
 * prepare_and_launch, which stores their text before it sends the finishing event. A cancel
 * request comes through a pipe, so one poll can wait for it and for output together.
 */
#include "launcher/prepare_and_launch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>

#include "launcher/process.hpp"

namespace orv::launcher {

namespace fs = std::filesystem;

CancelSignal::CancelSignal() {
    int ends[2];
    // Close-on-exec keeps both ends out of the programs started later.
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
        read_end_ = ends[0];
        write_end_ = ends[1];
    }
}

CancelSignal::~CancelSignal() {
    if (read_end_ >= 0) {
        close(read_end_);
        close(write_end_);
    }
}

// Called on the UI thread, which the non-blocking write end cannot stall. read_script polls for
// the byte but does not read it, so a request made before the polling starts still counts.
void CancelSignal::request() {
    if (write_end_ >= 0) {
        char byte = 1;
        [[maybe_unused]] ssize_t ignored = write(write_end_, &byte, 1);
    }
}

// Runs an empty program under each name and takes the first that exits with 0, so an interpreter
// that is found but does not work is passed over.
std::optional<std::string> choose_python(fs::path const &root) {
    for (char const *candidate : {"python3.9", "python3"}) {
        SpawnRequest probe;
        probe.argv = {candidate, "-c", ""};
        probe.search_path = true;
        probe.env = current_environment();
        probe.directory = root;
        probe.capture_output = true;
        Child::Failure failure;
        std::optional<Child> child = Child::spawn(probe, failure);
        if (!child) {
            continue;
        }
        child->close_output();
        if (child->wait() == 0) {
            return std::string(candidate);
        }
    }
    return std::nullopt;
}

// Both paths are resolved through symbolic links and ".." before they are compared, and the folder
// need not exist yet. With root /p, "games/a" gives /p/games/a, while "." and "../q" give nothing.
std::optional<fs::path> resolve_game_folder(fs::path const &root, std::string const &folder) {
    if (folder.empty()) {
        return std::nullopt;
    }
    std::error_code error;
    fs::path base = fs::weakly_canonical(root, error);
    if (error) {
        return std::nullopt;
    }
    fs::path game = fs::path(folder);
    game = fs::weakly_canonical(game.is_absolute() ? game : base / game, error);
    if (error) {
        return std::nullopt;
    }
    fs::path relative = game.lexically_relative(base);
    // Compares the whole first component, so a folder named "..data" inside the root is still
    // accepted.
    if (relative.empty() || relative == "." || *relative.begin() == "..") {
        return std::nullopt;
    }
    return game;
}

std::vector<std::string> host_command(LaunchContext const &context, fs::path const &game_folder,
                                      std::string const &language) {
    std::vector<std::string> argv = {(context.root / "build/encore/encore_boot").string(),
                                     "--root",
                                     game_folder.string(),
                                     "--settings-file",
                                     (context.root / "config/settings.ini").string(),
                                     "--language",
                                     language,
                                     "--window",
                                     "--cpu-renderer"};
    // Zero means no limit, so the option is left out.
    if (context.diagnostic_ms != 0) {
        argv.push_back("--max-runtime-ms");
        argv.push_back(std::to_string(context.diagnostic_ms));
    }
    return argv;
}

namespace {

// Carries a failure text to the worker's outermost level.
struct RunFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Not derived from std::exception, so a handler for failures cannot take it; prepare_and_launch
// reports it as a cancellation.
struct Cancelled {};

// The script's output until it closes the pipe (or a cancel request).
void read_script(Child &script, int cancel_fd, std::ofstream &log, ScriptLines &lines) {
    char buffer[4096];
    for (;;) {
        pollfd watched[2] = {{script.output(), POLLIN, 0}, {cancel_fd, POLLIN, 0}};
        // Waits without a time limit, so a script that hangs is left through the cancel entry.
        // Without a cancel descriptor only the script's output is watched.
        int ready = poll(watched, cancel_fd >= 0 ? 2 : 1, -1);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // Tested before the read, so a script that prints without pause can still be cancelled.
        if (cancel_fd >= 0 && (watched[1].revents & POLLIN)) {
            throw Cancelled{};
        }
        ssize_t count = read(script.output(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        // Zero means that the writing side is closed; a read error ends the loop in the same way,
        // and run then judges the script by its exit code and output.
        if (count <= 0) {
            return;
        }
        log.write(buffer, count);
        log.flush();
        // A chunk can end in the middle of a line, so the parser is given raw pieces, not whole
        // lines.
        lines.feed(std::string_view(buffer, static_cast<std::size_t>(count)));
    }
}

void start_game(LaunchContext const &context, ScriptLines const &lines, LauncherState &state, LaunchEvents &events) {
    std::optional<fs::path> game = resolve_game_folder(context.root, lines.game_folder());
    if (!game) {
        throw RunFailure(text_folder_outside);
    }
    // Both calls throw on failure, so the host is not started without its controls file;
    // prepare_and_launch reports the error.
    fs::create_directories(*game / "config");
    fs::copy_file(context.root / "config/controls.ini", *game / "config/controls.ini",
                  fs::copy_options::overwrite_existing);

    SpawnRequest request;
    request.argv = host_command(context, *game, lines.language());
    request.env =
        environment_with("ENCORE_HIDE_LOG", context.hide_log ? std::optional<std::string>("1") : std::nullopt);
    request.directory = context.root;
    Child::Failure failure;
    std::optional<Child> host = Child::spawn(request, failure);
    if (!host) {
        throw RunFailure(text_host_missing);
    }
    // This event closes the window while the worker stays here until the game ends. main joins the
    // worker before it reads game_failed, so the flag is settled by then.
    events.finished(Finish::game_started);
    std::optional<int> code = host->wait();
    // Only a missing code or 1 marks the game as failed; a code of 2, for instance, does not.
    if (!code || *code == 1) {
        std::lock_guard lock(state.mutex);
        state.game_failed = true;
    }
}

void run(LaunchContext const &context, LauncherState &state, LaunchEvents &events, CancelSignal const &cancel) {
    std::optional<std::string> python = choose_python(context.root);
    if (!python) {
        throw RunFailure(text_no_python);
    }
    SpawnRequest request;
    // With -u Python does not buffer its output; through a pipe, progress lines would otherwise
    // arrive late and in blocks.
    request.argv = {*python, "-u", (context.root / "tools/prepare_launch.py").string(), context.selected.string()};
    request.search_path = true;
    request.env = current_environment();
    request.directory = context.root;
    request.own_group = true;
    request.capture_output = true;
    Child::Failure failure;
    std::optional<Child> script = Child::spawn(request, failure);
    if (!script) {
        throw RunFailure(failure == Child::Failure::pipe ? text_pipe_failed : text_no_python);
    }
    // From here a failure ends the script through the Child's destructor.
    fs::create_directories(context.root / "local");
    // Truncated on opening, so the log holds the latest preparation only.
    std::ofstream log(context.root / "local/launcher.log", std::ios::binary | std::ios::trunc);

    ScriptLines lines([&](int percent, std::string status) {
        // The state is set before the event is sent, because the UI thread paints from a snapshot
        // of it.
        state.set_progress(percent, std::move(status));
        events.progress_changed();
    });
    read_script(*script, cancel.fd(), log, lines);
    lines.finish();
    script->close_output();
    std::optional<int> code = script->wait();
    log.close();

    // A missing exit code counts as 1, and a script that exits with 0 but names no game folder has
    // failed too. Its own error text is preferred to the general one.
    if (code.value_or(1) != 0 || lines.game_folder().empty()) {
        throw RunFailure(lines.error_text().empty() ? std::string(text_preparation_failed)
                                                    : valid_utf8(lines.error_text()));
    }
    start_game(context, lines, state, events);
}

} // namespace

// An exception that left the thread's function would end the process, so failures stop here. The
// text is stored before the event, since the UI reads it on arrival to fill the error box; main
// also returns 1 when it is not empty, which covers cancelling.
void prepare_and_launch(LaunchContext const &context, LauncherState &state, LaunchEvents &events,
                        CancelSignal const &cancel) {
    try {
        run(context, state, events, cancel);
    } catch (Cancelled const &) {
        state.fail(text_cancelled);
        events.finished(Finish::cancelled);
    } catch (std::exception const &error) {
        // Messages from the system or the file library can hold paths in any bytes, while GTK
        // expects UTF-8.
        state.fail(valid_utf8(error.what()));
        events.finished(Finish::failed);
    }
}

} // namespace orv::launcher
