/*
 * Serves one savedata request at a time by moving bytes between guest memory and a container file
 * on the host. init copies the guest's parameter block into block_, checks the names, picks a slot
 * and works out the host paths; update then runs the save or load and stores its outcome in the
 * guest's block; shutdown_start ends the cycle. The calls must come in that order, because status_
 * gates them. Failures split in two: SaveError and UnsafeName become result codes for the game,
 * while a plain std::runtime_error goes on to the caller.
 */
#include "host/content/native_savedata.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <system_error>

#include "strata/hex.hpp"

namespace orv {

namespace {

namespace fs = std::filesystem;

// Byte offsets into the parameter block. The file entries end at 1412 + 4 * 16 = 1476, inside even
// the 1480-byte block, while the game key (1500 to 1515) and the tail word (1516 to 1519) are
// present only in the 1536-byte one.
constexpr std::size_t kResult = 28;
constexpr std::size_t kMode = 48;
constexpr std::size_t kOverwrite = 56;
constexpr std::size_t kGameName = 60;
constexpr std::size_t kSaveName = 76;
constexpr std::size_t kSaveNameList = 96;
constexpr std::size_t kFileName = 100;
constexpr std::size_t kData = 116; // address, buffer size, size
constexpr std::size_t kSfo = 128;
constexpr std::size_t kSfoSize = 1284;
constexpr std::size_t kFileEntries = 1412; // 4 x {address, buffer size, size, unused}
constexpr std::size_t kGameKey = 1500;
constexpr std::size_t kTailWord = 1516;
// Width of a slot name in the block and also the stride of the name list: the entry with index 3
// starts 60 bytes in.
constexpr std::size_t kNameField = 20;
constexpr std::size_t kListMax = 100;

// A type of its own, so that init can catch exactly this error and turn it into a refusal while
// other runtime errors pass through.
class UnsafeName : public std::runtime_error {
public:
    UnsafeName() : std::runtime_error("Unsafe savedata name") {}
};

// A field may fill all `max` bytes without a terminator; find then stops at the end and the text
// is the whole field.
std::string field_text(const std::uint8_t *at, std::size_t max) {
    const std::uint8_t *end = std::find(at, at + max, std::uint8_t{0});
    return std::string(at, end);
}

} // namespace

NativeSavedata::NativeSavedata(strata::GuestMemory &memory, NativeFiles &files) : memory_(memory), files_(files) {}

bool NativeSavedata::safe_name(const std::string &name) {
    if (name == "." || name == "..") return false;
    for (const char c : name) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b > 0x7F) return false;
        if (std::string_view("\"*/:<>?\\|").find(c) != std::string_view::npos) return false;
    }
    // The empty test comes first because back() on an empty string is undefined. "SAVE.1" passes,
    // "SAVE." does not.
    return name.empty() || (name.back() != '.' && name.back() != ' ');
}

void NativeSavedata::validate_name(const std::string &name) {
    if (!safe_name(name)) throw UnsafeName();
}

// Running and finished are not timed; update and shutdown_start leave those. Example: init at
// 1000000 sets due_ to 1200000, so a call at 1199999 still sees starting and one at 1200000 sees
// running.
void NativeSavedata::apply_time_rule(std::uint64_t now) {
    if (now < due_) return;
    if (status_ == starting)
        status_ = running;
    else if (status_ == shutting_down)
        status_ = idle;
}

// Little-endian read from the copy init took, so later guest changes to the block are not seen.
// The top byte is widened to unsigned first, because shifting an int by 24 could run into its sign
// bit.
std::uint32_t NativeSavedata::block_u32(std::size_t offset) const {
    return block_[offset] | (block_[offset + 1] << 8) | (block_[offset + 2] << 16) |
           (static_cast<std::uint32_t>(block_[offset + 3]) << 24);
}

