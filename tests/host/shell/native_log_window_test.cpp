/*
 * Log text is followed from disk to screen in three stages: read_log_tail fetches the end of a
 * file, LogView splits it into lines and tracks the scroll position, and NativeLogWindow shows the
 * result. The window lives on the UI thread, so its test calls sync before looking at what
 * creation or a synthesized event did. Files are built by appending, which is why tests remove
 * leftovers first.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "host/platform/window.hpp"
#include "host/shell/native_log_window.hpp"

namespace {

using orv::LogView;
using orv::NativeLogWindow;

std::filesystem::path temp(const std::string &name) {
    return std::filesystem::path(::testing::TempDir()) / ("native_log_window_" + name);
}

// The stream is a temporary, so it is flushed and closed when the statement ends and the reader
// sees the full text. Binary mode keeps the byte counts exact.
void append(const std::filesystem::path &file, const std::string &text) {
    std::ofstream(file, std::ios::binary | std::ios::app) << text;
}

TEST(LogTail, ALongLogShowsItsLast128KiBFromAWholeLine) {
    const std::filesystem::path file = temp("long.log");
    std::filesystem::remove(file);
    // 200000 bytes of numbered lines of 20 bytes each.
    std::string text;
    // 5 + 14 + 1 bytes make a line, so the loop stops after 10000 lines at exactly 200000 bytes.
    for (int i = 0; text.size() < 200000; ++i) {
        char line[32];
        std::snprintf(line, sizeof line, "line %014d\n", i);
        text += line;
    }
    ASSERT_EQ(text.size(), 200000u);
    append(file, text);
    std::int64_t last = -1;
    const std::optional<std::string> tail = orv::read_log_tail(file, last);
    ASSERT_TRUE(tail.has_value());
    EXPECT_EQ(last, 200000);
    const std::string window = text.substr(200000 - 131072);
    EXPECT_EQ(*tail, window.substr(window.find('\n') + 1));
    EXPECT_EQ(tail->substr(0, 5), "line ");
    // Unchanged size: nothing to read; a missing file: nothing either.
    EXPECT_FALSE(orv::read_log_tail(file, last).has_value());
    // -1 means that no size has been seen yet, so the size check cannot be what makes the result
    // empty.
    std::int64_t none = -1;
    EXPECT_FALSE(orv::read_log_tail(temp("missing.log"), none).has_value());
    // A short file is shown whole; an empty one replaces the waiting text.
    const std::filesystem::path empty = temp("empty.log");
    std::ofstream(empty, std::ios::binary | std::ios::trunc).flush();
    std::int64_t first = -1;
    // Size 0 differs from -1, so the result is an empty string and not nullopt.
    EXPECT_EQ(orv::read_log_tail(empty, first), std::optional<std::string>(""));
}

TEST(LogView, FollowsAtTheEndAndKeepsAScrolledView) {
    LogView view;
    EXPECT_EQ(view.lines(), std::vector<std::u16string>{LogView::kWaiting});
    view.set_visible_lines(3);
    std::string text;
    for (int i = 0; i < 10; ++i) text += "l" + std::to_string(i) + "\r\n";
    view.set_text(text);
    // 10 lines and the empty caret line after the last feed.
    EXPECT_EQ(view.lines().size(), 11u);
    EXPECT_EQ(view.lines()[0], u"l0");
    // 11 lines less the 3 visible ones gives 8. One more line makes it 9.
    EXPECT_EQ(view.first_line(), 8);
    EXPECT_TRUE(view.following());
    view.set_text(text + "l10\n");
    EXPECT_EQ(view.first_line(), 9);
    view.scroll(-4);
    EXPECT_FALSE(view.following());
    view.set_text(text + "l10\nl11\nl12\n");
    // Scrolling up by 4 from 9 gives 5, and new text must not move it. At the end, 14 lines less 3
    // gives 11.
    EXPECT_EQ(view.first_line(), 5);
    view.to_end();
    EXPECT_EQ(view.first_line(), 11);
    // Bytes that are not UTF-8 show as U+FFFD, never break the view.
    view.set_text(std::string("ok \xFF\xC3 end"));
    // 0xC3 would start a two-byte character, but the space after it does not continue one. Each
    // bad byte becomes one mark and the space survives.
    EXPECT_EQ(view.lines()[0], u"ok \uFFFD\uFFFD end");
}

TEST(NativeLogWindowTest, ClosingHidesAndTheToggleShowsAgain) {
    const std::filesystem::path file = temp("window.log");
    std::filesystem::remove(file);
    append(file, "first line\n");
    {
        NativeLogWindow log(file, true);
        orv::platform::UiThread::instance().sync();
        ASSERT_NE(log.id(), 0u);
        EXPECT_EQ(NativeLogWindow::active_().load(), &log);
        EXPECT_TRUE(log.shown());
        EXPECT_EQ(log.view().lines()[0], u"first line");
        append(file, "second line\n");
        log.refresh();
        EXPECT_EQ(log.view().lines()[1], u"second line");
        orv::platform::WindowEvent close;
        close.kind = orv::platform::WindowEvent::Kind::close;
        orv::platform::UiThread::synthesize(log.id(), close);
        orv::platform::UiThread::instance().sync();
        EXPECT_FALSE(log.shown());
        // Closing only hides: the id stays valid, so toggle can show the same window again.
        EXPECT_NE(log.id(), 0u);
        log.toggle();
        EXPECT_TRUE(log.shown());
        log.toggle();
        EXPECT_FALSE(log.shown());
    }
    EXPECT_EQ(NativeLogWindow::active_().load(), nullptr);
    // Created hidden: it exists and shows at the first toggle.
    NativeLogWindow hidden(file, false);
    orv::platform::UiThread::instance().sync();
    EXPECT_FALSE(hidden.shown());
    hidden.toggle();
    EXPECT_TRUE(hidden.shown());
}

} // namespace
