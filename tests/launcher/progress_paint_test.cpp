// The progress window's picture, rendered off-screen: the bar geometry at its
// edges, and a status text too long for its box that never reaches the bar.

#include <gtest/gtest.h>

#include <string>

#include "launcher/progress_paint.hpp"

// fontconfig keeps its caches for the life of the process; freeing them at
// exit asserts while a font is still referenced, so the leak check skips them.
extern "C" const char *__lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

using orv::launcher::render_progress;
using orv::launcher::window_height;
using orv::launcher::window_width;

constexpr std::uint32_t rgb(int r, int g, int b) {
    return 0xFF000000u | static_cast<std::uint32_t>(r << 16 | g << 8 | b);
}
constexpr std::uint32_t background = rgb(10, 18, 25);
constexpr std::uint32_t track = rgb(25, 49, 56);
constexpr std::uint32_t fill = rgb(57, 222, 201);
constexpr std::uint32_t tip = rgb(196, 255, 247);

struct Picture {
    std::vector<std::uint32_t> pixels;
    std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y * window_width + x)]; }
};

Picture draw(int progress, std::string const &status = "Preparando") {
    return {render_progress(window_width, window_height, progress, status)};
}

// The text library keeps its fonts for the life of the process.
struct ReleaseCaches : ::testing::Environment {
    void TearDown() override { orv::launcher::release_paint_caches(); }
};
::testing::Environment *const release = ::testing::AddGlobalTestEnvironment(new ReleaseCaches);

TEST(ProgressPaint, BarEdges) {
    struct Case {
        int progress;
        int fill_end; // exclusive
        int tip_start;
    };
    for (Case const &c : {Case{0, 40, -1}, Case{1, 45, 43}, Case{37, 260, 258}, Case{100, 636, 634}}) {
        SCOPED_TRACE(c.progress);
        Picture picture = draw(c.progress);
        for (int y : {226, 234, 241}) {
            EXPECT_EQ(picture.at(38, y), track);
            EXPECT_EQ(picture.at(39, y), track);
            for (int x = 40; x < c.fill_end; ++x) {
                EXPECT_EQ(picture.at(x, y), c.tip_start >= 0 && x >= c.tip_start ? tip : fill) << x;
            }
            EXPECT_EQ(picture.at(c.fill_end, y), track);
            EXPECT_EQ(picture.at(637, y), track);
        }
        EXPECT_EQ(picture.at(100, 225), track); // the track's frame above the fill
        EXPECT_EQ(picture.at(100, 242), track);
        EXPECT_EQ(picture.at(100, 244), background);
    }
}

TEST(ProgressPaint, FixedElements) {
    Picture picture = draw(50);
    EXPECT_EQ(picture.at(0, 0), fill); // top strip
    EXPECT_EQ(picture.at(675, 4), fill);
    EXPECT_EQ(picture.at(5, 5), background);
    EXPECT_EQ(picture.at(5, 42), rgb(24, 61, 66)); // grid lines every 38 rows
    EXPECT_EQ(picture.at(5, 80), rgb(24, 61, 66));
    EXPECT_EQ(picture.at(5, 81), background);
    EXPECT_EQ(picture.at(38, 125), rgb(238, 71, 159)); // accent bar
    EXPECT_EQ(picture.at(105, 128), rgb(238, 71, 159));
    EXPECT_EQ(picture.at(106, 128), background);
}

TEST(ProgressPaint, LongStatusStaysInItsBox) {
    std::string status;
    for (int i = 0; i < 60; ++i) {
        status += "Copiando PSP_GAME/USRDIR/media/afs/EncoreDataList.afs ";
    }
    Picture picture = draw(0, status);
    bool drawn = false;
    for (int y = 147; y < 202; ++y) {
        for (int x = 38; x < 638; ++x) {
            drawn = drawn || (picture.at(x, y) != background && picture.at(x, y) != rgb(24, 61, 66));
        }
    }
    EXPECT_TRUE(drawn);
    for (int y = 202; y < 224; ++y) {
        for (int x = 0; x < window_width; ++x) {
            ASSERT_EQ(picture.at(x, y), background) << x << "," << y;
        }
    }
}

} // namespace
