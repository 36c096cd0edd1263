/*
 * Keeps SDL on one thread and draws its windows there. Work for that thread travels as heap-boxed
 * tasks in SDL's own event queue, or in a locked overflow queue when SDL refuses one. The loop in
 * run drains the event queue, turning input into WindowEvent for the listener registered under the
 * window's id, then runs the overflow tasks and the due timers. Listeners and timers carry no
 * lock, so they must be touched on that thread alone. A paint clears the back buffer, draws from
 * textures kept between paints, and presents the result.
 */
#include "host/platform/window.hpp"

#include <SDL.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace orv::platform {

namespace {

struct KeyName {
    Key key;
    SDL_Keycode code;
};

// Searched from the front in both directions. Return and keypad Enter both become Key::enter,
// while code_of(Key::enter) gives SDLK_RETURN because it stands first. A key missing here arrives
// as Key::other with its keycode and scancode still filled in.
constexpr KeyName kKeys[] = {
    {Key::enter, SDLK_RETURN},  {Key::enter, SDLK_KP_ENTER},
    {Key::escape, SDLK_ESCAPE}, {Key::backspace, SDLK_BACKSPACE},
    {Key::del, SDLK_DELETE},    {Key::left, SDLK_LEFT},
    {Key::right, SDLK_RIGHT},   {Key::home, SDLK_HOME},
    {Key::end, SDLK_END},       {Key::tab, SDLK_TAB},
    {Key::f1, SDLK_F1},         {Key::f2, SDLK_F2},
    {Key::f3, SDLK_F3},         {Key::f8, SDLK_F8},
    {Key::f11, SDLK_F11},
};

Key key_of(SDL_Keycode code) {
    for (const KeyName &k : kKeys) {
        if (k.code == code) {
            return k.key;
        }
    }
    return Key::other;
}

SDL_Keycode code_of(Key key) {
    for (const KeyName &k : kKeys) {
        if (k.key == key) {
            return k.code;
        }
    }
    return SDLK_UNKNOWN;
}

using Clock = std::chrono::steady_clock;

struct Timer {
    std::uint32_t window_id;
    int timer_id;
    std::chrono::milliseconds period;
    Clock::time_point due;
};

} // namespace

struct UiThread::State {
    std::uint32_t task_event = 0;
    std::map<std::uint32_t, Listener> listeners; // UI thread only
    std::vector<Timer> timers;                   // UI thread only
    std::mutex overflow_lock;
    std::deque<std::function<void()>> overflow; // tasks the full SDL queue refused
    std::atomic<bool> quit{false};
};

UiThread &UiThread::instance() {
    static UiThread ui;
    return ui;
}

// The new thread both initialises SDL and pumps it, since SDL ties events to the initialising
// thread. The constructor blocks on the promise, so started outlives the lambda's use of its value
// and SDL is up before anyone can post. An empty string means success.
UiThread::UiThread() : state(std::make_unique<State>()) {
    std::promise<std::string> started;
    std::future<std::string> result = started.get_future();
    thread = std::thread([this, &started] {
        // The host handles its own signals; windows use the software renderer
        // unless the environment says otherwise (there is no GPU here).
        SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
        SDL_SetHintWithPriority(SDL_HINT_RENDER_DRIVER, "software", SDL_HINT_DEFAULT);
        // The window surface is the driver's own framebuffer, never a GL
        // context SDL would make behind the software renderer.
        SDL_SetHintWithPriority(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0", SDL_HINT_DEFAULT);
        SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
        if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
            started.set_value(std::string("Cannot start the window system: ") + SDL_GetError());
            SDL_Quit(); // releases the hints set above
            return;
        }
        state->task_event = SDL_RegisterEvents(1);
        started.set_value({});
        run();
        SDL_Quit();
    });
    const std::string error = result.get();
    if (!error.empty()) {
        // Joined before the throw, because destroying a joinable std::thread ends the process. The
        // static in instance then stays uninitialised, so the next call tries again.
        thread.join();
        throw std::runtime_error(error);
    }
}

UiThread::~UiThread() {
    if (thread.joinable()) {
        // Quit is set by a task rather than from here, so tasks queued earlier run first and the
        // event wakes a sleeping SDL wait.
        post([this] { state->quit = true; });
        thread.join();
    }
}

