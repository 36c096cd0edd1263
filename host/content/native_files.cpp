/*
 * Descriptor calls look up an entry in the `files` map and pass the work to its platform handle,
 * while path calls first turn guest text into a host path. `open` is what fills the map and
 * `close` removes from it, so reads, writes and seeks rely on the flags and handle an earlier
 * `open` stored. `open` and `stat` share `resolve` and turn its exceptions into codes;
 * `change_directory` asks the mount directly and updates `cwd`, which later `resolve` calls put
 * before paths without a device. Host errors pass through `psp_file_error` on the way back.
 */
#include "host/content/native_files.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <system_error>

#include "host/content/path_lookup.hpp"
#include "strata/hex.hpp"

namespace orv {

namespace {

namespace fs = std::filesystem;

// Low byte first whatever the host's byte order, and bits above 16 are dropped: 0x11FF is stored
// as FF 11.
void put16(std::uint8_t *at, std::uint32_t v) {
    at[0] = static_cast<std::uint8_t>(v);
    at[1] = static_cast<std::uint8_t>(v >> 8);
}

void put32(std::uint8_t *at, std::uint32_t v) {
    put16(at, v);
    put16(at + 2, v >> 16);
}

// The codes have their top bit set, so going through int32 makes them negative in 64 bits. Widened
// directly, 0x80010016 would look like a file position just above 2 GiB.
std::int64_t sign_extended(std::uint32_t code) { return static_cast<std::int32_t>(code); }

// The order of the tests decides: exclusive wins over truncate, and without create it has no
// effect. Flags 0x0602 (write, create, truncate) give create_always, 0x0402 gives
// truncate_existing.
platform::Disposition disposition_for(std::uint32_t flags) {
    const bool create = flags & NativeFiles::kCreate;
    const bool truncate = flags & NativeFiles::kTruncate;
    if (create && (flags & NativeFiles::kExclusive)) return platform::Disposition::create_new;
    if (create && truncate) return platform::Disposition::create_always;
    if (create) return platform::Disposition::open_always;
    if (truncate) return platform::Disposition::truncate_existing;
    return platform::Disposition::open_existing;
}

} // namespace

std::uint32_t psp_file_error(platform::FileError error) {
    switch (error) {
    case platform::FileError::none: return 0;
    case platform::FileError::not_found: return psp_io::kNotFound;
    case platform::FileError::access_denied: return psp_io::kAccessDenied;
    case platform::FileError::already_exists: return psp_io::kExists;
    case platform::FileError::invalid_parameter: return psp_io::kInvalid;
    case platform::FileError::disk_full: return psp_io::kNoSpace;
    case platform::FileError::other: break;
    }
    return psp_io::kIoError;
}

void write_psp_time(std::span<std::uint8_t, 16> record, const platform::CalendarTime &time) {
    put16(&record[0], time.year);
    put16(&record[2], time.month);
    put16(&record[4], time.day);
    put16(&record[6], time.hour);
    put16(&record[8], time.minute);
    put16(&record[10], time.second);
    put32(&record[12], time.microsecond);
}

void write_psp_status(std::span<std::uint8_t, 88> record, const platform::FileInfo &info) {
    // Clearing first leaves zeros for a time the host does not supply and for bytes 64 to 87,
    // which nothing below writes.
    std::fill(record.begin(), record.end(), std::uint8_t{0});
    put32(&record[0], info.directory ? 0x11FFu : 0x21FFu);
    put32(&record[4], info.directory ? 0x10u : 0x20u);
    put32(&record[8], static_cast<std::uint32_t>(info.size));
    put32(&record[12], static_cast<std::uint32_t>(info.size >> 32));
    // The array order is the record's order: created at byte 16, accessed at 32, modified at 48.
    const std::optional<platform::CalendarTime> *times[] = {&info.created, &info.accessed, &info.modified};
    for (std::size_t i = 0; i < 3; ++i)
        if (*times[i]) write_psp_time(record.subspan(16 + 16 * i).first<16>(), **times[i]);
}

NativeFiles::NativeFiles(const ContentMount &content, const fs::path &storage) : mount(content) {
    // A relative `storage` is taken from the process's working directory, not from the content
    // root.
    const fs::path folder = storage.empty() ? mount.root / "userdata" / "ms0" : fs::absolute(storage);
    // The weak form accepts a folder that does not exist yet, and links are resolved before the
    // containment test below.
    storage_root = fs::weakly_canonical(folder);
    const fs::path rel = storage_root.lexically_relative(mount.root);
    // An empty result means no relative path exists, as between two drives. With root /g, the
    // folder /h gives "../h" and is refused by its first component.
    if (rel.empty() || *rel.begin() == "..") throw std::invalid_argument("Storage must stay inside project");
    // The guest writes freely below the storage root: it may not reach the
    // executable, the settings, the mods, the disc tree or the libraries.
    static constexpr const char *kReserved[] = {"local", "config", "mods", "analysis", "assets", "third_party"};
    // Just the first component counts: "mods/x" is refused, "userdata/mods" is accepted.
    const std::string first = rel.begin()->string();
    if (rel == "." || std::find(std::begin(kReserved), std::end(kReserved), first) != std::end(kReserved))
        throw std::invalid_argument("Storage must be a dedicated folder: " + storage_root.string());
}

// Hands `code` back so that a caller can log and return in one expression.
std::uint32_t NativeFiles::refuse(const std::string &path, const std::string &reason, std::uint32_t code) const {
    if (log) log("IoRefused path=" + printable(path) + " reason=" + reason + " result=" + strata::hex32(code));
    return code;
}

fs::path NativeFiles::resolve(const std::string &guest_path, bool &on_disc) const {
    std::string text = guest_path;
    std::replace(text.begin(), text.end(), '\\', '/');
    const auto colon = text.find(':');
    // Text without a colon counts as a disc path below `cwd`: "a/b.bin" becomes
    // "disc0:/PSP_GAME/USRDIR/a/b.bin" at start.
    const std::string device = colon == std::string::npos ? "disc0" : text.substr(0, colon);
    if (device == "disc0" || device == "umd0") {
        on_disc = true;
        return mount.resolve(colon == std::string::npos ? cwd + text : text);
    }
    if (device != "ms0" && device != "fatms0")
        throw GuestPathError("Unsupported file device: " + device, psp_io::kNoDevice);

    on_disc = false;
    // `colon` is a real position here, since text without one was handled as disc0 above.
    std::string_view rest = std::string_view(text).substr(colon + 1);
    std::string rel;
    switch (join_guest_components(rest, kMaxNameLength, rel)) {
    case ComponentFault::none: break;
    case ComponentFault::unsafe: throw GuestPathError("Unsafe storage path", psp_io::kInvalid);
    case ComponentFault::too_long: throw GuestPathError("Storage name too long", psp_io::kNameTooLong);
    }
    // The containment test needs the canonical form: a link below the storage root is then judged
    // by where it leads.
    const fs::path canonical = weakly_canonical_or_self(join_ignoring_case(storage_root, rel));
    if (!inside_or_equal(canonical, storage_root)) throw GuestPathError("Storage path escapes mount", psp_io::kInvalid);
    return canonical;
}

// The pointer stays valid while other descriptors open and close, as map nodes do not move, but
// ends with this descriptor's `close`.
const NativeFiles::File *NativeFiles::find(std::uint32_t descriptor) const {
    const auto it = files.find(descriptor);
    return it == files.end() ? nullptr : &it->second;
}

std::int32_t NativeFiles::open(const std::string &path, std::uint32_t flags) {
    if (flags & ~kAcceptedFlags)
        return static_cast<std::int32_t>(
            refuse(path, "Unsupported file flags " + strata::hex32(flags), psp_io::kInvalid));
    if (!(flags & (kRead | kWrite))) return static_cast<std::int32_t>(psp_io::kInvalid);
    bool on_disc = false;
    fs::path host;
    try {
        host = resolve(path, on_disc);
    } catch (const GuestPathError &e) {
        // GuestPathError derives from std::invalid_argument, so its handler must come first or its
        // own code would be lost.
        return static_cast<std::int32_t>(refuse(path, e.what(), e.psp_code));
    } catch (const std::invalid_argument &e) {
        return static_cast<std::int32_t>(refuse(path, e.what(), psp_io::kInvalid));
    } catch (const std::runtime_error &) {
        // A missing disc file is an ordinary answer and gets no log line. Filesystem errors derive
        // from runtime_error and end here too.
        return static_cast<std::int32_t>(psp_io::kNotFound);
    }
    // The disc takes plain reading, without append, create, truncate or exclusive. 0x4000 lies
    // outside the mask, so 0x4001 passes while 0x0003 is denied.
    if (on_disc && (flags & 0x0F03u) != kRead) return static_cast<std::int32_t>(psp_io::kAccessDenied);

    // Keys come in ascending order, so the first mismatch is the lowest free number: with 3, 4 and
    // 6 open the result is 5.
    std::uint32_t descriptor = kFirstDescriptor;
    for (const auto &[used, file] : files) {
        if (used != descriptor) break;
        ++descriptor;
    }
    // Tested before the host open, so a full table cannot create or truncate a file.
    if (descriptor > kLastDescriptor) return static_cast<std::int32_t>(psp_io::kTooManyFiles);

    File file;
    const platform::FileError error = file.handle.open(host, flags & kRead, flags & kWrite, disposition_for(flags));
    if (error != platform::FileError::none) return static_cast<std::int32_t>(psp_file_error(error));
    file.flags = flags;
    file.host_path = std::move(host);
    file.on_disc = on_disc;
    files.emplace(descriptor, std::move(file));
    return static_cast<std::int32_t>(descriptor);
}

std::uint32_t NativeFiles::read(std::uint32_t descriptor, std::span<std::uint8_t> buffer) {
    const auto it = files.find(descriptor);
    if (it == files.end() || !(it->second.flags & kRead)) return psp_io::kBadDescriptor;
    // Keeps a byte count below 0x80000000, where it cannot be mistaken for an error code.
    if (buffer.size() >= 0x80000000u) return psp_io::kInvalid;
    const platform::IoResult r = it->second.handle.read(buffer);
    if (r.error != platform::FileError::none) return psp_file_error(r.error);
    return static_cast<std::uint32_t>(r.count);
}

std::int64_t NativeFiles::write(std::uint32_t descriptor, std::span<const std::uint8_t> bytes) {
    const auto it = files.find(descriptor);
    // Errors widen without sign here, unlike in `seek`, so a caller must test the low 32 bits, not
    // for a negative value.
    if (it == files.end() || !(it->second.flags & kWrite)) return psp_io::kBadDescriptor;
    if (bytes.size() >= 0x80000000u) return psp_io::kInvalid;
    File &file = it->second;
    // Repeated for each write, so a seek in between does not change where appended data lands.
    if (file.flags & kAppend) {
        const platform::IoResult end = file.handle.seek(0, 2);
        if (end.error != platform::FileError::none) return psp_file_error(end.error);
    }
    const platform::IoResult r = file.handle.write(bytes);
    if (r.error != platform::FileError::none) return psp_file_error(r.error);
    return static_cast<std::int64_t>(r.count);
}

std::int64_t NativeFiles::seek(std::uint32_t descriptor, std::int64_t offset, std::uint32_t origin) {
    const auto it = files.find(descriptor);
    if (it == files.end()) return sign_extended(psp_io::kBadDescriptor);
    if (origin >= 3) return sign_extended(psp_io::kInvalid);
    const platform::IoResult r = it->second.handle.seek(offset, static_cast<int>(origin));
    if (r.error != platform::FileError::none) return sign_extended(psp_file_error(r.error));
    return static_cast<std::int64_t>(r.count);
}

std::uint32_t NativeFiles::close(std::uint32_t descriptor) {
    const auto it = files.find(descriptor);
    if (it == files.end()) return psp_io::kBadDescriptor;
    const platform::FileError error = it->second.handle.close();
    // Erased even when the host close failed, so a second close gets kBadDescriptor.
    files.erase(it);
    return psp_file_error(error);
}

std::int32_t NativeFiles::stat(const std::string &path, std::span<std::uint8_t, 88> record) const {
    bool on_disc = false;
    fs::path host;
    try {
        host = resolve(path, on_disc);
    } catch (const std::invalid_argument &e) {
        // Each refused path becomes kNotFound here, even when the exception carries another code:
        // an unknown device gives kNoDevice from `open` but kNotFound from `stat`.
        refuse(path, e.what(), psp_io::kNotFound);
        return static_cast<std::int32_t>(psp_io::kNotFound);
    } catch (const std::runtime_error &) {
        return static_cast<std::int32_t>(psp_io::kNotFound);
    }
    platform::FileInfo info;
    if (const platform::FileError error = platform::file_info(host, info); error != platform::FileError::none)
        return static_cast<std::int32_t>(psp_file_error(error));
    write_psp_status(record, info);
    return 0;
}

std::int32_t NativeFiles::change_directory(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    if (path.find(':') == std::string::npos) path = cwd + path;
    if (!path.starts_with("disc0:") && !path.starts_with("umd0:")) return static_cast<std::int32_t>(psp_io::kInvalid);
    try {
        // Called for its exceptions; the result is dropped because `cwd` holds guest text, not a
        // host path. On failure `cwd` keeps its old value.
        mount.resolve_directory(path);
    } catch (const std::exception &) {
        return static_cast<std::int32_t>(psp_io::kNotFound);
    }
    // `resolve` joins `cwd` and a name with nothing between them, so the slash must be there:
    // "disc0:/PSP_GAME" plus "a.bin" would otherwise run together.
    if (path.back() != '/') path += '/';
    cwd = std::move(path);
    return 0;
}

std::string printable(const std::string &text) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        // Plain char may be signed, and a byte such as 0x83 would then give a negative index into
        // kDigits.
        const auto b = static_cast<unsigned char>(c);
        // Escaping the backslash itself keeps the output unambiguous: a guest backslash becomes
        // \x5C, a line feed \x0A.
        if (b >= 0x20 && b < 0x7F && b != '\\') {
            out += c;
        } else {
            out += "\\x";
            out += kDigits[b >> 4];
            out += kDigits[b & 0xF];
        }
    }
    return out;
}

} // namespace orv
