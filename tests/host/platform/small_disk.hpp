#pragma once
// A really full disk for tests of failed writes: a child process with a
// private mount namespace and a tmpfs of a few bytes over a folder.

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace orv::test {

// The exit code with which with_small_disk reports a machine that allows no
// mount namespace (the caller skips then).
inline constexpr int kNoSmallDisk = 77;

// Runs `body` in a child process that has a private mount namespace with a
// tmpfs of `size` bytes mounted at `folder`. The child's exit code, or
// kNoSmallDisk when this machine does not allow the namespace.
inline int with_small_disk(const std::filesystem::path &folder, std::size_t size, const std::function<int()> &body) {
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        const uid_t uid = ::getuid();
        const gid_t gid = ::getgid();
        if (::unshare(CLONE_NEWNS) != 0) {
            if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(kNoSmallDisk);
            std::ofstream("/proc/self/setgroups") << "deny";
            std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
            std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(kNoSmallDisk);
        const std::string options = "size=" + std::to_string(size);
        if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) ::_exit(kNoSmallDisk);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace orv::test
