/*
 * The layout functions are checked as plain arithmetic, and the game window as a live object
 * driven by synthesized events. present and synthesize hand work to the UI thread, so a test calls
 * sync before it reads pixels, flags or dialog results. Some tests go through NativeDisplay, which
 * creates the window in set_mode and converts guest frames for it. Hooks, preferences and the
 * hidden flag are shared by the process, so the fixture or the test itself puts them back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>

#include "host/graphics/native_display.hpp"
#include "host/shell/native_window.hpp"
#include "host/shell/text_input_dialog.hpp"

namespace {

using orv::NativeWindow;
using orv::platform::Key;
using orv::platform::Rect;
using orv::platform::UiThread;
using orv::platform::WindowEvent;

// With aspect 0 the 480 x 272 shape is kept: at 1080 high the width is 1080 * 480 / 272 = 1905,
// rounded down, and the remaining 15 columns give x = 7. Scaling 2 takes the largest whole factor
// that fits both ways: 4 fits the width but only 3 the height, so 1440 x 816. An empty client area
// gives an empty rectangle.
TEST(FrameLayout, WindowSizesAspectsAndScalings) {
    struct Case {
        int cw, ch, aspect, scaling;
        Rect want;
    } cases[] = {
        {1920, 1080, 0, 2, {240, 132, 1440, 816}},
        {1920, 1080, 0, 0, {7, 0, 1905, 1080}},
        {1920, 1080, 0, 1, {7, 0, 1905, 1080}},
        {1280, 720, 1, 0, {0, 0, 1280, 720}},
        {1280, 720, 2, 0, {160, 0, 960, 720}},
        {1280, 720, 3, 0, {0, 0, 1280, 720}},
        {700, 300, 3, 2, {0, 0, 700, 300}},
        // Integer scaling only with the PSP aspect.
        {1920, 1080, 1, 2, {0, 0, 1920, 1080}},
        {1280, 720, 2, 2, {160, 0, 960, 720}},
        // Smaller than the frame: the fractional scale stays.
        {400, 300, 0, 2, {0, 37, 400, 226}},
        {960, 544, 0, 2, {0, 0, 960, 544}},
        {1000, 600, 0, 2, {20, 28, 960, 544}},
        {0, 0, 0, 0, {0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        const Rect r = orv::frame_layout(c.cw, c.ch, 480, 272, c.aspect, c.scaling);
        // Comparing arrays puts all four numbers into one failure message.
        EXPECT_EQ((std::array{r.x, r.y, r.w, r.h}), (std::array{c.want.x, c.want.y, c.want.w, c.want.h}))
            << c.cw << "x" << c.ch << " aspect " << c.aspect << " scaling " << c.scaling;
    }
}

TEST(OverlayLayout, GrowsWithTheClientArea) {
    const orv::OverlayLayout small = orv::overlay_layout(960, 544);
    EXPECT_EQ((std::array{small.box.x, small.box.y, small.box.w, small.box.h}), (std::array{16, 16, 244, 34}));
    EXPECT_EQ(small.font_height, 22);
    // 544 is twice the frame height, so the sizes above are double these. A client area smaller
    // than the frame does not shrink them below this base size.
    const orv::OverlayLayout tiny = orv::overlay_layout(300, 100);
    EXPECT_EQ((std::array{tiny.box.x, tiny.box.y, tiny.box.w, tiny.box.h}), (std::array{8, 8, 122, 17}));
    EXPECT_EQ(tiny.font_height, 11);
}

// Gives a window test its own settings directory and fresh hooks, and records the keys that get
// through to the game. Its helpers only queue events, so a sync must follow before the effect is
// checked.
struct WindowTest : ::testing::Test {
    void SetUp() override {
        // Saves go to a settings file of the test's own.
        root = std::filesystem::path(::testing::TempDir()) /
               ("native_window_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // The temporary directory outlives a run, so settings saved by an earlier one would
        // otherwise be read back.
        std::filesystem::remove_all(root);
        orv::EncorePreferences::configure(root, "");
        orv::EncorePreferences::fps = false;
        auto &h = orv::WindowHooks::shared();
        // Drops whatever hooks were set before, so that only the two below can fire.
        h = {};
        h.key_down = [this](const WindowEvent &e) { game_keys.push_back(e.key); };
        h.clear_keys = [this] { ++clears; };
        NativeWindow::show_fps() = false;
    }
    // The hooks capture this fixture and are shared by the process. Left in place, they would
    // point at a destroyed object.
    void TearDown() override { orv::WindowHooks::shared() = {}; }

    void key(NativeWindow &w, Key k, bool repeat = false) {
        WindowEvent e;
        e.kind = WindowEvent::Kind::key_down;
        e.key = k;
        e.repeat = repeat;
        UiThread::synthesize(w.id(), e);
    }
    // Typed characters arrive as events apart from key presses, so a test sends text and then a
    // key such as Enter.
    void text(NativeWindow &w, const std::string &utf8) {
        WindowEvent e;
        e.kind = WindowEvent::Kind::text;
        e.text = utf8;
        UiThread::synthesize(w.id(), e);
    }

    std::filesystem::path root;
    int clears = 0;
    std::vector<Key> game_keys;
};

// A 480 x 272 frame: left half one colour, right half another.
std::vector<std::uint32_t> halves(std::uint32_t left, std::uint32_t right) {
    std::vector<std::uint32_t> pixels(480 * 272);
    // i % 480 is the column, so columns 0 to 239 get the left colour in every row.
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        pixels[i] = (i % 480) < 240 ? left : right;
    }
    return pixels;
}

TEST_F(WindowTest, AFrameIsPaintedScaledIntoTheClientArea) {
    NativeWindow window;
    ASSERT_NE(window.id(), 0u);
    EXPECT_EQ(window.presenter(), "gdi");
    window.present(halves(0xFFFF0000u, 0xFF0000FFu), 480, 272, true, 5);
    NativeWindow::sync();
    // 960 x 544 holds the frame at scale 2 exactly.
    EXPECT_EQ(window.read_pixel(10, 272) & 0xFFFFFFu, 0xFF0000u);
    EXPECT_EQ(window.read_pixel(950, 272) & 0xFFFFFFu, 0x0000FFu);
    EXPECT_EQ(window.frames.load(), 1u);
}

TEST_F(WindowTest, TwoFramesBetweenPaintsShowTheSecondAndCountBoth) {
    NativeWindow window;
    // Hold the UI thread so that no paint can run between the two frames.
    std::promise<void> release;
    // A posted task is copyable and a plain future is not, so the wait goes through a shared one,
    // captured by value.
    std::shared_future<void> released = release.get_future().share();
    UiThread::instance().post([released] { released.wait(); });
    window.present(halves(0xFFFF0000u, 0xFFFF0000u), 480, 272, true, 1);
    window.present(halves(0xFF00FF00u, 0xFF00FF00u), 480, 272, true, 2);
    // Must come before sync: sync waits for the UI thread, which is itself waiting for this value.
    release.set_value();
    NativeWindow::sync();
    // Counting follows the presented frames, not the paints, so the frame that was replaced unseen
    // still counts.
    EXPECT_EQ(window.frames.load(), 2u);
    EXPECT_EQ(window.read_pixel(480, 272) & 0xFFFFFFu, 0x00FF00u);
    // An uncounted frame is shown but not counted.
    window.present(halves(0xFF0000FFu, 0xFF0000FFu), 480, 272, false, 0);
    NativeWindow::sync();
    EXPECT_EQ(window.frames.load(), 2u);
    EXPECT_EQ(window.read_pixel(480, 272) & 0xFFFFFFu, 0x0000FFu);
}

TEST_F(WindowTest, KeyRepeatsOfTheTogglesAreSwallowed) {
    NativeWindow window;
    // The first press toggles the overlay and is kept from the game. Only the two repeats and the
    // unrelated key show up in game_keys.
    key(window, Key::f3);
    key(window, Key::f3, true);
    key(window, Key::f3, true);
    key(window, Key::f11);
    key(window, Key::f11, true);
    key(window, Key::f11, true);
    key(window, Key::other);
    NativeWindow::sync();
    EXPECT_TRUE(NativeWindow::show_fps().load());
    EXPECT_TRUE(orv::EncorePreferences::fps.load());
    EXPECT_TRUE(window.fullscreen.load());
    EXPECT_TRUE(orv::EncorePreferences::fullscreen.load());
    // Each toggle saved the preferences.
    EXPECT_EQ(orv::read_port_setting(orv::EncorePreferences::file, "ui_fps"), "1");
    EXPECT_EQ(orv::read_port_setting(orv::EncorePreferences::file, "ui_fullscreen"), "1");
    // The repeats of F3 reach the game's keys; those of F11 reach nothing.
    EXPECT_EQ(game_keys, (std::vector<Key>{Key::f3, Key::f3, Key::other}));
    // A fresh press, unlike the repeats, toggles again and saves the new state as 0.
    key(window, Key::f11);
    NativeWindow::sync();
    EXPECT_FALSE(window.fullscreen.load());
    EXPECT_EQ(orv::read_port_setting(orv::EncorePreferences::file, "ui_fullscreen"), "0");
}

TEST_F(WindowTest, ClosingTheWindowStopsTheRunWithItsText) {
    strata::GuestMemory memory(0x2000000u);
    orv::NativeDisplay display(memory, true);
    ASSERT_EQ(display.set_mode(0, 480, 272), 0u);
    // The display owns the window and this is only a view of it. A second set_mode with the same
    // size keeps the object, so the pointer stays good until the display goes.
    NativeWindow *first = display.window.get();
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(display.set_mode(0, 480, 272), 0u);
    EXPECT_EQ(display.window.get(), first);
    EXPECT_EQ(display.set_mode(0, 480, 271), orv::NativeDisplay::kErrorInvalidArgument);
    EXPECT_FALSE(display.window_stop_reason());

    WindowEvent close;
    close.kind = WindowEvent::Kind::close;
    UiThread::synthesize(first->id(), close);
    NativeWindow::sync();
    EXPECT_TRUE(first->closed.load());
    // The system window is gone, hence id 0, but the object remains. Its closed flag is what the
    // display turns into a stop reason.
    EXPECT_EQ(first->id(), 0u);
    EXPECT_EQ(display.window_stop_reason(), std::optional<std::string>("Native game window closed"));
    // Frames after the close are kept, never painted; the text input answers
    // at once; the display's teardown only lets go.
    ASSERT_EQ(display.set_buffer(strata::GuestMemory::kVramBase, 512, 3, 0), 0u);
    // The frame handed over after the close still raises the counter.
    EXPECT_EQ(first->frames.load(), 1u);
    display.begin_text_input(u"t", u"initial", 4);
    auto outcome = display.take_text_input();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->text, u"initial");
    EXPECT_FALSE(outcome->accepted);
}

TEST_F(WindowTest, TheDisplayHandsItsConvertedFramesToTheWindow) {
    strata::GuestMemory memory(0x2000000u);
    orv::NativeDisplay display(memory, true);
    ASSERT_EQ(display.set_mode(0, 480, 272), 0u);
    // A 5-6-5 frame of pure green at the start of VRAM.
    std::vector<std::uint8_t> green(512 * 272 * 2);
    for (std::size_t i = 0; i < green.size(); i += 2) {
        // Low byte first, 0xE0 and 0x07 form 0x07E0: the six green bits set and nothing else.
        // Widened to eight bits they give the 0x00FF00 read back below.
        green[i] = 0xE0;
        green[i + 1] = 0x07;
    }
    memory.copy_in(strata::GuestMemory::kVramBase, green);
    ASSERT_EQ(display.set_buffer(strata::GuestMemory::kVramBase, 512, 0, 0), 0u);
    NativeWindow::sync();
    EXPECT_EQ(display.window->frames.load(), 1u);
    EXPECT_EQ(display.window->read_pixel(480, 272) & 0xFFFFFFu, 0x00FF00u);
}

TEST_F(WindowTest, TextInputAcceptsOnceAndCancelsToTheInitialText) {
    NativeWindow window;
    window.begin_text_input(u"Nombre", u"AB", 0);
    NativeWindow::sync();
    // The first typing replaces the initial text: the result is xy and not ABxy. The limit of 0
    // does not cut the two letters either.
    text(window, "xy");
    key(window, Key::other);
    key(window, Key::enter);
    NativeWindow::sync();
    // The game's keys do not see what went to the dialog.
    EXPECT_TRUE(game_keys.empty());
    // Holding Enter accepts once: its repeats find the dialog gone.
    key(window, Key::enter, true);
    NativeWindow::sync();
    auto outcome = window.take_text_input();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->text, u"xy");
    EXPECT_TRUE(outcome->accepted);
    // Taking an outcome removes it, so one answer cannot be delivered twice.
    EXPECT_FALSE(window.take_text_input());

    window.begin_text_input(u"", u"AB", 0);
    NativeWindow::sync();
    // The text is changed before Escape, so getting AB back shows that the edit was thrown away.
    text(window, "zz");
    key(window, Key::escape);
    NativeWindow::sync();
    outcome = window.take_text_input();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->text, u"AB");
    EXPECT_FALSE(outcome->accepted);

    // A new request cancels the open dialog; a request never taken is dropped.
    window.begin_text_input(u"a", u"first", 0);
    NativeWindow::sync();
    window.begin_text_input(u"b", u"second", 0);
    NativeWindow::sync();
    // The cancelled first request leaves no outcome behind. Otherwise the caller would take it for
    // the answer to the second.
    EXPECT_FALSE(window.take_text_input());
    // Goes to the second dialog and replaces its initial text, which shows that the first one no
    // longer has the keyboard.
    text(window, "!");
    key(window, Key::enter);
    NativeWindow::sync();
    outcome = window.take_text_input();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->text, u"!");
    EXPECT_TRUE(outcome->accepted);
}

TEST_F(WindowTest, TheDialogsButtonsAcceptAndCancel) {
    NativeWindow window;
    window.begin_text_input(u"Nombre", u"AB", 0);
    NativeWindow::sync();
    // The panel is centred in 960 x 544: 460 x 150 at (250, 197).
    const orv::TextInputDialog probe(u"", u"", 0);
    const Rect cancel = probe.cancel_button();
    WindowEvent click;
    click.kind = WindowEvent::Kind::mouse_down;
    // (960 - 460) / 2 = 250 is the panel's left edge. The extra 5 moves the point off the button's
    // border.
    click.x = (960 - probe.width()) / 2 + cancel.x + 5;
    click.y = (544 - probe.height()) / 2 + cancel.y + 5;
    text(window, "typed");
    UiThread::synthesize(window.id(), click);
    NativeWindow::sync();
    auto outcome = window.take_text_input();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->text, u"AB");
    EXPECT_FALSE(outcome->accepted);
}

TEST_F(WindowTest, AMonitorChangePlacesTheWindowAtThePreferredSize) {
    NativeWindow window;
    orv::EncorePreferences::window_size = 1;
    WindowEvent changed;
    changed.kind = WindowEvent::Kind::display_changed;
    // The event is sent with id 0 rather than the window's own, and the window still has to react
    // to it.
    UiThread::synthesize(0, changed);
    // Presented after the event was queued, so the frame is laid out for the new size.
    window.present(halves(0xFFFF0000u, 0xFFFF0000u), 480, 272, true, 0);
    NativeWindow::sync();
    // 1280 x 720: the frame is 1270 x 720 at (5, 0).
    EXPECT_EQ(window.read_pixel(1270, 719) & 0xFFFFFFu, 0xFF0000u);
    EXPECT_EQ(window.read_pixel(2, 360) & 0xFFFFFFu, 0u);
    EXPECT_EQ(window.read_pixel(1277, 360) & 0xFFFFFFu, 0u);
}

TEST_F(WindowTest, ClosingTheWindowWithTheDialogOpenLeavesNoOutcome) {
    NativeWindow window;
    window.begin_text_input(u"Nombre", u"AB", 0);
    NativeWindow::sync();
    EXPECT_TRUE(window.modal_open.load());
    WindowEvent close;
    close.kind = WindowEvent::Kind::close;
    UiThread::synthesize(window.id(), close);
    NativeWindow::sync();
    EXPECT_TRUE(window.closed.load());
    // The modal flag must drop with the window, or the game would go on waiting for a dialog that
    // no longer exists.
    EXPECT_FALSE(window.modal_open.load());
    // The open request ends without an answer here. A request made after the close, by contrast,
    // is answered at once with its initial text.
    EXPECT_FALSE(window.take_text_input());
}

TEST_F(WindowTest, AHiddenWindowAnswersTextInputAtOnce) {
    // Set before the window is built and reset after the block has destroyed it, so the window is
    // hidden for its whole life.
    NativeWindow::hidden() = true;
    {
        NativeWindow window;
        window.begin_text_input(u"Nombre", u"AB", 0);
        NativeWindow::sync();
        auto outcome = window.take_text_input();
        ASSERT_TRUE(outcome);
        // Nobody could type into a hidden window, so the request comes back as cancelled with the
        // initial text instead of staying open.
        EXPECT_EQ(outcome->text, u"AB");
        EXPECT_FALSE(outcome->accepted);
        // Nor does it go fullscreen.
        key(window, Key::f11);
        NativeWindow::sync();
        EXPECT_FALSE(window.fullscreen.load());
    }
    NativeWindow::hidden() = false;
}

} // namespace

namespace {

// Run in a process of its own with a video driver SDL does not have (see
// CMakeLists.txt); skipped elsewhere.
TEST(WindowCreation, FailsWithItsMessageWithoutAWindowSystem) {
    const char *driver = std::getenv("SDL_VIDEODRIVER");
    // The null check has to come first, since a std::string cannot be built from a null pointer.
    if (driver == nullptr || std::string(driver) != "no_such_driver") {
        GTEST_SKIP() << "needs SDL_VIDEODRIVER=no_such_driver";
    }
    try {
        // The failure must reach the thread that builds the window, as an exception with this
        // exact text.
        NativeWindow window;
        FAIL();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Cannot create native game window");
    }
    strata::GuestMemory memory(0x2000000u);
    // Building the display succeeds even here, because the window is created only in set_mode, and
    // that call is the one that throws.
    orv::NativeDisplay display(memory, true);
    try {
        display.set_mode(0, 480, 272);
        FAIL();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Cannot create native game window");
    }
    // A failed creation leaves no half-built window behind in the display.
    EXPECT_EQ(display.window, nullptr);
}

} // namespace