// Reads guest memory directly and stops at a zero byte, after 20 bytes or at the first unmapped
// byte, so an unmapped address gives an empty name, not an error.
std::string NativeSavedata::read_name(std::uint32_t address) const {
    std::string name;
    for (std::uint32_t i = 0; i < kNameField; ++i) {
        if (!memory_.contains(address + i, 1)) break;
        const std::uint8_t b = memory_.load8(address + i);
        if (b == 0) break;
        name += static_cast<char>(b);
    }
    return name;
}

// Needs game_name_ and file_name_, so init sets both before it looks for a slot. Game "GAME", slot
// "01" and file "DATA" give ms0:/PSP/SAVEDATA/GAME01/DATA.orvpc.
fs::path NativeSavedata::container_for(const std::string &slot) const {
    bool on_disc = false;
    return files_.resolve("ms0:/PSP/SAVEDATA/" + game_name_ + slot + "/" + file_name_ + ".orvpc", on_disc);
}

bool NativeSavedata::native_slot_exists(const std::string &slot) const {
    if (slot.empty()) return false;
    std::error_code ec;
    // symlink_status does not follow links, so a link whose target is gone still counts as a
    // container.
    return fs::symlink_status(container_for(slot), ec).type() != fs::file_type::not_found && !ec;
}

// The first listed name that has a container wins, then the first usable name, so that a save can
// create it, then the newest container on the memory stick. With "A" and "B" listed and a
// container only for "B" the answer is "B"; with no container for either it is "A".
std::string NativeSavedata::list_slot() {
    const std::uint32_t list = block_u32(kSaveNameList);
    std::optional<std::string> first;
    for (std::uint32_t i = 0; list != 0 && i < kListMax; ++i) {
        const std::string entry = read_name(list + i * kNameField);
        if (entry.empty()) break;
        if (entry == "<>") continue;
        // An unsafe entry reached here refuses the whole request, even if a later one would do.
        // Entries after a match are not looked at.
        validate_name(entry);
        if (native_slot_exists(entry)) return entry;
        if (!first) first = entry;
    }
    return first ? *first : existing_slot();
}

// Returns what follows the game name in the folder with the newest container, or an empty string
// if there is none: for game "GAME", folder "GAME01" gives "01".
std::string NativeSavedata::existing_slot() {
    bool on_disc = false;
    const fs::path folder = files_.resolve("ms0:/PSP/SAVEDATA", on_disc);
    std::error_code ec;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    // Sorted, so that of containers written in the same instant the first
    // name wins, whatever order the folder lists them in.
    std::sort(entries.begin(), entries.end());
    std::string best;
    std::optional<fs::file_time_type> best_time;
    for (const fs::path &entry : entries) {
        const std::string name = entry.filename().string();
        // A folder named exactly like the game is passed over, since its slot name would be empty,
        // which here means nothing was found.
        if (!fs::is_directory(entry, ec) || name.size() <= game_name_.size() || !name.starts_with(game_name_)) continue;
        const std::string rest = name.substr(game_name_.size());
        // A folder another program left with an unusable name is not a slot.
        if (!safe_name(rest)) continue;
        // A folder without a container for this file name fails here and is skipped.
        const auto time = fs::last_write_time(entry / (file_name_ + ".orvpc"), ec);
        if (ec) continue;
        if (!best_time || time > *best_time) {
            best = rest;
            best_time = time;
        }
    }
    return best;
}

std::string NativeSavedata::resolve_save_name() {
    const std::string name = read_name(block_address_ + kSaveName);
    if (!name.empty() && name != "<>") return name;
    return list_slot();
}

