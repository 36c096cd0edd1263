/*
 * Checks the settings file and the preferences built on it, from parsing one number up to saving
 * and reloading a full set. The file tests put exact bytes in a scratch folder, call the reader or
 * writer, and compare the value or the whole file. EncorePreferences keeps its paths and values in
 * static members that its tests share: configure picks the files and loads the values, a test
 * changes the members, and save writes them back. The fixture therefore configures afresh before
 * each test.
 */
#include "host/shell/settings.hpp"

#include "tests/host/shell/shell_test_support.hpp"

#include <gtest/gtest.h>

namespace orv {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// Leading blanks and one sign are accepted and text after the digits is dropped, so "7x" gives 7,
// while "- 9" has no digit after its sign and gives the fallback 50. Size matters twice:
// 2147483647 still fits an int and clamps to 100, but 2147483648 does not fit and gives 50.
TEST(ClampSetting, ParsesClampsAndFallsBack) {
    struct Case {
        std::optional<std::string> text;
        int expected;
    };
    const Case cases[] = {
        {"150", 100},       {"-5", 0},          {"abc", 50},         {"7x", 7},
        {"", 50},           {std::nullopt, 50}, {"  42", 42},        {"+9", 9},
        {"- 9", 50},        {"\t-0", 0},        {" 100 ", 100},      {"2147483647", 100},
        {"2147483648", 50}, {"-2147483648", 0}, {"-2147483649", 50}, {"99999999999999999999", 50},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(clamp_setting(c.text, 50, 0, 100), c.expected) << (c.text ? *c.text : "(missing)");
    }
    EXPECT_EQ(clamp_setting("-300", 0, -100, 100), -100);
}

TEST(PortSetting, MatchesOnlyTheExactKeyFollowedByEquals) {
    TempDir dir;
    const auto file = dir / "settings.ini";
    // The first four lines miss the key by a leading blank, by case, by a longer name and by the
    // lack of an equals sign. The fifth is the first true match, so its empty value wins over the
    // later 4, and its carriage return is not part of the value.
    write_file(file, " ui_volume=1\nUI_VOLUME=2\nui_volumex=3\nui_volume\nui_volume=\r\nui_volume=4\n");
    EXPECT_EQ(read_port_setting(file, "ui_volume"), std::optional<std::string>(""));
    write_file(file, " ui_volume=1\nUI_VOLUME=2\nui_volumex=3\nui_volume=55\r\nui_volume=4");
    EXPECT_EQ(read_port_setting(file, "ui_volume"), std::optional<std::string>("55"));
    EXPECT_EQ(read_port_setting(file, "ui_volumex"), std::optional<std::string>("3"));
    EXPECT_EQ(read_port_setting(file, "ui_mute"), std::nullopt);
    EXPECT_EQ(read_port_setting(dir / "missing.ini", "ui_volume"), std::nullopt);
    // A folder in place of the file reads as no value, the same as a missing file.
    EXPECT_EQ(read_port_setting(dir.path(), "ui_volume"), std::nullopt);
}

TEST(PortSetting, WriteReplacesEveryMatchAndKeepsOtherLines) {
    TempDir dir;
    const auto file = dir / "settings.ini";
    // The input mixes line ends, repeats the key and lacks a final newline. Writing changes both
    // exact matches, turns "\r\n" into "\n" and ends the last line, so the later ui_mute lands on
    // a line of its own.
    write_file(file, "# mine\r\nui_volume=1\n ui_volume=keep\nother = x\nui_volume=2\n\nlast");
    ASSERT_TRUE(write_port_setting(file, "ui_volume", "80"));
    EXPECT_EQ(read_file(file), "# mine\nui_volume=80\n ui_volume=keep\nother = x\nui_volume=80\n\nlast\n");
    ASSERT_TRUE(write_port_setting(file, "ui_mute", "1"));
    EXPECT_EQ(read_file(file), "# mine\nui_volume=80\n ui_volume=keep\nother = x\nui_volume=80\n\nlast\nui_mute=1\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "settings.ini.tmp"));
}

TEST(PortSetting, WriteCreatesMissingFolders) {
    TempDir dir;
    const auto file = dir / "a" / "b" / "settings.ini";
    ASSERT_TRUE(write_port_setting(file, "language", "ja"));
    EXPECT_EQ(read_file(file), "language=ja\n");
}

TEST(PortSetting, SeveralKeysBecomeOneRewrite) {
    TempDir dir;
    const auto file = dir / "settings.ini";
    write_file(file, "b=old\nkeep\n");
    // b exists and is replaced where it stands; a and c are new and go to the end in the order
    // passed.
    ASSERT_TRUE(write_port_settings(file, {{"a", "1"}, {"b", "2"}, {"c", "3"}}));
    EXPECT_EQ(read_file(file), "b=2\nkeep\na=1\nc=3\n");
}

TEST(PortSetting, UnreadableFileOrBlockedTemporaryFailsWithoutChange) {
    TempDir dir;
    // A folder standing where the file is cannot be read: nothing may replace it.
    std::filesystem::create_directories(dir / "settings.ini");
    EXPECT_FALSE(write_port_setting(dir / "settings.ini", "ui_volume", "1"));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "settings.ini"));