// An SDL event is a plain struct, so the task travels as a raw pointer to a heap copy, which run
// takes into a unique_ptr. Only a push result of 1 hands the pointer over; with 0 or a negative
// result the box is still owned here, so its task moves to overflow and the box is deleted.
void UiThread::post(std::function<void()> task) {
    auto *boxed = new std::function<void()>(std::move(task));
    SDL_Event event{};
    event.type = state->task_event;
    event.user.data1 = boxed;
    if (SDL_PushEvent(&event) != 1) {
        std::lock_guard guard(state->overflow_lock);
        state->overflow.push_back(std::move(*boxed));
        delete boxed;
    }
}

// On the UI thread the task runs directly, since posting and waiting would block the very loop
// that has to run it. From elsewhere, task and done can be captured by reference because
// finished.get() waits for the promise. An exception goes through the promise to the caller, not
// to guarded's report.
void UiThread::call(const std::function<void()> &task) {
    if (on_ui_thread()) {
        task();
        return;
    }
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    post([&task, &done] {
        try {
            task();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    finished.get();
}

void UiThread::listen(std::uint32_t window_id, Listener listener) { state->listeners[window_id] = std::move(listener); }

// Drops the timers too, or they would keep shortening the loop's wait for a window that no longer
// listens.
void UiThread::unlisten(std::uint32_t window_id) {
    state->listeners.erase(window_id);
    std::erase_if(state->timers, [window_id](const Timer &t) { return t.window_id == window_id; });
}

// The first event comes one full period after this call; adding the same ids twice delivers twice.
void UiThread::add_timer(std::uint32_t window_id, int timer_id, int period_ms) {
    const std::chrono::milliseconds period(period_ms);
    state->timers.push_back({window_id, timer_id, period, Clock::now() + period});
}

void UiThread::synthesize(std::uint32_t window_id, const WindowEvent &event) {
    instance();
    SDL_Event e{};
    switch (event.kind) {
    case WindowEvent::Kind::key_down:
    case WindowEvent::Kind::key_up:
        e.type = event.kind == WindowEvent::Kind::key_down ? SDL_KEYDOWN : SDL_KEYUP;
        e.key.windowID = window_id;
        e.key.state = event.kind == WindowEvent::Kind::key_down ? SDL_PRESSED : SDL_RELEASED;
        e.key.repeat = event.repeat ? 1 : 0;
        e.key.keysym.sym = event.key != Key::other ? code_of(event.key) : event.keycode;
        e.key.keysym.scancode =
            static_cast<SDL_Scancode>(event.scancode != 0 ? event.scancode : SDL_GetScancodeFromKey(e.key.keysym.sym));
        e.key.keysym.mod = event.alt ? KMOD_LALT : KMOD_NONE;
        break;
    case WindowEvent::Kind::text:
        e.type = SDL_TEXTINPUT;
        e.text.windowID = window_id;
        // e starts zeroed and the last byte is left alone, so the text stays terminated even when
        // it is cut to fit.
        std::strncpy(e.text.text, event.text.c_str(), sizeof e.text.text - 1);
        break;
    case WindowEvent::Kind::mouse_down:
        e.type = SDL_MOUSEBUTTONDOWN;
        e.button.windowID = window_id;
        e.button.button = SDL_BUTTON_LEFT;
        e.button.state = SDL_PRESSED;
        e.button.x = event.x;
        e.button.y = event.y;
        break;
    case WindowEvent::Kind::display_changed:
        e.type = SDL_DISPLAYEVENT;
        e.display.event = SDL_DISPLAYEVENT_CONNECTED;
        break;
    default:
        e.type = SDL_WINDOWEVENT;
        e.window.windowID = window_id;
        switch (event.kind) {
        case WindowEvent::Kind::close: e.window.event = SDL_WINDOWEVENT_CLOSE; break;
        case WindowEvent::Kind::focus_gained: e.window.event = SDL_WINDOWEVENT_FOCUS_GAINED; break;
        case WindowEvent::Kind::focus_lost: e.window.event = SDL_WINDOWEVENT_FOCUS_LOST; break;
        case WindowEvent::Kind::resized: e.window.event = SDL_WINDOWEVENT_SIZE_CHANGED; break;
        // Covers exposed and also timer, which has no SDL counterpart and so comes out as an
        // expose.
        default: e.window.event = SDL_WINDOWEVENT_EXPOSED; break;
        }
        break;
    }
    SDL_PushEvent(&e);
}

namespace {

// Returns false for an event to drop, such as a right click. Fields that a kind does not use are
// left as they were, so the caller passes a fresh WindowEvent.
bool translate(const SDL_Event &e, std::uint32_t &window_id, WindowEvent &out) {
    switch (e.type) {
    case SDL_WINDOWEVENT:
        window_id = e.window.windowID;
        switch (e.window.event) {
        case SDL_WINDOWEVENT_CLOSE: out.kind = WindowEvent::Kind::close; return true;
        // SDL sends SIZE_CHANGED for resizes by the user and by the program alike, so its RESIZED
        // event would only repeat the news and falls to the default. Minimising counts as a resize
        // because client_size then becomes 0 x 0.
        case SDL_WINDOWEVENT_SIZE_CHANGED:
        case SDL_WINDOWEVENT_MINIMIZED:
        case SDL_WINDOWEVENT_MAXIMIZED: out.kind = WindowEvent::Kind::resized; return true;
        case SDL_WINDOWEVENT_EXPOSED:
        case SDL_WINDOWEVENT_SHOWN:
        case SDL_WINDOWEVENT_RESTORED: out.kind = WindowEvent::Kind::exposed; return true;
        case SDL_WINDOWEVENT_FOCUS_GAINED: out.kind = WindowEvent::Kind::focus_gained; return true;
        case SDL_WINDOWEVENT_FOCUS_LOST: out.kind = WindowEvent::Kind::focus_lost; return true;
        default: return false;
        }
    case SDL_KEYDOWN:
    case SDL_KEYUP:
        window_id = e.key.windowID;
        out.kind = e.type == SDL_KEYDOWN ? WindowEvent::Kind::key_down : WindowEvent::Kind::key_up;
        out.key = key_of(e.key.keysym.sym);
        out.keycode = e.key.keysym.sym;
        out.scancode = e.key.keysym.scancode;
        out.repeat = e.key.repeat != 0;
        out.alt = (e.key.keysym.mod & KMOD_ALT) != 0;
        return true;
    case SDL_DISPLAYEVENT: out.kind = WindowEvent::Kind::display_changed; return true;
    case SDL_TEXTINPUT:
        window_id = e.text.windowID;
        out.kind = WindowEvent::Kind::text;
        out.text = e.text.text;
        return true;
    case SDL_MOUSEBUTTONDOWN:
        if (e.button.button != SDL_BUTTON_LEFT) {
            return false;
        }
        window_id = e.button.windowID;
        out.kind = WindowEvent::Kind::mouse_down;
        out.x = e.button.x;
        out.y = e.button.y;
        return true;
    default: return false;
    }
}

} // namespace

// One failing task or listener must not take every window of the process
// down with the UI thread: its error is reported and the loop goes on.
void UiThread::guarded(const std::function<void()> &work) {
    try {
        work();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "UI thread: %s\n", e.what());
    }
}

void UiThread::deliver(std::uint32_t window_id, const WindowEvent &event) {
    auto found = state->listeners.find(window_id);
    if (found != state->listeners.end()) {
        // A copy: the listener may stop listening while it runs.
        const Listener listener = found->second;
        guarded([&] { listener(event); });
    }
}

void UiThread::run() {
    while (!state->quit) {
        // The wait ends at the nearest timer but lasts at most 100 ms, since a task pushed to
        // overflow does not wake SDL. Timers due in 30 and 250 ms give 30; one that is 5 ms late
        // gives 0, a plain poll. Fractions of a millisecond are cut off, so the loop may poll
        // repeatedly just before a timer is due.
        int timeout = 100;
        const Clock::time_point now = Clock::now();
        for (const Timer &t : state->timers) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t.due - now).count();
            timeout = std::min(timeout, static_cast<int>(std::max<long long>(left, 0)));
        }
        SDL_Event e;
        bool have = SDL_WaitEventTimeout(&e, timeout) != 0;
        while (have) {
            if (e.type == state->task_event) {
                std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()> *>(e.user.data1));
                guarded(*task);
            } else {
                std::uint32_t window_id = 0;
                WindowEvent event;
                if (translate(e, window_id, event)) {
                    if (event.kind == WindowEvent::Kind::display_changed) {
                        // Monitors belong to no window: every window hears of them.
                        std::vector<std::uint32_t> ids;
                        for (const auto &[id, listener] : state->listeners) {
                            ids.push_back(id);
                        }
                        for (std::uint32_t id : ids) {
                            deliver(id, event);
                        }
                    } else {
                        deliver(window_id, event);
                    }
                }
            }
            // Leaves only the event loop: the overflow tasks and due timers below still run once
            // before the outer test stops the thread.
            if (state->quit) {
                break;
            }
            have = SDL_PollEvent(&e) != 0;
        }
        std::deque<std::function<void()>> late;
        {
            std::lock_guard guard(state->overflow_lock);
            // Swapped out so the tasks run unlocked: one that posts may need overflow_lock itself.
            late.swap(state->overflow);
        }
        for (auto &task : late) {
            guarded(task);
        }
        const Clock::time_point after = Clock::now();
        // An index, because a listener may add or remove timers and so move the vector's elements.
        for (std::size_t i = 0; i < state->timers.size(); ++i) {
            if (state->timers[i].due <= after) {
                Timer &t = state->timers[i];
                // Set before deliver, after which t may dangle. Counting from now rather than from
                // the old due time avoids a burst after a stall: a 50 ms timer due at 100 and
                // served at 180 is next due at 230, not 150.
                t.due = after + t.period;
                WindowEvent event;
                event.kind = WindowEvent::Kind::timer;
                event.timer_id = t.timer_id;
                deliver(t.window_id, event);
            }
        }
    }
}