// started_ and status_ are set last, so an error code or an exception from here leaves no request
// running. The error codes are returned before block_ or the names of the former request change.
std::uint32_t NativeSavedata::init(std::uint32_t address, std::uint64_t now) {
    apply_time_rule(now);
    if (status_ != idle) return psp_savedata::kWrongState;
    // The size word has to be readable before the range of the whole block is known, hence a
    // second check below.
    if (address % 4 != 0 || !memory_.contains(address, 4)) return psp_savedata::kBadAddress;
    const std::uint32_t size = memory_.load32(address);
    if (size != 1480 && size != 1500 && size != 1536) return psp_savedata::kBadSize;
    if (!memory_.contains(address, size)) return psp_savedata::kBadAddress;

    // Cleared first, so that fields beyond a 1480- or 1500-byte block read as zero and not as
    // leftovers of an earlier request.
    block_.fill(0);
    memory_.copy_out(address, std::span<std::uint8_t>(block_.data(), size));
    block_size_ = size;
    block_address_ = address;
    mode_ = block_u32(kMode);
    if (mode_ > 5)
        throw std::runtime_error("Savedata mode " + std::to_string(mode_) +
                                 " requires native storage/dialog implementation");
    game_name_ = field_text(&block_[kGameName], 13);
    file_name_ = field_text(&block_[kFileName], 13);
    if (game_name_.empty() || file_name_.empty()) throw std::runtime_error("Savedata game/file name is missing");

    refusal_.reset();
    save_name_.clear();
    // A bad name does not fail init: the request starts as usual and update delivers the refusal
    // after the start time. No path is built from a refused name.
    try {
        validate_name(game_name_);
        validate_name(file_name_);
        save_name_ = resolve_save_name();
        // Covers a name taken straight from the block; those from the list or the folder search
        // were checked there.
        validate_name(save_name_);
    } catch (const UnsafeName &e) {
        refusal_ = Refusal{save_mode() ? psp_savedata::kSaveParam : psp_savedata::kLoadParam, e.what()};
    }
    if (!refusal_) {
        // A load may go on with an empty slot name and learns in update whether there is data, but
        // a save needs a name to create.
        if (save_name_.empty() && save_mode())
            throw std::runtime_error("Savedata save mode requires an explicit save slot");
        bool on_disc = false;
        const std::string slot = "ms0:/PSP/SAVEDATA/" + game_name_ + save_name_;
        slot_folder_path_ = files_.resolve(slot, on_disc);
        psp_file_path_ = files_.resolve(slot + "/" + file_name_, on_disc);
        container_path_ = files_.resolve(slot + "/" + file_name_ + ".orvpc", on_disc);
        if (mode_ == 4 || mode_ == 5) {
            // Zero-filled, so a short name also clears the old characters behind it. A
            // 20-character name fills the field and has no terminator.
            std::array<std::uint8_t, kNameField> field{};
            std::copy(save_name_.begin(), save_name_.begin() + std::min(save_name_.size(), kNameField), field.begin());
            memory_.copy_in(address + kSaveName, field);
        }
    }
    started_ = true;
    status_ = starting;
    due_ = now + kStartUs;
    return 0;
}

void NativeSavedata::report(std::uint32_t code, const std::string &reason) {
    if (log)
        log("SavedataError mode=" + std::to_string(mode_) + " slot=" + printable(save_name_) +
            " result=" + strata::hex32(code) + " reason=" + reason);
}