    // A folder standing where the temporary file goes: the write fails, the
    // file keeps its bytes.
    const auto file = dir / "other.ini";
    write_file(file, "ui_volume=5\r\nmine\n");
    // The inner x keeps the folder from being empty, so a plain remove could not clear it out of
    // the way.
    std::filesystem::create_directories(dir / "other.ini.tmp" / "x");
    EXPECT_FALSE(write_port_setting(file, "ui_volume", "1"));
    EXPECT_EQ(read_file(file), "ui_volume=5\r\nmine\n");
}

class Preferences : public ::testing::Test {
protected:
    // Points at a settings file that does not exist, which puts the defaults into the static
    // members in place of what an earlier test left there.
    void SetUp() override { EncorePreferences::configure(dir.path(), dir / "none" / "settings.ini"); }
    TempDir dir;
};

TEST_F(Preferences, ConfigureChoosesTheFiles) {
    EncorePreferences::configure("/r", "");
    EXPECT_EQ(EncorePreferences::root, std::filesystem::path("/r"));
    EXPECT_EQ(EncorePreferences::file, std::filesystem::path("/r/config/settings.ini"));
    EXPECT_EQ(EncorePreferences::controls, std::filesystem::path("/r/config/controls.ini"));
    EXPECT_EQ(EncorePreferences::assets, std::filesystem::path("/r/assets/ui"));

    // controls.ini is expected beside the settings file, and the assets start from the parent of
    // that folder: /p/conf/my.ini gives /p/assets/ui although the root is /r.
    EncorePreferences::configure("/r", "/p/conf/my.ini");
    EXPECT_EQ(EncorePreferences::file, std::filesystem::path("/p/conf/my.ini"));
    EXPECT_EQ(EncorePreferences::controls, std::filesystem::path("/p/conf/controls.ini"));
    EXPECT_EQ(EncorePreferences::assets, std::filesystem::path("/p/assets/ui"));

    EncorePreferences::configure("/r", "rel/my.ini");
    EXPECT_EQ(EncorePreferences::file, std::filesystem::current_path() / "rel/my.ini");
}

TEST_F(Preferences, MissingFileGivesTheDefaults) {
    EXPECT_EQ(EncorePreferences::volume.load(), 100);
    EXPECT_EQ(EncorePreferences::buffer.load(), 1024);
    EXPECT_TRUE(EncorePreferences::fps.load());
    EXPECT_FALSE(EncorePreferences::mute.load());
    EXPECT_EQ(EncorePreferences::balance.load(), 0);
}

