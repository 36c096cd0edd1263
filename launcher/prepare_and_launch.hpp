#pragma once
// The launcher's worker: runs the preparation script on the chosen disc image,
// copies everything it prints into local/launcher.log, follows its line
// protocol (script_lines.hpp), then starts the game host on the prepared game
// folder and waits for it to end.
//
// The script: the first of python3.9 and python3 that starts and exits with 0
// for an empty program, run unbuffered as
//   <python> -u <root>/tools/prepare_launch.py <image>
// in its own process group, working directory the root, standard input
// /dev/null, standard output and error into one pipe.
// The game host: <root>/build/encore/encore_boot --root <game folder>
//   --settings-file <root>/config/settings.ini --language <en|ja> --window
//   --cpu-renderer [--max-runtime-ms <limit>], working directory the root,
//   ENCORE_HIDE_LOG=1 in its environment with the hide-log flag, and the
//   variable removed otherwise. Before it starts, <root>/config/controls.ini
//   is copied into <game folder>/config/.
//
// The game folder named by the script must lie inside the root (links
// resolved); a relative one is taken relative to the root. Every failure is
// stored in the state and reported once through finished(failed); a script
// still running then is ended. A cancel request while the script runs ends it
// at once, however it hangs, and reports finished(cancelled). A game host that
// exits with 1, or whose exit code cannot be read, sets game_failed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "launcher/script_lines.hpp"

namespace orv::launcher {

struct LaunchContext {
    std::filesystem::path root;
    std::filesystem::path selected;
    bool hide_log = false;
    std::uint32_t diagnostic_ms = 0;
};

enum class Finish { game_started, failed, cancelled };

// Called on the worker's thread; the receiver hands them to the UI thread.
class LaunchEvents {
public:
    virtual ~LaunchEvents() = default;
    virtual void progress_changed() = 0;
    virtual void finished(Finish how) = 0;
};

// A request to stop the preparation, safe to make from any thread.
class CancelSignal {
public:
    CancelSignal();
    ~CancelSignal();
    CancelSignal(CancelSignal const &) = delete;
    CancelSignal &operator=(CancelSignal const &) = delete;
    void request();
    int fd() const { return read_end_; } // readable once requested

private:
    int read_end_ = -1;
    int write_end_ = -1;
};

// Texts the player sees.
inline constexpr char const *text_pipe_failed = "Nao foi possivel iniciar o preparador.";
inline constexpr char const *text_no_python =
    "Python 3.9 nao foi encontrado. Instale as dependencias do projeto para preparar a ISO.";
inline constexpr char const *text_preparation_failed = "Falha ao preparar a ISO. Consulte local/launcher.log.";
inline constexpr char const *text_host_missing = "Nao foi possivel abrir o executavel do jogo.";
inline constexpr char const *text_folder_outside =
    "A pasta do jogo informada pelo preparador fica fora da pasta do projeto.";
inline constexpr char const *text_cancelled = "Preparacao cancelada.";

// The interpreter to run the script with, or nothing.
std::optional<std::string> choose_python(std::filesystem::path const &root);

// The game folder to use for a READY value, or nothing when it is not inside
// the root.
std::optional<std::filesystem::path> resolve_game_folder(std::filesystem::path const &root, std::string const &folder);

std::vector<std::string> host_command(LaunchContext const &context, std::filesystem::path const &game_folder,
                                      std::string const &language);

void prepare_and_launch(LaunchContext const &context, LauncherState &state, LaunchEvents &events,
                        CancelSignal const &cancel);

} // namespace orv::launcher
