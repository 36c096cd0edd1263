/*
 * Drives the text dialog without a window, by handing it typed UTF-8, key events and click
 * positions and reading back its text and result. The text comes back as UTF-16, and the length
 * limit counts in the same units. Each dialog is a local object, so no state passes between tests.
 */
#include <gtest/gtest.h>

#include "host/shell/text_input_dialog.hpp"

namespace {

using orv::TextInputDialog;
using orv::platform::Key;
using orv::platform::WindowEvent;

WindowEvent press(Key key, bool repeat = false) {
    WindowEvent e;
    e.kind = WindowEvent::Kind::key_down;
    e.key = key;
    e.repeat = repeat;
    return e;
}

TEST(TextInputDialog, TypingReplacesTheSelectedInitialText) {
    TextInputDialog dialog(u"Nombre", u"Hola", 0);
    EXPECT_EQ(dialog.label(), u"Nombre");
    EXPECT_TRUE(dialog.all_selected());
    dialog.type("Bu");
    EXPECT_EQ(dialog.text(), u"Bu");
    // Home puts the caret before Bu and the ñ goes in there; del then removes the B after it, and
    // end with backspace removes the u.
    dialog.key(press(Key::home));
    dialog.type("\xC3\xB1"); // ñ
    EXPECT_EQ(dialog.text(), u"\u00F1Bu");
    dialog.key(press(Key::del));
    dialog.key(press(Key::end));
    dialog.key(press(Key::backspace));
    EXPECT_EQ(dialog.text(), u"\u00F1");
    // An arrow drops the selection and keeps the text.
    TextInputDialog kept(u"", u"abc", 0);
    kept.key(press(Key::left));
    kept.type("X");
    EXPECT_EQ(kept.text(), u"Xabc");
}

TEST(TextInputDialog, EmptyDescriptionGetsTheDefaultLabel) {
    TextInputDialog dialog(u"", u"", 0);
    EXPECT_EQ(dialog.label(), u"Escribe el texto:");
}

TEST(TextInputDialog, TheLimitCountsUtf16Units) {
    struct Case {
        std::uint32_t limit;
        std::vector<std::string> typed;
        std::u16string want;
    } cases[] = {
        {10, {"abcdefghijklmnop"}, u"abcdefghij"},
        {0, {"abcdefghijklmnop"}, u"abcdefghijklmnop"},
        // U+1F600 is two units: it does not fit into the one unit left.
        {3, {"ab", "\xF0\x9F\x98\x80", "c", "d"}, u"abc"},
        {4, {"ab", "\xF0\x9F\x98\x80", "c"}, u"ab\U0001F600"},
        {2, {"\xE3\x81\x82\xE3\x81\x84\xE3\x81\x86"}, u"\u3042\u3044"},
    };
    for (const Case &c : cases) {
        // The initial text starts selected, so the first typing replaces it and it takes up none
        // of the limit. A limit of 0 means no limit: all sixteen letters stay.
        TextInputDialog dialog(u"", u"initial text", c.limit);
        for (const std::string &t : c.typed) {
            dialog.type(t);
        }
        EXPECT_EQ(dialog.text(), c.want) << "limit " << c.limit;
    }
}

TEST(TextInputDialog, BackspaceRemovesAWholeSurrogatePair) {
    TextInputDialog dialog(u"", u"", 0);
    dialog.type("a\xF0\x9F\x98\x80");
    dialog.key(press(Key::backspace));
    EXPECT_EQ(dialog.text(), u"a");
}

TEST(TextInputDialog, EnterAndEscapeActOnAFirstPressOnly) {
    TextInputDialog dialog(u"", u"x", 0);
    EXPECT_EQ(dialog.key(press(Key::enter, true)), TextInputDialog::Result::none);
    EXPECT_EQ(dialog.key(press(Key::escape, true)), TextInputDialog::Result::none);
    EXPECT_EQ(dialog.key(press(Key::enter)), TextInputDialog::Result::accepted);
    // The accept before this does not lock the dialog: a later key still gets its own result, so
    // acting on the first one is up to the caller.
    EXPECT_EQ(dialog.key(press(Key::escape)), TextInputDialog::Result::cancelled);
    // Control characters never become text.
    dialog.type("\r\x1B");
    EXPECT_EQ(dialog.text(), u"x");
}

TEST(TextInputDialog, ButtonsAndCloseBox) {
    TextInputDialog dialog(u"", u"", 0);
    const auto accept = dialog.accept_button();
    const auto cancel = dialog.cancel_button();
    const auto close = dialog.close_box();
    EXPECT_EQ(dialog.click(accept.x + 1, accept.y + 1), TextInputDialog::Result::accepted);
    // This is the last column inside the button, since x + w is already one past it.
    EXPECT_EQ(dialog.click(cancel.x + cancel.w - 1, cancel.y + 1), TextInputDialog::Result::cancelled);
    EXPECT_EQ(dialog.click(close.x + 2, close.y + 2), TextInputDialog::Result::cancelled);
    EXPECT_EQ(dialog.click(2, dialog.height() - 2), TextInputDialog::Result::none);
    // Sizes follow the DPI.
    TextInputDialog large(u"", u"", 0, 144);
    // 144 DPI is 1.5 times the usual 96, so this size corresponds to 460 by 150 there.
    EXPECT_EQ(large.width(), 690);
    EXPECT_EQ(large.height(), 225);
}

} // namespace
