#pragma once
// Child processes of the launcher: started with posix_spawn from an argument
// vector (never through a shell), an explicit environment and a working
// directory. A seam of the launcher's own until host/platform has a process
// facility; nothing here is specific to the launcher's protocol.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orv::launcher {

// The environment of this process as NAME=VALUE entries, with name set to
// value (when given) or removed (when not).
std::vector<std::string> environment_with(std::string const &name, std::optional<std::string> const &value);
std::vector<std::string> current_environment();

struct SpawnRequest {
    std::vector<std::string> argv;   // argv[0] is the program
    bool search_path = false;        // look argv[0] up in PATH
    std::vector<std::string> env;    // the child's whole environment
    std::filesystem::path directory; // working directory
    bool own_group = false;          // its own process group (ended as a whole)
    bool capture_output = false;     // stdin from /dev/null, stdout+stderr into one pipe
};

class Child {
public:
    Child() = default;
    Child(Child &&other) noexcept;
    Child &operator=(Child &&other) noexcept;
    Child(Child const &) = delete;
    Child &operator=(Child const &) = delete;
    ~Child(); // ends and reaps a child that is still running

    enum class Failure { none, pipe, start };
    // Starts the program; nothing on failure, which says whether the pipe or
    // the start failed.
    static std::optional<Child> spawn(SpawnRequest const &request, Failure &failure);

    int output() const { return output_; } // read end of the pipe, or -1
    void close_output();
    // Waits for the end; the exit code, or nothing when it cannot be read
    // (killed by a signal, or the wait failed).
    std::optional<int> wait();
    // SIGKILL to the child (its whole group when it has one), then wait.
    void end();

private:
    pid_t pid_ = -1;
    bool group_ = false;
    int output_ = -1;
};

} // namespace orv::launcher
