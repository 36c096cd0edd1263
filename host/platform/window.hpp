#pragma once
// Host windows over SDL2, all owned by one UI thread that pumps every event of
// the process (SDL has one event queue): `UiThread` runs posted tasks, window
// timers and each window's event listener, in the order they were queued.
// A `Window` is created, used and destroyed on the UI thread only.
//
// A window paints as a back buffer: `begin_paint` clears it to black, the
// frame is drawn from a streaming texture scaled into a destination
// rectangle, surfaces (overlays, dialogs, menus) are blended on top, and
// `end_paint` shows the result.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "host/platform/draw.hpp"

namespace orv::platform {

// Keys the host's own windows act on; every key also carries SDL's scancode
// and key code for the key map of the game's controls.
enum class Key { other, enter, escape, backspace, del, left, right, home, end, tab, f1, f2, f3, f8, f11 };

struct WindowEvent {
    enum class Kind {
        close,
        key_down,
        key_up,
        text,
        mouse_down,
        resized,
        exposed,
        focus_gained,
        focus_lost,
        timer,
        // A monitor came, went or changed (sent to every window).
        display_changed,
    };
    Kind kind = Kind::exposed;
    Key key = Key::other;
    int scancode = 0;
    int keycode = 0;
    bool repeat = false;
    bool alt = false;
    std::string text; // UTF-8, for Kind::text
    int x = 0;
    int y = 0;
    int timer_id = 0;
};

class UiThread {
public:
    using Listener = std::function<void(const WindowEvent &)>;

    // Starts the thread (and SDL's video subsystem on it) on first use. Throws
    // std::runtime_error when SDL cannot start.
    static UiThread &instance();
    ~UiThread();
    UiThread(const UiThread &) = delete;
    UiThread &operator=(const UiThread &) = delete;

    bool on_ui_thread() const { return std::this_thread::get_id() == thread.get_id(); }
    // Runs task on the UI thread after everything queued before it.
    void post(std::function<void()> task);
    // Runs task there and waits for it (runs it at once on the UI thread);
    // rethrows what it throws.
    void call(const std::function<void()> &task);
    // Waits until everything queued before this call ran.
    void sync() {
        call([] {});
    }

    // UI thread only: events of a window go to its listener; timers deliver
    // Kind::timer events every period_ms until the window stops listening.
    void listen(std::uint32_t window_id, Listener listener);
    void unlisten(std::uint32_t window_id);
    void add_timer(std::uint32_t window_id, int timer_id, int period_ms);

    // Puts an event into the real SDL queue as the window system would (tests
    // and scripted input); safe from any thread.
    static void synthesize(std::uint32_t window_id, const WindowEvent &event);

private:
    UiThread();
    void run();
    static void guarded(const std::function<void()> &work);
    void deliver(std::uint32_t window_id, const WindowEvent &event);
    struct State;
    std::unique_ptr<State> state;
    std::thread thread;
};

class Window {
public:
    struct Options {
        std::string title;
        int width = 960;
        int height = 544;
        int min_width = 0;
        int min_height = 0;
        // Off-screen, outside the task bar, never activated.
        bool hidden = false;
        // Created without being shown (set_visible shows it).
        bool start_hidden = false;
    };

    // Throws std::runtime_error with SDL's reason when the window or its
    // renderer cannot be made.
    explicit Window(const Options &options);
    ~Window();
    Window(const Window &) = delete;
    Window &operator=(const Window &) = delete;

    std::uint32_t id() const;
    void set_title(const std::string &title);
    // Size of the drawable client area in pixels; 0 x 0 while minimised.
    void client_size(int &width, int &height) const;
    bool minimized() const;
    // Sets the client size and centres the window on its display's usable area.
    void place(int width, int height);
    // Puts the window's client area at `bounds` (virtual-screen coordinates).
    void set_bounds(Rect bounds);
    // Shows (without taking the focus) or hides the window.
    void set_visible(bool on);
    bool visible() const;
    // Borderless fullscreen over the window's display, or back to the framed
    // placement it had.
    void set_fullscreen(bool on);
    // Dots per inch of the window's display, 96 when unknown or below 97.
    static int system_dpi();
    // Starts or stops text-input events (an on-screen text field is open).
    void text_input(bool on);

    void begin_paint();
    // pixels: width x height words; smooth picks linear filtering.
    void draw_frame(const std::uint32_t *pixels, int width, int height, Rect destination, bool smooth);
    // Blends the surface with its top-left corner at (x, y); slot names a
    // texture kept between paints for surfaces of the same size.
    void draw_surface(int slot, const Surface &surface, int x, int y);
    void end_paint();
    // The pixel at (x, y) of the last paint (tests and captures).
    std::uint32_t read_pixel(int x, int y) const;

private:
    struct State;
    std::unique_ptr<State> state;
};

} // namespace orv::platform
