#pragma once
// The guest's file descriptors over two host stores: the read-only disc (paths
// through the content mount) and the memory stick, a writable host folder (the
// storage root, `userdata/ms0` in the content root by default). Every host
// failure becomes a PSP error code. A bad guest path (an unknown device, ".."
// or a link leading out of the store, a component holding ':' or NUL, an
// over-long name, unsupported open flags) is answered with a PSP error code
// and one "IoRefused" line to `log`; it never ends the run. Only `resolve`
// raises (std::invalid_argument for such paths, std::runtime_error for a disc
// file that does not exist), for callers that build paths themselves.
//
// Guest thread only; no locking.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <stdexcept>
#include <string>

#include "host/content/content_mount.hpp"
#include "host/platform/file.hpp"

namespace orv {

// PSP error codes of the file table.
namespace psp_io {
constexpr std::uint32_t kNotFound = 0x80010002;
constexpr std::uint32_t kIoError = 0x80010005;
constexpr std::uint32_t kAccessDenied = 0x8001000D;
constexpr std::uint32_t kExists = 0x80010011;
constexpr std::uint32_t kInvalid = 0x80010016;
constexpr std::uint32_t kNoSpace = 0x8001001C;
constexpr std::uint32_t kNameTooLong = 0x8001005B;
constexpr std::uint32_t kTooManyFiles = 0x80020320;
constexpr std::uint32_t kNoDevice = 0x80020321;
constexpr std::uint32_t kBadDescriptor = 0x80020323;
} // namespace psp_io

// The PSP code a host failure is reported with.
std::uint32_t psp_file_error(platform::FileError error);

// A guest path refused before it reaches the host, with the code the guest gets.
class GuestPathError : public std::invalid_argument {
public:
    GuestPathError(const std::string &message, std::uint32_t psp_code)
        : std::invalid_argument(message), psp_code(psp_code) {}
    std::uint32_t psp_code;
};

// The 16-byte PSP date-time record (also used by the clock handlers).
void write_psp_time(std::span<std::uint8_t, 16> record, const platform::CalendarTime &time);
// The 88-byte PSP status record of a host file or folder.
void write_psp_status(std::span<std::uint8_t, 88> record, const platform::FileInfo &info);

class NativeFiles {
public:
    struct File {
        platform::File handle;
        std::uint32_t flags = 0;
        std::filesystem::path host_path;
        bool on_disc = false;
    };

    static constexpr std::uint32_t kRead = 0x0001;
    static constexpr std::uint32_t kWrite = 0x0002;
    static constexpr std::uint32_t kAppend = 0x0100;
    static constexpr std::uint32_t kCreate = 0x0200;
    static constexpr std::uint32_t kTruncate = 0x0400;
    static constexpr std::uint32_t kExclusive = 0x0800;
    static constexpr std::uint32_t kAcceptedFlags = 0x4F03;
    static constexpr std::uint32_t kFirstDescriptor = 3;
    static constexpr std::uint32_t kLastDescriptor = 63;
    // FAT's limit on one name.
    static constexpr std::size_t kMaxNameLength = 255;

    // `storage` empty means `userdata/ms0` in the content root. The storage
    // root must lie inside the content root ("Storage must stay inside
    // project") and be a folder of its own: not the content root itself, nor
    // inside local, config, mods, analysis, assets or third_party, which the
    // guest could otherwise overwrite ("Storage must be a dedicated folder: ").
    NativeFiles(const ContentMount &mount, const std::filesystem::path &storage);
    NativeFiles(const NativeFiles &) = delete;
    NativeFiles &operator=(const NativeFiles &) = delete;

    // A descriptor (3 to 63) or a PSP error code.
    std::int32_t open(const std::string &path, std::uint32_t flags);
    // Bytes read (0 at the end) or a PSP error code.
    std::uint32_t read(std::uint32_t descriptor, std::span<std::uint8_t> buffer);
    // Bytes written or a PSP error code (as a 32-bit value).
    std::int64_t write(std::uint32_t descriptor, std::span<const std::uint8_t> bytes);
    // The new position, or a PSP error code sign-extended (negative).
    std::int64_t seek(std::uint32_t descriptor, std::int64_t offset, std::uint32_t origin);
    // 0 or a PSP error code; the descriptor is freed either way.
    std::uint32_t close(std::uint32_t descriptor);
    // 0 and the record filled, or a PSP error code and the record untouched.
    std::int32_t stat(const std::string &path, std::span<std::uint8_t, 88> record) const;
    // 0 or a PSP error code; only disc folders can become the current folder.
    std::int32_t change_directory(std::string path);
    // The host path of a guest path; `on_disc` tells the store.
    std::filesystem::path resolve(const std::string &path, bool &on_disc) const;

    // The open descriptor, or null.
    const File *find(std::uint32_t descriptor) const;

    std::map<std::uint32_t, File> files;
    std::string cwd = "disc0:/PSP_GAME/USRDIR/";
    const ContentMount &mount;
    std::filesystem::path storage_root;
    // Receives the "IoRefused" lines; may be empty.
    std::function<void(const std::string &)> log;

private:
    std::uint32_t refuse(const std::string &path, const std::string &reason, std::uint32_t code) const;
};

// Log-safe form of a guest text: bytes outside printable ASCII, and the backslash, as \xHH.
std::string printable(const std::string &text);

} // namespace orv
