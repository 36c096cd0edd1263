/*
 * Converts a save to and from one checksummed byte image and replaces the file on disk so that a
 * failed save leaves the former one intact up to the final rename. encode and decode mirror each
 * other field by field and must change together. read loads a file and passes it to decode; write
 * checks any existing file through read, encodes, and then drives a SaveStorage through create,
 * write, flush, close, rename and folder sync. Errors are thrown as SaveError, whose kind decides
 * how the savedata service reacts.
 */
#include "host/content/save_container.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <system_error>

namespace orv {

namespace {

namespace fs = std::filesystem;
using Kind = SaveError::Kind;

constexpr char kMagic[8] = {'O', 'R', 'V', 'P', 'C', 'S', 'V', '1'};
// Field widths of the game, save and file name, each including at least one zero byte, so the
// longest names are 12, 19 and 12 bytes.
constexpr std::size_t kNameFields[3] = {13, 20, 13};

[[noreturn]] void fail(const char *message, Kind kind) { throw SaveError(message, kind); }

// Least significant byte first whatever the host's byte order, matching Cursor::u32.
void put32(std::vector<std::uint8_t> &out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Reads forward over the image; running out is "Truncated PC save container".
class Cursor {
public:
    explicit Cursor(std::span<const std::uint8_t> image) : image_(image) {}
    std::size_t left() const { return image_.size() - at_; }
    // Moves on only if all n bytes are there. The returned span points into the image, which must
    // outlive it.
    std::span<const std::uint8_t> take(std::size_t n) {
        if (left() < n) fail("Truncated PC save container", Kind::damaged);
        const auto out = image_.subspan(at_, n);
        at_ += n;
        return out;
    }
    std::uint32_t u32() {
        const auto b = take(4);
        return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
    }

private:
    std::span<const std::uint8_t> image_;
    std::size_t at_ = 0;
};

// A full disk keeps its own kind because the game gets a separate result code for it; other
// storage errors share one.
Kind storage_kind(platform::FileError error) {
    return error == platform::FileError::disk_full ? Kind::disk_full : Kind::storage;
}

} // namespace

// The common reflected CRC-32, as used by zlib: start with all ones, invert at the end. The bytes
// "123456789" give 0xCBF43926. The table is built once, on the first call.
std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const std::uint8_t b : bytes) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

// The payload is three zero-padded names (13 + 20 + 13 = 46 bytes), five section lengths (20
// bytes), the SFO, the game key, the tail word and then the section bytes. Bad names or sizes are
// refused here, so that decode can read back what was written.
std::vector<std::uint8_t> NativeSaveContainer::encode() const {
    std::vector<std::uint8_t> payload;
    const std::string *names[3] = {&game_name, &save_name, &file_name};
    for (int i = 0; i < 3; ++i) {
        if (names[i]->empty() || names[i]->size() >= kNameFields[i]) fail("Invalid PC save identity", Kind::invalid);
        payload.insert(payload.end(), names[i]->begin(), names[i]->end());
        payload.resize(payload.size() + kNameFields[i] - names[i]->size(), 0);
    }
    for (const auto &section : sections) {
        if (section.size() > kMaxSection) fail("PC save section exceeds bounds", Kind::invalid);
        put32(payload, static_cast<std::uint32_t>(section.size()));
    }
    payload.insert(payload.end(), sfo.begin(), sfo.end());
    payload.insert(payload.end(), game_key.begin(), game_key.end());
    put32(payload, tail_word);
    for (const auto &section : sections) payload.insert(payload.end(), section.begin(), section.end());

    // The header is 8 magic bytes, the version, the payload length and the payload's checksum: 8 +
    // 3 * 4 = 20 bytes. The checksum does not cover the header itself.
    std::vector<std::uint8_t> image(kMagic, kMagic + 8);
    put32(image, 1);
    put32(image, static_cast<std::uint32_t>(payload.size()));
    put32(image, crc32(payload));
    image.insert(image.end(), payload.begin(), payload.end());
    return image;
}

NativeSaveContainer NativeSaveContainer::decode(std::span<const std::uint8_t> image) {
    Cursor in(image);
    if (image.size() < 8) fail("Truncated PC save container", Kind::damaged);
    // A foreign or newer format counts as damaged too, so a save moves such a file aside instead
    // of replacing it.
    if (std::memcmp(in.take(8).data(), kMagic, 8) != 0) fail("Unknown PC save version", Kind::damaged);
    if (in.u32() != 1) fail("Unknown PC save version", Kind::damaged);
    const std::uint32_t length = in.u32();
    const std::uint32_t checksum = in.u32();
    // The length must match exactly, so both a cut file and one with extra bytes fail before a
    // payload field is read.
    if (image.size() > kMaxFile || image.size() - kHeaderSize != length ||
        crc32(image.subspan(kHeaderSize)) != checksum)
        fail("PC save length/checksum invalid", Kind::damaged);

    NativeSaveContainer out;
    std::string *names[3] = {&out.game_name, &out.save_name, &out.file_name};
    for (int i = 0; i < 3; ++i) {
        const auto field = in.take(kNameFields[i]);
        const auto zero = std::find(field.begin(), field.end(), std::uint8_t{0});
        // A name must have at least one character and a zero within its field; the bytes after
        // that zero are ignored.
        if (field[0] == 0 || zero == field.end()) fail("Invalid PC save identity", Kind::damaged);
        names[i]->assign(field.begin(), zero);
    }
    std::array<std::uint32_t, 5> lengths{};
    for (auto &l : lengths) {
        l = in.u32();
        // The lengths are bounded here, before the sections are read, and take below checks each
        // against the bytes that are left.
        if (l > kMaxSection) fail("PC save section exceeds bounds", Kind::damaged);
    }
    const auto sfo = in.take(out.sfo.size());
    std::copy(sfo.begin(), sfo.end(), out.sfo.begin());
    const auto key = in.take(out.game_key.size());
    std::copy(key.begin(), key.end(), out.game_key.begin());
    out.tail_word = in.u32();
    for (std::size_t i = 0; i < 5; ++i) {
        const auto bytes = in.take(lengths[i]);
        out.sections[i].assign(bytes.begin(), bytes.end());
    }
    // The lengths must use up the payload exactly; leftover bytes mean that they do not describe
    // it.
    if (in.left() != 0) fail("Unexpected trailing PC save bytes", Kind::damaged);
    return out;
}

// The kind matters to the caller: a damaged file may be moved aside by a save, while an unreadable
// one is left where it is.
NativeSaveContainer NativeSaveContainer::read(const fs::path &path) {
    std::error_code ec;
    // A folder opens as a stream on this host; it is no container to read.
    if (fs::is_directory(path, ec)) fail("Cannot open native save", Kind::unreadable);
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) fail("Cannot open native save", Kind::unreadable);
    const std::streamoff size = in.tellg();
    // Bounded before the buffer is allocated, so an oversized file costs no memory.
    if (size < 0 || static_cast<std::uint64_t>(size) > kMaxFile) fail("Invalid native save size", Kind::damaged);
    std::vector<std::uint8_t> image(static_cast<std::size_t>(size));
    in.seekg(0);
    if (!in.read(reinterpret_cast<char *>(image.data()), size) || in.gcount() != size)
        fail("Cannot read complete native save", Kind::damaged);
    return decode(image);
}

