#pragma once
// The game window: shows the frames the display controller hands in, scaled
// into the client area by the aspect and scaling preferences, with the
// frame-rate box; switches between a framed window and borderless fullscreen;
// hosts the text input dialog as an overlay; and tells the guest side through
// `closed` that the player closed it.
//
// The window lives on the process's UI thread (host/platform/window.hpp); the
// guest thread calls `present`, `begin_text_input` and `take_text_input`.
// Frames change owner under the lock: the newest frame wins, and the UI thread
// paints from its own shown vector after unlocking, so a new frame can be
// handed in while the previous one is drawn.
//
// The window reads and writes the display preferences of EncorePreferences
// (aspect, scaling, window size, fullscreen, the frame-rate box, the focus and
// menu flags) and saves them on its own toggles. The neighbours it calls
// (keyboard latch, settings menu, log window, online dialog) come in through
// `WindowHooks`, process-wide and set before a window exists.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/platform/draw.hpp"
#include "host/platform/text.hpp"
#include "host/platform/window.hpp"
#include "host/shell/settings.hpp"

namespace orv {

class NativeWindow;
class OnlineDialog;
class TextInputDialog;

// What the window asks of its neighbours; an empty function does nothing.
struct WindowHooks {
    // A game key went down (repeats included) and the keyboard became the
    // current input style.
    std::function<void(const platform::WindowEvent &)> key_down;
    std::function<void()> clear_keys;
    std::function<void()> toggle_menu;
    // The open settings menu takes keys (true: taken) and clicks, draws the
    // whole client area, and polls the pads every 25 ms.
    std::function<bool(const platform::WindowEvent &)> menu_key;
    std::function<bool(int x, int y)> menu_click;
    std::function<void(platform::Surface &)> menu_draw;
    std::function<void()> menu_poll_pad;
    std::function<void()> toggle_log_window;
    std::function<void()> open_online_dialog;
    // The window exists (UI thread, at creation) or is gone (nullptr, at close).
    std::function<void(NativeWindow *)> attached;
    // Places the window on the preferred monitor in place of the window's own
    // centring (the settings menu's placement).
    std::function<bool()> apply_screen;

    static WindowHooks &shared();
};

// Where the frame goes in a cw x ch client area (pure; the scaling rule).
platform::Rect frame_layout(int client_width, int client_height, int frame_width, int frame_height, int aspect,
                            int scaling);

// The frame-rate box and its font height for a client area.
struct OverlayLayout {
    platform::Rect box;
    int margin = 0;
    int font_height = 0;
};
OverlayLayout overlay_layout(int client_width, int client_height);

class NativeWindow {
public:
    enum class OnlineAction : int { status = 0, host = 1, join = 2, leave = 3, code = 4 };
    using OnlineHandler = std::function<std::u16string(OnlineAction, std::u16string)>;
    struct TextOutcome {
        std::u16string text;
        bool accepted = false;
    };
    struct LatencyStatistics {
        std::uint64_t samples = 0;
        std::uint64_t total_us = 0;
        std::uint64_t max_us = 0;
    };

    static constexpr const char *kTitle = "Encore Port 0.0.0-boot";
    static constexpr const char *kClosedStopReason = "Native game window closed";

    // Blocks until the window exists; throws std::runtime_error "Cannot create
    // native game window" when it cannot be made.
    NativeWindow();
    // Closes the window if still open and waits until the UI thread let go.
    ~NativeWindow();
    NativeWindow(const NativeWindow &) = delete;
    NativeWindow &operator=(const NativeWindow &) = delete;

    // Guest thread: the newest frame (moved in) replaces one not yet painted;
    // counted frames add to `frames`.
    void present(std::vector<std::uint32_t> pixels, std::uint32_t width, std::uint32_t height, bool counted,
                 std::uint64_t time);
    // The same, exchanging vectors so the caller gets the old one back.
    void present_swap(std::vector<std::uint32_t> &pixels, std::uint32_t width, std::uint32_t height, bool counted,
                      std::uint64_t time);
    // The same with a producer run on the UI thread at paint time.
    void present_compose(std::function<void(std::uint32_t *)> compose, std::uint32_t width, std::uint32_t height,
                         bool counted, std::uint64_t time);

