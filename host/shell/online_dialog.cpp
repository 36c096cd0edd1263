/*
 * Model and painting of an online-room panel that sits over the game. Clicks are tested against
 * the rectangles from control(), and a hit button goes through press() to the handler in call_;
 * typed text and backspace edit code_, which is what the join button sends. After a button action
 * refresh() asks the handler for its status again, so status_ comes from that query and not from
 * the action's own answer. draw() uses the same control() rectangles as click(), so what is
 * painted and what reacts stay together.
 */
#include "host/shell/online_dialog.hpp"

#include <algorithm>

#include "host/shell/dialog_style.hpp"

namespace orv {

namespace {

using namespace dialog_style;

// Panel size in pixels at 96 dpi; scaled() converts it, like the other layout numbers, to the
// dialog's dpi.
constexpr int kWidth = 560;
constexpr int kHeight = 430;

constexpr std::uint32_t kButton = 0xFFE1E1E1u;

// The code box enters letters as capitals (Latin-1 letters included).
char16_t upper(char16_t u) {
    if (u >= u'a' && u <= u'z') return static_cast<char16_t>(u - 0x20);
    // Lower and upper case lie 0x20 apart here too: é (0xE9) becomes É (0xC9). 0xF7 is the
    // division sign, not a letter, and 0xDF and 0xFF stay outside the range because their capitals
    // are not 0x20 below them.
    if (u >= 0xE0 && u <= 0xFE && u != 0xF7) return static_cast<char16_t>(u - 0x20);
    return u;
}

} // namespace

// font_ is built with scaled(), which reads dpi_, so dpi_ has to stay declared before font_ in the
// class. A dpi below 96 counts as 96. The handler is already called once here, through refresh().
OnlineDialog::OnlineDialog(Call call, Copy copy, int dpi)
    : call_(std::move(call)), copy_(std::move(copy)), dpi_(std::max(dpi, 96)),
      font_(std::make_unique<platform::Font>("Segoe UI", scaled(15))) {
    refresh();
}

OnlineDialog::~OnlineDialog() = default;

// Integer division truncates: 15 at 144 dpi gives 22, not 22.5.
int OnlineDialog::scaled(int value) const { return value * dpi_ / 96; }
int OnlineDialog::width() const { return scaled(kWidth); }
int OnlineDialog::height() const { return scaled(kHeight); }

// An empty call_ and a handler that returns nullopt end the same way, with the kUnavailable text.
std::u16string OnlineDialog::answer(Action action, std::u16string text) {
    std::optional<std::u16string> result = call_ ? call_(action, std::move(text)) : std::nullopt;
    return result ? std::move(*result) : std::u16string(kUnavailable);
}

void OnlineDialog::refresh() { status_ = answer(Action::status, u""); }

void OnlineDialog::press(Control which) {
    switch (which) {
    case Control::create: (void)answer(Action::host, u""); break;
    case Control::join: (void)answer(Action::join, code_); break;
    case Control::leave: (void)answer(Action::leave, u""); break;
    case Control::copy: {
        // Only a handler's answer is a room code: without one nothing is copied.
        const std::optional<std::u16string> code = call_ ? call_(Action::code, u"") : std::nullopt;
        if (code && !code->empty() && copy_) copy_(*code);
        break;
    }
    // Controls without an action return here and so skip the status refresh below.
    default: return;
    }
    refresh();
}

// Rectangles are relative to the panel's top left corner, caption included. The code box ends 130
// units before the right margin and the join button takes 120 of them, which leaves a gap of 10.
// Any control without a case of its own, such as none, gets the status text area.
platform::Rect OnlineDialog::control(Control which) const {
    const int m = scaled(kMargin);
    const int top = scaled(kCaptionHeight);
    const int client_width = width();
    const int client_height = height() - top;
    const int w = client_width - 2 * m;
    switch (which) {
    case Control::create: return {m, top + scaled(74), scaled(150), scaled(30)};
    case Control::copy: return {m + scaled(160), top + scaled(74), scaled(150), scaled(30)};
    case Control::leave: return {m + scaled(320), top + scaled(74), w - scaled(320), scaled(30)};
    case Control::code: return {m, top + scaled(140), w - scaled(130), scaled(28)};
    case Control::join: return {client_width - m - scaled(120), top + scaled(139), scaled(120), scaled(30)};
    case Control::close: return {width() - top, 0, top, top};
    default: return {m, top + scaled(182), w, client_height - scaled(190)};
    }
}

bool OnlineDialog::click(int x, int y) {
    if (inside(control(Control::close), x, y)) return true;
    // The code box is not in this list: clicking it does nothing, since typed text reaches code_
    // without any focus.
    for (Control which : {Control::create, Control::copy, Control::leave, Control::join}) {
        if (inside(control(which), x, y)) {
            press(which);
            break;
        }
    }
    return false;
}

void OnlineDialog::type(const std::string &utf8) {
    for (char16_t u : platform::utf8_to_utf16(utf8)) {
        // Control characters and DEL are dropped. A character outside the basic plane arrives as
        // two surrogates, which upper() leaves unchanged.
        if (u >= 0x20 && u != 0x7F) code_.push_back(upper(u));
    }
}

void OnlineDialog::key(const platform::WindowEvent &event) {
    if (event.kind == platform::WindowEvent::Kind::key_down && event.key == platform::Key::backspace &&
        !code_.empty()) {
        // A low surrogate (0xDC00 to 0xDFFF) at the end is the second half of a pair, so both
        // units go; removing one would leave half a character in code_.
        const bool pair = code_.size() >= 2 && code_.back() >= 0xDC00 && code_.back() < 0xE000;
        code_.resize(code_.size() - (pair ? 2 : 1));
    }
}

void OnlineDialog::draw(platform::Surface &panel) const {
    panel.reset(width(), height(), kFace);
    panel.frame({0, 0, width(), height()}, kBorder);
    const int caption = scaled(kCaptionHeight);
    panel.fill({1, 1, width() - 2, caption - 1}, kCaptionColour);
    const int line = font_->line_height();
    font_->draw(panel, scaled(8), (caption - line) / 2, font_->ellipsize(kTitle, width() - 2 * caption), kWhite);
    const platform::Rect close = control(Control::close);
    font_->draw(panel, close.x + (close.w - font_->measure(u"\u00D7")) / 2, (caption - line) / 2, u"\u00D7", kWhite);
    const int m = scaled(kMargin);
    const int w = width() - 2 * m;
    const auto paragraph = [&](platform::Rect box, std::u16string_view text) {
        const std::vector<std::u16string> lines = font_->wrap(text, box.w);
        // Only lines that fit whole are drawn: with a line height of 20, a box 50 high shows two
        // lines and the rest is cut.
        for (std::size_t i = 0; i < lines.size() && static_cast<int>(i + 1) * line <= box.h; ++i) {
            font_->draw(panel, box.x, box.y + static_cast<int>(i) * line, lines[i], kInk);
        }
    };
    paragraph({m, caption + scaled(8), w, scaled(60)}, kInstructions);
    paragraph({m, caption + scaled(116), w, scaled(22)}, kCodeLabel);
    const auto button = [&](Control which, const char16_t *label, bool default_button) {
        const platform::Rect r = control(which);
        panel.fill(r, kButton);
        panel.frame(r, default_button ? kDefaultButton : kBorder, default_button ? 2 : 1);
        const std::u16string text = font_->ellipsize(label, r.w - 4);
        font_->draw(panel, r.x + (r.w - font_->measure(text)) / 2, r.y + (r.h - line) / 2, text, kInk);
    };
    button(Control::create, kCreate, false);
    button(Control::copy, kCopy, false);
    button(Control::leave, kLeave, false);
    button(Control::join, kJoin, true);
    const platform::Rect edit = control(Control::code);
    panel.fill(edit, kWhite);
    panel.frame(edit, kBorder);
    // Only the displayed text is shortened; code_ stays complete for joining. The one-pixel caret
    // goes right after the shown text, as editing happens only at the end.
    const std::u16string shown = font_->ellipsize(code_, edit.w - scaled(8));
    const int x = edit.x + scaled(4);
    const int y = edit.y + (edit.h - line) / 2;
    panel.fill({x + font_->measure(shown), y, 1, line}, kInk);
    font_->draw(panel, x, y, shown, kInk);
    paragraph(control(Control::none), status_);
}

} // namespace orv
