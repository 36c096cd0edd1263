#pragma once
// The online dialog of the game window (F8): "Jugar online (F8) - v0.0.0-boot",
// a panel drawn over the game through which the player would create a room,
// copy its code, leave it, or join a friend's room by code. It does no
// networking itself: every button calls the online handler through `call`,
// and the status line shows the handler's status text, refreshed once a
// second and after every button. Without a handler every call answers
// kUnavailable, and "Copiar código" copies nothing (there is no room code).
//
// The dialog is not modal: the game goes on. While it is open it has the
// keyboard (letters go into the code box, always as capitals; Enter, Escape
// and Tab press nothing); its close box closes it. Pure model: the window
// feeds it events and draws it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/platform/draw.hpp"
#include "host/platform/text.hpp"
#include "host/platform/window.hpp"

namespace orv {

class OnlineDialog {
public:
    enum class Action : int { status = 0, host = 1, join = 2, leave = 3, code = 4 };
    // The handler's answer; nullopt when there is no handler.
    using Call = std::function<std::optional<std::u16string>(Action, std::u16string)>;
    using Copy = std::function<void(const std::u16string &)>;

    static constexpr const char16_t *kTitle = u"Jugar online (F8) - v0.0.0-boot";
    static constexpr const char16_t *kUnavailable = u"El modo online no est\u00e1 disponible en esta ejecuci\u00f3n.";
    static constexpr const char16_t *kInstructions =
        u"Crea una sala y pasa el c\u00f3digo a tu amigo; tu amigo lo escribe abajo y pulsa Unirse. Despu\u00e9s "
        u"entrad los dos en \u3064\u3046\u3057\u3093! (Local) dentro del juego: uno crea la banda y el otro se une.";
    static constexpr const char16_t *kCreate = u"Crear sala";
    static constexpr const char16_t *kCopy = u"Copiar c\u00f3digo";
    static constexpr const char16_t *kLeave = u"Salir de la sala";
    static constexpr const char16_t *kCodeLabel = u"C\u00f3digo de la sala de tu amigo:";
    static constexpr const char16_t *kJoin = u"Unirse";

    enum class Control { none, create, copy, leave, join, code, close };

    OnlineDialog(Call call, Copy copy, int dpi = 96);
    ~OnlineDialog();

    // status := the handler's status text (kUnavailable without one).
    void refresh();
    // (x, y) relative to the panel; true when the dialog is to close.
    bool click(int x, int y);
    void press(Control control);
    void type(const std::string &utf8);
    void key(const platform::WindowEvent &event);

    const std::u16string &status() const { return status_; }
    const std::u16string &code() const { return code_; }

    int width() const;
    int height() const;
    platform::Rect control(Control which) const;
    void draw(platform::Surface &panel) const;

private:
    int scaled(int value) const;
    std::u16string answer(Action action, std::u16string text);

    Call call_;
    Copy copy_;
    int dpi_;
    std::u16string status_;
    std::u16string code_;
    std::unique_ptr<platform::Font> font_;
};

} // namespace orv