struct Window::State {
    SDL_Window *window = nullptr;
    SDL_Renderer *renderer = nullptr;
    SDL_Texture *frame = nullptr;
    int frame_width = 0;
    int frame_height = 0;
    struct Slot {
        SDL_Texture *texture = nullptr;
        int width = 0;
        int height = 0;
    };
    std::map<int, Slot> slots;

    // Runs also when the Window constructor throws halfway, hence the null checks. Textures go
    // first, because SDL_DestroyRenderer frees those still attached to it, and the window goes
    // last, because the renderer draws into it.
    ~State() {
        for (auto &[id, slot] : slots) {
            SDL_DestroyTexture(slot.texture);
        }
        if (frame != nullptr) {
            SDL_DestroyTexture(frame);
        }
        if (renderer != nullptr) {
            SDL_DestroyRenderer(renderer);
        }
        if (window != nullptr) {
            SDL_DestroyWindow(window);
        }
    }
};

Window::Window(const Options &options) : state(std::make_unique<State>()) {
    Uint32 flags = SDL_WINDOW_RESIZABLE;
    int x = SDL_WINDOWPOS_UNDEFINED;
    int y = SDL_WINDOWPOS_UNDEFINED;
    if (options.hidden) {
        flags |= SDL_WINDOW_SKIP_TASKBAR | SDL_WINDOW_UTILITY;
        x = -32000;
        y = -32000;
    }
    if (options.start_hidden) {
        flags |= SDL_WINDOW_HIDDEN;
    }
    // The hint is process-wide and set_visible leaves it at 1, so it is written for each new
    // window, not just for hidden ones.
    SDL_SetHint(SDL_HINT_WINDOW_NO_ACTIVATION_WHEN_SHOWN, options.hidden ? "1" : "0");
    state->window = SDL_CreateWindow(options.title.c_str(), x, y, options.width, options.height, flags);
    if (state->window == nullptr) {
        throw std::runtime_error(std::string("Cannot create window: ") + SDL_GetError());
    }
    if (options.min_width > 0 && options.min_height > 0) {
        SDL_SetWindowMinimumSize(state->window, options.min_width, options.min_height);
    }
    state->renderer = SDL_CreateRenderer(state->window, -1, 0);
    if (state->renderer == nullptr) {
        throw std::runtime_error(std::string("Cannot create renderer: ") + SDL_GetError());
    }
}

