/*
 * Reads and rewrites key=value lines in the settings file and moves the ui_ preferences between
 * that file and the shared atomics. One table, kPreferenceKeys, drives both directions:
 * configure() looks up each key, limits its value and stores it, and save() collects the atomics
 * into one list of assignments. Writes go through write_port_settings(), which holds
 * EncorePreferences::writing while the file is read, changed and written back. configure() has to
 * run before save(), as it sets the path that save() writes to.
 */
#include "host/shell/settings.hpp"

#include "host/shell/line_file.hpp"

#include <array>
#include <cctype>
#include <climits>

namespace orv {

namespace {

// The strict size test guarantees that a character exists after the key. "ui_volume2=5" does not
// match ui_volume, because that character is '2' and not '='.
bool assigns(const std::string &line, std::string_view key) {
    return line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == '=';
}

// The caller must hold EncorePreferences::writing; this function does not lock by itself.
bool write_unlocked(const std::filesystem::path &file,
                    const std::vector<std::pair<std::string, std::string>> &assignments) {
    LineFile current = read_line_file(file);
    if (current.state == LineFileState::unreadable) return false;
    std::vector<std::string> &lines = current.lines;
    for (const auto &[key, value] : assignments) {
        const std::string replacement = key + "=" + value;
        bool replaced = false;
        for (std::string &line : lines) {
            // The loop goes on after a match, so duplicate lines for a key all get the new value.
            // A key given twice in the assignments ends with its last value, since the second pass
            // also finds a line that the first one appended.
            if (!assigns(line, key)) continue;
            line = replacement;
            replaced = true;
        }
        if (!replaced) lines.push_back(replacement);
    }
    return write_line_file(file, lines);
}

// The ui_ keys in the order they are read and written, each with the atomic it
// fills; booleans are 0..1 ranges stored as value != 0.
struct PreferenceKey {
    const char *name;
    int fallback;
    int minimum;
    int maximum;
    // Each row sets exactly one of these two pointers; save() relies on it and reads flag whenever
    // number is null.
    std::atomic<int> *number;
    std::atomic<bool> *flag;
};

using P = EncorePreferences;
// The fallbacks equal the initial values of the atomics in the class, so change both together. The
// array size must follow the number of rows: a size too large would add rows whose name is null.
const std::array<PreferenceKey, 12> kPreferenceKeys{{
    {"ui_volume", 100, 0, 100, &P::volume, nullptr},
    {"ui_balance", 0, -100, 100, &P::balance, nullptr},
    {"ui_aspect", 0, 0, 3, &P::aspect, nullptr},
    {"ui_scaling", 0, 0, 2, &P::scaling, nullptr},
    {"ui_window_size", 0, 0, 3, &P::window_size, nullptr},
    {"ui_monitor", 0, 0, 32, &P::monitor, nullptr},
    {"ui_mute", 0, 0, 1, nullptr, &P::mute},
    {"ui_mono", 0, 0, 1, nullptr, &P::mono},
    {"ui_background_mute", 0, 0, 1, nullptr, &P::background_mute},
    {"ui_fps", 1, 0, 1, nullptr, &P::fps},
    {"ui_fullscreen", 0, 0, 1, nullptr, &P::fullscreen},
    {"ui_audio_frames", 1024, 256, 4096, &P::buffer, nullptr},
}};

// The value of the first line assigning `key`.
std::optional<std::string> find_setting(const std::vector<std::string> &lines, std::string_view key) {
    for (const std::string &line : lines) {
        // "key=" yields an empty string, not nullopt; clamp_setting() then finds no digits and
        // returns its fallback.
        if (assigns(line, key)) return line.substr(key.size() + 1);
    }
    return std::nullopt;
}

} // namespace

std::filesystem::path settings_file_path(const std::filesystem::path &content_root,
                                         const std::filesystem::path &given) {
    // A relative path is fixed against the working directory at this moment, so a later change of
    // directory does not move the file.
    return given.empty() ? content_root / "config" / "settings.ini" : std::filesystem::absolute(given);
}

std::optional<std::string> read_port_setting(const std::filesystem::path &file, std::string_view key) {
    return find_setting(read_line_file(file).lines, key);
}

bool write_port_settings(const std::filesystem::path &file,
                         const std::vector<std::pair<std::string, std::string>> &assignments) {
    // The lock covers the read as well as the write. Otherwise two writers could start from the
    // same old content and the later one would undo the other's change.
    const std::lock_guard lock(EncorePreferences::writing);
    return write_unlocked(file, assignments);
}

bool write_port_setting(const std::filesystem::path &file, std::string_view key, std::string_view value) {
    return write_port_settings(file, {{std::string(key), std::string(value)}});
}

int clamp_setting(const std::optional<std::string> &text, int fallback, int minimum, int maximum) {
    if (!text) return fallback;
    const std::string &s = *text;
    std::size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    const std::size_t digits = i;
    long long value = 0;
    for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
        value = value * 10 + (s[i] - '0');
        // Checked at every digit, so a long number cannot overflow value. One more than INT_MAX is
        // let through because -2147483648 is a valid int; without the minus sign, the range test
        // below rejects it.
        if (value > static_cast<long long>(INT_MAX) + 1) return fallback;
    }
    if (i == digits) return fallback;
    if (negative) value = -value;
    if (value < INT_MIN || value > INT_MAX) return fallback;
    // With limits 0 to 100, "150" gives 100, but "99999999999" has already returned the fallback.
    if (value < minimum) return minimum;
    if (value > maximum) return maximum;
    return static_cast<int>(value);
}

void EncorePreferences::configure(const std::filesystem::path &content_root, const std::filesystem::path &settings) {
    root = content_root;
    file = settings_file_path(content_root, settings);
    // Both paths follow the settings file, not content_root: /a/config/settings.ini gives
    // /a/config/controls.ini and /a/assets/ui.
    controls = file.parent_path() / "controls.ini";
    assets = file.parent_path().parent_path() / "assets" / "ui";
    // One read of the file for all twelve keys.
    const LineFile current = read_line_file(file);
    for (const PreferenceKey &key : kPreferenceKeys) {
        const int value = clamp_setting(find_setting(current.lines, key.name), key.fallback, key.minimum, key.maximum);
        if (key.number) key.number->store(value);
        if (key.flag) key.flag->store(value != 0);
    }
}

bool EncorePreferences::save() {
    std::vector<std::pair<std::string, std::string>> assignments;
    for (const PreferenceKey &key : kPreferenceKeys) {
        // Each atomic is loaded separately, so a change made by another thread during the loop may
        // be only partly included in the list.
        const int value = key.number ? key.number->load() : (key.flag->load() ? 1 : 0);
        assignments.emplace_back(key.name, std::to_string(value));
    }
    // The lock is taken inside this call. Calling save() with writing already held would lock a
    // non-recursive mutex twice.
    return write_port_settings(file, assignments);
}

} // namespace orv