// Does the whole request within this call and answers 0 even if it failed; the game finds the
// failure in the block. If a runtime_error escapes, no result is stored and status_ stays running.
std::uint32_t NativeSavedata::update(std::uint64_t now) {
    if (!started_) return psp_savedata::kNotStarted;
    apply_time_rule(now);
    if (status_ != running) return psp_savedata::kWrongState;

    std::uint32_t result = 0;
    if (refusal_) {
        result = refusal_->code;
        report(result, refusal_->reason);
    } else {
        try {
            if (save_mode()) {
                save_native();
            } else {
                std::error_code ec;
                if (fs::symlink_status(container_path_, ec).type() != fs::file_type::not_found && !ec) {
                    load_native();
                } else {
                    const fs::file_status slot = fs::status(slot_folder_path_, ec);
                    // No container, so the answer depends on what else is there: no slot folder
                    // means no data, a folder without the PSP's file means no file. ENOTDIR, where
                    // a parent in the path is not a folder, counts as missing too.
                    if (ec && (ec.value() == ENOENT || ec.value() == ENOTDIR)) {
                        result = psp_savedata::kLoadNoData;
                    } else if (ec) {
                        throw std::runtime_error("Savedata directory inspection failed: " + std::to_string(ec.value()));
                    } else if (!fs::is_directory(slot)) {
                        throw std::runtime_error("Savedata slot is not a directory");
                    } else {
                        (void)fs::symlink_status(psp_file_path_, ec);
                        if (ec && (ec.value() == ENOENT || ec.value() == ENOTDIR))
                            result = psp_savedata::kLoadNoFile;
                        else if (ec)
                            throw std::runtime_error("Savedata file inspection failed: " + std::to_string(ec.value()));
                        else
                            throw std::runtime_error("Existing savedata needs SFO validation and native decoding");
                    }
                }
            }
        } catch (const SaveError &e) {
            using Kind = SaveError::Kind;
            // Save and load have separate codes. A refused overwrite or an identity mismatch has
            // no code of its own and ends as the save access error.
            if (save_mode())
                result = e.kind == Kind::disk_full ? psp_savedata::kSaveNoSpace : psp_savedata::kSaveAccessError;
            else
                result = e.kind == Kind::damaged ? psp_savedata::kLoadDataBroken : psp_savedata::kLoadAccessError;
            report(result, e.what());
        }
    }
    result_ = result;
    memory_.store32(block_address_ + kResult, result);
    status_ = finished;
    return 0;
}

// Asking is itself a step that lets time act. After a completed shutdown the answer is idle, not
// kNotStarted, because started_ is never cleared.
std::uint32_t NativeSavedata::status(std::uint64_t now) {
    if (!started_) return psp_savedata::kNotStarted;
    apply_time_rule(now);
    return status_;
}

// Accepted only from finished. Until 2000 microseconds have passed, init answers kWrongState.
std::uint32_t NativeSavedata::shutdown_start(std::uint64_t now) {
    if (!started_) return psp_savedata::kNotStarted;
    apply_time_rule(now);
    if (status_ != finished) return psp_savedata::kWrongState;
    status_ = shutting_down;
    due_ = now + kShutdownUs;
    return 0;
}

// Size zero needs no mapped address, so an unused entry of zeros becomes an empty section.
std::vector<std::uint8_t> NativeSavedata::capture(std::uint32_t address, std::uint32_t buffer_size,
                                                  std::uint32_t size) const {
    if (size > buffer_size || size > NativeSaveContainer::kMaxSection ||
        (size != 0 && !memory_.contains(address, size)))
        throw std::runtime_error("Native savedata buffer outside mapped memory");
    std::vector<std::uint8_t> bytes(size);
    if (size != 0) memory_.copy_out(address, bytes);
    return bytes;
}

