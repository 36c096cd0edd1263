/*
 * Serves the guest's file and disc-drive calls by checking their arguments and passing the work to
 * the native file layer. A fixed table ties each library and number to a handler, which takes
 * arguments from gpr 4 upwards and leaves its answer in gpr 2. Asynchronous requests are carried
 * out at once; their result waits in the shared state, one per descriptor, until a collect call
 * takes it. The same state holds the registered callbacks, the drive's activation and the archive
 * index used to report which member is being read.
 */
#include "host/content/file_handlers.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include "host/content/guest_words.hpp"
#include "strata/error.hpp"
#include "strata/hex.hpp"

namespace orv {

namespace {

namespace fs = std::filesystem;
using strata::hex32;

constexpr std::uint32_t kInvalid = 0x80010016;
constexpr std::uint32_t kBadAddress = 0x80000103;
// Given when a descriptor still has an uncollected result.
constexpr std::uint32_t kResultStored = 0x80010010;
// Given when an open descriptor has nothing to collect.
constexpr std::uint32_t kNoResult = 0x80020329;
constexpr std::uint32_t kBadPriority = 0x80020193;

constexpr std::uint32_t kRegisterCallback = 0x02415821;
constexpr std::uint32_t kUnregisterCallback = 0x02415822;
constexpr std::uint32_t kQueryMounted = 0x02425823;
// These two repeat numbers from the table below. The shared handlers compare against them to learn
// whether to run callbacks first, so they must match their entries.
constexpr std::uint32_t kCollectWithCallbacks = 0x35DBD746;
constexpr std::uint32_t kWaitWithCallbacks = 0x4A9E5E29;
// The state bits a drive wait may ask for; a request for 0x08 alone has none of them and is
// refused.
constexpr std::uint32_t kDiscBits = 0x37;

// A 64-bit argument takes an even-aligned register pair, so gpr 5 is skipped and gpr 6 holds the
// low half. An offset of -16 arrives as 0xFFFFFFF0 in gpr 6 and 0xFFFFFFFF in gpr 7.
std::int64_t offset_argument(const strata::AllegrexContext &ctx) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(ctx.gpr[6]) |
                                     (static_cast<std::uint64_t>(ctx.gpr[7]) << 32));
}

// Several numbers may share a handler, which is why the number is passed along. The three collect
// calls can share one because a result is ready as soon as its request returns.
const FileHandlers::Entry kTable[] = {
    {"IoFileMgrForUser", 0x109F50BC, &FileHandlers::io_open},
    {"IoFileMgrForUser", 0xACE946E8, &FileHandlers::io_getstat},
    {"IoFileMgrForUser", 0x810C4BC3, &FileHandlers::io_close},
    {"IoFileMgrForUser", 0x6A638D83, &FileHandlers::io_read},
    {"IoFileMgrForUser", 0x42EC03AC, &FileHandlers::io_write},
    {"IoFileMgrForUser", 0x27EB27B8, &FileHandlers::io_lseek},
    {"IoFileMgrForUser", 0x54F5FB11, &FileHandlers::io_devctl},
    {"IoFileMgrForUser", 0xA0B5A7C2, &FileHandlers::io_read_async},
    {"IoFileMgrForUser", 0x71B19E77, &FileHandlers::io_lseek_async},
    {"IoFileMgrForUser", 0x3251EA56, &FileHandlers::io_collect_async},
    {"IoFileMgrForUser", 0xE23EEC33, &FileHandlers::io_collect_async},
    {"IoFileMgrForUser", 0x35DBD746, &FileHandlers::io_collect_async},
    {"IoFileMgrForUser", 0xB293727F, &FileHandlers::io_change_async_priority},
    {"IoFileMgrForUser", 0x55F4717D, &FileHandlers::io_chdir},
    {"sceUmdUser", 0xAEE7404D, &FileHandlers::umd_register_callback},
    {"sceUmdUser", 0xBD2BDE07, &FileHandlers::umd_unregister_callback},
    {"sceUmdUser", 0xC6183D47, &FileHandlers::umd_activate},
    {"sceUmdUser", 0x46EBB729, &FileHandlers::umd_check_medium},
    {"sceUmdUser", 0x6B4A146C, &FileHandlers::umd_get_drive_stat},
    {"sceUmdUser", 0x8EF08FCE, &FileHandlers::umd_wait_drive_stat},
    {"sceUmdUser", 0x4A9E5E29, &FileHandlers::umd_wait_drive_stat},
};

} // namespace

