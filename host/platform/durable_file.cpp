/*
 * Builds the new file beside the old one and swaps it in by rename. The order matters: the data is
 * written, synced and closed before the rename, and the folder is synced after it.
 */
#include "host/platform/durable_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace orv::platform {

namespace {

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // write may take only part of the bytes, so the loop goes on with the rest.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The rename is only durable once the folder's entry is on the disk; a folder
// that cannot be opened or synced does not undo a rename that happened.
void sync_folder(const std::filesystem::path &folder) {
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    while (::fsync(fd) != 0 && errno == EINTR) {
    }
    ::close(fd);
}

} // namespace

bool replace_file_content(const std::filesystem::path &path, std::string_view content, ParentFolders folders) {
    const std::filesystem::path folder = path.parent_path();
    if (folders == ParentFolders::create && !folder.empty()) {
        // The error is ignored because a folder still missing makes the open below fail.
        std::error_code ignored;
        std::filesystem::create_directories(folder, ignored);
    }
    std::filesystem::path temporary = path;
    temporary += ".tmp";

    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    bool ok = write_all(fd, content);
    while (ok && ::fsync(fd) != 0) {
        if (errno != EINTR) ok = false;
    }
    // A close can report a late write error, so it too prevents the rename.
    if (::close(fd) != 0) ok = false;
    if (ok && ::rename(temporary.c_str(), path.c_str()) == 0) {
        sync_folder(folder);
        return true;
    }
    ::unlink(temporary.c_str());
    return false;
}

} // namespace orv::platform
