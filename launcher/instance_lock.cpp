/*
 * Takes a non-blocking exclusive lock in the constructor and gives it up by closing the
 * descriptor, in release or in the destructor.
 */
#include "launcher/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace orv::launcher {

InstanceLock::InstanceLock(std::filesystem::path const &root) {
    // A folder that could not be made shows up as a failed open below, which leaves result_ at
    // unavailable.
    std::error_code ignored;
    std::filesystem::create_directories(root / "local", ignored);
    fd_ = open((root / "local" / "launcher.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        return;
    }
    int locked;
    do {
        locked = flock(fd_, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked == 0) {
        result_ = Result::acquired;
    } else {
        result_ = errno == EWOULDBLOCK ? Result::held_elsewhere : Result::unavailable;
        close(fd_);
        fd_ = -1;
    }
}

InstanceLock::~InstanceLock() { release(); }

void InstanceLock::release() {
    // Resetting fd_ makes a second call, such as the destructor's, do nothing.
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
}

} // namespace orv::launcher