    // The on-screen keyboard: opens the text input dialog (limit in UTF-16
    // units, 0 for none); a closed or hidden window answers at once with the
    // initial text, not accepted. A new request cancels an open dialog and
    // drops an outcome never taken.
    void begin_text_input(std::u16string title, std::u16string initial, std::uint32_t limit);
    std::optional<TextOutcome> take_text_input();
    void set_online_handler(OnlineHandler handler);
    // The handler's answer without the lock held; nullopt without a handler.
    std::optional<std::u16string> online_call(OnlineAction action, std::u16string text);
    // The online dialog is open (UI thread; tests).
    bool online_open() const;

    std::string presenter() const;
    LatencyStatistics take_latency();
    bool minimized() const;
    // A pixel of the last paint, read on the UI thread (tests).
    std::uint32_t read_pixel(int x, int y) const;
    // Waits until every event and paint queued before the call was handled.
    static void sync();
    // The UI thread's window id while the window is open, else 0.
    std::uint32_t id() const { return handle.load(); }

    // Any thread: repaint soon; switch fullscreen on the UI thread.
    void request_repaint() { invalidate(); }
    void request_fullscreen(bool on);
    // UI thread: the client area's size and placement.
    void client_size(int &width, int &height) const;
    void place_client(platform::Rect bounds);

    // Process-wide switches, set before a window exists.
    static bool &hidden();
    static bool &gdi_only();
    static bool &start_fullscreen();
    static std::atomic<bool> &show_fps();
    static std::function<void(bool)> &fps_toggled();

    std::atomic<bool> closed{false};
    std::atomic<bool> fullscreen{false};
    // A modal dialog is open: the pad source reads a neutral pad meanwhile.
    std::atomic<bool> modal_open{false};
    std::atomic<std::uint64_t> frames{0};

private:
    // The part the three present forms share: `take` moves the frame into the
    // pending slot under the lock; then the frame is counted and painted.
    template <typename Take>
    void publish(Take take, std::uint32_t width, std::uint32_t height, bool counted, std::uint64_t time);
    void create();
    // Runs a member on the UI thread unless the window is gone by then.
    void post(void (NativeWindow::*member)());
    void handle_event(const platform::WindowEvent &event);
    void handle_key(const platform::WindowEvent &event);
    void close_path();
    void invalidate();
    void paint();
    void tick();
    void apply_fullscreen(bool on);
    void apply_screen();
    void open_text_input();
    void finish_text_input(bool accepted);
    void draw_overlay(platform::Surface &box, const OverlayLayout &layout);
    void open_online();

    // Null once the window is destroyed; queued tasks hold a copy.
    std::shared_ptr<NativeWindow *> alive;
    mutable std::mutex lock;
    std::string presenter_name = "gdi";
    std::atomic<std::uint32_t> handle{0};
    std::unique_ptr<platform::Window> window;
    std::atomic<bool> paint_queued{false};
    std::atomic<bool> minimized_{false};
    int dpi_ = 96;

    std::u16string input_title;
    std::u16string input_initial;
    std::uint32_t input_limit = 0;
    std::optional<TextOutcome> input_outcome;
    std::unique_ptr<TextInputDialog> input_dialog;

    OnlineHandler online_handler;
    std::unique_ptr<OnlineDialog> online_dialog;
    platform::Surface online_surface;
    int online_x = 0;
    int online_y = 0;

    std::vector<std::uint32_t> pending_pixels;
    std::uint32_t pending_width = 480;
    std::uint32_t pending_height = 272;
    std::uint64_t pending_time = 0;
    LatencyStatistics latency;
    std::function<void(std::uint32_t *)> pending_compose;

    std::vector<std::uint32_t> shown_pixels;
    std::uint32_t shown_width = 480;
    std::uint32_t shown_height = 272;
    std::uint64_t fps_last_frames = 0;
    std::int64_t fps_last_time_ns = 0;
    std::u16string fps_text = u"FPS: --";
    platform::Surface overlay_surface;
    std::unique_ptr<platform::Font> overlay_font;
    int overlay_font_height = 0;
    std::u16string overlay_drawn_text;
    int overlay_drawn_height = -1;
    platform::Surface menu_surface;
    platform::Surface dialog_surface;
    int dialog_x = 0;
    int dialog_y = 0;
};

} // namespace orv