FileHandlers::FileHandlers(FileHandlerHost &host, NativeFiles &files, const ContentMount &mount,
                           FileHandlerState state_)
    : state(state_), host_(host), files_(files), mount_(mount) {}

std::span<const FileHandlers::Entry> FileHandlers::table() { return kTable; }

// The registered functions keep `this` and a reference to the table entry. The table is static,
// but this object must live as long as the runtime may call them.
void FileHandlers::register_with(strata::Runtime &runtime) {
    for (const Entry &e : kTable) {
        runtime.register_hle(e.library, e.nid, [this, &e](strata::Runtime &rt, strata::AllegrexContext &ctx) {
            (this->*e.handler)(rt, ctx, e.nid);
        });
    }
}

// Both library and number must match. When it returns false, the context is untouched.
bool FileHandlers::call(const std::string &library, std::uint32_t nid, strata::Runtime &runtime,
                        strata::AllegrexContext &ctx) {
    for (const Entry &e : kTable) {
        if (e.nid == nid && library == e.library) {
            (this->*e.handler)(runtime, ctx, nid);
            return true;
        }
    }
    return false;
}

// An empty return means gpr 2 already holds the error code, so the caller has only to return.
std::optional<std::string> FileHandlers::guest_path(strata::AllegrexContext &ctx, std::uint32_t address,
                                                    const char *tag) {
    try {
        return host_.guest_name(address);
    } catch (const strata::Error &) {
        throw; // a pointer outside guest memory is the guest's fault, not a path
    } catch (const std::runtime_error &e) {
        ctx.gpr[2] = psp_io::kNameTooLong;
        host_.log(std::string(tag) + " path=" + hex32(address) + " reason=" + e.what() +
                  " result=" + hex32(psp_io::kNameTooLong));
        return std::nullopt;
    }
}

// Relative to the content root, so the log line does not show the full host path. The computation
// is purely on the text and does not touch the disk.
std::string FileHandlers::storage_folder_text() const {
    return files_.storage_root.lexically_relative(mount_.root).generic_string();
}

void FileHandlers::io_open(strata::Runtime &, strata::AllegrexContext &ctx, std::uint32_t) {
    const auto path = guest_path(ctx, ctx.gpr[4], "IoRefused");
    if (!path) return;
    // The value is a descriptor or a PSP error code; the guest tells them apart by the top bit.
    const auto result = static_cast<std::uint32_t>(files_.open(*path, ctx.gpr[5]));
    host_.log("IoOpen path=" + *path + " flags=" + hex32(ctx.gpr[5]) + " descriptor=" + hex32(result));
    ctx.gpr[2] = result;
}

void FileHandlers::io_getstat(strata::Runtime &runtime, strata::AllegrexContext &ctx, std::uint32_t) {
    strata::GuestMemory &memory = runtime.memory();
    // All 88 bytes of the output are checked before the file is looked up, so the copy below
    // cannot run off guest memory.
    if (!memory.contains(ctx.gpr[5], 88)) {
        ctx.gpr[2] = kInvalid;
        return;
    }
    const auto path = guest_path(ctx, ctx.gpr[4], "IoRefused");
    if (!path) return;
    std::array<std::uint8_t, 88> record{};
    const auto result = static_cast<std::uint32_t>(files_.stat(*path, record));
    // On failure the guest's record keeps its old contents.
    if (result == 0) memory.copy_in(ctx.gpr[5], record);
    host_.log("IoGetstat path=" + *path + " result=" + hex32(result));
    ctx.gpr[2] = result;
}

