/*
 * Holds the game's frame buffer settings and decides when a frame goes to the host window. A
 * buffer passed to set_buffer is shown at once or queued; update shows a queued one at a later
 * vblank, and with the latch on it waits for the next buffer or for the third update that sees a
 * new vblank. Vblanks are computed from a base time, a base count and a rate. Without a window,
 * frames are still counted and text input is answered at once.
 */
#include "host/graphics/native_display.hpp"

#include <chrono>
#include <stdexcept>

namespace orv {

namespace {

constexpr std::uint64_t kVblankPeriodScale = 1001000; // 1.001 s in µs: 60 per this period is 59.94 Hz

std::uint32_t bytes_per_pixel(std::uint32_t format) { return format == 3 ? 4u : 2u; }

} // namespace

NativeDisplay::NativeDisplay(strata::GuestMemory &memory_, bool windowed_) : memory(memory_), windowed(windowed_) {}

NativeDisplay::~NativeDisplay() {
    text_input_result.reset();
    present_hook = nullptr;
    window.reset();
    online_handler = nullptr;
}

std::uint32_t NativeDisplay::set_mode(std::uint32_t mode_, std::uint32_t width_, std::uint32_t height_) {
    if (mode_ != 0 || width_ != 480 || height_ != 272) {
        return kErrorInvalidArgument;
    }
    mode = mode_;
    width = width_;
    height = height_;
    // The window is made by the first accepted call and kept by later ones; until then present
    // only counts frames.
    if (windowed && !window) {
        window = std::make_unique<NativeWindow>();
        if (online_handler) {
            window->set_online_handler(online_handler);
        }
    }
    return 0;
}

std::uint32_t NativeDisplay::set_buffer(std::uint32_t address, std::uint32_t stride, std::uint32_t format,
                                        std::uint32_t sync) {
    if (sync > 1 || format > 3) {
        return kErrorInvalidArgument;
    }
    if (address != 0) {
        // The stride must be a power of two, so with a width of 480 only 512 and 1024 pass.
        // Address 0 skips these checks and is never presented as a fresh frame.
        if (address % 16 != 0 || stride < width || stride > 1024 || (stride & (stride - 1)) != 0) {
            return kErrorInvalidMode;
        }
        const std::uint64_t bytes = std::uint64_t{stride} * height * bytes_per_pixel(format);
        if (!memory.contains(address, bytes)) {
            return kErrorInvalidPointer;
        }
    }
    // With the latch on, the waiting frame is shown before it is replaced, so none is lost.
    // Without it, a newer buffer simply replaces a queued one.
    if (latch && has_pending) {
        latch_count = 0;
        show_pending();
    }
    pending = {address, stride, format, input_time_us};
    if (sync == 0 && !latch) {
        current = pending;
        has_pending = false;
        present(current.address != 0);
    } else {
        has_pending = true;
    }
    return 0;
}

void NativeDisplay::show_pending() {
    if (!has_pending) {
        return;
    }
    current = pending;
    has_pending = false;
    present(current.address != 0);
}

void NativeDisplay::update(std::uint64_t now_us) {
    const std::uint64_t v = vblank_count(now_us);
    // Several vblanks passed since the last call count as one here.
    if (v > last_vblank) {
        last_vblank = v;
        if (latch) {
            if (has_pending && ++latch_count >= 3) {
                latch_count = 0;
                show_pending();
            }
        } else {
            const bool fresh = has_pending && pending.address != 0;
            if (has_pending) {
                current = pending;
                has_pending = false;
            }
            present(fresh);
        }
    }
    if (now_us >= fps_window_us + 1000000) {
        // Dividing by the time really elapsed keeps a late call from inflating the rate: 45 frames
        // in 1.5 s give 30.
        game_fps = static_cast<double>(submitted_frames - fps_window_frames) * 1000000.0 /
                   static_cast<double>(now_us - fps_window_us);
        fps_window_us = now_us;
        fps_window_frames = submitted_frames;
        game_fps_valid = true;
    }
}

void NativeDisplay::present(bool fresh) {
    if (fresh) {
        ++submitted_frames;
    }
    if (!window) {
        return;
    }
    // The counter moves only for repeats, and every fourth one goes on; fresh frames always do.
    if (!fresh && ++repeat_count % 4 != 0) {
        return;
    }
    if (present_hook) {
        present_hook(current, fresh);
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::uint32_t> pixels;
    pixels_into(current, pixels);
    window->present(std::move(pixels), width, height, fresh, fresh ? current.time : 0);
    const auto spent = std::chrono::steady_clock::now() - start;
    present_us.fetch_add(
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(spent).count()));
}

std::uint64_t NativeDisplay::vblank_count(std::uint64_t t) const {
    if (t < vblank_base_us) {
        return vblank_base_count;
    }
    // Rounds down: at rate 60, 16683 µs after the base is still 0 vblanks and 16684 µs is 1.
    return vblank_base_count + (t - vblank_base_us) * vblank_rate / kVblankPeriodScale;
}

std::uint64_t NativeDisplay::vblank_time(std::uint64_t n) const {
    if (n <= vblank_base_count) {
        return vblank_base_us;
    }
    const std::uint64_t scaled = (n - vblank_base_count) * kVblankPeriodScale;
    // Rounds up so that vblank_count at the returned time has reached n; at rate 60 the first
    // vblank is at 16684 µs, where 16683 would still count 0.
    return vblank_base_us + (scaled + vblank_rate - 1) / vblank_rate;
}

std::uint64_t NativeDisplay::until_vblank(std::uint64_t now_us, std::uint32_t count) const {
    if (static_cast<std::int32_t>(count) <= 0) {
        throw std::invalid_argument("Vblank count must be positive");
    }
    // A count of 1 means the next vblank, which may be less than a full period away.
    const std::uint64_t target = vblank_count(now_us) + count;
    return vblank_time(target) - now_us;
}

void NativeDisplay::set_vblank_rate(std::uint32_t rate, std::uint64_t now_us) {
    if (now_us >= vblank_base_us) {
        // The count so far must be taken with the old base and rate, or it would jump. The period
        // in progress starts anew at now_us.
        vblank_base_count = vblank_count(now_us);
    }
    vblank_base_us = now_us;
    vblank_rate = rate;
}

void NativeDisplay::apply_logic_rate(std::uint32_t logic_fps, std::uint64_t now_us) {
    set_vblank_rate(logic_fps == 30 ? 60 : logic_fps * 2, now_us);
    apply_latch(logic_fps);
}

void NativeDisplay::apply_latch(std::uint32_t logic_fps) {
    // The queued frame is shown before the latch goes off; otherwise an unsynced set_buffer could
    // replace it unseen.
    if (logic_fps == 30 && latch && has_pending) {
        latch_count = 0;
        show_pending();
    }
    latch = logic_fps != 30;
}

void NativeDisplay::begin_text_input(std::u16string title, std::u16string initial, std::uint32_t max_length) {
    if (window) {
        window->begin_text_input(std::move(title), std::move(initial), max_length);
        return;
    }
    text_input_result = TextInputResult{std::move(initial), false};
}

std::optional<NativeDisplay::TextInputResult> NativeDisplay::take_text_input() {
    if (window) {
        std::optional<NativeWindow::TextOutcome> outcome = window->take_text_input();
        if (!outcome) {
            return std::nullopt;
        }
        return TextInputResult{std::move(outcome->text), outcome->accepted};
    }
    std::optional<TextInputResult> result = std::move(text_input_result);
    // Moving from an optional leaves it engaged, so without this reset the next call would return
    // an outcome again.
    text_input_result.reset();
    return result;
}

std::optional<std::string> NativeDisplay::window_stop_reason() const {
    if (window && window->closed.load()) {
        return std::string(NativeWindow::kClosedStopReason);
    }
    return std::nullopt;
}

} // namespace orv
