#pragma once
// The PSP display controller: the display mode, the frame buffer the game
// shows, the vertical-blank clock that paces it, and the hand-off of the shown
// frame to the game window as host pixels 0xAARRGGBB (bytes B, G, R, A).
//
// Guest thread only. The vertical-blank count at guest time t is
// vblank_base_count + (t - vblank_base_us) * vblank_rate / 1001000 (64-bit
// integer arithmetic; just the base count before the base time), so a rate of
// 60 ticks at 59.94 Hz. A buffer set with sync 0 is shown at once, with sync 1
// at the next vertical blank `update` sees; under `latch` every buffer waits
// three vertical blanks, and a second buffer (or a vertical-blank wait) shows
// the waiting one at once. Only buffers with a non-zero address count as game
// frames; address 0 shows black.
//
// Frame buffer formats: 0 = 5-6-5, 1 = 5-5-5-1, 2 = 4-4-4-4, 3 = 8-8-8-8, red
// in the lowest bits. Shown frames are always opaque: the 16-bit tables and the
// per-pixel fallback force alpha to 0xFF, while `psp_pixel_bgra` keeps the
// pixel's own alpha.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/shell/native_window.hpp"
#include "strata/guest_memory"

namespace orv {

// One PSP frame-buffer pixel as 0xAARRGGBB with each channel expanded to 8
// bits. Throws std::invalid_argument "Unknown framebuffer pixel format" for a
// format above 3.
std::uint32_t psp_pixel_bgra(std::uint32_t value, std::uint32_t format);

class NativeDisplay {
public:
    struct Buffer {
        std::uint32_t address = 0;
        std::uint32_t stride = 512;
        std::uint32_t format = 3;
        std::uint64_t time = 0;
    };

    struct TextInputResult {
        std::u16string text;
        bool accepted = false;
    };

    using OnlineHandler = NativeWindow::OnlineHandler;

    static constexpr std::uint32_t kErrorInvalidArgument = 0x80000107u;
    static constexpr std::uint32_t kErrorInvalidPointer = 0x80000103u;
    static constexpr std::uint32_t kErrorInvalidMode = 0x800001FEu;

    // windowed: the run wants a game window (made by the first valid set_mode).
    NativeDisplay(strata::GuestMemory &memory, bool windowed);
    ~NativeDisplay();
    NativeDisplay(const NativeDisplay &) = delete;
    NativeDisplay &operator=(const NativeDisplay &) = delete;

    // 0, or kErrorInvalidArgument unless (0, 480, 272). May throw the window's
    // "Cannot create native game window".
    std::uint32_t set_mode(std::uint32_t mode, std::uint32_t width, std::uint32_t height);
    // 0, kErrorInvalidArgument (sync > 1 or format > 3), kErrorInvalidMode
    // (address not 16-aligned, stride below the width, above 1024 or not a
    // power of two) or kErrorInvalidPointer (stride x height pixels unmapped).
    std::uint32_t set_buffer(std::uint32_t address, std::uint32_t stride, std::uint32_t format, std::uint32_t sync);
    // Advances the vertical-blank clock to guest time now_us, shows pending
    // buffers and measures the game frame rate.
    void update(std::uint64_t now_us);
    // Converts `current` and hands it to the window; fresh: a new buffer was
    // just made current (it counts as a game frame).
    void present(bool fresh);
    // Makes the pending buffer current and presents it (fresh when its address
    // is not 0); nothing when no buffer is pending.
    void show_pending();

    // The count at guest time t, and the guest time vertical blank n begins.
    std::uint64_t vblank_count(std::uint64_t t) const;
    std::uint64_t vblank_time(std::uint64_t n) const;
    // Microseconds from now until the vertical blank `count` after the current
    // one; count must be positive as a signed 32-bit value, else
    // std::invalid_argument "Vblank count must be positive".
    std::uint64_t until_vblank(std::uint64_t now_us, std::uint32_t count) const;
    // Re-bases the clock at now_us and sets the rate.
    void set_vblank_rate(std::uint32_t rate, std::uint64_t now_us);
    // The rate and latch of a logic frame rate: 60 at 30, else twice the logic
    // rate; a latch cleared at logic rate 30 first shows a waiting buffer.
    void apply_logic_rate(std::uint32_t logic_fps, std::uint64_t now_us);
    // The latch rule alone (applied at every multi-vblank wait).
    void apply_latch(std::uint32_t logic_fps);

    // width x height host pixels of a buffer; throws std::runtime_error "Native
    // drawing view outside mapped memory" when its extent is not mapped.
    void pixels_into(const Buffer &buffer, std::vector<std::uint32_t> &pixels) const;
    // Entry i of table f is psp_pixel_bgra(i, f) | 0xFF000000, f = 0, 1, 2.
    static const std::array<std::vector<std::uint32_t>, 3> &bgra_tables();

    // `current` as a BMP file, with the game-FPS box when overlay is set.
    void save_bitmap(const std::filesystem::path &path, bool overlay) const;
    // Host pixels as a 32-bit top-down BMP, put in place whole (temporary file
    // beside it, renamed); throws std::runtime_error "Cannot write bitmap" when
    // the file cannot be written, leaving the old file (or none) at `path`.
    static void write_bitmap(const std::filesystem::path &path, const std::vector<std::uint32_t> &pixels,
                             std::uint32_t width, std::uint32_t height);
    // Draws the game-FPS box of captures onto width x height pixels.
    void draw_fps_overlay(std::vector<std::uint32_t> &pixels, std::uint32_t width, std::uint32_t height) const;

    // The on-screen keyboard request: to the window, or, without one, answered
    // at once with the initial text, not accepted.
    void begin_text_input(std::u16string title, std::u16string initial, std::uint32_t max_length);
    // Takes the finished outcome (from the window when there is one).
    std::optional<TextInputResult> take_text_input();

    // "Native game window closed" once the player closed the game window.
    std::optional<std::string> window_stop_reason() const;

    strata::GuestMemory &memory;
    OnlineHandler online_handler;
    bool windowed;
    std::unique_ptr<NativeWindow> window;
    std::uint32_t mode = 0;
    std::uint32_t width = 480;
    std::uint32_t height = 272;
    Buffer current;
    Buffer pending;
    bool has_pending = false;
    bool latch = false;
    std::uint64_t input_time_us = 0;
    std::uint32_t latch_count = 0;
    std::uint64_t last_vblank = 0;
    std::uint64_t vblank_base_us = 0;
    std::uint64_t vblank_base_count = 0;
    std::uint32_t vblank_rate = 60;
    std::uint64_t submitted_frames = 0;
    std::uint64_t fps_window_us = 0;
    std::uint64_t fps_window_frames = 0;
    double game_fps = 0;
    bool game_fps_valid = false;
    std::atomic<std::uint64_t> present_us{0};
    // Replaces the conversion when set (the render-thread path, never set here).
    std::function<void(const Buffer &, bool)> present_hook;
    std::uint32_t repeat_count = 0;
    std::optional<TextInputResult> text_input_result;
};

} // namespace orv
