/*
 * Drives the settings menu without a window. The fixture gives it a Host made of lambdas that
 * record repaints, window placements and log toggles, and that supply the monitor list and the pad
 * state. Tests open the menu, select a row, send keys, clicks or pad polls, and then compare three
 * places: the menu's own fields, the process-wide EncorePreferences, and the files written under a
 * folder of the test's own. The last tests check the picture fitting and the drawn pixels.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/platform/png.hpp"
#include "host/shell/bindings.hpp"
#include "host/shell/settings.hpp"
#include "host/shell/settings_menu.hpp"

namespace {

using orv::EncorePreferences;
using orv::EncoreSettingsMenu;

// These are Windows virtual-key codes. A letter's code equals its ASCII capital, which is why the
// tests pass 'K' directly.
constexpr std::uint32_t kEnter = 0x0D, kEscape = 0x1B, kTab = 0x09, kLeft = 0x25, kUp = 0x26, kRight = 0x27,
                        kDown = 0x28, kF5 = 0x74;

// Binary mode keeps line endings as they are, so the comparisons are byte for byte. A file that
// cannot be opened reads as an empty string.
std::string read_file(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Replaces the whole file. The temporary stream is closed at the end of its statement, so the text
// is on disk when the function returns.
void write_file(const std::filesystem::path &path, const std::string &text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

struct MenuTest : ::testing::Test {
    void SetUp() override {
        // Each test has a folder named after it. Leftovers of an earlier run are removed before
        // configure, so that no old settings are picked up.
        root = std::filesystem::path(::testing::TempDir()) /
               ("settings_menu_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::filesystem::remove_all(root);
        EncorePreferences::configure(root, "");
        EncorePreferences::menu_open = false;
        EncoreSettingsMenu::Host host;
        host.invalidate = [this] { ++repaints; };
        // The screens and pad lambdas read the fixture's members at each call, so a test can
        // change the monitors or the held buttons midway without setting the host again.
        host.screens = [this] { return screens; };
        host.place = [this](orv::platform::Rect r) { placed.push_back(r); };
        host.toggle_log = [this] { ++log_toggles; };
        host.read_pad = [this] { return pad; };
        host.foreground = [] { return true; };
        menu.set_host(host);
    }
    void TearDown() override { EncorePreferences::menu_open = false; }
    void open() {
        // The menu only offers a toggle, so without this check a second open() would close it.
        if (!EncorePreferences::menu_open) menu.toggle();
    }
    void select(int section, int row) {
        menu.section = section;
        menu.row = row;
    }
    // The text shown beside the selected row, which is what most tests compare.
    std::u16string value() const { return menu.entry(menu.row).second; }

    std::filesystem::path root;
    EncoreSettingsMenu menu;
    std::vector<EncoreSettingsMenu::Screen> screens;
    std::vector<orv::platform::Rect> placed;
    int repaints = 0;
    int log_toggles = 0;
    std::uint32_t pad = 0;
};

TEST_F(MenuTest, ChangeTableAppliesSavesAndShowsEachValue) {
    open();
    // Each case stores a starting value, presses left or right once and gives the expected result.
    // Volume and balance stop at their limits: balance moves by 10, so -95 ends at -100. The other
    // rows wrap round, as window size goes from 0 to 3. A buffer of 1000 is not one of the offered
    // sizes: right leads to 256, just as from 4096, and left to 2048.
    struct Case {
        int section, row, before, delta, after;
        std::atomic<int> *preference;
        std::u16string shown;
    } cases[] = {
        {1, 0, 100, +1, 100, &EncorePreferences::volume, u"100%"},
        {1, 0, 3, -1, 0, &EncorePreferences::volume, u"0%"},
        {1, 3, -95, -1, -100, &EncorePreferences::balance, u"Esquerda 100%"},
        {1, 3, 0, +1, 10, &EncorePreferences::balance, u"Direita 10%"},
        {1, 3, 10, -1, 0, &EncorePreferences::balance, u"Centro"},
        {1, 5, 1000, +1, 256, &EncorePreferences::buffer, u"256 amostras"},
        {1, 5, 1000, -1, 2048, &EncorePreferences::buffer, u"2048 amostras"},
        {1, 5, 4096, +1, 256, &EncorePreferences::buffer, u"256 amostras"},
        {0, 2, 0, -1, 3, &EncorePreferences::window_size, u"1920 x 1080 (16:9)"},
        {0, 3, 3, +1, 0, &EncorePreferences::aspect, u"Original PSP"},
        {0, 4, 0, -1, 2, &EncorePreferences::scaling, u"Pixels inteiros"},
    };
    for (const Case &c : cases) {
        select(c.section, c.row);
        c.preference->store(c.before);
        // Cleared so that the saved message must come from this key press. It is expected even
        // when the value was already at its limit and did not move.
        menu.status.clear();
        menu.key(c.delta < 0 ? kLeft : kRight);
        EXPECT_EQ(c.preference->load(), c.after) << c.section << "/" << c.row << " from " << c.before;
        EXPECT_EQ(value(), c.shown) << c.section << "/" << c.row;
        EXPECT_EQ(menu.status, EncoreSettingsMenu::kSaved);
    }
    // Saved: a fresh read of the settings file has the last values.
    EXPECT_EQ(orv::read_port_setting(EncorePreferences::file, "ui_volume"), "0");
    EXPECT_EQ(orv::read_port_setting(EncorePreferences::file, "ui_audio_frames"), "256");
    EXPECT_EQ(orv::read_port_setting(EncorePreferences::file, "ui_window_size"), "3");
    select(1, 1);
    EncorePreferences::mute = false;
    menu.key(kEnter);
    EXPECT_TRUE(EncorePreferences::mute.load());
    EXPECT_EQ(value(), u"Ligado");
}

TEST_F(MenuTest, ASaveThatFailsSaysSoAndKeepsTheValue) {
    // The settings file's folder is a file: nothing can be written there.
    write_file(root / "config", "not a folder");
    open();
    select(1, 0);
    EncorePreferences::volume = 50;
    menu.key(kRight);
    // One step is 5. The preference changes in memory and stays changed; the failed write shows
    // only in the status text.
    EXPECT_EQ(EncorePreferences::volume.load(), 55);
    EXPECT_EQ(menu.status, EncoreSettingsMenu::kSaveFailed);
}

TEST_F(MenuTest, MonitorsWindowPlacementAndTheWorkArea) {
    // Each screen has its full bounds, its work area, here 40 rows shorter, and its label.
    screens = {{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, u"Monitor 1  /  1920 x 1080  /  60 Hz"},
               {{1920, 0, 1366, 768}, {1920, 0, 1366, 728}, u"Monitor 2  /  1366 x 768  /  60 Hz"}};
    EncorePreferences::monitor = 5;
    EncorePreferences::window_size = 3;
    EncorePreferences::fullscreen = false;
    // The menu is still closed here, so placing the window does not depend on it being open. The
    // stored monitor 5 does not exist and is replaced by 1.
    menu.apply_screen();
    EXPECT_EQ(EncorePreferences::monitor.load(), 1);
    ASSERT_EQ(placed.size(), 1u);
    // Limited to the work area and placed at its corner.
    EXPECT_EQ((std::array{placed[0].x, placed[0].y, placed[0].w, placed[0].h}), (std::array{1920, 0, 1366, 728}));
    open();
    select(0, 1);
    EXPECT_EQ(value(), u"Monitor 2  /  1366 x 768  /  60 Hz");
    // Right on the last monitor wraps to the first, and the window is moved there at once.
    menu.key(kRight);
    EXPECT_EQ(EncorePreferences::monitor.load(), 0);
    EXPECT_EQ((std::array{placed.back().x, placed.back().y}), (std::array{0, 0}));
    screens.clear();
    // Closing and reopening comes before the row is read again with the now empty monitor list.
    menu.toggle();
    menu.toggle();
    EXPECT_EQ(value(), u"Atual");
    const std::size_t before = placed.size();
    // With no monitor there is nowhere to place the window, yet the key still saves.
    menu.key(kRight);
    EXPECT_EQ(placed.size(), before);
    EXPECT_EQ(menu.status, EncoreSettingsMenu::kSaved);
    const EncoreSettingsMenu::Screen one{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, u""};
    // Size 0 is 960 x 544, centred in the work area: (1920 - 960) / 2 = 480 and (1040 - 544) / 2 =
    // 248. Full screen uses the whole bounds instead, hence a height of 1080 and not 1040.
    const orv::platform::Rect r = EncoreSettingsMenu::placement(one, 0, false);
    EXPECT_EQ((std::array{r.x, r.y, r.w, r.h}), (std::array{480, 248, 960, 544}));
    const orv::platform::Rect full = EncoreSettingsMenu::placement(one, 0, true);
    EXPECT_EQ(full.h, 1080);
}

TEST_F(MenuTest, PadProfilesCycleThroughTheirNames) {
    open();
    select(2, 0);
    menu.key(kRight);
    EXPECT_EQ(menu.profile, 1);
    EXPECT_EQ(value(), u"Xbox / XInput");
    // The first left returns to the keyboard profile, the second wraps to the last one.
    menu.key(kLeft);
    menu.key(kLeft);
    EXPECT_EQ(value(), u"Generico / HID");
    menu.profile = 1;
    menu.row = 2; // cross
    EXPECT_EQ(value(), u"B");
    menu.key(kRight);
    EXPECT_EQ(value(), u"X");
    EXPECT_EQ(menu.status, EncoreSettingsMenu::kBound);
    // The file is changed outside the menu. The next step starts from the file and not from the X
    // last shown, and the unknown name Q does not stop it: right leads to B.
    write_file(EncorePreferences::controls, "[xbox]\ncross=Q\n");
    menu.key(kRight);
    EXPECT_EQ(value(), u"B");
    menu.key(kLeft);
    menu.key(kLeft);
    EXPECT_EQ(value(), u"VIEW");
    EXPECT_EQ(read_file(EncorePreferences::controls), "[xbox]\ncross=VIEW\n");
}

TEST_F(MenuTest, KeyboardCaptureBindsKnownKeysAndEscapeCancels) {
    open();
    select(2, 2); // cross, keyboard profile
    EXPECT_EQ(value(), u"Z");
    menu.key(kEnter);
    // capture holds the index of the button being bound, or -1 when none is. It is one less than
    // the row, because row 0 is the profile.
    EXPECT_EQ(menu.capture, 1);
    EXPECT_EQ(value(), EncoreSettingsMenu::kCapturing);
    // F5 is not a key that can be bound. The capture goes on waiting and no file is created.
    menu.key(kF5);
    EXPECT_EQ(menu.capture, 1);
    EXPECT_EQ(value(), EncoreSettingsMenu::kCapturing);
    EXPECT_FALSE(std::filesystem::exists(EncorePreferences::controls));
    menu.key('K');
    EXPECT_EQ(menu.capture, -1);
    EXPECT_EQ(value(), u"K");
    EXPECT_EQ(read_file(EncorePreferences::controls), "[keyboard]\ncross=K\n");
    // The same file read by the bindings at the next start.
    orv::ButtonMap map;
    EXPECT_TRUE(map.load(EncorePreferences::controls).empty());
    EXPECT_EQ(map.label(orv::InputStyle::keyboard, 0x4000), "K");
    menu.key(kEnter);
    // During a capture Escape ends only the capture: the menu stays open and the binding stays K.
    menu.key(kEscape);
    EXPECT_EQ(menu.capture, -1);
    EXPECT_TRUE(EncorePreferences::menu_open.load());
    EXPECT_EQ(value(), u"K");
    // Arrows during a capture are keys to bind.
    menu.key(kEnter);
    menu.key(kUp);
    EXPECT_EQ(value(), u"UP");
}

TEST_F(MenuTest, BindingsRewriteRules) {
    // Only the cross line of the keyboard section may change. Other sections, other buttons and
    // comments must come through as they were, and a collapsed duplicate keeps the place of its
    // first line.
    struct Case {
        std::string before;
        std::string after;
    } cases[] = {
        // No keyboard section: appended at the end.
        {"# mine\n[xbox]\ncross=A\n", "# mine\n[xbox]\ncross=A\n[keyboard]\ncross=K\n"},
        // A section that is not the last: just before the next header.
        {"[keyboard]\ncircle=X\n[xbox]\ncross=A\n", "[keyboard]\ncircle=X\ncross=K\n[xbox]\ncross=A\n"},
        // Duplicates collapse into one.
        {"[keyboard]\ncross=Z\n; note\ncross=Q\n[generic]\n", "[keyboard]\ncross=K\n; note\n[generic]\n"},
    };
    open();
    select(2, 2);
    for (const Case &c : cases) {
        // The menu stays open while the file is replaced, so each rewrite has to start from what
        // is on disk.
        write_file(EncorePreferences::controls, c.before);
        menu.key(kEnter);
        menu.key('K');
        EXPECT_EQ(read_file(EncorePreferences::controls), c.after) << c.before;
    }
}

TEST_F(MenuTest, NavigationSidebarAndClose) {
    open();
    select(0, 0);
    // Up from the first row wraps to the last, so this section has six rows.
    menu.key(kUp);
    EXPECT_EQ(menu.row, 5);
    menu.key(kTab);
    EXPECT_TRUE(menu.sidebar);
    // With the focus in the sidebar, up and down change the section instead of the row. From 0 it
    // wraps to 3, and right then gives the focus back to the rows.
    menu.key(kUp);
    EXPECT_EQ((std::array{menu.section, menu.row}), (std::array{3, 0}));
    menu.key(kRight);
    EXPECT_FALSE(menu.sidebar);
    menu.key(kDown);
    menu.key(kEnter); // Fechar configuracoes
    EXPECT_FALSE(EncorePreferences::menu_open.load());
    // A closed menu returns false, telling the caller that it did not use the key.
    EXPECT_FALSE(menu.key(kDown));
    open();
    select(3, 0);
    menu.key(kEnter);
    EXPECT_EQ(log_toggles, 1);
    menu.key(kEscape);
    EXPECT_FALSE(EncorePreferences::menu_open.load());
}

TEST_F(MenuTest, ClicksMapOntoTheLogicalLayout) {
    EXPECT_FALSE(menu.click(10, 10, 1280, 720));
    open();
    // 1920 x 1080 scales by 1.5; a 1280 x 800 client area has 40 rows above and below.
    menu.click(100 * 3 / 2, 310 * 3 / 2, 1920, 1080);
    EXPECT_EQ((std::array{menu.section, menu.row}), (std::array{2, 0}));
    menu.section = 1;
    EncorePreferences::volume = 50;
    // Rows begin at 142 in the 1280 x 720 layout and are 49 high; the extra 40 is the band above
    // it. The x position picks the direction: 800 raises the volume by a step and 300 lowers it.
    menu.click(800, 40 + 142 + 49 * 0 + 10, 1280, 800);
    EXPECT_EQ(EncorePreferences::volume.load(), 55);
    menu.click(300, 40 + 142 + 10, 1280, 800);
    EXPECT_EQ(EncorePreferences::volume.load(), 50);
    // Below the last row: nothing but a repaint.
    const int before = repaints;
    menu.click(300, 40 + 500, 1280, 800);
    EXPECT_EQ(EncorePreferences::volume.load(), 50);
    EXPECT_GT(repaints, before);
    menu.click(1200, 50, 1280, 720);
    EXPECT_FALSE(EncorePreferences::menu_open.load());
}

TEST_F(MenuTest, StartAndSelectToggleOnceAndThePadNavigates) {
    // Start (0x0008) and Select (0x0001) held together. Only a new press counts, so the second
    // poll with both still held must not close the menu again.
    pad = 0x0009;
    menu.poll_pad();
    EXPECT_TRUE(EncorePreferences::menu_open.load());
    menu.poll_pad();
    EXPECT_TRUE(EncorePreferences::menu_open.load());
    pad = 0;
    menu.poll_pad();
    select(0, 0);
    pad = 0x0200; // R: next section
    menu.poll_pad();
    EXPECT_EQ(menu.section, 1);
    pad = 0x0200 | 0x0040; // held R, down pressed
    // R is still held and must not move to another section; only the newly pressed down acts.
    menu.poll_pad();
    EXPECT_EQ((std::array{menu.section, menu.row}), (std::array{1, 1}));
    pad = 0x4000; // cross closes
    menu.poll_pad();
    EXPECT_FALSE(EncorePreferences::menu_open.load());
}

TEST(MenuPictures, FittingIntoThePanel) {
    // The picture keeps its shape inside a box 262 wide. Here the width is the limit: 262 * 272 /
    // 480 gives 148 rows, centred at 142 + (278 - 148) / 2 = 207. For the square disc the height
    // of 156 is the limit, and it is centred sideways at 978 + (262 - 156) / 2 = 1031.
    const orv::platform::Rect cover = EncoreSettingsMenu::fit_picture(480, 272, 978, 142, 278);
    EXPECT_EQ((std::array{cover.x, cover.y, cover.w, cover.h}), (std::array{978, 207, 262, 148}));
    const orv::platform::Rect disc = EncoreSettingsMenu::fit_picture(256, 256, 978, 449, 156);
    EXPECT_EQ((std::array{disc.x, disc.y, disc.w, disc.h}), (std::array{1031, 449, 156, 156}));
}

TEST_F(MenuTest, DrawsTheLayoutWithTheArtPanel) {
    orv::platform::DecodedImage red;
    red.width = 480;
    red.height = 272;
    red.pixels.assign(480 * 272, 0xFF0000FFu); // R, G, B, A bytes: pure red
    const std::vector<std::uint8_t> png = orv::platform::encode_png(red);
    // The cover has to be in the assets folder before the menu is opened and drawn.
    std::filesystem::create_directories(EncorePreferences::assets);
    std::ofstream(EncorePreferences::assets / "cover.png", std::ios::binary)
        .write(reinterpret_cast<const char *>(png.data()), static_cast<std::streamsize>(png.size()));
    open();
    select(1, 2);
    orv::platform::Surface surface(1280, 720);
    menu.draw(surface);
    // The mask drops the top byte. A surface pixel has red in the high byte of the remaining
    // three, unlike the decoded image above, where red is the lowest.
    const auto at = [&](int x, int y) { return surface.at(x, y) & 0xFFFFFFu; };
    EXPECT_EQ(at(600, 2), 0x39DEC9u);             // top bar
    EXPECT_EQ(at(5, 400), 0x0D1821u);             // section list
    EXPECT_EQ(at(24, 217 + 76 - 30), 0x39F0DAu);  // current section bar (Som)
    // The 98 is two rows of 49, for the selected row 2. That row starts at 142 + 98 = 240, so y =
    // 264 lies inside it.
    EXPECT_EQ(at(223, 186 + 98 - 20), 0xEF4CA6u); // current row marker
    EXPECT_EQ(at(900, 186 + 98 - 40), 0x1C343Fu); // current row
    EXPECT_EQ(at(900, 186 - 40), 0x101D28u);      // another row
    // The fitted cover spans rows 207 to 354, so 280 is inside it and 200 just above.
    EXPECT_EQ(at(1100, 280), 0xFF0000u);          // the cover, red
    EXPECT_EQ(at(1100, 200), 0x0D1922u);          // above it, the panel
    EXPECT_EQ(at(640, 700), 0x0C1922u);           // footer band
    // Scaled into 640 x 480: k = 0.5, 60 rows above.
    orv::platform::Surface small(640, 480);
    menu.draw(small);
    // Row 61 is one row into the scaled layout, on the top bar. Row 30 is in the band outside the
    // layout, which has a colour of its own.
    EXPECT_EQ(small.at(300, 61) & 0xFFFFFFu, 0x39DEC9u);
    EXPECT_EQ(small.at(300, 30) & 0xFFFFFFu, 0x070D14u);
}

} // namespace
