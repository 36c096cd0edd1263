/*
 * Turns keys, clicks and pad presses into changes of shared settings, and paints the result as a
 * full-window menu. Keys, clicks and translated pad presses end up in change(), which acts on the
 * current section and row; entry() reads the same pair back as the label and value that draw()
 * shows. Row layout exists twice, as numbers in click() and in draw(), and the two must stay in
 * step. The attachment at the end connects the menu to the window: it fills the Host callbacks
 * first and then the window hooks, and its destructor clears the hooks.
 */
#include "host/shell/settings_menu.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "host/platform/displays.hpp"
#include "host/platform/key_map.hpp"
#include "host/platform/png.hpp"
#include "host/shell/input.hpp"
#include "host/shell/native_window.hpp"
#include "host/shell/settings.hpp"

namespace orv {

// Rows follow the order of profiles_ and columns the order of actions_, so reordering either list
// silently changes the defaults. Profile 1 with action 0 (circle) gives "A". binding() falls back
// to this table when the bindings file has no entry.
const std::array<std::array<const char *, 8>, 5> EncoreSettingsMenu::defaults_ = {{
    {"X", "Z", "A", "S", "Q", "W", "ENTER", "BACKSPACE"},
    {"A", "B", "X", "Y", "LB", "RB", "MENU", "VIEW"},
    {"CIRCLE", "CROSS", "SQUARE", "TRIANGLE", "L1", "R1", "OPTIONS", "SHARE"},
    {"A", "B", "Y", "X", "L", "R", "PLUS", "MINUS"},
    {"3", "2", "1", "4", "5", "6", "10", "9"},
}};

namespace {

// These are the Windows virtual-key codes. Pad buttons are translated into them too, so that key()
// is the one place that handles navigation.
constexpr std::uint32_t kTab = 0x09;
constexpr std::uint32_t kEnter = 0x0D;
constexpr std::uint32_t kEscape = 0x1B;
constexpr std::uint32_t kPageUp = 0x21;
constexpr std::uint32_t kPageDown = 0x22;
constexpr std::uint32_t kLeft = 0x25;
constexpr std::uint32_t kUp = 0x26;
constexpr std::uint32_t kRight = 0x27;
constexpr std::uint32_t kDown = 0x28;

// One count per section, and each must agree with the cases in entry() and change(). The controls
// section has 9: the profile row plus the eight actions.
constexpr int kRowCounts[] = {6, 6, 9, 2};
// Clicks in the rows reach down to these logical heights.
constexpr int kClickLimits[] = {436, 436, 583, 240};

// Indexed by the window_size preference, so the order has to match kWindowSizes, which placement()
// reads with the same index.
constexpr const char16_t *kWindowSizeNames[] = {u"960 x 544", u"1280 x 720 (16:9)", u"1600 x 900 (16:9)",
                                                u"1920 x 1080 (16:9)"};
constexpr const char16_t *kAspectNames[] = {u"Original PSP", u"16:9", u"4:3", u"Preencher a tela"};
constexpr const char16_t *kScalingNames[] = {u"Pixels nitidos", u"Suave", u"Pixels inteiros"};
// change() steps through this list by position and has its length and last index (5 and 4) written
// in, so adding a size means editing it there as well.
constexpr int kBuffers[] = {256, 512, 1024, 2048, 4096};

// The names a pad profile cycles through (keyboard captures a key instead).
const std::vector<std::string> &profile_names(int profile) {
    static const std::vector<std::string> xbox = {"A", "B", "X", "Y", "LB", "RB", "MENU", "VIEW"};
    static const std::vector<std::string> playstation = {"CROSS", "CIRCLE", "SQUARE",  "TRIANGLE",
                                                         "L1",    "R1",     "OPTIONS", "SHARE"};
    static const std::vector<std::string> nintendo = {"A", "B", "X", "Y", "L", "R", "PLUS", "MINUS"};
    // Built once on first use: the button numbers "1" to "16" as text, the form in which bindings
    // are stored.
    static const std::vector<std::string> generic = [] {
        std::vector<std::string> names;
        for (int n = 1; n <= 16; ++n) names.push_back(std::to_string(n));
        return names;
    }();
    switch (profile) {
    case 1: return xbox;
    case 2: return playstation;
    case 3: return nintendo;
    default: return generic;
    }
}

// C++ gives a negative remainder for a negative value, hence the second addition: wrap(-1, 4) is
// (-1 + 4) % 4 = 3. The count must be above zero.
int wrap(int value, int count) { return ((value % count) + count) % count; }

std::u16string on_off(bool on) { return on ? u"Ligado" : u"Desligado"; }

std::u16string number(int value) { return platform::utf8_to_utf16(std::to_string(value)); }

void toggle_flag(std::atomic<bool> &flag) { flag.store(!flag.load()); }

// Packs an opaque 0xAARRGGBB colour, the same layout as Art pixels; rgb(7, 13, 20) is 0xFF070D14.
// Components above 255 would spill into their neighbours.
constexpr std::uint32_t rgb(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
    return 0xFF000000u | (r << 16) | (g << 8) | b;
}

enum class Align { left, right, centre };

// The logical 1280 x 720 space scaled into the client area.
struct Mapping {
    double k = 0;
    int ox = 0;
    int oy = 0;
    // The smaller of the two ratios keeps the whole logical space visible, and the offsets centre
    // it. A 960 x 544 client gives k = min(0.7556, 0.75) = 0.75, ox = 0 and oy = (544 - 540) / 2 =
    // 2. click() computes the inverse of this.
    static Mapping of(int cw, int ch) {
        Mapping m;
        m.k = std::min(static_cast<double>(ch) / 720.0, static_cast<double>(cw) / 1280.0);
        m.ox = static_cast<int>((cw - 1280.0 * m.k) * 0.5);
        m.oy = static_cast<int>((ch - 720.0 * m.k) * 0.5);
        return m;
    }
    int x(int logical) const { return ox + static_cast<int>(std::lround(logical * k)); }
    int y(int logical) const { return oy + static_cast<int>(std::lround(logical * k)); }
    // The size is the difference of the rounded edges, not a rounded size, so rectangles that
    // share a logical edge also share a pixel edge, with no gap or overlap at fractional scales.
    platform::Rect rect(int left, int top, int right, int bottom) const {
        return {x(left), y(top), x(right) - x(left), y(bottom) - y(top)};
    }
};

} // namespace

EncoreSettingsMenu::EncoreSettingsMenu(Host host) : host_(std::move(host)) {}
EncoreSettingsMenu::~EncoreSettingsMenu() = default;

// The clamp keeps the table lookup in range even if the public section field holds another number.
int EncoreSettingsMenu::row_count() const { return kRowCounts[std::clamp(section, 0, 3)]; }

void EncoreSettingsMenu::invalidate() {
    if (host_.invalidate) host_.invalidate();
}

// Without a screens callback the list stays empty, which entry() shows as "Atual" and
// apply_screen() treats as nothing to place.
void EncoreSettingsMenu::rebuild_screens() {
    screens.clear();
    if (host_.screens) screens = host_.screens();
}

// Both opening and closing drop a pending key capture, so a reopened menu does not swallow its
// first key as a binding. The monitor list is read again because displays may have changed since
// the last time.
void EncoreSettingsMenu::open_or_close() {
    EncorePreferences::menu_open.store(!EncorePreferences::menu_open.load());
    capture = -1;
    rebuild_screens();
    invalidate();
}

void EncoreSettingsMenu::toggle() { open_or_close(); }

std::string EncoreSettingsMenu::capture_name(std::uint32_t vk) {
    // Digit and letter virtual keys have the same values as their ASCII characters, so the code is
    // the name: 0x5A becomes "Z".
    if ((vk >= 0x30 && vk <= 0x39) || (vk >= 0x41 && vk <= 0x5A)) return std::string(1, static_cast<char>(vk));
    switch (vk) {
    case kEnter: return "ENTER";
    case 0x08: return "BKSP";
    case 0x20: return "SPACE";
    case kTab: return "TAB";
    case 0x10: return "SHIFT";
    case 0x11: return "CTRL";
    case kUp: return "UP";
    case kDown: return "DOWN";
    case kLeft: return "LEFT";
    case kRight: return "RIGHT";
    default: return "?";
    }
}

// Returns true for every key while the menu is open, including those it has no use for. A pending
// capture takes precedence over navigation, so Tab or an arrow can be bound instead of moving the
// selection.
bool EncoreSettingsMenu::key(std::uint32_t vk) {
    if (!EncorePreferences::menu_open.load()) return false;
    if (capture >= 0) {
        if (vk == kEscape) {
            capture = -1;
        } else {
            const std::string name = capture_name(vk);
            // A name ButtonMap has no code for is ignored and the capture keeps waiting; only a
            // usable key or Escape ends it.
            if (ButtonMap::key_code(name) != 0) {
                bind(capture, name);
                capture = -1;
            }
        }
    } else if (vk == kTab) {
        sidebar = !sidebar;
    } else if (vk == kEscape) {
        open_or_close();
    } else if (vk == kPageUp || vk == kPageDown) {
        section = wrap(section + (vk == kPageUp ? -1 : 1), 4);
        // The sections differ in length, so the row restarts at 0 whenever the section changes; a
        // row of 8 from the controls would not exist in the system section.
        row = 0;
    } else if (vk == kUp || vk == kDown) {
        const int d = vk == kUp ? -1 : 1;
        if (sidebar) {
            section = wrap(section + d, 4);
            row = 0;
        } else {
            row = wrap(row + d, row_count());
        }
    } else if (vk == kLeft || vk == kRight || vk == kEnter) {
        // From the sidebar these keys only move the focus to the rows. In the rows Enter counts as
        // a step forward, the same as Right.
        if (sidebar) {
            sidebar = false;
        } else {
            change(vk == kLeft ? -1 : 1);
        }
    }
    invalidate();
    return true;
}

// Undoes the Mapping used for drawing and then tests logical coordinates. In a 1920 x 1080 client
// k is 1.5, so a click at (450, 300) is logical (300, 200): row (200 - 142) / 49 = 1, left of 720,
// hence a step of -1.
bool EncoreSettingsMenu::click(int x, int y, int cw, int ch) {
    if (!EncorePreferences::menu_open.load()) return false;
    const double k = std::min(static_cast<double>(ch) / 720.0, static_cast<double>(cw) / 1280.0);
    // A client area without width or height would divide by zero below. The click still counts as
    // handled, since the menu is open.
    if (k <= 0) return true;
    const int lx = static_cast<int>((x - (cw - 1280.0 * k) / 2.0) / k);
    const int ly = static_cast<int>((y - (ch - 720.0 * k) / 2.0) / k);
    // Tiles start at 150 and repeat every 76, so the gap under a tile belongs to that tile. The
    // limit of 453 keeps the index at most (453 - 150) / 76 = 3.
    if (lx >= 22 && lx <= 194 && ly >= 150 && ly <= 453) {
        section = (ly - 150) / 76;
        row = 0;
        sidebar = false;
        capture = -1;
    } else if (lx >= 222 && lx <= 934 && ly >= 142 && ly < kClickLimits[section]) {
        row = (ly - 142) / 49;
        sidebar = false;
        // A click selects the row and changes it at once; the left part steps back and the right
        // part steps forward. For on/off rows both sides flip the value.
        change(lx < 720 ? -1 : 1);
    } else if (lx >= 1150 && ly <= 86) {
        open_or_close();
    }
    invalidate();
    return true;
}

// Works on button transitions, comparing this reading with the previous one, so holding a button
// acts once and does not repeat.
void EncoreSettingsMenu::poll_pad() {
    const std::uint32_t b = host_.read_pad ? host_.read_pad() & 0xFFFFu : 0u;
    const std::uint32_t previous = pad_previous;
    // Stored before any early return, so that buttons already held when the menu opens or regains
    // focus are not taken for new presses later.
    pad_previous = b;
    constexpr std::uint32_t both = 0x0008u | 0x0001u;
    // Toggles only when the pair becomes complete, whichever button came first; holding both does
    // not toggle again. The return keeps the presses that formed the pair from also navigating.
    if ((b & both) == both && (previous & both) != both) {
        open_or_close();
        return;
    }
    if (!EncorePreferences::menu_open.load() || (host_.foreground && !host_.foreground())) return;
    const std::uint32_t pressed = b & ~previous;
    if (pressed & 0x0100u) {
        section = wrap(section - 1, 4);
        row = 0;
    }
    if (pressed & 0x0200u) {
        section = wrap(section + 1, 4);
        row = 0;
    }
    // Escape comes last because it can close the menu. If Enter has already closed it in the same
    // poll, key() sees the menu closed and returns without reopening it.
    const std::pair<std::uint32_t, std::uint32_t> keys[] = {{0x0010u, kUp},    {0x0040u, kDown},  {0x0080u, kLeft},
                                                            {0x0020u, kRight}, {0x2000u, kEnter}, {0x4000u, kEscape}};
    for (const auto &[bit, vk] : keys) {
        if (pressed & bit) key(vk);
    }
    invalidate();
}

// Produces the label and value of a row of the current section; draw() calls it for each row on
// each paint. The case numbers must match those in change(), as both address rows by position.
std::pair<std::u16string, std::u16string> EncoreSettingsMenu::entry(int r) const {
    switch (section) {
    case 0:
        switch (r) {
        case 0: return {u"Modo de tela", EncorePreferences::fullscreen.load() ? u"Tela cheia sem bordas" : u"Janela"};
        case 1: {
            if (screens.empty()) return {u"Monitor", u"Atual"};
            // A stored monitor number below zero shows the first screen and one past the end shows
            // the last, so a display that has been removed does not index outside the list.
            const std::size_t index = std::min<std::size_t>(
                static_cast<std::size_t>(std::max(EncorePreferences::monitor.load(), 0)), screens.size() - 1);
            return {u"Monitor", screens[index].name};
        }
        // Wrapping makes any stored number a valid index: 5 shows entry 1. The aspect and scaling
        // rows do the same.
        case 2: return {u"Tamanho da janela", kWindowSizeNames[wrap(EncorePreferences::window_size.load(), 4)]};
        case 3: return {u"Proporcao da imagem", kAspectNames[wrap(EncorePreferences::aspect.load(), 4)]};
        case 4: return {u"Escala de apresentacao", kScalingNames[wrap(EncorePreferences::scaling.load(), 3)]};
        default: return {u"Contador de FPS", on_off(EncorePreferences::fps.load())};
        }
    case 1:
        switch (r) {
        case 0: return {u"Volume geral", number(EncorePreferences::volume.load()) + u"%"};
        case 1: return {u"Silenciar audio", on_off(EncorePreferences::mute.load())};
        case 2: return {u"Saida", EncorePreferences::mono.load() ? u"Mono" : u"Estereo"};
        case 3: {
            const int balance = EncorePreferences::balance.load();
            if (balance == 0) return {u"Balanco", u"Centro"};
            // The sign becomes the side and the magnitude the percentage: -30 reads "Esquerda
            // 30%".
            return {u"Balanco", (balance < 0 ? u"Esquerda " : u"Direita ") + number(std::abs(balance)) + u"%"};
        }
        case 4: return {u"Silenciar em segundo plano", on_off(EncorePreferences::background_mute.load())};
        default: return {u"Buffer (proxima abertura)", number(EncorePreferences::buffer.load()) + u" amostras"};
        }
    case 2:
        if (r == 0) return {u"Perfil de mapeamento", profile_labels_[static_cast<std::size_t>(wrap(profile, 5))]};
        // Row r stands for action r - 1, because row 0 is the profile. The row being captured
        // shows the prompt in place of its binding.
        return {action_labels_[static_cast<std::size_t>(std::clamp(r - 1, 0, 7))],
                capture == r - 1 ? std::u16string(kCapturing) : platform::utf8_to_utf16(binding(r - 1))};
    default:
        if (r == 0) return {u"Janela de log", u"Mostrar / ocultar (F2)"};
        return {u"Fechar configuracoes", u"Voltar ao jogo (F1)"};
    }
}

// The outcome lands in status, which draw() shows at the bottom in place of the key hints until
// another save or binding replaces it.
void EncoreSettingsMenu::save_preferences() { status = EncorePreferences::save() ? kSaved : kSaveFailed; }

// Applies a step of -1 or +1 to the selected row. Graphics and sound rows update the preference
// first and save afterwards, so the saved settings include what apply_screen() may have corrected.
// Switches ignore the direction.
void EncoreSettingsMenu::change(int d) {
    if (section == 0) {
        switch (row) {
        case 0: {
            const bool on = !EncorePreferences::fullscreen.load();
            EncorePreferences::fullscreen.store(on);
            if (host_.request_fullscreen) host_.request_fullscreen(on);
            break;
        }
        case 1:
            if (!screens.empty()) {
                const int count = static_cast<int>(screens.size());
                // Adding count before the remainder keeps a step back from the first monitor
                // positive: with 2 screens, (0 - 1 + 2) % 2 = 1.
                EncorePreferences::monitor.store((EncorePreferences::monitor.load() + d + count) % count);
                apply_screen();
            }
            break;
        case 2:
            EncorePreferences::window_size.store(wrap(EncorePreferences::window_size.load() + d, 4));
            apply_screen();
            break;
        case 3: EncorePreferences::aspect.store(wrap(EncorePreferences::aspect.load() + d, 4)); break;
        case 4: EncorePreferences::scaling.store((EncorePreferences::scaling.load() + d + 3) % 3); break;
        default: toggle_flag(EncorePreferences::fps); break;
        }
        save_preferences();
    } else if (section == 1) {
        switch (row) {
        // Steps of 5 that stop at the ends and do not wrap, so 98 goes up to 100 and stays there.
        // Balance below works the same way in steps of 10 from -100 to 100.
        case 0: EncorePreferences::volume.store(std::clamp(EncorePreferences::volume.load() + 5 * d, 0, 100)); break;
        case 1: toggle_flag(EncorePreferences::mute); break;
        case 2: toggle_flag(EncorePreferences::mono); break;
        case 3:
            EncorePreferences::balance.store(std::clamp(EncorePreferences::balance.load() + 10 * d, -100, 100));
            break;
        case 4: toggle_flag(EncorePreferences::background_mute); break;
        default: {
            const int current = EncorePreferences::buffer.load();
            const int *found = std::find(std::begin(kBuffers), std::end(kBuffers), current);
            // A value outside the list counts as the last one.
            const int index = found == std::end(kBuffers) ? 4 : static_cast<int>(found - std::begin(kBuffers));
            // From a size outside the list, index 4 makes a step forward wrap(5, 5) = 0, which is
            // 256, and a step back 2048.
            EncorePreferences::buffer.store(kBuffers[wrap(index + d, 5)]);
            break;
        }
        }
        save_preferences();
    } else if (section == 2) {
        if (row == 0) {
            profile = (profile + d + 5) % 5;
            // A waiting capture belongs to the keyboard profile, so it must not survive a change
            // of profile and write a key name into another one.
            capture = -1;
        } else if (profile == 0) {
            // The keyboard profile only starts a capture here; the next usable key in key() does
            // the binding. The other profiles choose from a list and bind immediately.
            capture = row - 1;
        } else {
            const std::vector<std::string> &names = profile_names(profile);
            const std::string current = binding(row - 1);
            const auto found = std::find(names.begin(), names.end(), current);
            // A binding that is not in the profile's list counts as the first name, so a step
            // forward selects the second and a step back the last.
            const int i = found == names.end() ? 0 : static_cast<int>(found - names.begin());
            const int count = static_cast<int>(names.size());
            bind(row - 1, names[static_cast<std::size_t>((i + d + count) % count)]);
        }
    } else if (row == 0) {
        if (host_.toggle_log) host_.toggle_log();
    } else {
        open_or_close();
    }
    invalidate();
}

// The stored binding of the current profile wins, and defaults_ fills in when there is none. The
// action must be 0 to 7, as it indexes the tables without a check.
std::string EncoreSettingsMenu::binding(int action) const {
    const auto style = static_cast<InputStyle>(wrap(profile, 5));
    const std::string_view name = actions_[static_cast<std::size_t>(action)];
    if (const std::optional<std::string> bound = read_binding(EncorePreferences::controls, style, name)) {
        return *bound;
    }
    return defaults_[static_cast<std::size_t>(wrap(profile, 5))][static_cast<std::size_t>(action)];
}

void EncoreSettingsMenu::bind(int action, const std::string &name) {
    const auto style = static_cast<InputStyle>(wrap(profile, 5));
    const bool written =
        write_binding(EncorePreferences::controls, style, actions_[static_cast<std::size_t>(action)], name);
    status = written ? kBound : kBindFailed;
}

// Full screen takes the whole monitor. A window is limited to the work area and centred in it:
// 1280 x 720 in a 1920 x 1040 area at the origin lands at (320, 160), and a height of 1080 there
// shrinks to 1040.
platform::Rect EncoreSettingsMenu::placement(const Screen &screen, int window_size, bool fullscreen) {
    if (fullscreen) return screen.monitor_rect;
    const WindowSize &size = kWindowSizes[static_cast<std::size_t>(wrap(window_size, 4))];
    const platform::Rect &work = screen.work_rect;
    const int width = std::min(size.width, work.w);
    const int height = std::min(size.height, work.h);
    return {work.x + (work.w - width) / 2, work.y + (work.h - height) / 2, width, height};
}

// Re-reads the displays before using the monitor number and stores the clamped value: number 2
// with a single screen becomes 0. With no screens listed, the preference and the window are left
// alone.
void EncoreSettingsMenu::apply_screen() {
    rebuild_screens();
    if (screens.empty()) return;
    const int index = std::min(EncorePreferences::monitor.load(), static_cast<int>(screens.size()) - 1);
    EncorePreferences::monitor.store(std::max(index, 0));
    const platform::Rect target =
        placement(screens[static_cast<std::size_t>(std::max(index, 0))], EncorePreferences::window_size.load(),
                  EncorePreferences::fullscreen.load());
    if (host_.place) host_.place(target);
}

// Scales by the tighter of the two ratios to keep the proportions, then centres. A 524 x 524
// picture in a box at (978, 142) of height 278 has ratios 0.53 and 0.5, so it becomes 262 x 262 at
// (978, 150). Zero sizes return an empty rectangle before any division.
platform::Rect EncoreSettingsMenu::fit_picture(std::uint32_t w, std::uint32_t h, int box_x, int box_y, int box_height) {
    if (w == 0 || h == 0) return {box_x, box_y, 0, 0};
    const double by_height = static_cast<double>(box_height) / h;
    const double by_width = 262.0 / w;
    const double s = by_height < by_width ? by_height : by_width;
    const int dw = static_cast<int>(w * s);
    const int dh = static_cast<int>(h * s);
    return {box_x + (262 - dw) / 2, box_y + (box_height - dh) / 2, dw, dh};
}

EncoreSettingsMenu::Art EncoreSettingsMenu::load_picture(const std::filesystem::path &file) {
    Art art;
    std::error_code error;
    // The error_code overload reports a failed lookup as false instead of throwing, so an absent
    // file simply yields an empty Art.
    if (!std::filesystem::is_regular_file(file, error)) return art;
    try {
        platform::DecodedImage image = platform::decode_image_with_system(file);
        // R, G, B, A bytes become B, G, R, A.
        for (std::uint32_t &pixel : image.pixels) {
            // Alpha and green stay in place while the outer two colour bytes trade places:
            // 0xFF112233 becomes 0xFF332211.
            pixel = (pixel & 0xFF00FF00u) | ((pixel & 0xFFu) << 16) | ((pixel >> 16) & 0xFFu);
        }
        art.pixels = std::move(image.pixels);
        art.width = image.width;
        art.height = image.height;
    } catch (const std::runtime_error &) {
        // An undecodable picture is no picture.
    }
    return art;
}

void EncoreSettingsMenu::load_art() {
    if (art_loaded) return;
    // Set before loading, so missing pictures are not searched for again on each paint.
    art_loaded = true;
    const std::filesystem::path disc = EncorePreferences::root / "analysis/extracted/jp/PSP_GAME";
    // Tried in order of preference; the first one that decodes becomes the cover.
    for (const std::filesystem::path &candidate :
         {EncorePreferences::assets / "cover.png", disc / "PIC1.PNG", disc / "ICON0.PNG"}) {
        cover_art = load_picture(candidate);
        if (!cover_art.empty()) break;
    }
    disc_art = load_picture(EncorePreferences::assets / "umd.png");
}

// Returns a cached font, or null when it could not be created. The null is cached too, so a failed
// font is not retried on each paint, and the drawing helpers accept it. The pointer stays valid
// because entries are not removed from the map.
platform::Font *EncoreSettingsMenu::font(int pixel_height) {
    pixel_height = std::max(pixel_height, 1);
    auto found = fonts_.find(pixel_height);
    if (found == fonts_.end()) {
        std::unique_ptr<platform::Font> made;
        try {
            made = std::make_unique<platform::Font>("Segoe UI", pixel_height);
        } catch (const std::runtime_error &) {
            // Without a font the menu draws its panels only.
        }
        found = fonts_.emplace(pixel_height, std::move(made)).first;
    }
    return found->second.get();
}

namespace {

void draw_text(platform::Surface &surface, platform::Font *font, platform::Rect box, std::u16string_view text,
               std::uint32_t colour, Align align) {
    if (font == nullptr || box.w <= 0) return;
    // Shortened first and measured afterwards, since right and centre alignment depend on the
    // width of the text that is really drawn.
    const std::u16string shown = font->ellipsize(text, box.w);
    const int width = font->measure(shown);
    const int x = align == Align::left    ? box.x
                  : align == Align::right ? box.x + box.w - width
                                          : box.x + (box.w - width) / 2;
    font->draw(surface, x, box.y + (box.h - font->line_height()) / 2, shown, colour);
}

void draw_wrapped(platform::Surface &surface, platform::Font *font, platform::Rect box, std::u16string_view text,
                  std::uint32_t colour) {
    if (font == nullptr || box.w <= 0) return;
    const std::vector<std::u16string> lines = font->wrap(text, box.w);
    // At least one line is drawn even if the box is lower than the font. A box of 39 with a line
    // height of 18 fits two.
    const int fitting = std::max(box.h / std::max(font->line_height(), 1), 1);
    for (int i = 0; i < static_cast<int>(lines.size()) && i < fitting; ++i) {
        std::u16string line = lines[static_cast<std::size_t>(i)];
        // When more text remains, the last visible line is joined with the next one before
        // shortening, so that the cut shows as an ellipsis instead of the text seeming to end
        // there.
        if (i == fitting - 1 && i + 1 < static_cast<int>(lines.size())) {
            line = font->ellipsize(line + u" " + lines[static_cast<std::size_t>(i) + 1], box.w);
        }
        font->draw(surface, box.x, box.y + i * font->line_height(), line, colour);
    }
}

// Scales by picking the nearest source pixel, without smoothing. Only the loop bounds are clipped
// to the surface; source positions still count from the unclipped rectangle, so a partly hidden
// picture is not shifted or squeezed.
void draw_picture(platform::Surface &surface, const EncoreSettingsMenu::Art &art, platform::Rect to) {
    if (art.empty() || to.w <= 0 || to.h <= 0) return;
    const int x0 = std::max(to.x, 0);
    const int y0 = std::max(to.y, 0);
    const int x1 = std::min(to.x + to.w, surface.width());
    const int y1 = std::min(to.y + to.h, surface.height());
    for (int y = y0; y < y1; ++y) {
        const std::uint32_t sy = static_cast<std::uint32_t>(static_cast<std::uint64_t>(y - to.y) * art.height /
                                                            static_cast<std::uint32_t>(to.h));
        for (int x = x0; x < x1; ++x) {
            const std::uint32_t sx = static_cast<std::uint32_t>(static_cast<std::uint64_t>(x - to.x) * art.width /
                                                                static_cast<std::uint32_t>(to.w));
            // Source copy: the picture's own pixels, opaque.
            surface.fill({x, y, 1, 1}, art.pixels[std::size_t{sy} * art.width + sx] | 0xFF000000u);
        }
    }
}

} // namespace

// Paints from back to front in logical coordinates, so each panel must be filled before its text.
void EncoreSettingsMenu::draw(platform::Surface &surface) {
    load_art();
    const int cw = surface.width();
    const int ch = surface.height();
    // Fills the real client area before the mapping applies, which also covers the borders left
    // beside or above the scaled space.
    surface.fill({0, 0, cw, ch}, rgb(7, 13, 20));
    const Mapping m = Mapping::of(cw, ch);
    if (m.k <= 0) return;
    const auto text = [&](int l, int t, int r, int b, int height, std::u16string_view s, std::uint32_t colour,
                          Align align = Align::left) {
        // The font height is scaled and truncated separately from the box: height 29 at k = 1.5
        // requests a 43 pixel font.
        draw_text(surface, font(static_cast<int>(height * m.k)), m.rect(l, t, r, b), s, colour, align);
    };
    surface.fill(m.rect(0, 0, 1280, 5), rgb(57, 222, 201));
    surface.fill(m.rect(0, 90, 208, 660), rgb(13, 24, 33));
    surface.fill(m.rect(952, 107, 1258, 635), rgb(13, 25, 34));
    text(27, 24, 650, 65, 29, u"Project ENCORE  /  CONFIGURACOES", rgb(232, 249, 248));
    text(1150, 22, 1245, 72, 20, u"F1  /  X", rgb(57, 222, 201));
    text(26, 108, 195, 141, 13, u"SECOES", rgb(129, 153, 164));
    for (int i = 0; i < 4; ++i) {
        // y is the lower end of a tile: the first spans 150 to 214 and the next starts 76 further
        // down, the same grid that click() divides by.
        const int y = 217 + 76 * i;
        const bool current = i == section;
        if (current) {
            surface.fill(m.rect(18, y - 70, 198, y), rgb(15, 70, 69));
            surface.fill(m.rect(22, y - 67, 194, y - 3), rgb(24, 57, 63));
            surface.fill(m.rect(22, y - 67, 26, y - 3), rgb(57, 240, 218));
            surface.frame(m.rect(22, y - 67, 194, y - 3), rgb(57, 222, 201));
        }
        text(39, y - 67, 188, y - 3, 22, sections_[static_cast<std::size_t>(i)],
             current ? rgb(85, 255, 229) : rgb(146, 171, 183));
    }
    text(225, 101, 930, 133, 23, sections_[static_cast<std::size_t>(section)], rgb(57, 222, 201));
    for (int j = 0; j < row_count(); ++j) {
        // y is the bottom of the row: the first spans 142 to 186 with a pitch of 49, matching
        // click(). The highlight disappears while the sidebar has the focus.
        const int y = 186 + 49 * j;
        const bool highlight = j == row && !sidebar;
        surface.fill(m.rect(222, y - 44, 934, y), highlight ? rgb(28, 52, 63) : rgb(16, 29, 40));
        if (highlight) surface.fill(m.rect(222, y - 44, 225, y), rgb(239, 76, 166));
        const auto [label, value] = entry(j);
        text(236, y - 44, 590, y, 17, label, rgb(206, 224, 231));
        text(590, y - 44, 915, y, 17, value, rgb(95, 241, 219), Align::right);
    }
    // One line per section, in the order of sections_.
    static constexpr const char16_t *kHelp[] = {
        u"CPU / 480 x 272 nativos. Escala de saida nao altera a resolucao interna.",
        u"Volume e balanco atuam na saida; a velocidade da musica permanece original.",
        u"Xbox, PlayStation, Nintendo e HID genericos / conexao durante o jogo.",
        u"F2 controla o log; F3 alterna o contador de FPS.",
    };
    draw_wrapped(surface, font(static_cast<int>(14 * m.k)), m.rect(225, 599, 930, 638),
                 kHelp[static_cast<std::size_t>(section)], rgb(147, 171, 184));
    text(978, 112, 1240, 136, 13, u"ZEPHINE TAVI / PSP", rgb(57, 222, 201), Align::centre);
    if (!cover_art.empty()) {
        // Fitted in logical units first and mapped to pixels afterwards, so the picture follows
        // the same scaling as the panel around it.
        const platform::Rect r = fit_picture(cover_art.width, cover_art.height, 978, 142, 278);
        draw_picture(surface, cover_art, m.rect(r.x, r.y, r.x + r.w, r.y + r.h));
    }
    text(978, 422, 1240, 443, 12, u"UNIVERSAL MEDIA DISC", rgb(146, 170, 180), Align::centre);
    if (!disc_art.empty()) {
        const platform::Rect r = fit_picture(disc_art.width, disc_art.height, 978, 449, 156);
        draw_picture(surface, disc_art, m.rect(r.x, r.y, r.x + r.w, r.y + r.h));
    } else {
        text(978, 449, 1240, 605, 14, u"Imagem do UMD indisponivel", rgb(146, 170, 180), Align::centre);
    }
    text(978, 608, 1240, 630, 12, u"Project ENCORE / ULXX00000", rgb(146, 170, 180), Align::centre);
    surface.fill(m.rect(0, 658, 1280, 720), rgb(12, 25, 34));
    text(25, 668, 1250, 689, 15,
         status.empty()
             ? u"Tab: secoes  |  Setas: navegar e ajustar  |  Enter: selecionar  |  Controle: L/R troca secoes"
             : std::u16string_view(status),
         rgb(85, 231, 211));
    text(25, 692, 1250, 716, 13,
         u"F1 / Esc: voltar   |   Start + Select: menu   |   Jogo e audio pausados enquanto o menu esta aberto.",
         rgb(146, 166, 178));
}

namespace {

// A key event as the menu's virtual-key number.
std::uint32_t menu_virtual_key(const platform::WindowEvent &event) {
    // The physical key code is tried first; the switch covers events for which it gives no virtual
    // key. A result of 0 matches no navigation key.
    if (const std::uint32_t vk = platform::virtual_key(event.keycode)) return vk;
    using platform::Key;
    switch (event.key) {
    case Key::enter: return kEnter;
    case Key::escape: return kEscape;
    case Key::backspace: return 0x08;
    case Key::tab: return kTab;
    case Key::left: return kLeft;
    case Key::right: return kRight;
    case Key::home: return 0x24;
    case Key::end: return 0x23;
    case Key::del: return 0x2E;
    default: return 0;
    }
}

// The position in this list is what the monitor preference stores, so the order of list_displays
// decides which screen a saved number means. Names count from 1, as in "Monitor 1  /  1920 x 1080
// /  60 Hz".
std::vector<EncoreSettingsMenu::Screen> system_screens() {
    std::vector<EncoreSettingsMenu::Screen> screens;
    for (const platform::Display &display : platform::list_displays()) {
        const std::string name = "Monitor " + std::to_string(screens.size() + 1) + "  /  " +
                                 std::to_string(display.width) + " x " + std::to_string(display.height) + "  /  " +
                                 std::to_string(display.refresh_hz) + " Hz";
        screens.push_back({display.bounds, display.usable, platform::utf8_to_utf16(name)});
    }
    return screens;
}

} // namespace

// The callbacks and hooks capture this object and the menu by reference, so the menu must outlive
// the attachment. Any Host set on the menu earlier is replaced.
SettingsMenuAttachment::SettingsMenuAttachment(EncoreSettingsMenu &menu) : menu_(menu) {
    EncoreSettingsMenu::Host host;
    host.invalidate = [this] {
        // window_ stays null until the attached hook delivers the window, so each callback that
        // needs it checks first.
        if (window_) window_->request_repaint();
    };
    host.request_fullscreen = [this](bool on) {
        if (window_) window_->request_fullscreen(on);
    };
    host.place = [this](platform::Rect bounds) {
        if (window_) window_->place_client(bounds);
    };
    host.toggle_log = [] {
        if (WindowHooks::shared().toggle_log_window) WindowHooks::shared().toggle_log_window();
    };
    host.foreground = [] { return EncorePreferences::focused.load(); };
    host.screens = system_screens;
    host.read_pad = [] { return GamepadHub::instance().read().buttons; };
    menu_.set_host(std::move(host));

    WindowHooks &hooks = WindowHooks::shared();
    hooks.attached = [this](NativeWindow *window) { window_ = window; };
    hooks.toggle_menu = [this] { menu_.toggle(); };
    hooks.menu_key = [this](const platform::WindowEvent &event) { return menu_.key(menu_virtual_key(event)); };
    hooks.menu_click = [this](int x, int y) {
        // Without a window the size stays 0 x 0, and an open menu then takes the click without
        // acting on it.
        int cw = 0;
        int ch = 0;
        if (window_) window_->client_size(cw, ch);
        return menu_.click(x, y, cw, ch);
    };
    hooks.menu_draw = [this](platform::Surface &surface) { menu_.draw(surface); };
    hooks.menu_poll_pad = [this] { menu_.poll_pad(); };
    hooks.apply_screen = [this] {
        menu_.apply_screen();
        return true;
    };
}

// The hooks are shared and would otherwise keep calling lambdas that hold a destroyed object.
SettingsMenuAttachment::~SettingsMenuAttachment() {
    WindowHooks &hooks = WindowHooks::shared();
    hooks.attached = nullptr;
    hooks.toggle_menu = nullptr;
    hooks.menu_key = nullptr;
    hooks.menu_click = nullptr;
    hooks.menu_draw = nullptr;
    hooks.menu_poll_pad = nullptr;
    hooks.apply_screen = nullptr;
}

} // namespace orv