Window::~Window() = default;

std::uint32_t Window::id() const { return SDL_GetWindowID(state->window); }

void Window::set_title(const std::string &title) { SDL_SetWindowTitle(state->window, title.c_str()); }

bool Window::minimized() const { return (SDL_GetWindowFlags(state->window) & SDL_WINDOW_MINIMIZED) != 0; }

// A failed query also reports 0 x 0, so a caller need test only for an empty size.
void Window::client_size(int &width, int &height) const {
    width = 0;
    height = 0;
    if (minimized() || SDL_GetRendererOutputSize(state->renderer, &width, &height) != 0) {
        width = 0;
        height = 0;
    }
}

// Resizes first, then centres: 960 x 544 on a usable area of 1920 x 1040 at (0, 0) lands at (480,
// 248). An unknown display counts as display 0; without usable bounds the window is not moved.
void Window::place(int width, int height) {
    SDL_SetWindowSize(state->window, width, height);
    const int display = std::max(SDL_GetWindowDisplayIndex(state->window), 0);
    SDL_Rect usable{};
    if (SDL_GetDisplayUsableBounds(display, &usable) == 0) {
        SDL_SetWindowPosition(state->window, usable.x + (usable.w - width) / 2, usable.y + (usable.h - height) / 2);
    }
}

void Window::set_bounds(Rect bounds) {
    SDL_SetWindowSize(state->window, bounds.w, bounds.h);
    SDL_SetWindowPosition(state->window, bounds.x, bounds.y);
}

