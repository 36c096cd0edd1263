#pragma once
// Control bindings: which keyboard keys press which PSP buttons, how each pad
// style's physical buttons map to PSP buttons, and which HID button numbers of
// a generic pad give which PSP buttons.
//
// ButtonMap starts with the built-in defaults and is loaded once at start from
// the bindings file, before the window and the guest thread read it (without a
// lock) afterwards. Keys are Windows-style virtual-key numbers; the platform
// layer maps its own key codes onto them.
//
// The bindings file: sections named after the input styles, assignments
// "button=value"; everything from '#' or ';' is a comment; blanks, tabs and
// carriage returns at both ends are ignored; section and button names compare
// in lower case, values in upper case. Assignments before the first header go
// with the first section. Every line goes through parse_bindings_line, the one
// parser of the format: load(), the settings menu's read_binding and
// write_binding all see a line the same way. Bad lines and values never stop
// loading: each adds one problem text ending with " (line N)".

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv {

enum class InputStyle : std::uint8_t { keyboard = 0, xbox = 1, playstation = 2, nintendo = 3, generic = 4 };

inline constexpr std::size_t kInputStyleCount = 5;

// The section name of a style ("keyboard" ... "generic"); "?" for other values.
std::string_view style_name(InputStyle style);

struct PhysicalButton {
    std::string_view name;
    std::uint32_t bit; // canonical PSP bit its decoder reports before remapping
    std::string_view label;
};

// One line of the bindings file as the format sees it.
struct BindingsLine {
    enum class Kind { blank, header, assignment, unreadable };
    Kind kind = Kind::blank;
    std::string text;    // the line cut at its comment and trimmed
    std::string section; // header: the name, trimmed and lower-cased
    std::string name;    // assignment: before the first '=', trimmed and lower-cased
    std::string value;   // assignment: after it, trimmed and upper-cased
};

BindingsLine parse_bindings_line(std::string_view line);

class ButtonMap {
public:
    std::vector<std::pair<std::uint32_t, std::uint32_t>> keys; // (virtual key, PSP buttons), in order
    std::array<std::array<std::uint32_t, 16>, kInputStyleCount> remap{};
    std::array<std::uint32_t, 16> generic{};

    ButtonMap() { reset(); }

    static ButtonMap &instance();

    void reset();

    // Applies the bindings file over the current bindings; an unopenable file
    // changes nothing and gives no problems.
    std::vector<std::string> load(const std::filesystem::path &file);

    std::string label(InputStyle style, std::uint32_t mask) const;

    static std::uint32_t key_code(std::string_view name);
    static std::string key_label(std::uint32_t code);
    static std::span<const PhysicalButton> physical(InputStyle style);
    static std::optional<PhysicalButton> physical_named(InputStyle style, std::string_view name);
    static bool style_named(std::string_view name, InputStyle &style);
    static std::uint32_t psp_named(std::string_view name);
    static std::string trim(std::string_view text);
};

// The commented template the start-up sequence writes when the bindings file
// is missing (48 lines, 673 bytes).
std::string_view controls_template();

// Writes the template at `file` unless something exists there (an existing
// file is never replaced). True when the template was written.
bool write_controls_template_if_missing(const std::filesystem::path &file);

// The settings menu's view of the file: the value of the last assignment of
// `action` (a PSP button name) in the section of `style`, if any.
std::optional<std::string> read_binding(const std::filesystem::path &file, InputStyle style, std::string_view action);

// Sets `action` to `value` in the section of `style`: the first assignment of
// it in that section is replaced and further ones dropped; without one, the
// line goes at the end of the section, or a new section is appended. Every
// other line is kept. One rewrite of the file; false leaves it unchanged.
bool write_binding(const std::filesystem::path &file, InputStyle style, std::string_view action,
                   std::string_view value);

} // namespace orv
