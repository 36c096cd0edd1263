#pragma once
// The emulated system functions of IoFileMgrForUser (files, the memory-stick
// device control, asynchronous calls, the current folder) and sceUmdUser (the
// disc). They are thin: file work is the guest file table's, path mapping the
// content mount's. Two things happen only here: reads of the game's archive
// `std.cpk` are followed member by member with the archive index (each newly
// entered member goes to the game activity), and asynchronous calls complete
// at once with their results kept per descriptor.
//
// Arguments come from gpr 4..11, the result goes to gpr 2 (and 3 for 64-bit
// results). A guest path that cannot be served (see NativeFiles), or one that
// runs past 127 bytes, is answered with a PSP code and an "IoRefused" line;
// paths the port does not implement stop the run with a reason. The memory
// stick commands work on the storage root the file table was given.
//
// The state lives in the service object (FileHandlerState refers to it); what
// the handlers need of the kernel is the FileHandlerHost seam. The service
// object binds each entry of `table()` to its registration (`call`), or calls
// `register_with` after installing its own. Guest thread only.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/content/content_mount.hpp"
#include "host/content/cpk_index.hpp"
#include "host/content/native_files.hpp"
#include "strata/runtime"

namespace orv {

class FileHandlerHost {
public:
    virtual ~FileHandlerHost() = default;
    // The zero-terminated text at `address` (at most 127 bytes); throws
    // std::runtime_error when it has no end, strata::Error outside memory.
    virtual std::string guest_name(std::uint32_t address) = 0;
    // One line of the system-call log.
    virtual void log(std::string line) = 0;
    // Whether `uid` is a callback the guest created.
    virtual bool is_guest_callback(std::uint32_t uid) = 0;
    // Notifies a callback with an argument; its owner runs it at its next
    // callback point. Throws when the callback no longer exists.
    virtual void notify_callback(std::uint32_t uid, std::uint32_t argument) = 0;
    // Runs the calling thread's pending callbacks; false when the handler
    // must return at once without a result.
    virtual bool dispatch_callbacks(strata::AllegrexContext &ctx) = 0;
    // The archive member the game's reads entered (the game activity).
    virtual void on_member(const std::string &name) = 0;
};

// The handlers' state (empty, false or 0 at start), kept by the owner.
struct FileHandlerState {
    std::optional<CpkIndex> &cpk_index;
    bool &cpk_load_tried;
    std::string &last_member;
    bool &trace_members;
    std::map<std::uint32_t, std::int64_t> &async_results;
    std::vector<std::uint32_t> &memory_stick_callbacks;
    bool &mounted; // the storage folder was found; stays true
    std::uint32_t &umd_callback;
    bool &disc_activated;
};

class FileHandlers {
public:
    using Handler = void (FileHandlers::*)(strata::Runtime &, strata::AllegrexContext &, std::uint32_t nid);
    struct Entry {
        const char *library;
        std::uint32_t nid;
        Handler handler;
    };

    static constexpr std::uint32_t kDiscIdle = 0x12;
    static constexpr std::uint32_t kDiscReady = 0x32;
    static constexpr std::size_t kMaxStorageCallbacks = 32;

    FileHandlers(FileHandlerHost &host, NativeFiles &files, const ContentMount &mount, FileHandlerState state);

    // Every handler with its library and NID; the NID reaches the handler
    // (the three collecting NIDs share one).
    static std::span<const Entry> table();
    // Registers every handler of `table()` with the runtime, bound to this
    // object; a registration made earlier for the same (library, NID), such
    // as a "not built yet" stand-in, is replaced. The object must outlive the
    // runtime's use of the handlers.
    void register_with(strata::Runtime &runtime);
    // Calls the handler registered under (library, nid); false when none.
    bool call(const std::string &library, std::uint32_t nid, strata::Runtime &runtime, strata::AllegrexContext &ctx);

    void io_open(strata::Runtime &, strata::AllegrexContext &, std::uint32_t);
    void io_getstat(strata::Runtime &, strata::AllegrexContext &, std::uint32_t);
    void io_close(strata::Runtime &, strata::AllegrexContext &, std::uint32_t);
    void io_read(strata::Runtime &, strata::AllegrexContext &, std::uint32_t);
    void io_write(strata::Runtime &, strata::AllegrexContext &, std::uint32_t);
    void io_lseek(strata::Runtime &, strata::AllegrexContext &, std::uint32_t);
    void io_devctl(strata::Runtime &, strata::AllegrexContext &, std::uint32_t);
    void io_read_async(strata::Runtime &, strata::AllegrexContext &, std::uint32_t);
    void io_lseek_async(strata::Runtime &, strata::AllegrexContext &, std::uint32_t);
    void io_collect_async(strata::Runtime &, strata::AllegrexContext &, std::uint32_t nid);
    void io_change_async_priority(strata::Runtime &, strata::AllegrexContext &, std::uint32_t);
    void io_chdir(strata::Runtime &, strata::AllegrexContext &, std::uint32_t);
    void umd_register_callback(strata::Runtime &, strata::AllegrexContext &, std::uint32_t);
    void umd_unregister_callback(strata::Runtime &, strata::AllegrexContext &, std::uint32_t);
    void umd_activate(strata::Runtime &, strata::AllegrexContext &, std::uint32_t);
    void umd_check_medium(strata::Runtime &, strata::AllegrexContext &, std::uint32_t);
    void umd_get_drive_stat(strata::Runtime &, strata::AllegrexContext &, std::uint32_t);
    void umd_wait_drive_stat(strata::Runtime &, strata::AllegrexContext &, std::uint32_t nid);

    FileHandlerState state;

private:
    // The guest path at `address`, or absent after answering a text with no
    // end in reach (an over-long name) with a PSP code.
    std::optional<std::string> guest_path(strata::AllegrexContext &ctx, std::uint32_t address, const char *tag);
    void follow_archive(std::uint32_t descriptor);
    // Reads up to `size` bytes of the descriptor into guest memory at
    // `address` (mapped: the caller checked); the file table's result.
    std::uint32_t read_to_guest(strata::GuestMemory &memory, std::uint32_t descriptor, std::uint32_t address,
                                std::uint32_t size);
    std::string storage_folder_text() const;

    FileHandlerHost &host_;
    NativeFiles &files_;
    const ContentMount &mount_;
};

} // namespace orv