void NativeSaveContainer::write(const fs::path &path, bool overwrite) const {
    HostSaveStorage storage;
    write(path, overwrite, storage);
}

// Writes a temporary file beside the target and renames it over the target only when its bytes are
// flushed and closed. Before that rename a failure leaves the former save as it was.
void NativeSaveContainer::write(const fs::path &path, bool overwrite, SaveStorage &storage) const {
    std::error_code ec;
    if (fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec) {
        // read throws on a damaged file, so this method does not replace one; save_native has to
        // move it away first. The identity is checked before the overwrite flag, so even a
        // requested overwrite cannot replace another save.
        const NativeSaveContainer existing = read(path);
        if (existing.game_name != game_name || existing.save_name != save_name || existing.file_name != file_name)
            fail("PC save identity mismatch", Kind::identity);
        if (!overwrite) fail("Native save overwrite was not requested", Kind::overwrite);
    }
    // Encoded before the folder or a temporary file is created, so an invalid container leaves
    // nothing behind on disk.
    const std::vector<std::uint8_t> image = encode();
    const fs::path folder = path.parent_path();
    fs::create_directories(folder, ec);

    // Temporary files left by an earlier run that died mid-save.
    const std::string stale_prefix = path.filename().string() + ".pending.";
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with(stale_prefix)) storage.remove(it->path());

    // Placed in the target's folder so that the rename stays within one file system. The name
    // begins with stale_prefix, which lets a later save find and remove it.
    fs::path temporary = path;
    temporary += ".pending." + std::to_string(platform::process_id()) + "." +
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count());
    if (const auto e = storage.create(temporary); e != platform::FileError::none)
        fail("Cannot create native save transaction", storage_kind(e));

    platform::FileError e = storage.write(image);
    if (e == platform::FileError::none) e = storage.flush();
    // Closed even after a failed write or flush, so that the file is no longer open when it is
    // removed. The first error is the one reported, and a failure seen only at close still stops
    // the commit.
    const platform::FileError closed = storage.close();
    if (e == platform::FileError::none) e = closed;
    if (e != platform::FileError::none) {
        storage.remove(temporary);
        fail("Native save transaction did not reach storage", storage_kind(e));
    }
    // The flush had to come first: otherwise a power loss could leave the final name on incomplete
    // data.
    if (const auto r = storage.rename(temporary, path, overwrite); r != platform::FileError::none) {
        storage.remove(temporary);
        fail("Cannot commit native save transaction", storage_kind(r));
    }
    // The complete image is in place; without the folder's entry on the
    // device a power loss could still bring the old one back.
    if (const auto s = storage.sync_folder(folder); s != platform::FileError::none)
        fail("Native save transaction did not reach storage", storage_kind(s));
}

// create, write, flush and close all work on the one file_, so a storage object handles one
// temporary file at a time. rename, sync_folder and remove go by path and do not touch it.
platform::FileError HostSaveStorage::create(const fs::path &temporary) {
    return file_.open(temporary, false, true, platform::Disposition::create_new);
}

platform::FileError HostSaveStorage::write(std::span<const std::uint8_t> bytes) { return file_.write(bytes).error; }

platform::FileError HostSaveStorage::flush() { return file_.flush(); }

platform::FileError HostSaveStorage::close() { return file_.close(); }

platform::FileError HostSaveStorage::rename(const fs::path &from, const fs::path &to, bool replace) {
    return platform::rename_file(from, to, replace);
}

platform::FileError HostSaveStorage::sync_folder(const fs::path &folder) { return platform::sync_directory(folder); }

platform::FileError HostSaveStorage::remove(const fs::path &path) { return platform::remove_file(path); }

} // namespace orv
