/*
 * Keeps one line of UTF-16 text with a caret and an all-or-nothing selection, and paints it as a
 * small panel. Typed text passes through type and insert, while key edits the text directly or
 * moves the caret. Accepting and cancelling only return a Result and leave the text as it is, for
 * the caller to read. The rectangle methods serve both click and draw, which keeps the hit areas
 * and the painted controls in step. Positions count from the panel's top-left corner, caption
 * included.
 */
#include "host/shell/text_input_dialog.hpp"

#include <algorithm>

#include "host/shell/dialog_style.hpp"

namespace orv {

namespace {

using namespace dialog_style;

constexpr int kWidth = 460;
constexpr int kHeight = 150;

constexpr std::uint32_t kSelection = 0xFF3399FFu;

bool high_surrogate(char16_t u) { return u >= 0xD800 && u < 0xDC00; }
bool low_surrogate(char16_t u) { return u >= 0xDC00 && u < 0xE000; }

} // namespace

// Members are initialised in the header's order: caret_ reads text_, and the font size reads dpi_
// through scaled, so text_ and dpi_ must stay declared ahead of them. A dpi under 96 is raised to
// 96. The limit is not applied to the initial text, only to what insert adds.
TextInputDialog::TextInputDialog(std::u16string title, std::u16string initial, std::uint32_t limit, int dpi)
    : label_(title.empty() ? std::u16string(kDefaultLabel) : std::move(title)), text_(std::move(initial)),
      limit_(limit), dpi_(std::max(dpi, 96)), caret_(text_.size()), all_selected_(true),
      font_(std::make_unique<platform::Font>("Segoe UI", scaled(15))) {}

TextInputDialog::~TextInputDialog() = default;

// Multiplies before dividing and drops the fraction: at 144 DPI, scaled(15) is 2160 / 96 = 22.
int TextInputDialog::scaled(int value) const { return value * dpi_ / 96; }

int TextInputDialog::width() const { return scaled(kWidth); }
int TextInputDialog::height() const { return scaled(kHeight); }

// Controls sit in the client area below the caption, placed as the dialog's
// 96-DPI layout gives them.
platform::Rect TextInputDialog::edit_box() const {
    const int client_width = width();
    return {scaled(kMargin), scaled(kCaptionHeight) + scaled(38), client_width - 2 * scaled(kMargin), scaled(28)};
}

platform::Rect TextInputDialog::accept_button() const {
    const int client_height = height() - scaled(kCaptionHeight);
    // The caption height cancels out, so the top is height() - scaled(42), or 150 - 42 = 108 at 96
    // DPI. There the button's right edge lies 250 - 130 = 120 pixels from the right margin, which
    // leaves a gap of 8 before the 112-pixel cancel button.
    return {width() - scaled(250) - scaled(kMargin), scaled(kCaptionHeight) + client_height - scaled(42), scaled(130),
            scaled(30)};
}

platform::Rect TextInputDialog::cancel_button() const {
    const int client_height = height() - scaled(kCaptionHeight);
    return {width() - scaled(112) - scaled(kMargin), scaled(kCaptionHeight) + client_height - scaled(42), scaled(112),
            scaled(30)};
}

platform::Rect TextInputDialog::close_box() const {
    return {width() - scaled(kCaptionHeight), 0, scaled(kCaptionHeight), scaled(kCaptionHeight)};
}

// The selection covers the whole text or nothing, so erasing it empties the line. Without a
// selection this does nothing, which lets insert call it every time.
void TextInputDialog::erase_selection() {
    if (all_selected_) {
        text_.clear();
        caret_ = 0;
        all_selected_ = false;
    }
}

// Adds one character at a time and stops at the first that does not fit; those already added stay
// and the rest are dropped. With limit 5 and "abcd" unselected, a surrogate pair would need 4 + 2
// = 6 units, so it is refused. A selection is erased first and so frees its room.
void TextInputDialog::insert(std::u16string_view units) {
    erase_selection();
    std::size_t i = 0;
    while (i < units.size()) {
        // A surrogate without its partner counts as a character of one unit.
        const std::size_t n = high_surrogate(units[i]) && i + 1 < units.size() && low_surrogate(units[i + 1]) ? 2 : 1;
        if (limit_ != 0 && text_.size() + n > limit_) {
            break;
        }
        text_.insert(caret_, units.substr(i, n));
        caret_ += n;
        i += n;
    }
}

void TextInputDialog::type(const std::string &utf8) {
    std::u16string units = platform::utf8_to_utf16(utf8);
    // Control characters come as keys, never as text.
    std::erase_if(units, [](char16_t u) { return u < 0x20 || u == 0x7F; });
    // insert erases the selection even for empty input, so without this check a lone control
    // character would wipe a selected text.
    if (!units.empty()) {
        insert(units);
    }
}

TextInputDialog::Result TextInputDialog::key(const platform::WindowEvent &event) {
    using platform::Key;
    if (event.kind != platform::WindowEvent::Kind::key_down) {
        return Result::none;
    }
    // Needs at > 0, since at - 1 would wrap round at zero; both callers test the caret first.
    auto step_back = [this](std::size_t at) {
        return at >= 2 && low_surrogate(text_[at - 1]) && high_surrogate(text_[at - 2]) ? at - 2 : at - 1;
    };
    // Needs at < text_.size(), or the result would lie past the end of the text.
    auto step_forward = [this](std::size_t at) {
        return at + 1 < text_.size() && high_surrogate(text_[at]) && low_surrogate(text_[at + 1]) ? at + 2 : at + 1;
    };
    switch (event.key) {
    case Key::enter: return event.repeat ? Result::none : Result::accepted;
    case Key::escape: return event.repeat ? Result::none : Result::cancelled;
    case Key::backspace:
        if (all_selected_) {
            erase_selection();
        } else if (caret_ > 0) {
            const std::size_t from = step_back(caret_);
            text_.erase(from, caret_ - from);
            caret_ = from;
        }
        break;
    case Key::del:
        if (all_selected_) {
            erase_selection();
        } else if (caret_ < text_.size()) {
            // The caret stays put, as the text after it moves up to meet it.
            text_.erase(caret_, step_forward(caret_) - caret_);
        }
        break;
    case Key::left:
        if (all_selected_) {
            caret_ = 0;
        } else if (caret_ > 0) {
            caret_ = step_back(caret_);
        }
        all_selected_ = false;
        break;
    case Key::right:
        // While the text is selected the caret still stands at the end, where the constructor put
        // it, because every edit or move clears the selection. Dropping the selection is therefore
        // enough here.
        if (!all_selected_ && caret_ < text_.size()) {
            caret_ = step_forward(caret_);
        }
        all_selected_ = false;
        break;
    case Key::home:
        caret_ = 0;
        all_selected_ = false;
        break;
    case Key::end:
        caret_ = text_.size();
        all_selected_ = false;
        break;
    default: break;
    }
    return Result::none;
}

// The close box counts as cancel. A click in the edit line gives none and does not move the caret.
TextInputDialog::Result TextInputDialog::click(int x, int y) const {
    if (inside(accept_button(), x, y)) {
        return Result::accepted;
    }
    if (inside(cancel_button(), x, y) || inside(close_box(), x, y)) {
        return Result::cancelled;
    }
    return Result::none;
}

void TextInputDialog::draw(platform::Surface &panel) const {
    panel.reset(width(), height(), kFace);
    panel.frame({0, 0, width(), height()}, kBorder);
    const int caption = scaled(kCaptionHeight);
    // Starts one pixel in from the left, top and right, so the border just drawn stays visible.
    panel.fill({1, 1, width() - 2, caption - 1}, kCaptionColour);
    const int line = font_->line_height();
    font_->draw(panel, scaled(8), (caption - line) / 2, kCaption, kWhite);
    const platform::Rect close = close_box();
    font_->draw(panel, close.x + (close.w - font_->measure(u"\u00D7")) / 2, (caption - line) / 2, u"\u00D7", kWhite);

    const int m = scaled(kMargin);
    const std::u16string shown_label = font_->ellipsize(label_, width() - 2 * m);
    font_->draw(panel, m, caption + scaled(10) + (scaled(22) - line) / 2, shown_label, kInk);

    const platform::Rect edit = edit_box();
    panel.fill(edit, kWhite);
    panel.frame(edit, kBorder);
    const int pad = scaled(4);
    const int room = edit.w - 2 * pad;
    // Scrolled so the caret stays in view, as an auto-scrolling edit line.
    const int caret_x = font_->measure(std::u16string_view(text_).substr(0, caret_));
    // The + 1 keeps a column for the one-pixel caret: with room 100 and caret_x 130, scroll is 31
    // and the caret lands at 99, the last visible column. Text that fits is not scrolled.
    const int scroll = std::max(0, caret_x - room + 1);
    // The text goes onto a surface of its own, as wide as the room, so scrolled text cannot cover
    // the padding or the frame when it is copied back.
    platform::Surface inner(room, edit.h - 2, kWhite);
    const int text_y = (inner.height() - line) / 2;
    // An empty text takes the other branch even while selected, so the caret still shows.
    if (all_selected_ && !text_.empty()) {
        inner.fill({-scroll, text_y, font_->measure(text_), line}, kSelection);
        font_->draw(inner, -scroll, text_y, text_, kWhite);
    } else {
        font_->draw(inner, -scroll, text_y, text_, kInk);
        inner.fill({caret_x - scroll, text_y, 1, line}, kInk);
    }
    panel.blit(inner, edit.x + pad, edit.y + 1);

    const auto button = [&](const platform::Rect &r, const char16_t *label, bool default_button) {
        panel.fill(r, 0xFFE1E1E1u);
        panel.frame(r, default_button ? kDefaultButton : kBorder, default_button ? 2 : 1);
        // Leaves two pixels on each side, the thickness of the default button's frame.
        const std::u16string text = font_->ellipsize(label, r.w - 4);
        font_->draw(panel, r.x + (r.w - font_->measure(text)) / 2, r.y + (r.h - line) / 2, text, kInk);
    };
    button(accept_button(), kAccept, true);
    button(cancel_button(), kCancel, false);
}

} // namespace orv
