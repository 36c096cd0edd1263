/*
 * Owns the game window on the UI thread and moves frames from the guest thread to the screen. A
 * frame enters a single pending slot under `lock`, `invalidate` queues at most one `paint`, and
 * `paint` takes the slot, unlocks, and draws the frame or the settings menu, then the frame-rate
 * box and the dialogs. Window events arrive in `handle_event`, which offers them to the text input
 * dialog before the online dialog, the menu and the game. Text requests travel the same way as
 * frames: stored under the lock, handled by a posted task, and answered through an outcome the
 * guest collects. After closing, `handle` is 0 and `window` is null while the object still lives,
 * so queued tasks must test for that.
 */
#include "host/shell/native_window.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "host/platform/displays.hpp"
#include "host/shell/online_dialog.hpp"
#include "host/shell/text_input_dialog.hpp"

namespace orv {

namespace {

// These come back as `timer_id` in handle_event, which tells the two timers apart by them, so they
// must differ.
constexpr int kFpsTimer = 1;
constexpr int kMenuPadTimer = 2;

// Surface slots of the platform window, kept between paints.
constexpr int kOverlaySlot = 0;
constexpr int kMenuSlot = 1;
constexpr int kDialogSlot = 2;
constexpr int kOnlineSlot = 3;

// The steady clock does not follow changes of the system time, so the difference of two readings
// in `tick` cannot go negative.
std::int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Looked up once, at the first call; later changes to the environment have no effect. Being set
// counts, whatever the value.
bool skip_present() {
    static const bool skip = std::getenv("ORV_SKIP_WINDOW_PRESENT") != nullptr;
    return skip;
}

} // namespace

WindowHooks &WindowHooks::shared() {
    static WindowHooks hooks;
    return hooks;
}

// Finds the largest scale at which a picture of the wanted aspect fits both ways, then centres it.
// With a 1920 x 1080 client area, a 480 x 272 frame, aspect 0 and scaling 2, the height allows
// 3.97 and the width 4, so 3.97 is taken and floored to 3: 1440 x 816 at (240, 132).
platform::Rect frame_layout(int cw, int ch, int frame_width, int frame_height, int aspect, int scaling) {
    const double w = frame_width;
    const double h = frame_height;
    // The frame's width after correction to 16:9 (aspect 1) or 4:3 (aspect 2), its height
    // unchanged; other values keep the frame's own width.
    const double target = aspect == 1 ? 16.0 * h / 9.0 : aspect == 2 ? 4.0 * h / 3.0 : w;
    double s = static_cast<double>(ch) / h < static_cast<double>(cw) / target ? static_cast<double>(ch) / h
                                                                              : static_cast<double>(cw) / target;
    // Integer scaling only for the PSP's own aspect, and never below 1: a
    // window smaller than the frame keeps the fractional scale.
    if (aspect == 0 && scaling == 2 && s >= 1) {
        s = std::floor(s);
    }
    // Aspect 3 ignores the scale and stretches the frame over the whole client area, so both
    // offsets come out as 0.
    const int dw = aspect == 3 ? cw : static_cast<int>(target * s);
    const int dh = aspect == 3 ? ch : static_cast<int>(h * s);
    return {(cw - dw) / 2, (ch - dh) / 2, dw, dh};
}

// Scales the box with the client area, measured against 480 x 272 and never below 1. For 960 x 544
// the scale is 2: margin 16, padding 12, font height min(22, 30) = 22, so the box is 244 wide and
// 34 high at (16, 16).
OverlayLayout overlay_layout(int cw, int ch) {
    double u = static_cast<double>(ch) / 272.0 < static_cast<double>(cw) / 480.0 ? static_cast<double>(ch) / 272.0
                                                                                 : static_cast<double>(cw) / 480.0;
    u = std::max(u, 1.0);
    int m = static_cast<int>(8 * u);
    if (m < 5) {
        m = 4;
    }
    int p = static_cast<int>(6 * u);
    if (p < 5) {
        p = 4;
    }
    // Limited to an eighteenth of the client height, but never smaller than 11: a client area 180
    // high would allow only 10 and still gets 11.
    int f = std::min(static_cast<int>(11 * u), ch / 18);
    if (f < 12) {
        f = 11;
    }
    OverlayLayout layout;
    // The width can be zero or negative in a very narrow client area: 10 wide with margin 8 gives
    // -6. `paint` tests for this before drawing.
    layout.box = {m, m, std::min(cw - 2 * m, static_cast<int>(122 * u)), p + f};
    layout.margin = m;
    layout.font_height = f;
    return layout;
}

// This and the switches below are function-local statics, built at first use, so they can be set
// from anywhere without depending on the initialization order of other globals.
bool &NativeWindow::hidden() {
    static bool value = false;
    return value;
}

bool &NativeWindow::gdi_only() {
    static bool value = false;
    return value;
}

bool &NativeWindow::start_fullscreen() {
    static bool value = false;
    return value;
}

std::atomic<bool> &NativeWindow::show_fps() {
    static std::atomic<bool> value{true};
    return value;
}

std::function<void(bool)> &NativeWindow::fps_toggled() {
    static std::function<void(bool)> value;
    return value;
}

// `create` runs on the UI thread while the constructor waits. Whatever standard exception comes
// out of it is replaced by one fixed message.
NativeWindow::NativeWindow() : alive(std::make_shared<NativeWindow *>(this)) {
    try {
        platform::UiThread::instance().call([this] { create(); });
    } catch (const std::exception &) {
        throw std::runtime_error("Cannot create native game window");
    }
}

NativeWindow::~NativeWindow() {
    platform::UiThread::instance().call([this] {
        // A window the player already closed has handle 0 and went through close_path then;
        // running it again would call the `attached` hook a second time.
        if (handle.load() != 0) {
            close_path();
        }
        // Tasks still queued for this window find it gone.
        *alive = nullptr;
        // Released inside the call so that the dialogs and the font end on the thread that used
        // them.
        input_dialog.reset();
        online_dialog.reset();
        overlay_font.reset();
    });
}

void NativeWindow::create() {
    const int dpi = platform::Window::system_dpi();
    platform::Window::Options options;
    options.title = kTitle;
    // The 960 x 544 default is twice 480 x 272 at 96 dpi and grows with the system dpi: 144 dpi
    // gives 1440 x 816. The minimum size below is not scaled.
    options.width = static_cast<int>(960u * static_cast<unsigned>(dpi) / 96u);
    options.height = static_cast<int>(544u * static_cast<unsigned>(dpi) / 96u);
    options.min_width = 660;
    options.min_height = 420;
    options.hidden = hidden();
    window = std::make_unique<platform::Window>(options);
    dpi_ = dpi;
    const std::uint32_t id = window->id();
    platform::UiThread &ui = platform::UiThread::instance();
    ui.listen(id, [this](const platform::WindowEvent &event) { handle_event(event); });
    ui.add_timer(id, kFpsTimer, 1000);
    ui.add_timer(id, kMenuPadTimer, 25);
    // Starts the first measuring interval here; from zero, the first `tick` would divide by the
    // whole clock reading.
    fps_last_time_ns = steady_ns();
    // The neighbours know the window before it is first placed.
    if (WindowHooks::shared().attached) {
        WindowHooks::shared().attached(this);
    }
    if (!hidden()) {
        apply_screen();
    }
    if (start_fullscreen()) {
        apply_fullscreen(true);
    }
    minimized_.store(window->minimized());
    {
        std::lock_guard guard(lock);
        // Published last: a nonzero handle tells other threads that the window is ready, and until
        // then `publish` queues no paint. The `attached` hook above therefore still sees `id()` as
        // 0.
        handle.store(id);
    }
}

void NativeWindow::request_fullscreen(bool on) {
    // The task captures the token and not `this`. The destructor clears the token on the UI
    // thread, where the task also reads it, so the window cannot go away between the test and the
    // call.
    platform::UiThread::instance().post([token = alive, on] {
        if (NativeWindow *self = *token) {
            self->apply_fullscreen(on);
        }
    });
}

// Gives 0 x 0 once the window is closed.
void NativeWindow::client_size(int &width, int &height) const {
    width = 0;
    height = 0;
    if (window) {
        window->client_size(width, height);
    }
}

// Ignored while hidden or fullscreen, so a placement cannot pull the window out of fullscreen.
void NativeWindow::place_client(platform::Rect bounds) {
    if (window && !hidden() && !fullscreen.load()) {
        window->set_bounds(bounds);
    }
}

void NativeWindow::post(void (NativeWindow::*member)()) {
    platform::UiThread::instance().post([token = alive, member] {
        if (NativeWindow *self = *token) {
            (self->*member)();
        }
    });
}

// `take` must leave only one of `pending_pixels` and `pending_compose` filled. It runs under the
// same lock as the size, so `paint` never pairs a frame with another frame's dimensions.
template <typename Take>
void NativeWindow::publish(Take take, std::uint32_t width, std::uint32_t height, bool counted, std::uint64_t time) {
    {
        std::lock_guard guard(lock);
        take();
        pending_width = width;
        pending_height = height;
        if (counted) {
            pending_time = time;
        }
    }
    if (counted) {
        frames.fetch_add(1);
    }
    // After closing, frames are still stored and counted, but no paint is queued for them.
    if (handle.load() != 0) {
        invalidate();
    }
}

void NativeWindow::present(std::vector<std::uint32_t> pixels, std::uint32_t width, std::uint32_t height, bool counted,
                           std::uint64_t time) {
    publish(
        [&] {
            // Drops a producer not yet run; `paint` looks at the producer first and would
            // otherwise show that older frame instead of these pixels.
            pending_compose = nullptr;
            pending_pixels = std::move(pixels);
        },
        width, height, counted, time);
}

void NativeWindow::present_swap(std::vector<std::uint32_t> &pixels, std::uint32_t width, std::uint32_t height,
                                bool counted, std::uint64_t time) {
    publish(
        [&] {
            pending_compose = nullptr;
            // The caller gets back what was pending: an unpainted frame, or an empty vector when
            // `paint` has taken the last one. It must size the vector again before filling it.
            pending_pixels.swap(pixels);
        },
        width, height, counted, time);
}

void NativeWindow::present_compose(std::function<void(std::uint32_t *)> compose, std::uint32_t width,
                                   std::uint32_t height, bool counted, std::uint64_t time) {
    publish(
        [&] {
            pending_pixels.clear();
            // The producer runs later on the UI thread, so whatever it refers to must live until
            // then. One replaced before its paint is never run.
            pending_compose = std::move(compose);
        },
        width, height, counted, time);
}

void NativeWindow::invalidate() {
    // One paint queued at a time: frames handed in meanwhile are taken by it.
    if (!paint_queued.exchange(true)) {
        post(&NativeWindow::paint);
    }
}

void NativeWindow::set_online_handler(OnlineHandler handler) {
    {
        std::lock_guard guard(lock);
        online_handler = std::move(handler);
    }
    // Opens the dialog as if the player had pressed F8.
    if (std::getenv("ORV_OPEN_ONLINE") != nullptr && handle.load() != 0) {
        post(&NativeWindow::open_online);
    }
}

std::optional<std::u16string> NativeWindow::online_call(OnlineAction action, std::u16string text) {
    OnlineHandler handler;
    {
        std::lock_guard guard(lock);
        // Copied so the call runs unlocked: the handler may then use methods that take `lock`,
        // which is not recursive, and set_online_handler can replace the stored one meanwhile.
        handler = online_handler;
    }
    if (!handler) {
        return std::nullopt;
    }
    return handler(action, std::move(text));
}

bool NativeWindow::online_open() const {
    bool open = false;
    platform::UiThread::instance().call([&] { open = online_dialog != nullptr; });
    return open;
}

void NativeWindow::open_online() {
    // A dialog already open keeps its state and is only repainted.
    if (online_dialog || !window) {
        invalidate();
        return;
    }
    try {
        online_dialog = std::make_unique<OnlineDialog>(
            [this](OnlineDialog::Action action, std::u16string text) {
                // The cast carries the number over unchanged, so the dialog's Action must number
                // its values as OnlineAction does. Capturing `this` is sound because the window
                // owns the dialog and destroys it first.
                return online_call(static_cast<OnlineAction>(action), std::move(text));
            },
            [](const std::u16string &code) { (void)platform::set_clipboard_text(platform::utf16_to_utf8(code)); },
            dpi_);
    } catch (const std::runtime_error &) {
        // Without a font nothing opens; F8 tries again.
    }
    if (online_dialog) {
        window->text_input(true);
    }
    invalidate();
}

std::string NativeWindow::presenter() const {
    std::lock_guard guard(lock);
    return presenter_name;
}

NativeWindow::LatencyStatistics NativeWindow::take_latency() {
    std::lock_guard guard(lock);
    LatencyStatistics taken = latency;
    latency = {};
    return taken;
}

bool NativeWindow::minimized() const { return minimized_.load(); }

// Waits for the UI thread, which owns the window; a closed window reads as 0.
std::uint32_t NativeWindow::read_pixel(int x, int y) const {
    std::uint32_t value = 0;
    platform::UiThread::instance().call([&] {
        if (window) {
            value = window->read_pixel(x, y);
        }
    });
    return value;
}

void NativeWindow::sync() { platform::UiThread::instance().sync(); }

// Runs on the UI thread, from the close event or the destructor. The neighbours are told while the
// window still exists, then the handle is zeroed so other threads stop queueing work, and the
// window itself goes last.
void NativeWindow::close_path() {
    closed.store(true);
    if (WindowHooks::shared().attached) {
        WindowHooks::shared().attached(nullptr);
    }
    const std::uint32_t id = handle.exchange(0);
    platform::UiThread::instance().unlisten(id);
    // The dialogs belong to the window: they go with it and leave no outcome.
    input_dialog.reset();
    online_dialog.reset();
    modal_open.store(false);
    // Tasks queued earlier still find the object alive through their token, which is why they
    // check `window` before using it.
    window.reset();
}

// Routes each event on the UI thread. Hooks are tested before each call, since calling an empty
// std::function throws.
void NativeWindow::handle_event(const platform::WindowEvent &event) {
    using Kind = platform::WindowEvent::Kind;
    WindowHooks &hooks = WindowHooks::shared();
    switch (event.kind) {
    case Kind::close: close_path(); return;
    case Kind::timer:
        if (event.timer_id == kMenuPadTimer) {
            if (hooks.menu_poll_pad) {
                hooks.menu_poll_pad();
            }
        } else if (event.timer_id == kFpsTimer) {
            tick();
        }
        return;
    case Kind::mouse_down:
        if (input_dialog) {
            // Client coordinates become dialog coordinates by subtracting the corner stored by the
            // last paint: with the corner at (200, 100), a click at (250, 130) is (50, 30) in the
            // dialog.
            const int x = event.x - dialog_x;
            const int y = event.y - dialog_y;
            const TextInputDialog::Result result = input_dialog->click(x, y);
            if (result != TextInputDialog::Result::none) {
                finish_text_input(result == TextInputDialog::Result::accepted);
            }
            // Modal: clicks outside the dialog end here too and reach neither the online dialog
            // nor the menu.
            return;
        }
        // Unlike the text input dialog this one takes only clicks on itself. The right and lower
        // edges are excluded: at x 100 with width 300, 399 is inside and 400 is not.
        if (online_dialog && event.x >= online_x && event.y >= online_y &&
            event.x < online_x + online_dialog->width() && event.y < online_y + online_dialog->height()) {
            // A true result means the click closed the dialog.
            if (online_dialog->click(event.x - online_x, event.y - online_y)) {
                online_dialog.reset();
                if (window && !input_dialog) {
                    window->text_input(false);
                }
            }
            invalidate();
            return;
        }
        if (hooks.menu_click) {
            hooks.menu_click(event.x, event.y);
        }
        return;
    case Kind::focus_gained: EncorePreferences::focused.store(true); return;
    case Kind::focus_lost:
        if (hooks.clear_keys) {
            // A key held now may be released while another window has the focus, and that release
            // would not arrive here; clearing keeps it from staying down.
            hooks.clear_keys();
        }
        EncorePreferences::focused.store(false);
        return;
    case Kind::display_changed:
        if (!hidden()) {
            apply_screen();
        }
        invalidate();
        return;
    case Kind::resized:
    case Kind::exposed:
        if (window) {
            // Copied into an atomic so that `minimized` can answer on other threads without
            // touching the window.
            minimized_.store(window->minimized());
        }
        invalidate();
        return;
    case Kind::text:
        if (input_dialog) {
            input_dialog->type(event.text);
            invalidate();
        } else if (online_dialog && !EncorePreferences::menu_open.load()) {
            online_dialog->type(event.text);
            invalidate();
        }
        return;
    case Kind::key_down: handle_key(event); return;
    case Kind::key_up: return;
    }
}

// Tries the receivers in a fixed order, the first taker ending the chain: text input dialog, Alt
// combinations, F11, F2, F1, the menu, F8, the online dialog, F3, the game. Repeats are filtered
// on the toggles, as a held key would otherwise flip them back and forth.
void NativeWindow::handle_key(const platform::WindowEvent &event) {
    using platform::Key;
    WindowHooks &hooks = WindowHooks::shared();
    // The open dialog is modal: the game window takes no key meanwhile.
    if (input_dialog) {
        const TextInputDialog::Result result = input_dialog->key(event);
        if (result != TextInputDialog::Result::none) {
            finish_text_input(result == TextInputDialog::Result::accepted);
        } else {
            invalidate();
        }
        return;
    }
    // Keys pressed with Alt are system keys: Alt+Enter switches fullscreen, the
    // others (Alt+F4 among them) are the window system's.
    if (event.alt) {
        if (event.key == Key::enter && !event.repeat) {
            apply_fullscreen(!fullscreen.load());
        }
        return;
    }
    if (event.key == Key::f11) {
        if (!event.repeat) {
            apply_fullscreen(!fullscreen.load());
        }
        return;
    }
    if (event.key == Key::f2 && !event.repeat) {
        if (hooks.toggle_log_window) {
            hooks.toggle_log_window();
        }
        return;
    }
    if (event.key == Key::f1 && !event.repeat) {
        // Cleared before the menu opens, so that a game key held at that moment does not stay down
        // behind it.
        if (hooks.clear_keys) {
            hooks.clear_keys();
        }
        if (hooks.toggle_menu) {
            hooks.toggle_menu();
        }
        return;
    }
    // Comes after F1, F2 and F11, which therefore work with the menu open, and before F8 and F3,
    // which the menu can take for itself.
    if (hooks.menu_key && hooks.menu_key(event)) {
        return;
    }
    if (event.key == Key::f8 && !event.repeat) {
        if (hooks.open_online_dialog) {
            hooks.open_online_dialog();
        } else {
            open_online();
        }
        return;
    }
    // The open online dialog has the keyboard: its code box takes the keys.
    if (online_dialog && event.key != Key::f3 && event.key != Key::f8) {
        online_dialog->key(event);
        invalidate();
        return;
    }
    if (event.key == Key::f3 && !event.repeat) {
        const bool on = !show_fps().load();
        show_fps().store(on);
        // Both values must change: `paint` copies the preference into `show_fps`, so storing the
        // switch alone would be undone by the next paint.
        EncorePreferences::fps.store(on);
        (void)EncorePreferences::save();
        if (fps_toggled()) {
            fps_toggled()(on);
        }
        invalidate();
        return;
    }
    if (hooks.key_down) {
        hooks.key_down(event);
    }
}

void NativeWindow::tick() {
    const std::int64_t now = steady_ns();
    const std::uint64_t count = frames.load();
    // Divides by the measured time, not the nominal second, since a timer can fire late: 75 frames
    // in 1.25 s give 60.0. Only counted frames enter, including those replaced before they were
    // painted.
    const double seconds = static_cast<double>(now - fps_last_time_ns) / 1000000000.0;
    const double fps = seconds > 0 ? static_cast<double>(count - fps_last_frames) / seconds : 0.0;
    fps_last_frames = count;
    fps_last_time_ns = now;
    char text[64];
    std::snprintf(text, sizeof text, "FPS: %.1f", fps);
    fps_text = platform::utf8_to_utf16(text);
    char title[200];
    std::snprintf(title, sizeof title, "%s | FPS: %.1f | %ux%u (%up)", kTitle, fps, shown_width, shown_height,
                  shown_height);
    if (window) {
        window->set_title(title);
    }
    if (online_dialog) {
        online_dialog->refresh();
    }
    invalidate();
}

void NativeWindow::apply_fullscreen(bool on) {
    if (on == fullscreen.load() || hidden() || !window) {
        return;
    }
    window->set_fullscreen(on);
    // The member and the preference are both set before apply_screen, which tests the preference:
    // with the old value it would place the fullscreen window at a framed size.
    fullscreen.store(on);
    EncorePreferences::fullscreen.store(on);
    // A failed save keeps the new state; the menu reports save failures.
    (void)EncorePreferences::save();
    apply_screen();
    invalidate();
}

void NativeWindow::apply_screen() {
    // A hook that returns true has placed the window itself. Otherwise a framed window gets its
    // preset size and a fullscreen one is left alone.
    if (window && WindowHooks::shared().apply_screen && WindowHooks::shared().apply_screen()) {
        return;
    }
    if (!window || EncorePreferences::fullscreen.load()) {
        return;
    }
    const WindowSize &size =
        kWindowSizes[static_cast<std::size_t>(std::clamp(EncorePreferences::window_size.load(), 0, 3))];
    window->place(size.width, size.height);
}

void NativeWindow::paint() {
    // Cleared before the slot is read. A frame handed in after this line queues another paint;
    // clearing at the end would leave a frame that arrived during drawing unpainted until
    // something else asked for a repaint.
    paint_queued.store(false);
    std::function<void(std::uint32_t *)> compose;
    {
        std::lock_guard guard(lock);
        if (pending_compose) {
            compose = std::move(pending_compose);
            pending_compose = nullptr;
            shown_width = pending_width;
            shown_height = pending_height;
        } else if (!pending_pixels.empty()) {
            // The swap takes the new frame without copying and leaves the old buffer in the slot,
            // emptied but with its memory, for present_swap to hand back. With nothing pending,
            // the last shown frame is drawn again, as after an exposure.
            pending_pixels.swap(shown_pixels);
            pending_pixels.clear();
            shown_width = pending_width;
            shown_height = pending_height;
        }
        pending_time = 0;
    }
    if (!window) {
        return;
    }
    if (compose) {
        // The producer gets a bare pointer and must stay within width times height pixels: 480 x
        // 272 is 130560. It runs unlocked, so the guest can hand in the next frame meanwhile.
        shown_pixels.resize(std::size_t{shown_width} * shown_height);
        compose(shown_pixels.data());
        if (skip_present()) {
            return;
        }
    }
    int cw = 0;
    int ch = 0;
    window->client_size(cw, ch);
    WindowHooks &hooks = WindowHooks::shared();
    window->begin_paint();
    show_fps().store(EncorePreferences::fps.load());
    // An empty client area leaves nothing to lay out, but begin_paint and end_paint are still
    // paired.
    if (cw >= 1 && ch >= 1) {
        const bool menu_drawn = EncorePreferences::menu_open.load() && hooks.menu_draw;
        if (menu_drawn) {
            menu_surface.reset(cw, ch, 0xFF000000u);
            hooks.menu_draw(menu_surface);
            window->draw_surface(kMenuSlot, menu_surface, 0, 0);
        } else if (!shown_pixels.empty() && shown_pixels.size() >= std::size_t{shown_width} * shown_height) {
            const platform::Rect destination =
                frame_layout(cw, ch, static_cast<int>(shown_width), static_cast<int>(shown_height),
                             EncorePreferences::aspect.load(), EncorePreferences::scaling.load());
            window->draw_frame(shown_pixels.data(), static_cast<int>(shown_width), static_cast<int>(shown_height),
                               destination, EncorePreferences::scaling.load() == 1);
        }
        const OverlayLayout layout = overlay_layout(cw, ch);
        // The menu covers the whole client area: nothing is drawn over it.
        if (show_fps().load() && layout.box.w > 0 && !menu_drawn) {
            draw_overlay(overlay_surface, layout);
            window->draw_surface(kOverlaySlot, overlay_surface, layout.box.x, layout.box.y);
        }
        if (online_dialog) {
            online_dialog->draw(online_surface);
            // Centred after drawing, when the surface has its size, and kept so that mouse_down
            // can map clicks to the dialog.
            online_x = (cw - online_surface.width()) / 2;
            online_y = (ch - online_surface.height()) / 2;
            window->draw_surface(kOnlineSlot, online_surface, online_x, online_y);
        }
        // Drawn last and so on top, matching handle_event, where this dialog gets the input first.
        if (input_dialog) {
            input_dialog->draw(dialog_surface);
            dialog_x = (cw - dialog_surface.width()) / 2;
            dialog_y = (ch - dialog_surface.height()) / 2;
            window->draw_surface(kDialogSlot, dialog_surface, dialog_x, dialog_y);
        }
    }
    window->end_paint();
}

void NativeWindow::draw_overlay(platform::Surface &box, const OverlayLayout &layout) {
    // The font is rebuilt only when the height changes. After a failure it stays null with height
    // 0, so the next draw tries again.
    if (!overlay_font || overlay_font_height != layout.font_height) {
        overlay_font.reset();
        overlay_font_height = 0;
        try {
            overlay_font = std::make_unique<platform::Font>("Segoe UI", layout.font_height);
            overlay_font_height = layout.font_height;
        } catch (const std::runtime_error &) {
            // Without a font the box is drawn empty.
        }
    }
    // The box changes once a second: redrawn only when its text or size did.
    if (box.width() == layout.box.w && box.height() == layout.box.h && overlay_drawn_text == fps_text &&
        overlay_drawn_height == overlay_font_height) {
        return;
    }
    overlay_drawn_text = fps_text;
    overlay_drawn_height = overlay_font_height;
    box.reset(layout.box.w, layout.box.h, 0xFF000000u);
    if (overlay_font) {
        const int y = (layout.box.h - overlay_font->line_height()) / 2;
        const std::u16string text = overlay_font->ellipsize(fps_text, layout.box.w - layout.margin);
        overlay_font->draw(box, layout.margin, y, text, 0xFF78FF78u);
    }
}

void NativeWindow::begin_text_input(std::u16string title, std::u16string initial, std::uint32_t limit) {
    {
        std::lock_guard guard(lock);
        input_title = std::move(title);
        input_initial = std::move(initial);
        input_limit = limit;
        // An outcome left from an earlier request must not be taken for the answer to this one.
        input_outcome.reset();
    }
    if (handle.load() != 0) {
        // If the window closes between the test and the task, open_text_input finds it gone and
        // gives the answer itself.
        post(&NativeWindow::open_text_input);
        return;
    }
    std::lock_guard guard(lock);
    input_outcome = TextOutcome{input_initial, false};
}

std::optional<NativeWindow::TextOutcome> NativeWindow::take_text_input() {
    std::lock_guard guard(lock);
    std::optional<TextOutcome> taken = std::move(input_outcome);
    // Moving from an optional leaves it engaged; without the reset the next call would report an
    // outcome again.
    input_outcome.reset();
    return taken;
}

void NativeWindow::open_text_input() {
    std::u16string title;
    std::u16string initial;
    std::uint32_t limit = 0;
    {
        std::lock_guard guard(lock);
        // Copied so that the lock is free again before finish_text_input below, which takes it
        // itself.
        title = input_title;
        initial = input_initial;
        limit = input_limit;
    }
    if (input_dialog) {
        // The open dialog is cancelled by the new request, whose caller never
        // sees that outcome.
        finish_text_input(false);
        std::lock_guard guard(lock);
        input_outcome.reset();
    }
    if (hidden() || !window) {
        std::lock_guard guard(lock);
        input_outcome = TextOutcome{initial, false};
        return;
    }
    try {
        // `initial` is passed without a move because the handler below still needs it for the
        // answer.
        input_dialog = std::make_unique<TextInputDialog>(std::move(title), initial, limit, dpi_);
    } catch (const std::runtime_error &) {
        std::lock_guard guard(lock);
        // Answered as not accepted, since a caller polling take_text_input would otherwise get
        // nothing.
        input_outcome = TextOutcome{initial, false};
        return;
    }
    modal_open.store(true);
    window->text_input(true);
    invalidate();
}

void NativeWindow::finish_text_input(bool accepted) {
    if (!input_dialog) {
        return;
    }
    // Read before the dialog is destroyed on the next line.
    std::u16string text = input_dialog->text();
    input_dialog.reset();
    modal_open.store(false);
    if (window) {
        // Stays on when the online dialog is open underneath, as it goes on taking typed text.
        window->text_input(online_dialog != nullptr);
    }
    {
        std::lock_guard guard(lock);
        if (!accepted) {
            // Cancelling discards the edits: with "ABC" as the initial text and "ABCD" typed, the
            // outcome is "ABC", not accepted.
            text = input_initial;
        }
        input_outcome = TextOutcome{std::move(text), accepted};
    }
    invalidate();
}

} // namespace orv
