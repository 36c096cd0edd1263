#pragma once
// The PC save container (".orvpc"): one file per save slot, a format of the
// host's own in place of the PSP's encrypted saves. Layout (little-endian, no
// gaps): "ORVPCSV1", version 1, payload length, CRC-32 of the payload, then the
// payload: the three names in fixed zero-filled fields (13, 20, 13 bytes), five
// section lengths, the 1284-byte system-file block, the 16-byte game key, the
// tail word and the five sections back to back.
//
// Writing never loses or half-writes a save: the image goes to a temporary
// file beside the container ("<name>.pending.<pid>.<ms>"), which is flushed to
// the device, closed, renamed into place (without replacing anything unless
// overwriting) and the folder is synced. Any failure removes the temporary
// file; stale temporary files of the same container are swept first. Every
// failure is a SaveError (a std::runtime_error with the message alone) whose
// kind tells the savedata service what to report to the game.

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/platform/file.hpp"

namespace orv {

class SaveError : public std::runtime_error {
public:
    enum class Kind : std::uint8_t {
        invalid,    // the record cannot be encoded
        damaged,    // the file exists but is not a sound container
        unreadable, // the file cannot be opened (a folder, no permission)
        identity,   // a container of another slot is in the way
        overwrite,  // a container exists and overwriting was not asked for
        storage,    // the transaction failed on the host
        disk_full,  // the transaction failed for lack of space
    };
    SaveError(const std::string &message, Kind kind) : std::runtime_error(message), kind(kind) {}
    Kind kind;
};

// The host steps of one save transaction, replaceable so tests can fail each.
class SaveStorage {
public:
    virtual ~SaveStorage() = default;
    // Creates the temporary file exclusively, for writing.
    virtual platform::FileError create(const std::filesystem::path &temporary) = 0;
    virtual platform::FileError write(std::span<const std::uint8_t> bytes) = 0;
    virtual platform::FileError flush() = 0;
    virtual platform::FileError close() = 0;
    virtual platform::FileError rename(const std::filesystem::path &from, const std::filesystem::path &to,
                                       bool replace) = 0;
    virtual platform::FileError sync_folder(const std::filesystem::path &folder) = 0;
    virtual platform::FileError remove(const std::filesystem::path &path) = 0;
};

// The host's own files.
class HostSaveStorage : public SaveStorage {
public:
    platform::FileError create(const std::filesystem::path &temporary) override;
    platform::FileError write(std::span<const std::uint8_t> bytes) override;
    platform::FileError flush() override;
    platform::FileError close() override;
    platform::FileError rename(const std::filesystem::path &from, const std::filesystem::path &to,
                               bool replace) override;
    platform::FileError sync_folder(const std::filesystem::path &folder) override;
    platform::FileError remove(const std::filesystem::path &path) override;

private:
    platform::File file_;
};

// The standard CRC-32 (zlib, PNG).
std::uint32_t crc32(std::span<const std::uint8_t> bytes);

struct NativeSaveContainer {
    static constexpr std::uint32_t kMaxSection = 0x1000000;
    static constexpr std::uint64_t kMaxFile = 0x5000800;
    static constexpr std::size_t kHeaderSize = 20;
    static constexpr std::size_t kFixedPayload = 1370; // names, lengths, sfo, key, tail

    std::string game_name; // 1-12 characters
    std::string save_name; // 1-19 characters
    std::string file_name; // 1-12 characters
    std::array<std::uint8_t, 1284> sfo{};
    std::array<std::uint8_t, 16> game_key{};
    std::uint32_t tail_word = 0;
    std::array<std::vector<std::uint8_t>, 5> sections;

    std::vector<std::uint8_t> encode() const;
    static NativeSaveContainer decode(std::span<const std::uint8_t> image);
    static NativeSaveContainer read(const std::filesystem::path &path);
    void write(const std::filesystem::path &path, bool overwrite) const;
    void write(const std::filesystem::path &path, bool overwrite, SaveStorage &storage) const;
};

} // namespace orv
