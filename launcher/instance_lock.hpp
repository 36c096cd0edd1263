#pragma once
// One running launcher per project root: an exclusive flock on
// local/launcher.lock in the root, held for the life of the process (the
// descriptor is not inherited by the processes the launcher starts). Two
// launchers whose roots name the same folder, in whatever spelling, exclude
// each other; launchers of different roots do not.

#include <filesystem>

namespace orv::launcher {

class InstanceLock {
public:
    enum class Result { acquired, held_elsewhere, unavailable };

    explicit InstanceLock(std::filesystem::path const &root);
    ~InstanceLock();
    InstanceLock(InstanceLock const &) = delete;
    InstanceLock &operator=(InstanceLock const &) = delete;

    // unavailable: the lock file could not be made; the launcher goes on
    // without the lock.
    Result result() const { return result_; }
    void release();

private:
    int fd_ = -1;
    Result result_ = Result::unavailable;
};

} // namespace orv::launcher