// Buffer contents are read now, while their addresses and sizes come from the copy made by init.
// Section 0 is the main data, sections 1 to 4 are the file entries.
void NativeSavedata::save_native() {
    NativeSaveContainer container;
    container.game_name = game_name_;
    container.save_name = save_name_;
    container.file_name = file_name_;
    container.sections[0] = capture(block_u32(kData), block_u32(kData + 4), block_u32(kData + 8));
    for (std::size_t i = 0; i < 4; ++i) {
        const std::size_t entry = kFileEntries + 16 * i;
        container.sections[i + 1] = capture(block_u32(entry), block_u32(entry + 4), block_u32(entry + 8));
    }
    std::copy(&block_[kSfo], &block_[kSfo + kSfoSize], container.sfo.begin());
    if (block_size_ >= kGameKey + 16) std::copy(&block_[kGameKey], &block_[kGameKey + 16], container.game_key.begin());
    if (block_size_ >= kTailWord + 4) container.tail_word = block_u32(kTailWord);

    // A damaged container is moved aside, never overwritten: its bytes may
    // still be worth something to the player.
    std::error_code ec;
    if (fs::symlink_status(container_path_, ec).type() != fs::file_type::not_found && !ec) {
        try {
            NativeSaveContainer::read(container_path_);
        } catch (const SaveError &e) {
            // Only damage justifies moving the file. An unreadable one is passed on and update
            // reports an access error.
            if (e.kind != SaveError::Kind::damaged) throw;
            fs::path aside = container_path_;
            aside += ".damaged." + std::to_string(platform::process_id()) + "." +
                     std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
            // If the move fails the save stops with the old file still in place. After it
            // succeeds, write finds nothing at the path, so the overwrite flag no longer matters.
            if (platform::rename_file(container_path_, aside, false) != platform::FileError::none)
                throw SaveError("Cannot move damaged native save aside", SaveError::Kind::storage);
            if (log)
                log("SavedataDamagedMovedAside slot=" + printable(save_name_) + " reason=" + e.what() +
                    " file=" + aside.filename().string());
        }
    }
    if (storage)
        container.write(container_path_, block_u32(kOverwrite) != 0, *storage);
    else
        container.write(container_path_, block_u32(kOverwrite) != 0);
}

// Catches a container that was copied into another slot's folder. A mismatch is a plain
// runtime_error, so it leaves update instead of becoming a result code. The key is compared only
// if the block is long enough to hold one.
void NativeSavedata::validate_identity(const NativeSaveContainer &container) const {
    if (container.game_name != game_name_ || container.save_name != save_name_ || container.file_name != file_name_)
        throw std::runtime_error("Native savedata identity mismatch");
    if (block_size_ >= kGameKey + 16 &&
        !std::equal(container.game_key.begin(), container.game_key.end(), &block_[kGameKey]))
        throw std::runtime_error("Native savedata game key mismatch");
}

// Checks every destination before the first write, so a section that does not fit leaves guest
// memory as it was.
void NativeSavedata::load_native() {
    const NativeSaveContainer container = NativeSaveContainer::read(container_path_);
    validate_identity(container);
    auto fits = [&](const std::vector<std::uint8_t> &section, std::uint32_t address, std::uint32_t buffer_size) {
        return section.size() <= buffer_size && (section.empty() || memory_.contains(address, section.size()));
    };
    if (!fits(container.sections[0], block_u32(kData), block_u32(kData + 4)))
        throw std::runtime_error("Native savedata destination too small or unmapped");
    for (std::size_t i = 0; i < 4; ++i) {
        const std::size_t entry = kFileEntries + 16 * i;
        // A zero address means this entry is not wanted: it is skipped here and below even if the
        // container holds bytes for it. The main data has no such exception.
        if (block_u32(entry) != 0 && !fits(container.sections[i + 1], block_u32(entry), block_u32(entry + 4)))
            throw std::runtime_error("Native savedata destination too small or unmapped");
    }
    if (!container.sections[0].empty()) memory_.copy_in(block_u32(kData), container.sections[0]);
    // Tells the game how much arrived: 300 stored bytes in a 1024-byte buffer set the size field
    // to 300.
    memory_.store32(block_address_ + kData + 8, static_cast<std::uint32_t>(container.sections[0].size()));
    memory_.copy_in(block_address_ + kSfo, container.sfo);
    for (std::size_t i = 0; i < 4; ++i) {
        const std::size_t entry = kFileEntries + 16 * i;
        if (block_u32(entry) == 0) continue;
        if (!container.sections[i + 1].empty()) memory_.copy_in(block_u32(entry), container.sections[i + 1]);
        memory_.store32(block_address_ + static_cast<std::uint32_t>(entry + 8),
                        static_cast<std::uint32_t>(container.sections[i + 1].size()));
    }
}

} // namespace orv
