/*
 * Maps the keys and pad buttons of each input style to PSP button bits and keeps the user's
 * changes in a sectioned text file. parse_bindings_line is the one reader of that syntax:
 * ButtonMap::load uses it to alter the tables that reset fills, and label reads those tables back
 * to name a control. read_binding and write_binding work on the file itself, so a written change
 * reaches the tables only through another load.
 */
#include "host/shell/bindings.hpp"

#include "host/shell/line_file.hpp"
#include "host/shell/settings.hpp"

#include <algorithm>
#include <bit>
#include <cctype>
#include <charconv>
#include <mutex>
#include <system_error>

namespace orv {

namespace {

// In the order of InputStyle's values, which index it; lower case, as parse_bindings_line delivers
// section names.
constexpr std::array<std::string_view, kInputStyleCount> kStyleNames{"keyboard", "xbox", "playstation", "nintendo",
                                                                     "generic"};

struct PspButtonName {
    std::string_view name;
    std::uint32_t bit;
};
constexpr std::array<PspButtonName, 8> kPspButtons{{{"cross", 0x4000},
                                                    {"circle", 0x2000},
                                                    {"square", 0x8000},
                                                    {"triangle", 0x1000},
                                                    {"l", 0x100},
                                                    {"r", 0x200},
                                                    {"start", 0x8},
                                                    {"select", 0x1}}};

struct KeyName {
    std::string_view name;
    std::uint32_t code;
    std::string_view label;
};
// For one code the first entry gives the label, so BKSP and RETURN at the end are extra spellings
// for reading. Every label is itself an accepted name, so what key_label takes from here can be
// written back to the file.
constexpr std::array<KeyName, 12> kKeyNames{{{"ENTER", 0x0D, "ENTER"},
                                             {"BACKSPACE", 0x08, "BKSP"},
                                             {"SPACE", 0x20, "SPACE"},
                                             {"TAB", 0x09, "TAB"},
                                             {"SHIFT", 0x10, "SHIFT"},
                                             {"CTRL", 0x11, "CTRL"},
                                             {"UP", 0x26, "UP"},
                                             {"DOWN", 0x28, "DOWN"},
                                             {"LEFT", 0x25, "LEFT"},
                                             {"RIGHT", 0x27, "RIGHT"},
                                             {"BKSP", 0x08, "BKSP"},
                                             {"RETURN", 0x0D, "ENTER"}}};

// Pairs of key code and PSP button bit; letters use their upper-case ASCII code, so 0x5A is Z and
// presses cross (0x4000). The arrow keys' bits 0x0010 to 0x0080 have no name in kPspButtons, so no
// line of the file can move them.
constexpr std::array<std::pair<std::uint32_t, std::uint32_t>, 12> kDefaultKeys{{{0x08, 0x0001},
                                                                                {0x0D, 0x0008},
                                                                                {0x26, 0x0010},
                                                                                {0x27, 0x0020},
                                                                                {0x28, 0x0040},
                                                                                {0x25, 0x0080},
                                                                                {0x51, 0x0100},
                                                                                {0x57, 0x0200},
                                                                                {0x53, 0x1000},
                                                                                {0x58, 0x2000},
                                                                                {0x5A, 0x4000},
                                                                                {0x41, 0x8000}}};

// HID buttons 1 to 16 of a generic pad; 11 to 16 press nothing.
constexpr std::array<std::uint32_t, 16> kDefaultGeneric{0x8000, 0x4000, 0x2000, 0x1000, 0x100, 0x200, 0x100, 0x200,
                                                        0x1,    0x8,    0,      0,      0,     0,     0,     0};

// A button's bit is its default PSP button and also, through bit_index, its place in the style's
// remap table. START and BACK share their bits with MENU and VIEW, so they are second names for
// the same entries and label never picks them.
constexpr std::array<PhysicalButton, 10> kXboxButtons{{{"A", 0x2000, "A"},
                                                       {"B", 0x4000, "B"},
                                                       {"X", 0x8000, "X"},
                                                       {"Y", 0x1000, "Y"},
                                                       {"LB", 0x100, "LB"},
                                                       {"RB", 0x200, "RB"},
                                                       {"MENU", 0x8, "MENU"},
                                                       {"VIEW", 0x1, "VIEW"},
                                                       {"START", 0x8, "MENU"},
                                                       {"BACK", 0x1, "VIEW"}}};
constexpr std::array<PhysicalButton, 9> kPlaystationButtons{{{"CROSS", 0x4000, ""},
                                                             {"CIRCLE", 0x2000, ""},
                                                             {"SQUARE", 0x8000, ""},
                                                             {"TRIANGLE", 0x1000, ""},
                                                             {"L1", 0x100, ""},
                                                             {"R1", 0x200, ""},
                                                             {"OPTIONS", 0x8, ""},
                                                             {"SHARE", 0x1, ""},
                                                             {"CREATE", 0x1, ""}}};
constexpr std::array<PhysicalButton, 8> kNintendoButtons{{{"A", 0x2000, "A"},
                                                          {"B", 0x4000, "B"},
                                                          {"X", 0x1000, "X"},
                                                          {"Y", 0x8000, "Y"},
                                                          {"L", 0x100, "L"},
                                                          {"R", 0x200, "R"},
                                                          {"PLUS", 0x8, "+"},
                                                          {"MINUS", 0x1, "-"}}};

// Every assignment is commented out, so a fresh file changes nothing. The text must keep its final
// newline: the loop that splits it into lines would otherwise wrap end + 1 to 0 and never finish.
constexpr std::string_view kControlsTemplate =
    "# Reasignacion de botones del port (se lee al iniciar el juego).\n"
    "# Botones de PSP: cross circle square triangle l r start select\n"
    "# Quita el # de una linea para cambiarla. Ejemplos con los valores por defecto:\n"
    "[keyboard]\n#cross=Z\n#circle=X\n#square=A\n#triangle=S\n#l=Q\n#r=W\n#start=ENTER\n#select=BACKSPACE\n"
    "[xbox]\n#cross=B\n#circle=A\n#square=X\n#triangle=Y\n#l=LB\n#r=RB\n#start=MENU\n#select=VIEW\n"
    "[playstation]\n#cross=CROSS\n#circle=CIRCLE\n#square=SQUARE\n#triangle=TRIANGLE\n#l=L1\n#r=R1\n"
    "#start=OPTIONS\n#select=SHARE\n"
    "[nintendo]\n#cross=B\n#circle=A\n#square=Y\n#triangle=X\n#l=L\n#r=R\n#start=PLUS\n#select=MINUS\n"
    "[generic]\n#cross=2\n#circle=3\n#square=1\n#triangle=4\n#l=5\n#r=6\n#start=10\n#select=9\n";

std::string lower(std::string text) {
    for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string upper(std::string text) {
    for (char &c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Needs exactly one set bit: 0x2000 gives 13, while 0 would give 32.
std::size_t bit_index(std::uint32_t bit) { return static_cast<std::size_t>(std::countr_zero(bit)); }

std::string at_line(std::string text, std::size_t line) { return text + " (line " + std::to_string(line) + ")"; }

struct Pending {
    std::uint32_t button;
    std::string value;
    std::size_t line;
};

} // namespace

std::string_view style_name(InputStyle style) {
    const auto index = static_cast<std::size_t>(style);
    return index < kStyleNames.size() ? kStyleNames[index] : std::string_view("?");
}

// Cuts the line at the first # or ;, so neither can be part of a value. Names and sections come
// back in lower case and values in upper case, to match the tables they are looked up in: "Cross =
// z # note" gives name cross and value Z, and "[ Xbox ]" gives section xbox. A line with no text
// returns with the default kind.
BindingsLine parse_bindings_line(std::string_view line) {
    BindingsLine result;
    const std::size_t comment = line.find_first_of("#;");
    result.text = ButtonMap::trim(line.substr(0, comment));
    const std::string &text = result.text;
    if (text.empty()) return result;
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        result.kind = BindingsLine::Kind::header;
        result.section = lower(ButtonMap::trim(std::string_view(text).substr(1, text.size() - 2)));
        return result;
    }
    const std::size_t equals = text.find('=');
    if (equals == std::string::npos) {
        result.kind = BindingsLine::Kind::unreadable;
        return result;
    }
    result.kind = BindingsLine::Kind::assignment;
    result.name = lower(ButtonMap::trim(std::string_view(text).substr(0, equals)));
    result.value = upper(ButtonMap::trim(std::string_view(text).substr(equals + 1)));
    return result;
}

ButtonMap &ButtonMap::instance() {
    static ButtonMap map;
    return map;
}

void ButtonMap::reset() {
    keys.assign(kDefaultKeys.begin(), kDefaultKeys.end());
    // The index is a physical button's default bit, the value the mask it presses; at first each
    // presses its own, so entry 13 holds 0x2000.
    for (auto &table : remap) {
        for (std::size_t i = 0; i < table.size(); ++i) table[i] = 1u << i;
    }
    generic = kDefaultGeneric;
}

// Changes only the buttons the file names, on top of what the tables already hold. A wrong line is
// reported with its number and skipped while the rest still takes effect; a file that cannot be
// read gives no problems and changes nothing.
std::vector<std::string> ButtonMap::load(const std::filesystem::path &file) {
    std::vector<std::string> problems;
    const LineFile content = read_line_file(file);
    if (content.state != LineFileState::read) return problems;

    std::string section;
    std::size_t section_line = 0;
    std::vector<Pending> pending;

    // Closes the section read so far; it runs at each header and once after the last line, which
    // has no header behind it. An unknown section is reported once, at its header's line, and only
    // if assignments were waiting.
    const auto apply = [&] {
        if (section.empty()) return;
        InputStyle style{};
        if (!style_named(section, style)) {
            if (!pending.empty()) problems.push_back(at_line("unknown section [" + section + "]", section_line));
            pending.clear();
            return;
        }
        for (const Pending &p : pending) {
            if (style == InputStyle::keyboard) {
                const std::uint32_t code = key_code(p.value);
                if (code == 0) {
                    problems.push_back(at_line("unknown key " + p.value, p.line));
                    continue;
                }
                // The button leaves every key that had it, then goes to the new one. cross=ENTER
                // drops Z's pair and adds {0x0D, 0x4000}; ENTER keeps its pair for start, so it
                // now stands for both.
                std::erase_if(keys, [&](const auto &binding) { return binding.second == p.button; });
                keys.emplace_back(code, p.button);
            } else if (style == InputStyle::generic) {
                unsigned number = 0;
                const char *end = p.value.data() + p.value.size();
                // Empty, non-numeric and overflowing values become 0, which the range check
                // rejects along with 17 and up.
                if (std::from_chars(p.value.data(), end, number).ec != std::errc()) number = 0;
                if (number < 1 || number > 16) {
                    problems.push_back(at_line("unknown generic button " + p.value, p.line));
                    continue;
                }
                // Clears the bit everywhere before setting it: l=9 takes 0x100 from buttons 5 and
                // 7 and makes button 9's mask 0x101. Other bits of an entry stay.
                for (std::uint32_t &entry : generic) entry &= ~p.button;
                generic[number - 1] |= p.button;
            } else {
                const std::optional<PhysicalButton> physical = physical_named(style, p.value);
                if (!physical) {
                    problems.push_back(at_line("unknown " + section + " button " + p.value, p.line));
                    continue;
                }
                auto &table = remap[static_cast<std::size_t>(style)];
                // With cross=A under xbox, 0x4000 leaves entry 14, B's, and joins entry 13, A's,
                // which becomes 0x6000. A then presses circle and cross, and B nothing.
                for (std::uint32_t &entry : table) entry &= ~p.button;
                table[bit_index(physical->bit)] |= p.button;
            }
        }
        pending.clear();
    };

    for (std::size_t i = 0; i < content.lines.size(); ++i) {
        const std::size_t number = i + 1;
        const BindingsLine line = parse_bindings_line(content.lines[i]);
        switch (line.kind) {
        case BindingsLine::Kind::blank: break;
        case BindingsLine::Kind::header:
            apply();
            section = line.section;
            section_line = number;
            break;
        case BindingsLine::Kind::unreadable:
            problems.push_back(at_line("unreadable line: " + line.text, number));
            break;
        case BindingsLine::Kind::assignment:
            if (const std::uint32_t button = psp_named(line.name)) {
                pending.push_back({button, line.value, number});
            } else {
                problems.push_back(at_line("unknown PSP button " + line.name, number));
            }
            break;
        }
    }
    apply();
    return problems;
}

// Names the first control, in table order, whose mask shares any bit with the one asked for, so
// the answer follows the loaded remapping: after cross=A under xbox, 0x4000 gives A. The default
// generic pad has 0x100 on 5 and 7 and shows 5. Nothing bound gives a question mark; playstation
// gives an empty string in every case.
std::string ButtonMap::label(InputStyle style, std::uint32_t mask) const {
    switch (style) {
    case InputStyle::keyboard:
        for (const auto &[key, buttons] : keys) {
            if (buttons & mask) return key_label(key);
        }
        break;
    case InputStyle::xbox:
    case InputStyle::nintendo: {
        const auto &table = remap[static_cast<std::size_t>(style)];
        for (const PhysicalButton &button : physical(style)) {
            if (table[bit_index(button.bit)] & mask) return std::string(button.label);
        }
        break;
    }
    case InputStyle::playstation: return "";
    case InputStyle::generic:
        for (std::size_t n = 1; n <= generic.size(); ++n) {
            if (generic[n - 1] & mask) return std::to_string(n);
        }
        break;
    }
    return "?";
}

// Takes any case. A single letter or digit is its own ASCII code, so q gives 0x51; other names
// come from kKeyNames, and 0 means unknown.
std::uint32_t ButtonMap::key_code(std::string_view name) {
    const std::string key = upper(std::string(name));
    if (key.size() == 1 && ((key[0] >= 'A' && key[0] <= 'Z') || (key[0] >= '0' && key[0] <= '9'))) {
        return static_cast<unsigned char>(key[0]);
    }
    for (const KeyName &entry : kKeyNames) {
        if (entry.name == key) return entry.code;
    }
    return 0;
}

std::string ButtonMap::key_label(std::uint32_t code) {
    if ((code >= '0' && code <= '9') || (code >= 'A' && code <= 'Z')) return std::string(1, static_cast<char>(code));
    for (const KeyName &entry : kKeyNames) {
        if (entry.code == code) return std::string(entry.label);
    }
    return "?";
}

// Keyboard and generic have no named buttons and get an empty span, so physical_named finds
// nothing for them. The spans point into constant tables and stay valid.
std::span<const PhysicalButton> ButtonMap::physical(InputStyle style) {
    switch (style) {
    case InputStyle::xbox: return kXboxButtons;
    case InputStyle::playstation: return kPlaystationButtons;
    case InputStyle::nintendo: return kNintendoButtons;
    default: return {};
    }
}

std::optional<PhysicalButton> ButtonMap::physical_named(InputStyle style, std::string_view name) {
    for (const PhysicalButton &button : physical(style)) {
        if (button.name == name) return button;
    }
    return std::nullopt;
}

bool ButtonMap::style_named(std::string_view name, InputStyle &style) {
    for (std::size_t i = 0; i < kStyleNames.size(); ++i) {
        if (kStyleNames[i] == name) {
            style = static_cast<InputStyle>(i);
            return true;
        }
    }
    return false;
}

std::uint32_t ButtonMap::psp_named(std::string_view name) {
    for (const PspButtonName &button : kPspButtons) {
        if (button.name == name) return button.bit;
    }
    return 0;
}

std::string ButtonMap::trim(std::string_view text) {
    // Carriage return counts as blank, so a line that still has one from a CR LF ending parses the
    // same.
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return std::string(text);
}

std::string_view controls_template() { return kControlsTemplate; }

bool write_controls_template_if_missing(const std::filesystem::path &file) {
    std::error_code error;
    // symlink_status does not follow links, so a dangling link counts as present and is left
    // alone. A failed check also ends here, since its type is none rather than not_found.
    if (std::filesystem::symlink_status(file, error).type() != std::filesystem::file_type::not_found) return false;
    const std::lock_guard lock(EncorePreferences::writing);
    std::vector<std::string> lines;
    std::string_view rest = kControlsTemplate;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        lines.emplace_back(rest.substr(0, end));
        rest.remove_prefix(end + 1);
    }
    return write_line_file(file, lines);
}

// Later matches overwrite earlier ones, the same choice load makes, and the value comes back in
// upper case. The action must be given in lower case to match.
std::optional<std::string> read_binding(const std::filesystem::path &file, InputStyle style, std::string_view action) {
    std::optional<std::string> result;
    std::string section;
    for (const std::string &raw : read_line_file(file).lines) {
        const BindingsLine line = parse_bindings_line(raw);
        if (line.kind == BindingsLine::Kind::header) section = line.section;
        if (line.kind == BindingsLine::Kind::assignment && section == style_name(style) && line.name == action) {
            result = line.value;
        }
    }
    return result;
}

bool write_binding(const std::filesystem::path &file, InputStyle style, std::string_view action,
                   std::string_view value) {
    // Held across the read and the write, so a change made by another holder in between cannot be
    // overwritten with stale lines.
    const std::lock_guard lock(EncorePreferences::writing);
    const LineFile current = read_line_file(file);
    // Writing now would replace content that could not be read. A file with no lines goes on and
    // ends up with just a header and the assignment.
    if (current.state == LineFileState::unreadable) return false;
    const std::string assignment = std::string(action) + "=" + std::string(value);
    std::vector<std::string> lines;
    bool in_section = false;
    bool written = false;
    for (const std::string &raw : current.lines) {
        const BindingsLine line = parse_bindings_line(raw);
        if (line.kind == BindingsLine::Kind::header) {
            // The section ends without the action, so the line goes in before the next header. A
            // commented-out #cross=Z parses as blank: it stays, and the new line lands after it.
            if (in_section && !written) {
                lines.push_back(assignment);
                written = true;
            }
            in_section = line.section == style_name(style);
        } else if (in_section && line.kind == BindingsLine::Kind::assignment && line.name == action) {
            // The first match is replaced in place and later ones are dropped, even in a repeated
            // section, because load would let the last one win.
            if (!written) lines.push_back(assignment);
            written = true;
            continue;
        }
        lines.push_back(raw);
    }
    // in_section is still true when the wanted section is the last in the file; otherwise the file
    // has no such section and its header is added first.
    if (!written) {
        if (!in_section) lines.push_back("[" + std::string(style_name(style)) + "]");
        lines.push_back(assignment);
    }
    return write_line_file(file, lines);
}

} // namespace orv
