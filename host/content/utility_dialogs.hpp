#pragma once
// The sceUtility dialogs: savedata (served at once by NativeSavedata), the
// screenshot dialog (the current frame as a BMP in the memory stick's
// PICTURE/ULXX00000 folder), the on-screen keyboard (the game window's text
// input dialog, through the display), and loading and unloading utility
// modules (network modules need nothing; the rest are the media component's).
//
// Screenshot and keyboard dialogs share the PSP's status machine: InitStart
// 0 -> 1, the status query 1 -> 2 and 4 -> 0 (returning the status it found),
// Update 2 -> 3, ShutdownStart 3 -> 4. Screenshots take the first free name of
// SCRN0001.BMP .. SCRN9999.BMP (gaps are filled); when all exist the dialog
// fails with 0x80110301 in the block's result and no file is overwritten.
//
// Errors the game can meet are answered in results and logged; runtime errors
// of the savedata service and of the module loader stop the run with their
// message (the result register is left as it was). Guest thread only.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "host/content/native_savedata.hpp"
#include "strata/runtime"

namespace orv {

class UtilityDialogHost {
public:
    struct TextInput {
        std::u16string text;
        bool accepted = false;
    };
    virtual ~UtilityDialogHost() = default;
    virtual std::uint64_t guest_clock() = 0;
    virtual void log(std::string line) = 0;
    // Writes the shown frame as a BMP without the frame-rate box; throws
    // std::exception subclasses with a message on failure.
    virtual void save_screenshot(const std::filesystem::path &path) = 0;
    // The window's text input dialog (answered at once without a window).
    virtual void begin_text_input(std::u16string title, std::u16string initial, std::uint32_t max_length) = 0;
    // Takes the outcome once there is one.
    virtual std::optional<TextInput> take_text_input() = 0;
    // The media component's module loader and unloader and its version text.
    virtual std::uint32_t load_module(std::uint32_t id) = 0;
    virtual std::uint32_t unload_module(std::uint32_t id) = 0;
    virtual std::string media_version() = 0;
};

// The dialogs' status words and parameter-block addresses, kept by the owner.
struct UtilityDialogState {
    std::uint32_t &screenshot_status;
    std::uint32_t &screenshot_params;
    std::uint32_t &keyboard_status;
    std::uint32_t &keyboard_params;
};

class UtilityDialogs {
public:
    using Handler = void (UtilityDialogs::*)(strata::Runtime &, strata::AllegrexContext &);
    struct Entry {
        std::uint32_t nid; // library sceUtility
        Handler handler;
    };

    static constexpr std::uint32_t kWrongState = 0x80110001;
    static constexpr std::uint32_t kBadParams = 0x80110002;
    static constexpr std::uint32_t kScreenshotFailed = 0x80110301;
    static constexpr std::uint32_t kLastScreenshot = 9999;
    static constexpr std::uint32_t kMaxTextUnits = 512;

    UtilityDialogs(UtilityDialogHost &host, NativeSavedata &savedata, std::filesystem::path storage_root,
                   UtilityDialogState state)
        : host_(host), savedata_(savedata), storage_root_(std::move(storage_root)), state_(state) {}

    static std::span<const Entry> table();
    // Calls the handler registered under `nid`; false when none.
    bool call(std::uint32_t nid, strata::Runtime &runtime, strata::AllegrexContext &ctx);

    // The screenshot file an Update would write: the first free name, or none
    // when SCRN0001.BMP to SCRN9999.BMP all exist.
    static std::optional<std::filesystem::path> screenshot_path(const std::filesystem::path &folder);
    // The keyboard's character maximum for an output buffer of `length` units
    // and a character limit.
    static std::uint32_t keyboard_maximum(std::uint32_t length, std::uint32_t limit);

    void savedata_get_status(strata::Runtime &, strata::AllegrexContext &);
    void savedata_init_start(strata::Runtime &, strata::AllegrexContext &);
    void savedata_update(strata::Runtime &, strata::AllegrexContext &);
    void savedata_shutdown_start(strata::Runtime &, strata::AllegrexContext &);
    void screenshot_init_start(strata::Runtime &, strata::AllegrexContext &);
    void screenshot_get_status(strata::Runtime &, strata::AllegrexContext &);
    void screenshot_update(strata::Runtime &, strata::AllegrexContext &);
    void screenshot_shutdown_start(strata::Runtime &, strata::AllegrexContext &);
    void keyboard_init_start(strata::Runtime &, strata::AllegrexContext &);
    void keyboard_get_status(strata::Runtime &, strata::AllegrexContext &);
    void keyboard_update(strata::Runtime &, strata::AllegrexContext &);
    void keyboard_shutdown_start(strata::Runtime &, strata::AllegrexContext &);
    void load_module(strata::Runtime &, strata::AllegrexContext &);
    void unload_module(strata::Runtime &, strata::AllegrexContext &);

private:
    UtilityDialogHost &host_;
    NativeSavedata &savedata_;
    std::filesystem::path storage_root_;
    UtilityDialogState state_;
};

} // namespace orv
