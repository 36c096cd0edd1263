/*
 * Wraps Linux file calls so that each failure comes back as a FileError made from errno. File owns
 * one descriptor, with -1 meaning none: open stores it only after the folder check, and read,
 * write and seek share its kernel position. File's members also keep the errno of a failure in
 * last_errno_, which a later success does not clear, while the free functions return the kind
 * alone. An atomic save flushes and closes the new file first, then calls rename_file, then
 * sync_directory, so that the name never becomes durable ahead of the data.
 */
#include "host/platform/file.hpp"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace orv::platform {

namespace {

// Retries a call interrupted by a signal (the sampling profiler's timer).
template <typename Call>
auto retry(Call call) {
    // Works for int and ssize_t results alike, since these calls report failure as a negative
    // value. errno is looked at only then, because a successful call leaves it meaningless.
    for (;;) {
        auto result = call();
        if (result >= 0 || errno != EINTR) return result;
    }
}

// Gives no value when the C library cannot express the time. The fraction is cut, not rounded:
// 987654321 ns / 1000000 is 987, which becomes 987000 microseconds.
std::optional<CalendarTime> local_time(std::int64_t seconds, std::uint32_t nanoseconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (localtime_r(&t, &tm) == nullptr) return std::nullopt;
    CalendarTime out;
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 become 2024 and 1.
    out.year = static_cast<std::uint16_t>(tm.tm_year + 1900);
    out.month = static_cast<std::uint16_t>(tm.tm_mon + 1);
    out.day = static_cast<std::uint16_t>(tm.tm_mday);
    out.hour = static_cast<std::uint16_t>(tm.tm_hour);
    out.minute = static_cast<std::uint16_t>(tm.tm_min);
    // A leap second (60) is kept as the host gives it.
    out.second = static_cast<std::uint16_t>(tm.tm_sec);
    // Whole milliseconds, as the host clocks of the original platform report.
    out.microsecond = nanoseconds / 1000000u * 1000u;
    return out;
}

} // namespace

// Callers must pass errno as the failing call left it, before another call can overwrite it.
// EISDIR, which the kernel gives for opening a folder to write, lands on the same kind File::open
// returns for a folder opened to read.
FileError file_error_kind(int error_number) {
    switch (error_number) {
    case 0: return FileError::none;
    case ENOENT:
    case ENOTDIR: return FileError::not_found;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR: return FileError::access_denied;
    case EEXIST: return FileError::already_exists;
    case EINVAL: return FileError::invalid_parameter;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return FileError::disk_full;
    default: return FileError::other;
    }
}