void FileHandlers::io_close(strata::Runtime &, strata::AllegrexContext &ctx, std::uint32_t) {
    ctx.gpr[2] = files_.close(ctx.gpr[4]);
}

// Reports the archive member at the current position, so it has to run before the read moves that
// position. Only the starting byte counts: a read running over into the next member reports just
// the first. Other files and names are ignored.
void FileHandlers::follow_archive(std::uint32_t descriptor) {
    const NativeFiles::File *file = files_.find(descriptor);
    if (file == nullptr || !file->on_disc) return;
    // Origin 1 with offset 0 asks for the position without moving it.
    const std::int64_t position = files_.seek(descriptor, 0, 1);
    if (position < 0 || file->host_path.filename() != "std.cpk") return;
    if (!state.cpk_load_tried) {
        // Set before loading, so a failed load is not repeated on every read.
        state.cpk_load_tried = true;
        std::string failure;
        state.cpk_index = CpkIndex::load(file->host_path, &failure);
        host_.log("CpkIndex std members=" + std::to_string(state.cpk_index ? state.cpk_index->members.size() : 0));
        // A malformed archive is named once; the reads go on without an index.
        if (!state.cpk_index) host_.log("CpkIndexRefused reason=" + failure);
    }
    if (!state.cpk_index) return;
    const CpkIndex::Member *member = state.cpk_index->member_at(static_cast<std::uint64_t>(position));
    // Successive reads within one member are reported once; a position in a gap leaves the last
    // member remembered.
    if (member == nullptr || member->name == state.last_member) return;
    state.last_member = member->name;
    host_.on_member(state.last_member);
    if (state.trace_members) host_.log("CpkMember " + state.last_member);
}

// Callers must have checked the guest range. The data goes through a host buffer, so a failed read
// leaves guest memory unchanged, and a short read changes only the bytes it delivered.
std::uint32_t FileHandlers::read_to_guest(strata::GuestMemory &memory, std::uint32_t descriptor, std::uint32_t address,
                                          std::uint32_t size) {
    std::vector<std::uint8_t> buffer(size, 0);
    const std::uint32_t result = files_.read(descriptor, buffer);
    // Only a count within the request is data; a PSP code has the top bit set.
    if (result >= 1 && result <= size && (result & 0x80000000u) == 0)
        memory.copy_in(address, std::span<const std::uint8_t>(buffer.data(), result));
    return result;
}

void FileHandlers::io_read(strata::Runtime &runtime, strata::AllegrexContext &ctx, std::uint32_t) {
    strata::GuestMemory &memory = runtime.memory();
    const auto size = static_cast<std::int32_t>(ctx.gpr[6]);
    // The size is signed: 0xFFFFFFFF is -1 and refused. Zero is accepted with any address, as
    // nothing will be stored.
    if (size < 0 || (size > 0 && !memory.contains(ctx.gpr[5], static_cast<std::uint64_t>(size)))) {
        ctx.gpr[2] = kInvalid;
        return;
    }
    follow_archive(ctx.gpr[4]);
    const std::uint32_t result = read_to_guest(memory, ctx.gpr[4], ctx.gpr[5], static_cast<std::uint32_t>(size));
    host_.log("IoRead descriptor=" + std::to_string(ctx.gpr[4]) + " requested=" + std::to_string(size) +
              " result=" + hex32(result));
    ctx.gpr[2] = result;
}

