/*
 * Exercises the online panel at two levels. OnlineDialog is first driven on its own through press,
 * type and click, with lambdas standing in for its action handler and its clipboard. The same
 * panel is then driven through a NativeWindow, where synthesized events open it, feed it and close
 * it. The window tests share process-wide hooks and preferences, so the fixture sets them before
 * each test and clears the hooks afterwards. Window state is read only after the event has been
 * sent and synced.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "host/shell/native_window.hpp"
#include "host/shell/online_dialog.hpp"

namespace {

using orv::NativeWindow;
using orv::OnlineDialog;
using orv::platform::Key;
using orv::platform::UiThread;
using orv::platform::WindowEvent;
using Control = OnlineDialog::Control;

TEST(OnlineDialogTest, WithoutAHandlerEveryActionAnswersUnavailableAndCopyCopiesNothing) {
    std::vector<std::u16string> copied;
    // An empty optional is the handler's way of saying that nobody answered. It differs from an
    // empty string, which is an answer.
    OnlineDialog dialog([](OnlineDialog::Action, std::u16string) { return std::nullopt; },
                        [&](const std::u16string &text) { copied.push_back(text); });
    EXPECT_EQ(dialog.status(), u"El modo online no est\u00e1 disponible en esta ejecuci\u00f3n.");
    for (Control c : {Control::create, Control::copy, Control::leave, Control::join}) {
        dialog.press(c);
        EXPECT_EQ(dialog.status(), OnlineDialog::kUnavailable);
    }
    EXPECT_TRUE(copied.empty());
}

TEST(OnlineDialogTest, AHandlerAnswersEachActionAndTheCodeIsCopied) {
    std::vector<std::pair<int, std::u16string>> calls;
    std::u16string room;
    std::vector<std::u16string> copied;
    OnlineDialog dialog(
        [&](OnlineDialog::Action action, std::u16string text) -> std::optional<std::u16string> {
            calls.emplace_back(static_cast<int>(action), text);
            if (action == OnlineDialog::Action::host) room = u"AB12CD";
            if (action == OnlineDialog::Action::leave) room.clear();
            // The code action answers the bare room code, and an empty string when there is no
            // room. The dialog has to treat that empty answer as nothing to copy.
            if (action == OnlineDialog::Action::code) return room;
            return room.empty() ? u"Sin sala" : u"Sala " + room;
        },
        [&](const std::u16string &text) { copied.push_back(text); });
    // This text exists only in the handler above, so the dialog has already asked it before any
    // button is pressed.
    EXPECT_EQ(dialog.status(), u"Sin sala");
    dialog.press(Control::copy);
    EXPECT_TRUE(copied.empty()); // no room, no code to copy
    dialog.press(Control::create);
    EXPECT_EQ(dialog.status(), u"Sala AB12CD");
    dialog.press(Control::copy);
    EXPECT_EQ(copied, std::vector<std::u16string>{u"AB12CD"});
    dialog.type("xy9\u00f1");
    dialog.press(Control::join);
    EXPECT_EQ(calls[calls.size() - 2], (std::pair<int, std::u16string>{2, u"XY9\u00d1"}));
    dialog.press(Control::leave);
    EXPECT_EQ(dialog.status(), u"Sin sala");
    // Clicks on the panel's buttons; the close box asks to close.
    const orv::platform::Rect create = dialog.control(Control::create);
    // The offset of 2 puts the point inside the button rather than on its edge. The return value
    // is true only when the click asks to close, so pressing create gives false.
    EXPECT_FALSE(dialog.click(create.x + 2, create.y + 2));
    EXPECT_EQ(dialog.status(), u"Sala AB12CD");
    const orv::platform::Rect close = dialog.control(Control::close);
    EXPECT_TRUE(dialog.click(close.x + 2, close.y + 2));
}

struct OnlineWindowTest : ::testing::Test {
    void SetUp() override {
        root = std::filesystem::path(::testing::TempDir()) / "online_window";
        orv::EncorePreferences::configure(root, "");
        orv::EncorePreferences::menu_open = false;
        auto &h = orv::WindowHooks::shared();
        // The hooks are shared by the whole process, so they are emptied before the two needed
        // here are installed. One counts the keys that reach the game, the other claims keys while
        // the settings menu is open.
        h = {};
        h.key_down = [this](const WindowEvent &) { ++game_keys; };
        h.menu_key = [](const WindowEvent &) { return orv::EncorePreferences::menu_open.load(); };
        NativeWindow::show_fps() = false;
        orv::EncorePreferences::fps = false;
    }
    void TearDown() override {
        // The key hook captures this fixture, so it must be gone before the fixture is destroyed.
        orv::WindowHooks::shared() = {};
        orv::EncorePreferences::menu_open = false;
    }
    void send(NativeWindow &w, WindowEvent e) {
        UiThread::synthesize(w.id(), e);
        NativeWindow::sync();
        NativeWindow::sync();
    }
    void key(NativeWindow &w, Key k) {
        WindowEvent e;
        e.kind = WindowEvent::Kind::key_down;
        e.key = k;
        send(w, e);
    }
    std::filesystem::path root;
    int game_keys = 0;
};

TEST_F(OnlineWindowTest, F8OpensOneDialogThatTakesCapitalsAndClosesWithItsBox) {
    NativeWindow window;
    orv::EncorePreferences::menu_open = true;
    // With the menu open its hook claims the key, so F8 must not open the dialog.
    key(window, Key::f8);
    EXPECT_FALSE(window.online_open());
    orv::EncorePreferences::menu_open = false;
    key(window, Key::f8);
    EXPECT_TRUE(window.online_open());
    // A second F8 leaves the dialog open: the key opens but does not toggle.
    key(window, Key::f8);
    EXPECT_TRUE(window.online_open());
    // The dialog has the keyboard: the game sees nothing.
    WindowEvent text;
    text.kind = WindowEvent::Kind::text;
    text.text = "ab";
    send(window, text);
    key(window, Key::other);
    EXPECT_EQ(game_keys, 0);
    // The panel is centred in the 960 x 544 client area: the status line's
    // face and the close box at its top-right corner.
    const int left = (960 - 560) / 2;
    const int top = (544 - 430) / 2;
    // With left 200 and top 57 this reads the point (480, 383). The mask drops the top byte so
    // that only the colour is compared.
    EXPECT_EQ(window.read_pixel(left + 280, top + 26 + 300) & 0xFFFFFFu, 0xF0F0F0u);
    WindowEvent click;
    click.kind = WindowEvent::Kind::mouse_down;
    click.x = left + 560 - 10;
    click.y = top + 10;
    send(window, click);
    EXPECT_FALSE(window.online_open());
    // One key after closing makes the count exactly 1, which also shows that no F8 press above
    // reached the game.
    key(window, Key::other);
    EXPECT_EQ(game_keys, 1);
}

TEST_F(OnlineWindowTest, TheWindowAsksTheHandlerWithoutItsLock) {
    NativeWindow window;
    EXPECT_EQ(window.online_call(NativeWindow::OnlineAction::status, u""), std::nullopt);
    window.set_online_handler([&window](NativeWindow::OnlineAction action, std::u16string text) {
        // The handler may call back into the window: the lock is not held.
        (void)window.presenter();
        return u"action " + std::u16string(1, static_cast<char16_t>(u'0' + static_cast<int>(action))) + text;
    });
    // Join has the value 2, so the reply is "action ", the digit 2 and then the text passed in,
    // its leading space kept.
    EXPECT_EQ(window.online_call(NativeWindow::OnlineAction::join, u" X"),
              std::optional<std::u16string>(u"action 2 X"));
}

} // namespace
