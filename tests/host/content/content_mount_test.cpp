// The content mount: path normalisation, the order of the folders, the
// Japanese fallback, case-insensitive names and the containment of answers.

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/content/content_mount.hpp"
#include "tests/host/content/temp_tree.hpp"

namespace orv {
namespace {

namespace fs = std::filesystem;
using test::TempTree;

// SetUp puts this file in each of its three language folders, and MarkerLinkedOutsideIsRefused
// links it out of the root to make the constructor throw. "fr" has no copy and is reported as
// unavailable.
constexpr const char *kMarker = "PSP_GAME/USRDIR/media/afs/EncoreDataList.afs";
// Present in both extracted trees, so the text that comes back shows which tree was chosen. Unlike
// other paths, an English mount must not take this one from its own folder.
constexpr const char *kSound = "PSP_GAME/USRDIR/media/afs/EncoreSoundList.afs";

// A content root with the Japanese and English trees and one locale.
class MountTest : public ::testing::Test {
protected:
    // Each file's text names the tree it was written to, so a test can tell which folder answered
    // by comparing contents. ICON0.PNG and only_jp.bin exist only in the Japanese tree and x.bin
    // only in the English one; the fallback tests depend on those gaps.
    void SetUp() override {
        tree.write(std::string("analysis/extracted/jp/") + kMarker, "jp-list");
        tree.write(std::string("analysis/extracted/jp/") + kSound, "jp-sound");
        tree.write("analysis/extracted/jp/PSP_GAME/ICON0.PNG", "jp-icon");
        tree.write("analysis/extracted/jp/PSP_GAME/USRDIR/only_jp.bin", "only-jp");
        tree.write(std::string("analysis/extracted/en/") + kMarker, "en-list");
        tree.write(std::string("analysis/extracted/en/") + kSound, "en-sound");
        tree.write("analysis/extracted/en/PSP_GAME/USRDIR/x.bin", "en-x");
        tree.write(std::string("assets/locales/jp/") + kMarker, "locale-jp");
    }
    // Reads through the resolved path instead of comparing paths, so a test states which copy won
    // and need not know how the path is spelled. An exception from resolve passes straight through
    // to the caller.
    std::string served(const ContentMount &m, const std::string &path) { return TempTree::read(m.resolve(path)); }
    // GoogleTest builds a new fixture object for each test, so mods and links that one test adds
    // are not seen by the next.
    TempTree tree;
};

TEST(DiscRelative, NormalisesAndRefuses) {
    // Exactly one of `out` and `error` is set in each row, and the loop picks the accepting or the
    // refusing check by testing `out` for null.
    struct Case {
        const char *in;
        const char *out; // null: refused with `error`
        const char *error;
    };
    const Case cases[] = {
        {"disc0:/PSP_GAME/ICON0.PNG", "PSP_GAME/ICON0.PNG", nullptr},
        {"umd0:/PSP_GAME/ICON0.PNG", "PSP_GAME/ICON0.PNG", nullptr},
        {"PSP_GAME/USRDIR/x", "PSP_GAME/USRDIR/x", nullptr},
        {"disc0:PSP_GAME/x", "PSP_GAME/x", nullptr},
        {"disc0:\\PSP_GAME\\.\\USRDIR//x.bin", "PSP_GAME/USRDIR/x.bin", nullptr},
        {"disc0:/PSP_GAME/", "PSP_GAME/", nullptr},
        {"disc0:/./.", "", nullptr},
        {"DISC0:/PSP_GAME/x", nullptr, "Unsupported disc device: DISC0"},
        {"host0:/x", nullptr, "Unsupported disc device: host0"},
        {"disc0:/PSP_GAME/../x", nullptr, "Unsafe disc path"},
        {"disc0:/a/b:c", nullptr, "Unsafe disc path"},
        {"disc0:/a/..", nullptr, "Unsafe disc path"},
        {"disc0:", nullptr, "Empty disc file path"},
        {"disc0:///", nullptr, "Empty disc file path"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        if (c.out) {
            EXPECT_EQ(ContentMount::disc_relative(c.in), c.out);
        } else {
            try {
                ContentMount::disc_relative(c.in);
                // Reached only when nothing was thrown. Without it a path that is wrongly accepted
                // would pass the test unnoticed.
                ADD_FAILURE() << "accepted";
            } catch (const std::invalid_argument &e) {
                EXPECT_STREQ(e.what(), c.error);
            }
        }
    }
    try {
        // The explicit length carries the string past the embedded NUL; built from the bare
        // literal it would end at "a" and be a valid path. The 20 bytes are 19 characters plus the
        // literal's own terminator.
        ContentMount::disc_relative(std::string("disc0:/PSP_GAME/a\0b", 20));
        ADD_FAILURE() << "a NUL was accepted";
    } catch (const std::invalid_argument &e) {
        EXPECT_STREQ(e.what(), "Unsafe disc path");
    }
}

// "ja" and "en" select the extracted trees, while "jp" is treated as an ordinary locale name and
// leads to assets/locales/jp. The identifiers "ja" and "jp" therefore give different folders.
TEST_F(MountTest, LanguageFolders) {
    EXPECT_EQ(ContentMount(tree.root(), "ja").language_folder, tree.path("analysis/extracted/jp"));
    EXPECT_EQ(ContentMount(tree.root(), "en").language_folder, tree.path("analysis/extracted/en"));
    EXPECT_EQ(ContentMount(tree.root(), "jp").language_folder, tree.path("assets/locales/jp"));
    // The rows cover a dash at either end, capitals, an underscore, the empty string and a length
    // of 64. The vector type is spelled out because the list mixes literals with a std::string.
    for (const std::string &bad : std::vector<std::string>{"-en", "EN", "e_n", "en-", "", std::string(64, 'a')}) {
        try {
            ContentMount m(tree.root(), bad);
            ADD_FAILURE() << bad;
        } catch (const std::invalid_argument &e) {
            EXPECT_EQ(e.what(), "Invalid language identifier: " + bad);
        }
    }
    try {
        // "fr" is well formed but has no folder, so the error is a runtime_error, not the
        // invalid_argument used for malformed identifiers.
        ContentMount m(tree.root(), "fr");
        ADD_FAILURE();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Language resources unavailable: fr");
    }
}

TEST_F(MountTest, ResolveOrderAndFallback) {
    ContentMount en(tree.root(), "en");
    // The English tree has no icon, so this answer can only come from the Japanese fallback.
    EXPECT_EQ(served(en, "umd0:/PSP_GAME/ICON0.PNG"), "jp-icon");
    EXPECT_EQ(en.resolve("umd0:/PSP_GAME/ICON0.PNG"), en.resolve("disc0:/PSP_GAME/ICON0.PNG"));
    EXPECT_EQ(served(en, "disc0:/PSP_GAME/USRDIR/x.bin"), "en-x");
    EXPECT_EQ(served(en, "PSP_GAME/USRDIR/only_jp.bin"), "only-jp");
    // The sound list comes from the Japanese tree unless an overlay has it.
    EXPECT_EQ(served(en, std::string("disc0:/") + kSound), "jp-sound");
    tree.write(std::string("mods/a/disc/") + kSound, "mod-sound");
    // The overlay list is set on a mount that has already resolved this same path, and the next
    // call must see it. An answer remembered from the earlier call would still say "jp-sound".
    en.overlays = {tree.path("mods/a/disc")};
    EXPECT_EQ(served(en, std::string("disc0:/") + kSound), "mod-sound");
    try {
        en.resolve("disc0:/PSP_GAME/none.bin");
        ADD_FAILURE();
    } catch (const std::runtime_error &e) {
        // The message names the place in the language folder, although the overlay and the
        // Japanese tree did not hold the file either.
        EXPECT_EQ(e.what(),
                  "Missing or invalid disc file: " + tree.path("analysis/extracted/en/PSP_GAME/none.bin").string());
    }
}

// The mods "b" and "B" differ only in case, so the count of four needs a file system that keeps
// such names apart.
TEST_F(MountTest, OverlaysLastWinsAndModListing) {
    tree.write("mods/a/disc/PSP_GAME/USRDIR/x.bin", "mod-a");
    tree.write("mods/b/disc/PSP_GAME/USRDIR/x.bin", "mod-b");
    tree.write("mods/B/disc/PSP_GAME/USRDIR/y.bin", "mod-B");
    tree.write("mods/-c/disc/PSP_GAME/USRDIR/x.bin", "mod-c");
    tree.write("mods/readme.txt", "not a mod");
    const auto mods = list_mods(tree.root());
    ASSERT_EQ(mods.size(), 4u);
    // The listing is in byte order: '-' (0x2D), 'B' (0x42), 'a' (0x61), 'b' (0x62). The leading
    // dash marks a mod as disabled, yet it is still listed.
    EXPECT_EQ(mods[0].name, "-c");
    EXPECT_FALSE(mods[0].enabled);
    EXPECT_EQ(mods[1].name, "B");
    EXPECT_EQ(mods[2].name, "a");
    EXPECT_EQ(mods[3].name, "b");
    EXPECT_TRUE(mods[3].enabled);
    EXPECT_EQ(mods[3].path, tree.path("mods/b"));

    ContentMount m(tree.root(), "en");
    // Overlays are pushed in listing order, giving B, a, b. The last one that holds a file wins,
    // so x.bin comes from "b" although "a" has it too, and y.bin is still found in "B".
    for (const ModFolder &mod : mods)
        if (mod.enabled) m.overlays.push_back(mod.path / "disc");
    EXPECT_EQ(served(m, "disc0:/PSP_GAME/USRDIR/x.bin"), "mod-b");
    EXPECT_EQ(served(m, "disc0:/PSP_GAME/USRDIR/y.bin"), "mod-B");

    // A root without a mods folder and one whose mods folder holds only a plain file both give an
    // empty list, not an error.
    TempTree empty;
    EXPECT_TRUE(list_mods(empty.root()).empty());
    empty.write("mods/file", "x");
    EXPECT_TRUE(list_mods(empty.root()).empty());
}

TEST_F(MountTest, FolderAtFilePlaceIsSkippedAndLinkOutFails) {
    ContentMount m(tree.root(), "en");
    // A directory with the file's name does not count as a match, so the search goes on to the
    // English copy.
    tree.mkdir("mods/a/disc/PSP_GAME/USRDIR/x.bin");
    m.overlays = {tree.path("mods/a/disc")};
    EXPECT_EQ(served(m, "disc0:/PSP_GAME/USRDIR/x.bin"), "en-x");

    TempTree outside;
    const fs::path secret = outside.write("secret.bin", "secret");
    // create_symlink does not make parent folders, so they have to exist first.
    fs::create_directories(tree.path("mods/b/disc/PSP_GAME/USRDIR"));
    fs::create_symlink(secret, tree.path("mods/b/disc/PSP_GAME/USRDIR/x.bin"));
    // Being last, this overlay is consulted first. The link must end the search with an error:
    // falling through to the English x.bin would hide the problem. The message names the link, not
    // the file it points to.
    m.overlays.push_back(tree.path("mods/b/disc"));
    try {
        m.resolve("disc0:/PSP_GAME/USRDIR/x.bin");
        ADD_FAILURE() << "a link out of the root was served";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(e.what(), "Missing or invalid disc file: " + tree.path("mods/b/disc/PSP_GAME/USRDIR/x.bin").string());
    }
}

TEST_F(MountTest, NamesMatchIgnoringCase) {
    tree.write("analysis/extracted/en/PSP_GAME/USRDIR/Data/Song.BIN", "song");
    ContentMount m(tree.root(), "en");
    EXPECT_EQ(served(m, "disc0:/psp_game/usrdir/data/song.bin"), "song");
    EXPECT_EQ(served(m, "disc0:/PSP_GAME/USRDIR/DATA/SONG.BIN"), "song");
    // The Japanese fallback is found the same way.
    EXPECT_EQ(served(m, "disc0:/PSP_GAME/USRDIR/ONLY_JP.BIN"), "only-jp");
    // The returned path carries the spelling on disk, "Data", not the "data" that was asked for.
    EXPECT_EQ(m.resolve_directory("disc0:/psp_game/USRDIR/data"),
              tree.path("analysis/extracted/en/PSP_GAME/USRDIR/Data"));
}

// One folder is returned and contents are not merged. USRDIR exists in the overlay and in both
// trees, yet only the overlay's path comes back, so a caller listing it sees just what the overlay
// holds.
TEST_F(MountTest, DirectoriesConsultOverlaysAndJapanese) {
    tree.mkdir("analysis/extracted/jp/PSP_GAME/USRDIR/movie");
    tree.mkdir("mods/a/disc/PSP_GAME/USRDIR/extra");
    ContentMount m(tree.root(), "en");
    m.overlays = {tree.path("mods/a/disc")};
    EXPECT_EQ(m.resolve_directory("disc0:/PSP_GAME/USRDIR/movie"),
              tree.path("analysis/extracted/jp/PSP_GAME/USRDIR/movie"));
    EXPECT_EQ(m.resolve_directory("disc0:/PSP_GAME/USRDIR/extra"), tree.path("mods/a/disc/PSP_GAME/USRDIR/extra"));
    // An overlay that holds the folder serves it, as for files.
    EXPECT_EQ(m.resolve_directory("disc0:/PSP_GAME/USRDIR"), tree.path("mods/a/disc/PSP_GAME/USRDIR"));
    EXPECT_EQ(m.resolve_directory("disc0:/PSP_GAME/USRDIR/media/afs"),
              tree.path("analysis/extracted/en/PSP_GAME/USRDIR/media/afs"));
    // A path that does not exist and a path that is a file get the same error, which, unlike the
    // one from resolve, does not include the path.
    for (const char *missing : {"disc0:/PSP_GAME/nothing", "disc0:/PSP_GAME/USRDIR/x.bin"}) {
        try {
            m.resolve_directory(missing);
            ADD_FAILURE() << missing;
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "Missing or invalid disc directory");
        }
    }
}

// The constructor itself must refuse, before any path is resolved. The link's target is a readable
// file, so its place outside the root is the only thing wrong with this locale.
TEST_F(MountTest, MarkerLinkedOutsideIsRefused) {
    TempTree outside;
    const fs::path marker = outside.write("marker.afs", "x");
    fs::create_directories(tree.path("assets/locales/de/PSP_GAME/USRDIR/media/afs"));
    fs::create_symlink(marker, tree.path(std::string("assets/locales/de/") + kMarker));
    EXPECT_THROW(ContentMount(tree.root(), "de"), std::runtime_error);
}

} // namespace
} // namespace orv
