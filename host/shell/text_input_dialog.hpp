#pragma once
// The text input dialog of the game window, which stands for the PSP's
// on-screen keyboard: a modal panel titled "Teclado de la PSP" with the
// game's description of the field ("Escribe el texto:" when it gives none),
// one edit line holding the initial text, and the buttons "Aceptar (Intro)"
// and "Cancelar (Esc)". The model is pure: the window feeds it key, text and
// click events and draws it; the outcome (text, accepted) is the window's.
//
// The edit line opens with its whole text selected, so typing replaces it.
// The limit counts UTF-16 units (0: none); a character that does not fit is
// refused whole, never half a surrogate pair. Enter accepts and Escape cancels,
// each only on a first press (a held key's repeats do nothing).

#include <cstdint>
#include <memory>
#include <string>

#include "host/platform/draw.hpp"
#include "host/platform/text.hpp"
#include "host/platform/window.hpp"

namespace orv {

class TextInputDialog {
public:
    enum class Result { none, accepted, cancelled };

    static constexpr const char16_t *kCaption = u"Teclado de la PSP";
    static constexpr const char16_t *kDefaultLabel = u"Escribe el texto:";
    static constexpr const char16_t *kAccept = u"Aceptar (Intro)";
    static constexpr const char16_t *kCancel = u"Cancelar (Esc)";

    // dpi scales the dialog's 96-DPI sizes.
    TextInputDialog(std::u16string title, std::u16string initial, std::uint32_t limit, int dpi = 96);
    ~TextInputDialog();

    Result key(const platform::WindowEvent &event);
    void type(const std::string &utf8);
    // (x, y) relative to the panel's top-left corner.
    Result click(int x, int y) const;

    const std::u16string &label() const { return label_; }
    const std::u16string &text() const { return text_; }
    std::size_t caret() const { return caret_; }
    bool all_selected() const { return all_selected_; }

    // The panel's size and its controls, in pixels at this dialog's DPI.
    int width() const;
    int height() const;
    platform::Rect accept_button() const;
    platform::Rect cancel_button() const;
    platform::Rect close_box() const;
    platform::Rect edit_box() const;
    // Draws the whole panel (opaque) onto a surface of width() x height().
    void draw(platform::Surface &panel) const;

private:
    int scaled(int value) const;
    void erase_selection();
    void insert(std::u16string_view units);

    std::u16string label_;
    std::u16string text_;
    std::uint32_t limit_;
    int dpi_;
    std::size_t caret_;
    bool all_selected_;
    std::unique_ptr<platform::Font> font_;
};

} // namespace orv
