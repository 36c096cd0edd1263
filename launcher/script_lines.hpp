#pragma once
// The state the progress window and the worker share, and the line protocol
// of the preparation script.
//
// The script writes UTF-8 lines (a trailing carriage return is dropped):
//   PROGRESS|<percent>|<status>  percent read like strtol (white space and a
//                                sign, stops at the first non-digit; no digits
//                                or a value beyond 32 bits drops the line),
//                                clamped to 0..100; the status is the rest of
//                                the line and may itself hold '|'
//   READY|<folder>[|<language>]  the game folder (replacing an earlier one,
//                                even with an empty one); the language only
//                                when it is exactly "en" or "ja"
//   ERROR|<text>                 the text shown if the script then fails
// Prefixes are compared byte for byte; every other line is ignored.
// ScriptLines::feed splits a byte stream into lines however the reads cut it;
// finish hands a last line without a line feed to the handler.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace orv::launcher {

inline constexpr char const *initial_status = "Preparando Project ENCORE...";

// Shared by the UI thread and the worker; every member under mutex.
struct LauncherState {
    std::mutex mutex;
    int progress = 0;
    std::string status = initial_status;
    std::string failure;      // non-empty: the run failed
    bool game_failed = false; // the game host ended with code 1 (or unreadably)

    struct Snapshot {
        int progress;
        std::string status;
    };
    Snapshot snapshot();
    void set_progress(int percent, std::string text);
    void fail(std::string text);
    std::string failure_text();
};

// The text with every malformed UTF-8 sequence replaced by U+FFFD, as the
// window and the message boxes need valid UTF-8.
std::string valid_utf8(std::string_view bytes);

// Parses the percent field; nothing for a line the protocol drops.
std::optional<std::int32_t> parse_percent(std::string_view text);

class ScriptLines {
public:
    // on_progress runs for every accepted PROGRESS line with the clamped
    // percent and the status text.
    explicit ScriptLines(std::function<void(int, std::string)> on_progress);

    void feed(std::string_view bytes);
    void finish();
    void line(std::string_view text);

    std::string const &game_folder() const { return game_folder_; }
    std::string const &language() const { return language_; }
    std::string const &error_text() const { return error_text_; }

private:
    std::function<void(int, std::string)> on_progress_;
    std::string pending_;
    std::string game_folder_;
    std::string language_ = "ja";
    std::string error_text_;
};

} // namespace orv::launcher
