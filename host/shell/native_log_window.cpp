/*
 * Shows the tail of a growing log file in its own window. A timer calls refresh, which reads the
 * tail through read_log_tail, hands it to LogView to split into lines, and repaints. The window,
 * font, surface and view are used on the UI thread; calls from other threads are posted there or
 * wait for it. A shared token tells posted tasks whether the object still exists.
 */
#include "host/shell/native_log_window.hpp"

#include <algorithm>
#include <fstream>

#include "host/platform/key_map.hpp"

namespace orv {

namespace {

constexpr int kRefreshTimer = 1;
constexpr int kSlot = 0;
constexpr std::uint32_t kInk = 0xFF000000u;
constexpr std::uint32_t kPaper = 0xFFFFFFFFu;

} // namespace

// last_size carries the state between calls: start it at -1 so that even an empty file is read
// once. A file rewritten to exactly the same size is not noticed.
std::optional<std::string> read_log_tail(const std::filesystem::path &file, std::int64_t &last_size) {
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    if (!in) return std::nullopt;
    const std::int64_t size = static_cast<std::int64_t>(in.tellg());
    if (size < 0 || size == last_size) return std::nullopt;
    last_size = size;
    // A file of 200000 bytes is read from offset 68928.
    const std::int64_t start = size > NativeLogWindow::kTailBytes ? size - NativeLogWindow::kTailBytes : 0;
    in.seekg(start);
    std::string bytes(static_cast<std::size_t>(size - start), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The file may shrink between measuring and reading, so only the bytes actually delivered are
    // kept.
    bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    if (size > NativeLogWindow::kTailBytes) {
        const std::size_t feed = bytes.find('\n');
        // Drops the partial first line. A tail without any line feed is kept whole.
        if (feed != std::string::npos) bytes.erase(0, feed + 1);
    }
    return bytes;
}

LogView::LogView() : lines_{kWaiting} {}

// The largest useful first line: 100 lines with 30 visible give 70, and a text that fits gives 0.
int LogView::last_first() const { return std::max(static_cast<int>(lines_.size()) - visible_, 0); }

void LogView::set_text(std::string_view utf8) {
    lines_.clear();
    const std::u16string text = platform::utf8_to_utf16(utf8);
    std::size_t begin = 0;
    // The bound is inclusive so that the text after the last line feed is added too: "a\nb\n"
    // gives "a", "b" and an empty line. Empty text gives one empty line, so the list is not left
    // empty.
    while (begin <= text.size()) {
        std::size_t end = text.find(u'\n', begin);
        if (end == std::u16string::npos) end = text.size();
        std::u16string line = text.substr(begin, end - begin);
        if (!line.empty() && line.back() == u'\r') line.pop_back();
        lines_.push_back(std::move(line));
        begin = end + 1;
    }
    // The line after the last line feed is empty: the caret's line.
    if (following_) {
        first_ = last_first();
    } else {
        // A shorter text could leave the position past its end, so it is pulled back.
        first_ = std::min(first_, last_first());
    }
}

void LogView::scroll(int lines) {
    first_ = std::clamp(first_ + lines, 0, last_first());
    // Reaching the end turns following on and leaving it turns following off. With a last position
    // of 70, scroll(-1) moves to 69 and stops following; scroll(5) then clamps to 70 and resumes.
    // A text that fits keeps following.
    following_ = first_ == last_first();
}

void LogView::to_end() {
    first_ = last_first();
    following_ = true;
}

void LogView::set_visible_lines(int count) {
    // At least one line keeps last_first within the list even for a tiny window.
    visible_ = std::max(count, 1);
    if (following_) {
        first_ = last_first();
    } else {
        first_ = std::min(first_, last_first());
    }
}

std::atomic<NativeLogWindow *> &NativeLogWindow::active_() {
    static std::atomic<NativeLogWindow *> active{nullptr};
    return active;
}

NativeLogWindow::NativeLogWindow(std::filesystem::path path, bool visible)
    : path_(std::move(path)), visible_(visible), alive_(std::make_shared<NativeLogWindow *>(this)) {
    try {
        // The task holds the token rather than this, because the object may be destroyed before
        // the task runs. If post throws, ui_ stays false and the other methods return early.
        platform::UiThread::instance().post([token = alive_] {
            if (NativeLogWindow *self = *token) self->create();
        });
        ui_ = true;
    } catch (const std::runtime_error &) {
        // No window system: the run goes on without a log window.
    }
}

void toggle_active_log_window() {
    if (NativeLogWindow *log = NativeLogWindow::active_().load()) log->toggle();
}

NativeLogWindow::~NativeLogWindow() {
    if (!ui_) return;
    // Teardown runs on the UI thread and waits, so no listener or posted task can be midway
    // through using the members. Clearing the token first turns tasks still queued into no-ops.
    platform::UiThread::instance().call([this] {
        *alive_ = nullptr;
        NativeLogWindow *self = this;
        // Clears the global pointer only if it still names this window, leaving a newer one
        // registered.
        active_().compare_exchange_strong(self, nullptr);
        // Needs the window's id, so it comes before the window is released.
        if (window_) platform::UiThread::instance().unlisten(window_->id());
        handle.store(0);
        window_.reset();
        font_.reset();
    });
}

void NativeLogWindow::create() {
    try {
        platform::Window::Options options;
        options.title = kTitle;
        options.width = 800;
        options.height = 460;
        options.start_hidden = true;
        window_ = std::make_unique<platform::Window>(options);
    } catch (const std::runtime_error &) {
        // No log window: F2 and the menu row do nothing.
        return;
    }
    try {
        font_ = std::make_unique<platform::Font>("Consolas", 14);
    } catch (const std::runtime_error &) {
        // Without a font the view stays blank.
    }
    platform::UiThread &ui = platform::UiThread::instance();
    const std::uint32_t id = window_->id();
    ui.listen(id, [this](const platform::WindowEvent &event) { handle_event(event); });
    ui.add_timer(id, kRefreshTimer, 300);
    handle.store(id);
    // Registered only once the window exists, so a toggle finds nothing to act on if creation
    // failed.
    active_().store(this);
    // Loads the text before the window is shown, so its first picture already has the log.
    refresh();
    if (visible_) window_->set_visible(true);
    paint();
}

void NativeLogWindow::toggle() {
    if (!ui_) return;
    // The window pointer is checked inside the task, since creation may have failed.
    platform::UiThread::instance().post([token = alive_] {
        NativeLogWindow *self = *token;
        if (self == nullptr || !self->window_) return;
        self->window_->set_visible(!self->window_->visible());
        self->paint();
    });
}

bool NativeLogWindow::shown() const {
    bool on = false;
    if (!ui_) return false;
    platform::UiThread::instance().call([&] { on = window_ && window_->visible(); });
    return on;
}

// Copies the view on the UI thread, so the caller gets a consistent snapshot rather than a
// reference to changing state.
LogView NativeLogWindow::view() const {
    LogView copy;
    if (!ui_) return copy;
    platform::UiThread::instance().call([&] { copy = view_; });
    return copy;
}

void NativeLogWindow::refresh() {
    if (!ui_) return;
    // Reruns itself on the UI thread, as last_size_ and the view are touched there.
    if (!platform::UiThread::instance().on_ui_thread()) {
        platform::UiThread::instance().call([this] { refresh(); });
        return;
    }
    if (const std::optional<std::string> tail = read_log_tail(path_, last_size_)) {
        view_.set_text(*tail);
        paint();
    }
}

void NativeLogWindow::handle_event(const platform::WindowEvent &event) {
    using Kind = platform::WindowEvent::Kind;
    switch (event.kind) {
    case Kind::close:
        // Closing only hides.
        if (window_) window_->set_visible(false);
        return;
    case Kind::timer: refresh(); return;
    case Kind::key_down: {
        // A page is one line less than fits, so one line of context remains: a height of 460 with
        // 16-pixel lines gives 28 - 1 = 27. The height is that of the last painted surface.
        const int page = std::max(surface_.height() / std::max(font_ ? font_->line_height() : 16, 1) - 1, 1);
        switch (platform::virtual_key(event.keycode)) {
        case 0x26: view_.scroll(-1); break;
        case 0x28: view_.scroll(1); break;
        case 0x21: view_.scroll(-page); break;
        case 0x22: view_.scroll(page); break;
        // Moving back by the whole line count is clamped to the first line.
        case 0x24: view_.scroll(-static_cast<int>(view_.lines().size())); break;
        case 0x23: view_.to_end(); break;
        default: return;
        }
        paint();
        return;
    }
    case Kind::resized:
    case Kind::exposed: paint(); return;
    default: return;
    }
}

void NativeLogWindow::paint() {
    if (!window_) return;
    int cw = 0;
    int ch = 0;
    window_->client_size(cw, ch);
    if (cw < 1 || ch < 1) return;
    const int line_height = font_ ? std::max(font_->line_height(), 1) : 16;
    // Must precede the drawing loop, since a new height can move the first visible line.
    view_.set_visible_lines(ch / line_height);
    surface_.reset(cw, ch, kPaper);
    if (font_) {
        const std::vector<std::u16string> &lines = view_.lines();
        // Stops on the pixel height, not the line count, so a partly visible bottom line is drawn
        // as well.
        for (int i = view_.first_line(), y = 0; i < static_cast<int>(lines.size()) && y < ch; ++i, y += line_height) {
            font_->draw(surface_, 4, y, lines[static_cast<std::size_t>(i)], kInk);
        }
    }
    window_->begin_paint();
    window_->draw_surface(kSlot, surface_, 0, 0);
    window_->end_paint();
}

} // namespace orv
