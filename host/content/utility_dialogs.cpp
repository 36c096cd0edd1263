/*
 * Answers the game's utility calls: a NID is looked up in a table, and the member function found
 * there reads its argument from ctx.gpr[4] and puts its answer in ctx.gpr[2]. The screenshot and
 * keyboard handlers step status words that the owner keeps, so the game must query the status
 * between start and update before any work is done. Starting checks the parameter block and
 * remembers its address; the update that finishes the dialog writes the outcome back into that
 * block. The savedata handlers pass the guest clock to the savedata service and log what it
 * returns.
 */
#include "host/content/utility_dialogs.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "strata/hex.hpp"

namespace orv {

namespace {

namespace fs = std::filesystem;
using strata::hex32;

// A handler acts in one state and otherwise leaves the status alone. kRunning is reached only
// through query_status, so an update called straight after a start returns 0 and does nothing.
enum Status : std::uint32_t { kIdle = 0, kStarting = 1, kRunning = 2, kFinished = 3, kShuttingDown = 4 };

// Sizes and offsets are in bytes. The sizes are what must be mapped before a block is used: the
// last field word read here is at offset 48, which ends at byte 52, the size of the record.
constexpr std::uint32_t kScreenshotBlock = 48;
constexpr std::uint32_t kKeyboardBlock = 64;
constexpr std::uint32_t kFieldRecord = 52;
constexpr std::uint32_t kResultOffset = 28;
constexpr std::uint32_t kSavedataDataSize = 124;

const UtilityDialogs::Entry kTable[] = {
    {0x8874DBE0, &UtilityDialogs::savedata_get_status},   {0x50C4CD57, &UtilityDialogs::savedata_init_start},
    {0xD4B95FFB, &UtilityDialogs::savedata_update},       {0x9790B33C, &UtilityDialogs::savedata_shutdown_start},
    {0x0251B134, &UtilityDialogs::screenshot_init_start}, {0xD81957B7, &UtilityDialogs::screenshot_get_status},
    {0xAB083EA9, &UtilityDialogs::screenshot_update},     {0xF9E0008C, &UtilityDialogs::screenshot_shutdown_start},
    {0xF6269B82, &UtilityDialogs::keyboard_init_start},   {0xF3F76017, &UtilityDialogs::keyboard_get_status},
    {0x4B85C861, &UtilityDialogs::keyboard_update},       {0x3DFAEBA9, &UtilityDialogs::keyboard_shutdown_start},
    {0x2A2B3DE0, &UtilityDialogs::load_module},           {0xE49BFE92, &UtilityDialogs::unload_module},
};

// Both ends are included. Ids in this range are answered with 0 and never reach the host's loader
// or unloader.
bool network_module(std::uint32_t id) { return id >= 0x100 && id <= 0x107; }

// The query returns the status it found; starting and shutting down advance.
std::uint32_t query_status(std::uint32_t &status) {
    // The old value is copied before the status moves on, so the game sees each passing state
    // once: with status 1 this returns 1 and leaves 2, and the next query returns 2.
    const std::uint32_t found = status;
    if (status == kStarting) status = kRunning;
    if (status == kShuttingDown) status = kIdle;
    return found;
}

std::uint32_t shutdown(std::uint32_t &status) {
    // A dialog that is still starting or running cannot be shut down; its status stays as it is.
    // After a successful shutdown one more status query is needed to get back to kIdle, and until
    // then a new start is refused.
    if (status != kFinished) return UtilityDialogs::kWrongState;
    status = kShuttingDown;
    return 0;
}

// UTF-16 units up to the first 0 (at most 512), while mapped; 0 is no text.
std::u16string guest_utf16(const strata::GuestMemory &memory, std::uint32_t address) {
    std::u16string text;
    if (address == 0) return text;
    for (std::uint32_t i = 0; i < UtilityDialogs::kMaxTextUnits; ++i) {
        // The sum is made in 64 bits so that text near the top of the address space ends there
        // instead of wrapping to address 0. Checking unit by unit keeps the readable part of a
        // text that runs into unmapped memory.
        const std::uint64_t at = static_cast<std::uint64_t>(address) + 2u * i;
        if (at > 0xFFFFFFFFu || !memory.contains(static_cast<std::uint32_t>(at), 2)) break;
        const auto unit = static_cast<char16_t>(memory.load16(static_cast<std::uint32_t>(at)));
        if (unit == 0) break;
        text.push_back(unit);
    }
    return text;
}

} // namespace

std::span<const UtilityDialogs::Entry> UtilityDialogs::table() { return kTable; }

// True means only that a handler ran: it may have put an error code in ctx.gpr[2] or stopped the
// run.
bool UtilityDialogs::call(std::uint32_t nid, strata::Runtime &runtime, strata::AllegrexContext &ctx) {
    for (const Entry &e : kTable) {
        if (e.nid == nid) {
            (this->*e.handler)(runtime, ctx);
            return true;
        }
    }
    return false;
}

std::optional<fs::path> UtilityDialogs::screenshot_path(const fs::path &folder) {
    for (std::uint32_t n = 1; n <= kLastScreenshot; ++n) {
        char name[16];
        std::snprintf(name, sizeof name, "SCRN%04u.BMP", n);
        std::error_code ec;
        const fs::path candidate = folder / name;
        // The link itself is examined, not its target, so a dangling link counts as taken. A query
        // that fails for another reason than a missing file gives a different type, and that name
        // is passed over too.
        if (fs::symlink_status(candidate, ec).type() == fs::file_type::not_found) return candidate;
    }
    return std::nullopt;
}

// One unit is kept back for the terminating 0. With a length of 16, a limit of 10 gives 10, while
// a limit of 0 or of 16 and more gives 15.
std::uint32_t UtilityDialogs::keyboard_maximum(std::uint32_t length, std::uint32_t limit) {
    if (length == 0) return 0;
    return limit >= 1 && limit < length ? limit : length - 1;
}

// ---- savedata ----------------------------------------------------------------

void UtilityDialogs::savedata_get_status(strata::Runtime &, strata::AllegrexContext &ctx) {
    const std::uint32_t result = savedata_.status(host_.guest_clock());
    host_.log("SavedataGetStatus result=" + hex32(result));
    ctx.gpr[2] = result;
}

void UtilityDialogs::savedata_init_start(strata::Runtime &runtime, strata::AllegrexContext &ctx) {
    const std::uint32_t block = ctx.gpr[4];
    std::uint32_t result = 0;
    try {
        result = savedata_.init(block, host_.guest_clock());
    } catch (const std::runtime_error &e) {
        runtime.stop(e.what());
        return;
    }
    const strata::GuestMemory &memory = runtime.memory();
    // This word is read for the log line alone. An address past the last whole word, or an
    // unmapped one, is logged as size 0 and does not change the result.
    const std::uint64_t size_at = static_cast<std::uint64_t>(block) + kSavedataDataSize;
    const std::uint32_t data_size = size_at <= 0xFFFFFFFCu && memory.contains(static_cast<std::uint32_t>(size_at), 4)
                                        ? memory.load32(static_cast<std::uint32_t>(size_at))
                                        : 0;
    host_.log("SavedataInitStart mode=" + std::to_string(savedata_.mode()) + " save='" + savedata_.slot_name() +
              "' path=" + savedata_.psp_file_path().string() + " native_path=" + savedata_.container_path().string() +
              " data_size=" + std::to_string(data_size) + " result=" + hex32(result));
    ctx.gpr[2] = result;
}

void UtilityDialogs::savedata_update(strata::Runtime &runtime, strata::AllegrexContext &ctx) {
    std::uint32_t result = 0;
    try {
        result = savedata_.update(host_.guest_clock());
    } catch (const std::runtime_error &e) {
        runtime.stop(e.what());
        return;
    }
    // The two values differ in use: the result of this call goes to the game's register, while the
    // request's own result is only logged here.
    host_.log("SavedataUpdate result=" + hex32(result) + " request_result=" + hex32(savedata_.request_result()));
    ctx.gpr[2] = result;
}

void UtilityDialogs::savedata_shutdown_start(strata::Runtime &, strata::AllegrexContext &ctx) {
    const std::uint32_t result = savedata_.shutdown_start(host_.guest_clock());
    host_.log("SavedataShutdownStart result=" + hex32(result));
    ctx.gpr[2] = result;
}

// ---- screenshot --------------------------------------------------------------

void UtilityDialogs::screenshot_init_start(strata::Runtime &runtime, strata::AllegrexContext &ctx) {
    const std::uint32_t block = ctx.gpr[4];
    // The status is tested before the block, so a second start during a dialog gets kWrongState
    // even with a bad address. Neither refusal touches the stored address of the dialog in
    // progress.
    if (state_.screenshot_status != kIdle) {
        ctx.gpr[2] = kWrongState;
        return;
    }
    if (!runtime.memory().contains(block, kScreenshotBlock)) {
        ctx.gpr[2] = kBadParams;
        return;
    }
    state_.screenshot_params = block;
    state_.screenshot_status = kStarting;
    host_.log("ScreenshotInitStart params=" + hex32(block));
    ctx.gpr[2] = 0;
}

void UtilityDialogs::screenshot_get_status(strata::Runtime &, strata::AllegrexContext &ctx) {
    ctx.gpr[2] = query_status(state_.screenshot_status);
}

void UtilityDialogs::screenshot_update(strata::Runtime &runtime, strata::AllegrexContext &ctx) {
    // The call itself reports 0 even when saving fails; the failure is told through the block's
    // result word.
    ctx.gpr[2] = 0;
    if (state_.screenshot_status != kRunning) return;
    std::uint32_t result = 0;
    // Creating the folder, finding a name and saving share one try, so a failure in any of them
    // becomes kScreenshotFailed and the dialog still reaches kFinished, where the game can shut it
    // down.
    try {
        const fs::path folder = storage_root_ / "PICTURE" / "ULXX00000";
        fs::create_directories(folder);
        const std::optional<fs::path> path = screenshot_path(folder);
        // Every name is taken: the player's oldest screenshot stays.
        if (!path) throw std::runtime_error("no free screenshot name up to SCRN9999.BMP");
        host_.save_screenshot(*path);
        host_.log("ScreenshotUpdate saved=" + path->string());
    } catch (const std::exception &e) {
        host_.log(std::string("ScreenshotUpdate failed: ") + e.what());
        result = kScreenshotFailed;
    }
    runtime.memory().store32(state_.screenshot_params + kResultOffset, result);
    state_.screenshot_status = kFinished;
}

void UtilityDialogs::screenshot_shutdown_start(strata::Runtime &, strata::AllegrexContext &ctx) {
    ctx.gpr[2] = shutdown(state_.screenshot_status);
}

// ---- on-screen keyboard ----------------------------------------------------

void UtilityDialogs::keyboard_init_start(strata::Runtime &runtime, strata::AllegrexContext &ctx) {
    const std::uint32_t block = ctx.gpr[4];
    const strata::GuestMemory &memory = runtime.memory();
    if (state_.keyboard_status != kIdle) {
        ctx.gpr[2] = kWrongState;
        return;
    }
    if (!memory.contains(block, kKeyboardBlock)) {
        ctx.gpr[2] = kBadParams;
        return;
    }
    const std::uint32_t fields = memory.load32(block + 48);
    const std::uint32_t field = memory.load32(block + 52);
    // The count is only tested for 0. One record is checked and used, however many the block
    // announces.
    if (fields == 0 || !memory.contains(field, kFieldRecord)) {
        ctx.gpr[2] = kBadParams;
        return;
    }
    state_.keyboard_params = block;
    state_.keyboard_status = kStarting;
    // Both texts are copied out of guest memory now, so later changes by the game do not reach the
    // open dialog. A null or unmapped pointer gives an empty text.
    const std::u16string description = guest_utf16(memory, memory.load32(field + 28));
    const std::u16string initial = guest_utf16(memory, memory.load32(field + 32));
    const std::uint32_t maximum = keyboard_maximum(memory.load32(field + 36), memory.load32(field + 48));
    host_.begin_text_input(description, initial, maximum);
    host_.log("OskInitStart params=" + hex32(block) + " fields=" + std::to_string(fields) +
              " input_type=" + hex32(memory.load32(field + 16)) + " max_chars=" + std::to_string(maximum));
    ctx.gpr[2] = 0;
}

void UtilityDialogs::keyboard_get_status(strata::Runtime &, strata::AllegrexContext &ctx) {
    ctx.gpr[2] = query_status(state_.keyboard_status);
}

void UtilityDialogs::keyboard_update(strata::Runtime &runtime, strata::AllegrexContext &ctx) {
    ctx.gpr[2] = 0;
    if (state_.keyboard_status != kRunning) return;
    const std::optional<UtilityDialogHost::TextInput> outcome = host_.take_text_input();
    // With no outcome yet the status stays kRunning and the game asks again. Once taken, the
    // outcome is gone from the host, so the rest of this call must carry it through to kFinished.
    if (!outcome) return;
    strata::GuestMemory &memory = runtime.memory();
    const std::uint32_t block = state_.keyboard_params;
    std::uint32_t count = 0;
    // The game may have moved or unmapped the field record since InitStart.
    const std::uint32_t field = memory.contains(block, kKeyboardBlock) ? memory.load32(block + 52) : 0;
    const bool field_mapped = memory.contains(field, kFieldRecord);
    if (field_mapped) {
        // The maximum is worked out again because the record may have changed since the start.
        // With length 16, limit 0 and 20 units typed, count is 15 and the check below covers 32
        // bytes, terminator included.
        const std::uint32_t maximum = keyboard_maximum(memory.load32(field + 36), memory.load32(field + 48));
        count = std::min<std::uint32_t>(maximum, static_cast<std::uint32_t>(outcome->text.size()));
        const std::uint32_t output = memory.load32(field + 40);
        if (output != 0 && memory.contains(output, (static_cast<std::uint64_t>(count) + 1) * 2)) {
            for (std::uint32_t i = 0; i < count; ++i) memory.store16(output + 2 * i, outcome->text[i]);
            memory.store16(output + 2 * count, 0);
        }
        // The field and the block use different codes: accepted is 2 here but 0 in the block, not
        // accepted is 1 in both. The text is stored for either outcome.
        memory.store32(field + 44, outcome->accepted ? 2 : 1);
    }
    if (memory.contains(block, kKeyboardBlock)) memory.store32(block + kResultOffset, outcome->accepted ? 0 : 1);
    host_.log("OskUpdate finished accepted=" + std::to_string(outcome->accepted ? 1 : 0) +
              " chars=" + std::to_string(count));
    // Reached even when the block or the record is no longer mapped, so the dialog cannot stay
    // stuck in kRunning.
    state_.keyboard_status = kFinished;
}

void UtilityDialogs::keyboard_shutdown_start(strata::Runtime &, strata::AllegrexContext &ctx) {
    ctx.gpr[2] = shutdown(state_.keyboard_status);
}

// ---- utility modules ---------------------------------------------------------

void UtilityDialogs::load_module(strata::Runtime &runtime, strata::AllegrexContext &ctx) {
    const std::uint32_t id = ctx.gpr[4];
    if (network_module(id)) {
        host_.log("UtilityLoadModule id=" + hex32(id) + " result=0x00000000 native_network");
        ctx.gpr[2] = 0;
        return;
    }
    std::uint32_t result = 0;
    std::string version;
    // The version text is only for the log, yet it is fetched inside the try: an exception from it
    // stops the run even if the module was loaded.
    try {
        result = host_.load_module(id);
        version = host_.media_version();
    } catch (const std::exception &e) {
        runtime.stop(e.what());
        return;
    }
    host_.log("UtilityLoadModule id=" + hex32(id) + " result=" + hex32(result) + " native_codec=" + version);
    ctx.gpr[2] = result;
}

void UtilityDialogs::unload_module(strata::Runtime &, strata::AllegrexContext &ctx) {
    const std::uint32_t id = ctx.gpr[4];
    if (network_module(id)) {
        host_.log("UtilityUnloadModule id=" + hex32(id) + " result=0x00000000 native_network");
        ctx.gpr[2] = 0;
        return;
    }
    // Ids outside the network range are judged by the host, and its code goes to the game
    // unchanged.
    const std::uint32_t result = host_.unload_module(id);
    host_.log("UtilityUnloadModule id=" + hex32(id) + " result=" + hex32(result));
    ctx.gpr[2] = result;
}

} // namespace orv
