#include "launcher/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char **environ;

namespace orv::launcher {

std::vector<std::string> current_environment() {
    std::vector<std::string> env;
    for (char **entry = environ; entry && *entry; ++entry) {
        env.emplace_back(*entry);
    }
    return env;
}

std::vector<std::string> environment_with(std::string const &name, std::optional<std::string> const &value) {
    std::vector<std::string> env;
    std::string prefix = name + "=";
    for (std::string &entry : current_environment()) {
        if (entry.compare(0, prefix.size(), prefix) != 0) {
            env.push_back(std::move(entry));
        }
    }
    if (value) {
        env.push_back(prefix + *value);
    }
    return env;
}

Child::Child(Child &&other) noexcept : pid_(other.pid_), group_(other.group_), output_(other.output_) {
    other.pid_ = -1;
    other.output_ = -1;
}

Child &Child::operator=(Child &&other) noexcept {
    if (this != &other) {
        end();
        close_output();
        pid_ = other.pid_;
        group_ = other.group_;
        output_ = other.output_;
        other.pid_ = -1;
        other.output_ = -1;
    }
    return *this;
}

Child::~Child() {
    close_output();
    end();
}

namespace {

std::vector<char *> pointers(std::vector<std::string> const &items) {
    std::vector<char *> out;
    for (std::string const &item : items) {
        out.push_back(const_cast<char *>(item.c_str()));
    }
    out.push_back(nullptr);
    return out;
}

// Frees the spawn attributes and file actions on every path.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
};

} // namespace

std::optional<Child> Child::spawn(SpawnRequest const &request, Failure &failure) {
    failure = Failure::none;
    int pipe_ends[2] = {-1, -1};
    if (request.capture_output && pipe2(pipe_ends, O_CLOEXEC) != 0) {
        failure = Failure::pipe;
        return std::nullopt;
    }
    SpawnSetup setup;
    int result = 0;
    if (request.capture_output) {
        result = posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
        if (result == 0) {
            result = posix_spawn_file_actions_adddup2(&setup.actions, pipe_ends[1], 1);
        }
        if (result == 0) {
            result = posix_spawn_file_actions_adddup2(&setup.actions, pipe_ends[1], 2);
        }
    }
    if (result == 0 && !request.directory.empty()) {
        result = posix_spawn_file_actions_addchdir_np(&setup.actions, request.directory.c_str());
    }
    if (result == 0 && request.own_group) {
        result = posix_spawnattr_setpgroup(&setup.attributes, 0);
        if (result == 0) {
            result = posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETPGROUP);
        }
    }
    pid_t pid = -1;
    if (result == 0) {
        std::vector<char *> argv = pointers(request.argv);
        std::vector<char *> env = pointers(request.env);
        result = request.search_path
                     ? posix_spawnp(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), env.data())
                     : posix_spawn(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), env.data());
    }
    // Only the child keeps the write end: the pipe ends once it and everything
    // that inherited the end have exited.
    if (pipe_ends[1] >= 0) {
        close(pipe_ends[1]);
    }
    if (result != 0) {
        if (pipe_ends[0] >= 0) {
            close(pipe_ends[0]);
        }
        failure = Failure::start;
        return std::nullopt;
    }
    Child child;
    child.pid_ = pid;
    child.group_ = request.own_group;
    child.output_ = pipe_ends[0];
    return child;
}

void Child::close_output() {
    if (output_ >= 0) {
        close(output_);
        output_ = -1;
    }
}

std::optional<int> Child::wait() {
    if (pid_ < 0) {
        return std::nullopt;
    }
    int status = 0;
    pid_t done;
    do {
        done = waitpid(pid_, &status, 0);
    } while (done < 0 && errno == EINTR);
    pid_ = -1;
    if (done < 0 || !WIFEXITED(status)) {
        return std::nullopt;
    }
    return WEXITSTATUS(status);
}

void Child::end() {
    if (pid_ < 0) {
        return;
    }
    kill(group_ ? -pid_ : pid_, SIGKILL);
    wait();
}

} // namespace orv::launcher