TEST_F(Preferences, ConfigureClampsEveryKey) {
    const auto file = dir / "config" / "settings.ini";
    // Numbers out of range move to the nearest limit, and x is no number and gives the default 0.
    // The switches behave as if clamped to 0..1: 7 is on and -2 is off, where a plain test for
    // nonzero would turn both on.
    write_file(file, "ui_volume=150\nui_balance=-101\nui_aspect=9\nui_scaling=-1\nui_window_size=x\n"
                     "ui_monitor=40\nui_mute=7\nui_mono=-2\nui_background_mute=0\nui_fps=0\n"
                     "ui_fullscreen=1\nui_audio_frames=100\n");
    EncorePreferences::configure(dir.path(), "");
    EXPECT_EQ(EncorePreferences::volume.load(), 100);
    EXPECT_EQ(EncorePreferences::balance.load(), -100);
    EXPECT_EQ(EncorePreferences::aspect.load(), 3);
    EXPECT_EQ(EncorePreferences::scaling.load(), 0);
    EXPECT_EQ(EncorePreferences::window_size.load(), 0);
    EXPECT_EQ(EncorePreferences::monitor.load(), 32);
    EXPECT_TRUE(EncorePreferences::mute.load());
    EXPECT_FALSE(EncorePreferences::mono.load());
    EXPECT_FALSE(EncorePreferences::background_mute.load());
    EXPECT_FALSE(EncorePreferences::fps.load());
    EXPECT_TRUE(EncorePreferences::fullscreen.load());
    EXPECT_EQ(EncorePreferences::buffer.load(), 256);
}

TEST_F(Preferences, EveryKeyRoundTripsThroughSaveAndConfigure) {
    const auto file = dir / "conf" / "settings.ini";
    // Save must leave these two lines where they are and append the keys the file lacks after
    // them.
    write_file(file, "language=ja\nlogic_fps=60\n");
    EncorePreferences::configure(dir.path(), file);
    EncorePreferences::volume = 37;
    EncorePreferences::balance = -20;
    EncorePreferences::aspect = 2;
    EncorePreferences::scaling = 1;
    EncorePreferences::window_size = 3;
    EncorePreferences::monitor = 5;
    EncorePreferences::mute = true;
    EncorePreferences::mono = true;
    EncorePreferences::background_mute = true;
    EncorePreferences::fps = false;
    EncorePreferences::fullscreen = true;
    EncorePreferences::buffer = 2048;
    ASSERT_TRUE(EncorePreferences::save());
    EXPECT_EQ(read_file(file), "language=ja\nlogic_fps=60\nui_volume=37\nui_balance=-20\nui_aspect=2\nui_scaling=1\n"
                               "ui_window_size=3\nui_monitor=5\nui_mute=1\nui_mono=1\nui_background_mute=1\n"
                               "ui_fps=0\nui_fullscreen=1\nui_audio_frames=2048\n");

    // Loading from a missing file first returns the members to their defaults. Without this the
    // checks below would pass on values still in memory, even if nothing were read from the file.
    EncorePreferences::configure(dir.path(), dir / "none.ini");
    ASSERT_EQ(EncorePreferences::volume.load(), 100);
    EncorePreferences::configure(dir.path(), file);
    EXPECT_EQ(EncorePreferences::volume.load(), 37);
    EXPECT_EQ(EncorePreferences::balance.load(), -20);
    EXPECT_EQ(EncorePreferences::aspect.load(), 2);
    EXPECT_EQ(EncorePreferences::scaling.load(), 1);
    EXPECT_EQ(EncorePreferences::window_size.load(), 3);
    EXPECT_EQ(EncorePreferences::monitor.load(), 5);
    EXPECT_TRUE(EncorePreferences::mute.load());
    EXPECT_TRUE(EncorePreferences::mono.load());
    EXPECT_TRUE(EncorePreferences::background_mute.load());
    EXPECT_FALSE(EncorePreferences::fps.load());
    EXPECT_TRUE(EncorePreferences::fullscreen.load());
    EXPECT_EQ(EncorePreferences::buffer.load(), 2048);
}

TEST_F(Preferences, FailedSaveKeepsFileAndValues) {
    const auto file = dir / "settings.ini";
    write_file(file, "ui_volume=10\n");
    EncorePreferences::configure(dir.path(), file);
    std::filesystem::create_directories(dir / "settings.ini.tmp" / "x");
    EncorePreferences::volume = 90;
    EXPECT_FALSE(EncorePreferences::save());
    EXPECT_EQ(read_file(file), "ui_volume=10\n");
    // A failed save does not roll back memory: the member stays at 90 while the file still says
    // 10.
    EXPECT_EQ(EncorePreferences::volume.load(), 90);
}

} // namespace
} // namespace orv
