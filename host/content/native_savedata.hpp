#pragma once
// The savedata utility without a dialog: the game hands over a savedata
// parameter block in guest memory; the service answers "busy" for the time the
// PSP's dialog would run (200 ms starting, 2 ms shutting down) and then serves
// the request at once from the memory stick, one PC save container per slot
// ("ms0:/PSP/SAVEDATA/<game><slot>/<file>.orvpc"). Modes 0, 2, 4 load and 1,
// 3, 5 save; 4 and 5 write the chosen slot name back into the block.
//
// A status only advances when the guest calls (the time rule: at or after the
// due time, starting becomes running and shutting down becomes idle).
//
// What the game can meet in normal play is reported to it in the block's
// result field (and to `log`), never by ending the run: a save that may not
// overwrite, a full or failing disk, a damaged container (renamed aside before
// a save writes a new one; a load reports it as broken data) and an unsafe slot
// name. Requests the port does not implement (higher modes, the PSP's own save
// files) and malformed blocks raise std::runtime_error as before.
//
// Guest thread only; no locking.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "host/content/native_files.hpp"
#include "host/content/save_container.hpp"
#include "strata/guest_memory"

namespace orv {

namespace psp_savedata {
constexpr std::uint32_t kBadAddress = 0x80000103;
constexpr std::uint32_t kWrongState = 0x80110001;
constexpr std::uint32_t kBadSize = 0x80110004;
constexpr std::uint32_t kNotStarted = 0x80110005;
constexpr std::uint32_t kLoadAccessError = 0x80110305;
constexpr std::uint32_t kLoadDataBroken = 0x80110306;
constexpr std::uint32_t kLoadNoData = 0x80110307;
constexpr std::uint32_t kLoadParam = 0x80110308;
constexpr std::uint32_t kLoadNoFile = 0x80110309;
constexpr std::uint32_t kSaveNoSpace = 0x80110383;
constexpr std::uint32_t kSaveAccessError = 0x80110385;
constexpr std::uint32_t kSaveParam = 0x80110388;
} // namespace psp_savedata

class NativeSavedata {
public:
    enum Status : std::uint32_t { idle = 0, starting = 1, running = 2, finished = 3, shutting_down = 4 };
    static constexpr std::uint64_t kStartUs = 200000;
    static constexpr std::uint64_t kShutdownUs = 2000;

    NativeSavedata(strata::GuestMemory &memory, NativeFiles &files);
    NativeSavedata(const NativeSavedata &) = delete;
    NativeSavedata &operator=(const NativeSavedata &) = delete;

    // Starts a request from the block at `block_address`; a result code.
    std::uint32_t init(std::uint32_t block_address, std::uint64_t now);
    // Performs the started request once it is running; a result code (the
    // request's own result goes to the block).
    std::uint32_t update(std::uint64_t now);
    // The status, or 0x80110005 before the first request.
    std::uint32_t status(std::uint64_t now);
    std::uint32_t shutdown_start(std::uint64_t now);

    // Safe: no byte outside 0x20..0x7F, none of "*/:<>?\|, not "." or "..",
    // no trailing '.' or ' '. The empty name is safe.
    static bool safe_name(const std::string &name);

    std::uint32_t request_result() const { return result_; }
    // A request was started (the status query answers 0x80110005 before),
    // and the status as the guest's calls last advanced it (no time rule).
    bool active() const { return started_; }
    std::uint32_t current_status() const { return status_; }
    const std::string &slot_name() const { return save_name_; }
    std::uint32_t mode() const { return mode_; }
    // Host paths of the current request's PSP save file and its container.
    const std::filesystem::path &psp_file_path() const { return psp_file_path_; }
    const std::filesystem::path &container_path() const { return container_path_; }

    // Receives the "Savedata..." lines; may be empty.
    std::function<void(const std::string &)> log;
    // The host steps of saves; null for the host's own files (tests replace it).
    SaveStorage *storage = nullptr;

private:
    // A request refused in a way the game is told about.
    struct Refusal {
        std::uint32_t code;
        std::string reason;
    };

    void apply_time_rule(std::uint64_t now);
    void validate_name(const std::string &name);
    std::string read_name(std::uint32_t address) const;
    std::string resolve_save_name();
    std::string list_slot();
    std::string existing_slot();
    bool native_slot_exists(const std::string &slot) const;
    std::filesystem::path container_for(const std::string &slot) const;
    std::vector<std::uint8_t> capture(std::uint32_t address, std::uint32_t buffer_size, std::uint32_t size) const;
    void save_native();
    void load_native();
    void validate_identity(const NativeSaveContainer &container) const;
    std::uint32_t block_u32(std::size_t offset) const;
    bool save_mode() const { return mode_ == 1 || mode_ == 3 || mode_ == 5; }
    void report(std::uint32_t code, const std::string &reason);

    strata::GuestMemory &memory_;
    NativeFiles &files_;
    std::array<std::uint8_t, 1536> block_{};
    std::uint32_t block_address_ = 0;
    std::uint32_t mode_ = 0;
    std::uint32_t status_ = idle;
    std::uint32_t result_ = 0;
    std::uint32_t block_size_ = 0;
    std::uint64_t due_ = 0;
    bool started_ = false;
    std::string game_name_;
    std::string save_name_;
    std::string file_name_;
    std::filesystem::path psp_file_path_;
    std::filesystem::path slot_folder_path_;
    std::filesystem::path container_path_;
    std::optional<Refusal> refusal_;
};

} // namespace orv