void FileHandlers::io_write(strata::Runtime &runtime, strata::AllegrexContext &ctx, std::uint32_t) {
    strata::GuestMemory &memory = runtime.memory();
    const auto size = static_cast<std::int32_t>(ctx.gpr[6]);
    if (size < 0 || (size > 0 && !memory.contains(ctx.gpr[5], static_cast<std::uint64_t>(size)))) {
        ctx.gpr[2] = kInvalid;
        return;
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    if (size > 0) memory.copy_out(ctx.gpr[5], bytes);
    // An empty write is still passed on, so the file layer decides its result, including that for
    // a bad descriptor.
    ctx.gpr[2] = static_cast<std::uint32_t>(files_.write(ctx.gpr[4], bytes));
}

void FileHandlers::io_lseek(strata::Runtime &, strata::AllegrexContext &ctx, std::uint32_t) {
    const std::int64_t offset = offset_argument(ctx);
    const std::int64_t result = files_.seek(ctx.gpr[4], offset, ctx.gpr[8]);
    host_.log("IoSeek descriptor=" + std::to_string(ctx.gpr[4]) + " offset=" + std::to_string(offset) +
              " origin=" + std::to_string(ctx.gpr[8]) + " result=" + std::to_string(result));
    // The 64-bit result needs the register pair; gpr 2 alone would cut it.
    set64(ctx, static_cast<std::uint64_t>(result));
}

void FileHandlers::io_devctl(strata::Runtime &runtime, strata::AllegrexContext &ctx, std::uint32_t) {
    strata::GuestMemory &memory = runtime.memory();
    // Read directly and not through `guest_path`, so an unreadable device name raises an exception
    // here instead of giving the guest an error code.
    const std::string device = host_.guest_name(ctx.gpr[4]);
    const std::uint32_t command = ctx.gpr[5];
    const std::uint32_t input = ctx.gpr[6];
    const std::uint32_t length = ctx.gpr[7];
    if (device != "fatms0:" ||
        (command != kRegisterCallback && command != kUnregisterCallback && command != kQueryMounted)) {
        // An unknown command ends the run with its name and number, rather than letting the guest
        // go on with a made-up answer.
        runtime.stop("Unsupported storage command " + device + " " + hex32(command));
        return;
    }
    if (command == kRegisterCallback) {
        if (length < 4 || !memory.contains(input, length)) {
            ctx.gpr[2] = kInvalid;
            return;
        }
        const std::uint32_t uid = memory.load32(input);
        // The limit keeps a guest that registers again and again from growing the list without
        // end. The same uid may be entered more than once.
        if (!host_.is_guest_callback(uid) || state.memory_stick_callbacks.size() >= kMaxStorageCallbacks) {
            ctx.gpr[2] = kInvalid;
            return;
        }
        std::error_code ignored;
        // Makes the folder exist before the guest is told of the storage. A failure here does not
        // fail the registration; the mounted query looks at the folder itself.
        fs::create_directories(files_.storage_root, ignored);
        state.memory_stick_callbacks.push_back(uid);
        // The callback is notified at registration, with argument 1, so the guest need not wait
        // for a later change.
        host_.notify_callback(uid, 1);
        host_.log("MemoryStorageCallback uid=" + std::to_string(uid) + " folder=" + storage_folder_text() +
                  " mounted=1");
        ctx.gpr[2] = 0;
    } else if (command == kUnregisterCallback) {
        if (length < 4 || !memory.contains(input, 4)) {
            ctx.gpr[2] = kInvalid;
            return;
        }
        const std::uint32_t uid = memory.load32(input);
        const auto it = std::find(state.memory_stick_callbacks.begin(), state.memory_stick_callbacks.end(), uid);
        if (it == state.memory_stick_callbacks.end()) {
            ctx.gpr[2] = kInvalid;
            return;
        }
        // Removes one entry only; a uid registered twice stays registered once.
        state.memory_stick_callbacks.erase(it);
        ctx.gpr[2] = 0;
    } else {
        const std::uint32_t output = ctx.gpr[8];
        if (!memory.contains(output, 4)) {
            ctx.gpr[2] = kInvalid;
            return;
        }
        // A positive answer is kept for good, while a negative one is tested again at each query,
        // so a folder that appears later is noticed.
        if (!state.mounted) {
            std::error_code ec;
            state.mounted = fs::is_directory(files_.storage_root, ec);
        }
        memory.store32(output, state.mounted ? 1 : 0);
        ctx.gpr[2] = 0;
    }
}

void FileHandlers::io_read_async(strata::Runtime &runtime, strata::AllegrexContext &ctx, std::uint32_t) {
    strata::GuestMemory &memory = runtime.memory();
    const std::uint32_t fd = ctx.gpr[4];
    const std::uint32_t size = ctx.gpr[6];
    if (files_.find(fd) == nullptr) {
        ctx.gpr[2] = psp_io::kBadDescriptor;
        return;
    }
    // One result per descriptor: a second request before collection is refused, since it would
    // overwrite the first.
    if (state.async_results.contains(fd)) {
        ctx.gpr[2] = kResultStored;
        return;
    }
    if (!memory.contains(ctx.gpr[5], size)) {
        ctx.gpr[2] = kBadAddress;
        return;
    }
    // The read happens here, before the call returns. Its outcome, failure included, is only
    // reported on collection; the 0 in gpr 2 merely says that the request was accepted. The signed
    // cast keeps an error code negative when it is widened to 64 bits.
    const auto result = static_cast<std::int32_t>(read_to_guest(memory, fd, ctx.gpr[5], size));
    state.async_results[fd] = result;
    host_.log("EncoreIoReadAsync fd=" + std::to_string(fd) + " requested=" + std::to_string(size) +
              " result=" + std::to_string(result));
    ctx.gpr[2] = 0;
}

void FileHandlers::io_lseek_async(strata::Runtime &, strata::AllegrexContext &ctx, std::uint32_t) {
    const std::uint32_t fd = ctx.gpr[4];
    if (files_.find(fd) == nullptr) {
        ctx.gpr[2] = psp_io::kBadDescriptor;
        return;
    }
    if (state.async_results.contains(fd)) {
        ctx.gpr[2] = kResultStored;
        return;
    }
    // The position moves at once, but the descriptor takes no further asynchronous request until
    // this result is collected.
    state.async_results[fd] = files_.seek(fd, offset_argument(ctx), ctx.gpr[8]);
    ctx.gpr[2] = 0;
}

void FileHandlers::io_collect_async(strata::Runtime &runtime, strata::AllegrexContext &ctx, std::uint32_t nid) {
    // When dispatching returns false the handler leaves immediately, with gpr 2 not set here and
    // the stored result still in place.
    if (nid == kCollectWithCallbacks && !host_.dispatch_callbacks(ctx)) return;
    strata::GuestMemory &memory = runtime.memory();
    const std::uint32_t fd = ctx.gpr[4];
    const auto it = state.async_results.find(fd);
    if (it == state.async_results.end()) {
        // The stored result is looked up before the descriptor, so one can still be collected
        // after its file was closed.
        ctx.gpr[2] = files_.find(fd) != nullptr ? kNoResult : psp_io::kBadDescriptor;
        return;
    }
    // A bad address does not use up the result; the guest can collect again with a good one.
    if (!memory.contains(ctx.gpr[5], 8)) {
        ctx.gpr[2] = kBadAddress;
        return;
    }
    store64(memory, ctx.gpr[5], static_cast<std::uint64_t>(it->second));
    // Frees the descriptor for its next asynchronous request.
    state.async_results.erase(it);
    ctx.gpr[2] = 0;
}

void FileHandlers::io_change_async_priority(strata::Runtime &, strata::AllegrexContext &ctx, std::uint32_t) {
    const std::uint32_t fd = ctx.gpr[4];
    const std::uint32_t priority = ctx.gpr[5];
    // 0xFFFFFFFF stands for no particular descriptor and skips the check.
    if (fd != 0xFFFFFFFFu && files_.find(fd) == nullptr) {
        ctx.gpr[2] = psp_io::kBadDescriptor;
        return;
    }
    // Only validated, not stored, because requests finish before they return and have nothing to
    // schedule. 8 and 119 are accepted, 7 and 120 are not.
    ctx.gpr[2] = (priority == 0xFFFFFFFFu || (priority >= 8 && priority <= 119)) ? 0 : kBadPriority;
}

void FileHandlers::io_chdir(strata::Runtime &, strata::AllegrexContext &ctx, std::uint32_t) {
    const auto path = guest_path(ctx, ctx.gpr[4], "IoRefused");
    if (!path) return;
    // The current folder is kept by the file layer, not in this object's state.
    const auto result = static_cast<std::uint32_t>(files_.change_directory(*path));
    host_.log("EncoreIoChdir path=" + *path + " result=" + hex32(result));
    ctx.gpr[2] = result;
}

void FileHandlers::umd_register_callback(strata::Runtime &, strata::AllegrexContext &ctx, std::uint32_t) {
    if (!host_.is_guest_callback(ctx.gpr[4])) {
        ctx.gpr[2] = kInvalid;
        return;
    }
    // There is a single slot, so a new registration replaces the previous one. Nothing is notified
    // here; that is left to activation.
    state.umd_callback = ctx.gpr[4];
    host_.log("UmdRegisterCallback uid=" + std::to_string(state.umd_callback));
    ctx.gpr[2] = 0;
}

void FileHandlers::umd_unregister_callback(strata::Runtime &, strata::AllegrexContext &ctx, std::uint32_t) {
    // Zero marks the empty slot, so passing 0 with nothing registered succeeds.
    if (ctx.gpr[4] != state.umd_callback) {
        ctx.gpr[2] = kInvalid;
        return;
    }
    state.umd_callback = 0;
    ctx.gpr[2] = 0;
}

void FileHandlers::umd_activate(strata::Runtime &, strata::AllegrexContext &ctx, std::uint32_t) {
    const std::uint32_t mode = ctx.gpr[4];
    // The drive name is read only when the mode is valid, so a bad mode is answered without
    // touching the pointer in gpr 5.
    if ((mode != 1 && mode != 2) || host_.guest_name(ctx.gpr[5]) != "disc0:") {
        ctx.gpr[2] = kInvalid;
        return;
    }
    // Called for their exceptions: if either file is missing, the error leaves the handler before
    // the drive counts as activated or a callback is notified.
    mount_.resolve("disc0:/PSP_GAME/USRDIR/media/afs/EncoreDataList.afs");
    mount_.resolve("disc0:/PSP_GAME/USRDIR/media/afs/EncoreSoundList.afs");
    // Only the first activation notifies; the flag must therefore be set after this test. Repeated
    // calls still succeed.
    if (!state.disc_activated && state.umd_callback != 0) host_.notify_callback(state.umd_callback, kDiscReady);
    state.disc_activated = true;
    host_.log("UmdActivate mounted=disc0:");
    ctx.gpr[2] = 0;
}

void FileHandlers::umd_check_medium(strata::Runtime &, strata::AllegrexContext &ctx, std::uint32_t) { ctx.gpr[2] = 1; }

void FileHandlers::umd_get_drive_stat(strata::Runtime &, strata::AllegrexContext &ctx, std::uint32_t) {
    // The state has two values, switched by activation; no handler here switches it back.
    ctx.gpr[2] = state.disc_activated ? kDiscReady : kDiscIdle;
}

// Answers a wait that is already satisfied and cannot suspend the caller. Callbacks are dispatched
// first in the variant that allows them, and a false return leaves without an answer.
void FileHandlers::umd_wait_drive_stat(strata::Runtime &runtime, strata::AllegrexContext &ctx, std::uint32_t nid) {
    const bool with_callbacks = nid == kWaitWithCallbacks;
    if (with_callbacks && !host_.dispatch_callbacks(ctx)) return;
    const std::uint32_t wanted = ctx.gpr[4];
    const char *name = with_callbacks ? "UmdWaitDriveStatCB" : "UmdWaitDriveStat";
    // Bits outside the mask are tolerated as long as one inside it is set.
    if ((wanted & kDiscBits) == 0) {
        ctx.gpr[2] = kInvalid;
        return;
    }
    // One bit in common with the current state is enough. Without one, the guest would have to
    // sleep until the state changes, so the run is stopped with the call's name.
    if ((wanted & (state.disc_activated ? kDiscReady : kDiscIdle)) == 0) {
        runtime.stop(std::string(name) + " would block; scheduler incomplete");
        return;
    }
    host_.log(std::string(name) + " ready=" + hex32(wanted));
    ctx.gpr[2] = 0;
}

} // namespace orv