FileError file_info(const std::filesystem::path &path, FileInfo &info) {
    struct statx sx {};
    if (statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return file_error_kind(errno);
    FileInfo out;
    out.directory = S_ISDIR(sx.stx_mode);
    out.size = sx.stx_size;
    // stx_mask tells which of the requested fields the file system really filled; without the test
    // a missing creation time would show as 1970.
    if (sx.stx_mask & STATX_BTIME) out.created = local_time(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
    if (sx.stx_mask & STATX_ATIME) out.accessed = local_time(sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec);
    if (sx.stx_mask & STATX_MTIME) out.modified = local_time(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
    info = out;
    return FileError::none;
}

File::~File() {
    if (fd_ >= 0) ::close(fd_);
}

// The source is left at -1, so its destructor closes nothing.
File::File(File &&other) noexcept : fd_(std::exchange(other.fd_, -1)), last_errno_(other.last_errno_) {}

File &File::operator=(File &&other) noexcept {
    // Without this test a self-move would close the descriptor and then keep its stale number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        last_errno_ = other.last_errno_;
    }
    return *this;
}

FileError File::open(const std::filesystem::path &path, bool read, bool write, Disposition disposition) {
    // The old file goes first, so any failure below, even a refused disposition, leaves the object
    // closed.
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    // O_CLOEXEC keeps the descriptor out of programs started by exec. Asking for neither read nor
    // write opens for reading.
    int flags = O_CLOEXEC;
    if (read && write)
        flags |= O_RDWR;
    else if (write)
        flags |= O_WRONLY;
    else
        flags |= O_RDONLY;
    switch (disposition) {
    case Disposition::open_existing: break;
    // O_EXCL makes the existence test and the creation one step, so two creators cannot both
    // succeed.
    case Disposition::create_new: flags |= O_CREAT | O_EXCL; break;
    case Disposition::create_always: flags |= O_CREAT | O_TRUNC; break;
    case Disposition::open_always: flags |= O_CREAT; break;
    case Disposition::truncate_existing:
        // Emptying a file one may not write is refused rather than done.
        if (!write) {
            last_errno_ = EINVAL;
            return FileError::invalid_parameter;
        }
        flags |= O_TRUNC;
        break;
    }
    // The process umask narrows 0666 for a newly created file.
    const int fd = retry([&] { return ::open(path.c_str(), flags, 0666); });
    if (fd < 0) {
        last_errno_ = errno;
        return file_error_kind(last_errno_);
    }
    // Linux lets a folder be opened for reading, so it must be refused here. Testing the
    // descriptor rather than the path means the object checked is the one opened.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        last_errno_ = EISDIR;
        return FileError::access_denied;
    }
    fd_ = fd;
    return FileError::none;
}

// One host read may return less than asked, so it loops until the span is full or a read gives 0.
// With 6 bytes left and a span of 10, the first read gives 6, the second 0, and the result is 6
// with no error. A failure midway still reports the bytes already read.
IoResult File::read(std::span<std::uint8_t> buffer) {
    IoResult result;
    if (fd_ < 0) {
        last_errno_ = EBADF;
        return {FileError::other, 0, EBADF};
    }
    while (result.count < buffer.size()) {
        const ssize_t n =
            retry([&] { return ::read(fd_, buffer.data() + result.count, buffer.size() - result.count); });
        if (n < 0) {
            last_errno_ = errno;
            return {file_error_kind(last_errno_), result.count, last_errno_};
        }
        if (n == 0) break;
        result.count += static_cast<std::uint64_t>(n);
    }
    return result;
}

IoResult File::write(std::span<const std::uint8_t> bytes) {
    IoResult result;
    if (fd_ < 0) {
        last_errno_ = EBADF;
        return {FileError::other, 0, EBADF};
    }
    while (result.count < bytes.size()) {
        const ssize_t n = retry([&] { return ::write(fd_, bytes.data() + result.count, bytes.size() - result.count); });
        // A disk that fills up can first shorten one write and then fail the next; count then
        // holds what the earlier rounds wrote.
        if (n < 0) {
            last_errno_ = errno;
            return {file_error_kind(last_errno_), result.count, last_errno_};
        }
        // No progress without an error would loop for ever, so it is reported as a full disk.
        if (n == 0) {
            last_errno_ = ENOSPC;
            return {FileError::disk_full, result.count, ENOSPC};
        }
        result.count += static_cast<std::uint64_t>(n);
    }
    return result;
}

IoResult File::seek(std::int64_t offset, int origin) {
    static constexpr int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    // origin indexes kWhence, so the range test must come first. A closed File has no test of its
    // own: lseek on -1 fails with EBADF, which maps to other.
    if (origin < 0 || origin > 2) {
        last_errno_ = EINVAL;
        return {FileError::invalid_parameter, 0, EINVAL};
    }
    const off_t at = ::lseek(fd_, static_cast<off_t>(offset), kWhence[origin]);
    if (at < 0) {
        last_errno_ = errno;
        return {file_error_kind(last_errno_), 0, last_errno_};
    }
    return {FileError::none, static_cast<std::uint64_t>(at), 0};
}

FileError File::flush() {
    if (retry([&] { return ::fsync(fd_); }) != 0) {
        last_errno_ = errno;
        return file_error_kind(last_errno_);
    }
    return FileError::none;
}

FileError File::close() {
    // Closing twice, or closing a File never opened, counts as success.
    if (fd_ < 0) return FileError::none;
    const int fd = std::exchange(fd_, -1);
    // A close interrupted by a signal has still released the descriptor on
    // Linux: it is never retried.
    if (::close(fd) != 0 && errno != EINTR) {
        last_errno_ = errno;
        return file_error_kind(last_errno_);
    }
    return FileError::none;
}

FileError rename_file(const std::filesystem::path &from, const std::filesystem::path &to, bool replace) {
    // With the flag the kernel tests for `to` and renames in one step, leaving no gap for another
    // process to create it. With 0 an existing file is replaced atomically.
    const unsigned flags = replace ? 0u : RENAME_NOREPLACE;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) != 0) return file_error_kind(errno);
    return FileError::none;
}

FileError sync_directory(const std::filesystem::path &folder) {
    // O_DIRECTORY makes a path that is not a folder fail with ENOTDIR, reported as not_found.
    const int fd = retry([&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) return file_error_kind(errno);
    const int rc = retry([&] { return ::fsync(fd); });
    // The close below may change errno, so the result of fsync is saved first.
    const int saved = errno;
    ::close(fd);
    return rc == 0 ? FileError::none : file_error_kind(saved);
}

// Given a symbolic link, unlink removes the link and leaves its target.
FileError remove_file(const std::filesystem::path &path) {
    if (::unlink(path.c_str()) != 0) return file_error_kind(errno);
    return FileError::none;
}

std::uint32_t process_id() { return static_cast<std::uint32_t>(::getpid()); }

} // namespace orv::platform
