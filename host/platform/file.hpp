#pragma once
// Host files for the guest file table and the save container: one owned
// descriptor with PSP-style creation rules, a status query with local times,
// and the few directory operations an atomic save needs. Every failure comes
// back as one of six error kinds (plus the host errno for messages); nothing
// here throws.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

namespace orv::platform {

// The host failures callers tell apart; the guest file table maps each onto
// one PSP error code.
enum class FileError : std::uint8_t {
    none = 0,
    not_found = 1,
    access_denied = 2,
    already_exists = 3,
    invalid_parameter = 4,
    disk_full = 5,
    other = 6,
};

// The creation rule of an open.
enum class Disposition : std::uint8_t {
    open_existing = 0,     // the file must exist
    create_new = 1,        // create; fails if it exists
    create_always = 2,     // create, or empty an existing file
    open_always = 3,       // open, creating it if missing
    truncate_existing = 4, // the file must exist and is emptied (needs write access)
};

// errno -> kind: ENOENT/ENOTDIR not found; EACCES/EPERM/EROFS/EISDIR access
// denied; EEXIST already exists; EINVAL invalid parameter; ENOSPC/EDQUOT/EFBIG
// disk full; everything else other.
FileError file_error_kind(int error_number);

// A broken-down local time.
struct CalendarTime {
    std::uint16_t year = 0;
    std::uint16_t month = 0; // 1-12
    std::uint16_t day = 0;
    std::uint16_t hour = 0;
    std::uint16_t minute = 0;
    std::uint16_t second = 0;
    std::uint32_t microsecond = 0;
};

struct FileInfo {
    bool directory = false;
    std::uint64_t size = 0;
    // Absent when the host cannot supply the time (creation times need statx
    // and a file system that records them).
    std::optional<CalendarTime> created;
    std::optional<CalendarTime> accessed;
    std::optional<CalendarTime> modified;
};

// Follows links. Fills `info` only on success.
FileError file_info(const std::filesystem::path &path, FileInfo &info);

// Outcome of a transfer or a seek: the byte count (or the new position) when
// `error` is none, else the kind and the host errno.
struct IoResult {
    FileError error = FileError::none;
    std::uint64_t count = 0;
    int error_number = 0;
};

// One owned host descriptor. Destroying or reopening closes it; a failing
// close there is ignored. Folders are refused by open (access denied), as the
// PSP and Windows refuse to open a folder as a file.
class File {
public:
    File() = default;
    ~File();
    File(File &&other) noexcept;
    File &operator=(File &&other) noexcept;
    File(const File &) = delete;
    File &operator=(const File &) = delete;

    FileError open(const std::filesystem::path &path, bool read, bool write, Disposition disposition);
    bool is_open() const { return fd_ >= 0; }

    // Reads until the span is full or the end of the file: short only there.
    IoResult read(std::span<std::uint8_t> buffer);
    // Writes the whole span or fails; `count` tells how much reached the file.
    IoResult write(std::span<const std::uint8_t> bytes);
    // origin 0 start, 1 current, 2 end; a move before the start is invalid_parameter.
    IoResult seek(std::int64_t offset, int origin);
    // Pushes the file's data to the storage device (fsync).
    FileError flush();
    // Closes the descriptor; it is released also when the close fails.
    FileError close();
    // errno of the last failing call.
    int last_error_number() const { return last_errno_; }

private:
    int fd_ = -1;
    int last_errno_ = 0;
};

// Renames `from` to `to`; with `replace` false an existing `to` is never
// replaced (renameat2 with RENAME_NOREPLACE; already_exists then).
FileError rename_file(const std::filesystem::path &from, const std::filesystem::path &to, bool replace);
// Makes the folder's entries (a rename into it) durable (fsync of the folder).
FileError sync_directory(const std::filesystem::path &folder);
// Removes one file (not a folder).
FileError remove_file(const std::filesystem::path &path);
// The running process's identifier.
std::uint32_t process_id();

} // namespace orv::platform
