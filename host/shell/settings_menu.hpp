#pragma once
// The settings menu that the game window draws in place of the game while
// `EncorePreferences::menu_open` is set (guest time stands still and the game
// reads a neutral pad meanwhile). Four sections (graphics, sound, controls,
// system) of rows, each a label and a value; Left, Right, Enter, clicks and the
// pad change them. Changes of sections 0 and 1 go to the preference atomics at
// once and are saved; bindings are written into the bindings file
// (write_binding, one rewrite per change) and take effect at the next start,
// while the menu already shows them (it reads the file).
//
// Everything runs on the UI thread. The menu reaches the game window through
// `Host`, so that it can be driven and tested without one. It is drawn in a
// logical 1280 x 720 space scaled into the client area, with one font per
// character height kept for the menu's life.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/platform/draw.hpp"
#include "host/platform/text.hpp"
#include "host/shell/bindings.hpp"

namespace orv {

class NativeWindow;

class EncoreSettingsMenu {
public:
    struct Screen {
        platform::Rect monitor_rect;
        platform::Rect work_rect;
        std::u16string name;
    };
    // Pixels 0xAARRGGBB (bytes B, G, R, A), rows top to bottom.
    struct Art {
        std::vector<std::uint32_t> pixels;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        bool empty() const { return pixels.empty(); }
    };
    // What the menu asks of the game window; empty functions do nothing.
    struct Host {
        std::function<void()> invalidate;
        std::function<void(bool)> request_fullscreen;
        // Client rectangle in virtual-screen coordinates.
        std::function<void(platform::Rect)> place;
        std::function<void()> toggle_log;
        std::function<bool()> foreground;
        std::function<std::vector<Screen>()> screens;
        std::function<std::uint32_t()> read_pad;
    };

    static constexpr std::array<const char16_t *, 4> sections_ = {u"Graficos", u"Som", u"Controles", u"Sistema"};
    static constexpr std::array<const char *, 5> profiles_ = {"keyboard", "xbox", "playstation", "nintendo", "generic"};
    static constexpr std::array<const char *, 8> actions_ = {"circle", "cross", "square", "triangle",
                                                             "l",      "r",     "start",  "select"};
    static constexpr std::array<const char16_t *, 5> profile_labels_ = {
        u"Teclado", u"Xbox / XInput", u"PlayStation / HID", u"Nintendo / HID", u"Generico / HID"};
    static constexpr std::array<const char16_t *, 8> action_labels_ = {
        u"Circulo / confirmar", u"Cruz", u"Quadrado", u"Triangulo", u"L", u"R", u"Start", u"Select"};
    static const std::array<std::array<const char *, 8>, 5> defaults_;

    static constexpr const char16_t *kSaved = u"Configuracoes salvas automaticamente.";
    static constexpr const char16_t *kSaveFailed = u"Nao foi possivel salvar as configuracoes.";
    static constexpr const char16_t *kBound = u"Mapeamento salvo. Aplicado na proxima abertura do jogo.";
    static constexpr const char16_t *kBindFailed = u"Nao foi possivel salvar o mapeamento.";
    static constexpr const char16_t *kCapturing = u"Pressione uma tecla...";

    explicit EncoreSettingsMenu(Host host = {});
    ~EncoreSettingsMenu();
    EncoreSettingsMenu(const EncoreSettingsMenu &) = delete;
    EncoreSettingsMenu &operator=(const EncoreSettingsMenu &) = delete;

    void set_host(Host host) { host_ = std::move(host); }

    void toggle();
    // Virtual-key numbers (key_map.hpp); false when the menu is closed.
    bool key(std::uint32_t virtual_key);
    // Client coordinates in a client area of cw x ch; false when closed.
    bool click(int x, int y, int client_width, int client_height);
    void poll_pad();
    // Paints the whole client area (the surface's size).
    void draw(platform::Surface &surface);
    // Rebuilds the monitor list and places the window on the preferred monitor.
    void apply_screen();

    std::pair<std::u16string, std::u16string> entry(int row) const;
    void change(int delta);
    std::string binding(int action) const;
    void bind(int action, const std::string &name);
    int row_count() const;

    // Where a picture of w x h goes in the art panel's box at (x, y) of height
    // box_height (262 wide), in logical coordinates.
    static platform::Rect fit_picture(std::uint32_t w, std::uint32_t h, int box_x, int box_y, int box_height);
    // The window's client rectangle on a screen for a window size index.
    static platform::Rect placement(const Screen &screen, int window_size, bool fullscreen);
    // The key name a capture binds for a virtual key ("?" when it has none).
    static std::string capture_name(std::uint32_t virtual_key);
    // Decodes a PNG picture into menu pixels; empty when it cannot.
    static Art load_picture(const std::filesystem::path &file);

    int section = 0;
    int row = 0;
    int profile = 0;
    int capture = -1;
    bool sidebar = false;
    std::uint32_t pad_previous = 0;
    std::u16string status;
    std::vector<Screen> screens;
    Art cover_art;
    Art disc_art;
    bool art_loaded = false;

private:
    void open_or_close();
    void rebuild_screens();
    void save_preferences();
    void invalidate();
    void load_art();
    platform::Font *font(int pixel_height);

    Host host_;
    std::map<int, std::unique_ptr<platform::Font>> fonts_;
};

// Installs the menu at the game window's hooks (WindowHooks): F1 toggles it,
// keys, clicks, paints and the pad timer reach it, and the window's placement
// goes through apply_screen. Removed again by the destructor.
class SettingsMenuAttachment {
public:
    explicit SettingsMenuAttachment(EncoreSettingsMenu &menu);
    ~SettingsMenuAttachment();
    SettingsMenuAttachment(const SettingsMenuAttachment &) = delete;
    SettingsMenuAttachment &operator=(const SettingsMenuAttachment &) = delete;

private:
    EncoreSettingsMenu &menu_;
    NativeWindow *window_ = nullptr;
};

} // namespace orv
