#pragma once
// The log window: a second window on the UI thread, titled
// "Project ENCORE - Log (F2 mostra/oculta)", showing the end of the
// interactive log file in a monospaced read-only view that follows the file
// as it grows. Closing it only hides it; F2 in the game window and the
// settings menu's "Janela de log" row show and hide it (`active_`). It reads
// at most the last 128 KiB of the file, once every 300 ms and only when the
// file's size changed; bytes that are not UTF-8 show as U+FFFD.
//
// The view follows the log while it is scrolled to its end; after the player
// scrolls up (Up, Page Up, Home), new lines keep the view where it is, until
// End or scrolling down to the end follows again.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/platform/draw.hpp"
#include "host/platform/text.hpp"
#include "host/platform/window.hpp"

namespace orv {

// The part of a log of `size` bytes that the window shows: the last 131072
// bytes, from after the first line feed within them when the file is longer
// (a line cut in the middle); nullopt when the file cannot be read or its size
// equals last_size (which then becomes the size).
std::optional<std::string> read_log_tail(const std::filesystem::path &file, std::int64_t &last_size);

// The text of the view: lines of UTF-16, a first visible line and the follow
// state.
class LogView {
public:
    static constexpr const char16_t *kWaiting = u"Aguardando log...";

    LogView();
    void set_text(std::string_view utf8);
    void scroll(int lines);
    void to_end();
    void set_visible_lines(int count);
    bool following() const { return following_; }
    int first_line() const { return first_; }
    const std::vector<std::u16string> &lines() const { return lines_; }

private:
    int last_first() const;
    std::vector<std::u16string> lines_;
    int first_ = 0;
    int visible_ = 1;
    bool following_ = true;
};

class NativeLogWindow {
public:
    static constexpr const char *kTitle = "Project ENCORE - Log (F2 mostra/oculta)";
    static constexpr std::int64_t kTailBytes = 131072;

    // Returns at once; the window is made on the UI thread, shown (without
    // taking the focus) when visible is set.
    NativeLogWindow(std::filesystem::path path, bool visible);
    ~NativeLogWindow();
    NativeLogWindow(const NativeLogWindow &) = delete;
    NativeLogWindow &operator=(const NativeLogWindow &) = delete;

    // The log window of the process while it exists, else null.
    static std::atomic<NativeLogWindow *> &active_();

    // Any thread: show or hide.
    void toggle();
    // UI thread (tests call through it): read the file again if it grew.
    void refresh();
    bool shown() const;
    std::uint32_t id() const { return handle.load(); }
    LogView view() const;

    std::atomic<std::uint32_t> handle{0};

private:
    void create();
    void handle_event(const platform::WindowEvent &event);
    void paint();

    std::filesystem::path path_;
    bool visible_;
    // The UI thread could start (no window system: no log window).
    bool ui_ = false;
    std::shared_ptr<NativeLogWindow *> alive_;
    std::unique_ptr<platform::Window> window_;
    std::unique_ptr<platform::Font> font_;
    platform::Surface surface_;
    LogView view_;
    std::int64_t last_size_ = -1;
};

// F2 and the menu's row: shows or hides the process's log window, if any.
// UI thread.
void toggle_active_log_window();

} // namespace orv