void Window::set_visible(bool on) {
    if (on) {
        SDL_SetHint(SDL_HINT_WINDOW_NO_ACTIVATION_WHEN_SHOWN, "1");
        SDL_ShowWindow(state->window);
    } else {
        SDL_HideWindow(state->window);
    }
}

bool Window::visible() const { return (SDL_GetWindowFlags(state->window) & SDL_WINDOW_SHOWN) != 0; }

void Window::set_fullscreen(bool on) { SDL_SetWindowFullscreen(state->window, on ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0); }

// Uses display 0's horizontal value and cuts the fraction: 120.7 gives 120, while 96.5 is below 97
// and gives 96.
int Window::system_dpi() {
    float horizontal = 0;
    if (SDL_GetDisplayDPI(0, nullptr, &horizontal, nullptr) != 0 || horizontal < 97) {
        return 96;
    }
    return static_cast<int>(horizontal);
}

// SDL keeps one text-input switch for the whole process, so turning it off for one window does so
// for the others.
void Window::text_input(bool on) {
    if (on) {
        SDL_StartTextInput();
    } else {
        SDL_StopTextInput();
    }
}

void Window::begin_paint() {
    SDL_SetRenderDrawColor(state->renderer, 0, 0, 0, 255);
    SDL_RenderClear(state->renderer);
}

void Window::draw_frame(const std::uint32_t *pixels, int width, int height, Rect destination, bool smooth) {
    if (width <= 0 || height <= 0) {
        return;
    }
    // The texture is reused while the frame size holds. If creation fails, frame stays null, so
    // the next paint tries again.
    if (state->frame == nullptr || state->frame_width != width || state->frame_height != height) {
        if (state->frame != nullptr) {
            SDL_DestroyTexture(state->frame);
        }
        // RGB888 ignores the fourth byte, as the frame's pixels mean it.
        state->frame =
            SDL_CreateTexture(state->renderer, SDL_PIXELFORMAT_RGB888, SDL_TEXTUREACCESS_STREAMING, width, height);
        state->frame_width = width;
        state->frame_height = height;
        if (state->frame == nullptr) {
            return;
        }
    }
    SDL_UpdateTexture(state->frame, nullptr, pixels, width * 4);
    SDL_SetTextureScaleMode(state->frame, smooth ? SDL_ScaleModeLinear : SDL_ScaleModeNearest);
    const SDL_Rect dst{destination.x, destination.y, destination.w, destination.h};
    SDL_RenderCopy(state->renderer, state->frame, nullptr, &dst);
}

void Window::draw_surface(int slot_id, const Surface &surface, int x, int y) {
    if (surface.empty()) {
        return;
    }
    // A new slot id gets an empty entry here, which the test below then fills. Alternating sizes
    // in one slot remake the texture on every draw.
    State::Slot &slot = state->slots[slot_id];
    if (slot.texture == nullptr || slot.width != surface.width() || slot.height != surface.height()) {
        if (slot.texture != nullptr) {
            SDL_DestroyTexture(slot.texture);
        }
        slot.texture = SDL_CreateTexture(state->renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING,
                                         surface.width(), surface.height());
        slot.width = surface.width();
        slot.height = surface.height();
        if (slot.texture == nullptr) {
            return;
        }
        // The blend mode belongs to the texture, so it is set again after each remake.
        SDL_SetTextureBlendMode(slot.texture, SDL_BLENDMODE_BLEND);
    }
    SDL_UpdateTexture(slot.texture, nullptr, surface.data(), surface.width() * 4);
    const SDL_Rect dst{x, y, surface.width(), surface.height()};
    SDL_RenderCopy(state->renderer, slot.texture, nullptr, &dst);
}

void Window::end_paint() { SDL_RenderPresent(state->renderer); }

std::uint32_t Window::read_pixel(int x, int y) const {
    std::uint32_t pixel = 0;
    const SDL_Rect r{x, y, 1, 1};
    // One row of one pixel, hence the pitch of 4; the word comes back as 0xAARRGGBB.
    if (SDL_RenderReadPixels(state->renderer, &r, SDL_PIXELFORMAT_ARGB8888, &pixel, 4) != 0) {
        throw std::runtime_error(std::string("Cannot read window pixels: ") + SDL_GetError());
    }
    return pixel;
}

} // namespace orv::platform

// Leak checks of sanitizer builds: memory the window system's own libraries
// keep until the process ends (D-Bus connections of the X11 back end) is theirs,
// not ours. Read only by LeakSanitizer; every program with windows links it.
extern "C" const char *__lsan_default_suppressions();
extern "C" const char *__lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }
