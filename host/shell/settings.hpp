#pragma once
// The settings file (key=value lines) and the preferences the running host
// uses.
//
// A key matches a line only when the line begins with the key immediately
// followed by '=' (no trimming, no case folding, no comments); lines that match
// no key written are kept verbatim. Reading takes the first matching line;
// writing replaces every matching line and appends the key when none matched.
// All writes of one call become one new file content (line_file.hpp): an
// existing file that cannot be read makes the write fail with the file left
// as it was, so no other line is ever lost. Every write takes
// EncorePreferences::writing.
//
// EncorePreferences holds the twelve ui_ keys as atomics that the guest,
// window and audio threads read without locks; configure() runs once at start
// before any of those threads exists. The settings file is the
// --settings-file path when one was given (else config/settings.ini in the
// content root) and is the one settings file of the whole run; the bindings
// file is the controls.ini beside it.

#include <array>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv {

// The one settings file of a run: `given` (the --settings-file path, made
// absolute) or, when empty, config/settings.ini in the content root.
std::filesystem::path settings_file_path(const std::filesystem::path &content_root, const std::filesystem::path &given);

std::optional<std::string> read_port_setting(const std::filesystem::path &file, std::string_view key);

bool write_port_setting(const std::filesystem::path &file, std::string_view key, std::string_view value);

// Several keys in one rewrite of the file, applied in order as single writes
// would be.
bool write_port_settings(const std::filesystem::path &file,
                         const std::vector<std::pair<std::string, std::string>> &assignments);

// A settings value read as a decimal int (leading white space and a sign
// allowed, trailing text ignored): no number, or one outside the int range,
// gives `fallback`; a number outside [minimum, maximum] is clamped.
int clamp_setting(const std::optional<std::string> &text, int fallback, int minimum, int maximum);

// The client sizes that the window_size preference (0..3) names.
struct WindowSize {
    int width;
    int height;
};
inline constexpr std::array<WindowSize, 4> kWindowSizes{{{960, 544}, {1280, 720}, {1600, 900}, {1920, 1080}}};

class EncorePreferences {
public:
    EncorePreferences() = delete;

    static inline std::filesystem::path root;
    static inline std::filesystem::path file;
    static inline std::filesystem::path controls;
    static inline std::filesystem::path assets;

    static inline std::atomic<int> volume{100};
    static inline std::atomic<int> buffer{1024};
    static inline std::atomic<bool> fps{true};
    static inline std::atomic<bool> focused{true};
    static inline std::atomic<bool> fullscreen{false};
    static inline std::atomic<int> window_size{0};
    static inline std::atomic<bool> background_mute{false};
    static inline std::atomic<bool> mono{false};
    static inline std::atomic<bool> mute{false};
    static inline std::atomic<int> aspect{0};
    static inline std::atomic<int> balance{0};
    static inline std::atomic<int> monitor{0};
    static inline std::atomic<int> scaling{0};

    static inline std::mutex writing;
    static inline std::atomic<bool> menu_open{false};

    // `settings` is the --settings-file path, empty when it was not given.
    static void configure(const std::filesystem::path &content_root, const std::filesystem::path &settings);

    // Writes the twelve ui_ keys in one rewrite of the settings file; the
    // atomics keep their values whatever the result.
    static bool save();
};

} // namespace orv
