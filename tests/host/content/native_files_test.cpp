// The guest file table: descriptors, open flags, transfers, status records,
// the current folder, the storage root rules and hostile guest paths.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/content/native_files.hpp"
#include "tests/host/content/temp_tree.hpp"

namespace orv {
namespace {

namespace fs = std::filesystem;
using test::TempTree;

// The fixture and the storage root test both write this file before they build a ContentMount on
// the tree.
constexpr const char *kMarker = "analysis/extracted/jp/PSP_GAME/USRDIR/media/afs/EncoreDataList.afs";

// Only a view: the string must live until the call that uses the span ends, which holds for a
// temporary inside one expression.
std::span<const std::uint8_t> bytes_of(const std::string &s) {
    return {reinterpret_cast<const std::uint8_t *>(s.data()), s.size()};
}

// Copies the four bytes instead of casting the pointer, so alignment doesn't matter; the value is
// in host byte order.
std::uint32_t u32(const std::array<std::uint8_t, 88> &r, std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, &r[at], 4);
    return v;
}

// Tests NativeFiles directly, with no guest memory or registers. The disc has a file and a
// subfolder, the stick's folder exists, and refusals are collected in `log`.
class FilesTest : public ::testing::Test {
protected:
    FilesTest() {
        tree.write(kMarker, "list");
        tree.write("analysis/extracted/jp/PSP_GAME/USRDIR/data.bin", "0123456789");
        tree.mkdir("analysis/extracted/jp/PSP_GAME/USRDIR/sub");
        tree.write("analysis/extracted/jp/PSP_GAME/USRDIR/sub/inner.bin", "inner");
        // Opening with the create flag does not make missing parent folders, so tests that write
        // to the stick need this one first.
        tree.mkdir("userdata/ms0");
        mount.emplace(tree.root(), "ja");
        files.emplace(*mount, fs::path());
        files->log = [this](const std::string &line) { log.push_back(line); };
    }
    // Errors come back as negative numbers; the cast lets them be compared with the psp_io codes.
    std::uint32_t open(const std::string &path, std::uint32_t flags) {
        return static_cast<std::uint32_t>(files->open(path, flags));
    }
    // Only for descriptors open for reading: the return value is used as a length, and an error
    // code would reach far past the buffer.
    std::string read_all(std::uint32_t fd, std::size_t n = 64) {
        std::vector<std::uint8_t> buf(n);
        const std::uint32_t got = files->read(fd, buf);
        return std::string(buf.begin(), buf.begin() + got);
    }
    TempTree tree;
    std::optional<ContentMount> mount;
    std::optional<NativeFiles> files;
    std::vector<std::string> log;
};

TEST_F(FilesTest, DescriptorsAreLowestFreeUpTo63) {
    EXPECT_EQ(files->storage_root, tree.path("userdata/ms0"));
    EXPECT_EQ(open("disc0:/PSP_GAME/USRDIR/data.bin", 1), 3u);
    EXPECT_EQ(open("data.bin", 1), 4u);
    EXPECT_EQ(files->close(3), 0u);
    EXPECT_EQ(files->close(3), psp_io::kBadDescriptor);
    // Descriptor 4 is still open, and the freed 3 is handed out before 5.
    EXPECT_EQ(open("data.bin", 1), 3u);
    // 3 and 4 are taken, so these opens fill the table up to 63; the next one finds no free
    // number.
    for (std::uint32_t fd = 5; fd <= 63; ++fd) ASSERT_EQ(open("data.bin", 1), fd);
    EXPECT_EQ(open("data.bin", 1), psp_io::kTooManyFiles);
}

TEST_F(FilesTest, OpenFlagsOnDiscAndStick) {
    tree.write("userdata/ms0/old.bin", "old");
    struct Case {
        const char *path;
        std::uint32_t flags;
        std::uint32_t result; // 0: a descriptor
    };
    // On the disc, write, create and truncate are each denied, even beside the read bit. Flags
    // without read or write are invalid. On the stick, 0x0202 creates a missing file but 0x0402
    // does not, 0x0A02 refuses an existing one, and a missing parent folder stays missing. A
    // folder can't be opened as a file.
    const Case cases[] = {
        {"disc0:/PSP_GAME/USRDIR/data.bin", 0x0001, 0},
        {"disc0:/PSP_GAME/USRDIR/data.bin", 0x4001, 0},
        {"disc0:/PSP_GAME/USRDIR/data.bin", 0x0002, psp_io::kAccessDenied},
        {"disc0:/PSP_GAME/USRDIR/data.bin", 0x0201, psp_io::kAccessDenied},
        {"disc0:/PSP_GAME/USRDIR/data.bin", 0x0401, psp_io::kAccessDenied},
        {"disc0:/PSP_GAME/USRDIR/missing.bin", 0x0001, psp_io::kNotFound},
        {"disc0:/PSP_GAME/USRDIR/data.bin", 0x0000, psp_io::kInvalid},
        {"disc0:/PSP_GAME/USRDIR/data.bin", 0x0008, psp_io::kInvalid},
        {"ms0:/old.bin", 0x0A02, psp_io::kExists},
        {"ms0:/missing.bin", 0x0402, psp_io::kNotFound},
        {"ms0:/missing.bin", 0x0001, psp_io::kNotFound},
        {"ms0:/new.bin", 0x0202, 0},
        {"ms0:/nofolder/new.bin", 0x0202, psp_io::kNotFound},
        {"ms0:/", 0x0001, psp_io::kAccessDenied},
        {"fatms0:/old.bin", 0x0001, 0},
    };
    for (const Case &c : cases) {
        const std::int32_t r = files->open(c.path, c.flags);
        // Files stay open from case to case, so the exact number varies; the lowest descriptor is
        // 3.
        if (c.result == 0)
            EXPECT_GE(r, 3) << c.path << " " << c.flags;
        else
            EXPECT_EQ(static_cast<std::uint32_t>(r), c.result) << c.path << " " << c.flags;
    }
}

TEST_F(FilesTest, ReadWriteSeekAndDirection) {
    const std::uint32_t disc = open("disc0:/PSP_GAME/USRDIR/data.bin", 1);
    EXPECT_EQ(read_all(disc, 4), "0123");
    EXPECT_EQ(files->seek(disc, 8, 0), 8);
    EXPECT_EQ(read_all(disc), "89");
    // Reading at the end of the file gives zero bytes, not an error.
    EXPECT_EQ(read_all(disc), "");
    // Origin 2 counts from the end: 10 - 3 = 7. Origin 1 then counts from there: 7 - 1 = 6.
    EXPECT_EQ(files->seek(disc, -3, 2), 7);
    EXPECT_EQ(files->seek(disc, -1, 1), 6);
    // A position before the start is refused, and so is an origin above 2.
    EXPECT_EQ(files->seek(disc, -100, 0), static_cast<std::int32_t>(psp_io::kInvalid));
    EXPECT_EQ(files->seek(disc, 0, 3), static_cast<std::int32_t>(psp_io::kInvalid));
    EXPECT_EQ(files->seek(99, 0, 0), static_cast<std::int32_t>(psp_io::kBadDescriptor));
    EXPECT_EQ(files->write(disc, bytes_of("x")), psp_io::kBadDescriptor);

    const std::uint32_t out = open("ms0:/out.bin", 0x0602);
    std::vector<std::uint8_t> buf(4);
    // Flags 0x0602 open for writing only, so reading is a bad descriptor, just as writing was on
    // the disc file.
    EXPECT_EQ(files->read(out, buf), psp_io::kBadDescriptor);
    EXPECT_EQ(files->write(out, bytes_of("abcd")), 4);
    EXPECT_EQ(files->close(out), 0u);
    const std::uint32_t app = open("ms0:/out.bin", 0x0102);
    // In append mode the seek succeeds and reports 0, but both writes still land after "abcd".
    EXPECT_EQ(files->seek(app, 0, 0), 0);
    EXPECT_EQ(files->write(app, bytes_of("efgh")), 4);
    EXPECT_EQ(files->write(app, bytes_of("ijkl")), 4);
    files->close(app);
    EXPECT_EQ(TempTree::read(tree.path("userdata/ms0/out.bin")), "abcdefghijkl");
    // The file is 12 bytes long, so this position lies far past its end. The result needs its full
    // 64 bits.
    EXPECT_EQ(files->seek(open("ms0:/out.bin", 3), std::int64_t{1} << 32, 0), std::int64_t{1} << 32);
}

TEST_F(FilesTest, StatusRecords) {
    // Also creates the PSP folder, which gives a folder and a file to compare.
    tree.write("userdata/ms0/PSP/file.bin", std::string(300, 'x'));
    std::array<std::uint8_t, 88> record{};
    ASSERT_EQ(files->stat("ms0:/PSP", record), 0);
    // Folders and files differ in the first two words: 0x11FF and 0x10 for a folder, 0x21FF and
    // 0x20 for a file.
    EXPECT_EQ(u32(record, 0), 0x11FFu);
    EXPECT_EQ(u32(record, 4), 0x10u);
    ASSERT_EQ(files->stat("ms0:/PSP/file.bin", record), 0);
    EXPECT_EQ(u32(record, 0), 0x21FFu);
    EXPECT_EQ(u32(record, 4), 0x20u);
    EXPECT_EQ(u32(record, 8), 300u);
    // The size takes 64 bits, so for 300 bytes the high word is zero.
    EXPECT_EQ(u32(record, 12), 0u);
    // The last write time is now, in local time, at millisecond precision.
    std::uint16_t year;
    // The last write time starts at byte 48 with a 16-bit year and ends with microseconds at byte
    // 60. Millisecond precision makes those a multiple of 1000.
    std::memcpy(&year, &record[48], 2);
    EXPECT_GE(year, 2024);
    EXPECT_EQ(u32(record, 60) % 1000, 0u);
    for (std::size_t i = 64; i < 88; ++i) EXPECT_EQ(record[i], 0) << i;

    std::array<std::uint8_t, 88> untouched;
    // A known fill shows that a failed stat leaves the caller's record alone.
    untouched.fill(0xAB);
    // The folder exists, but on the disc a folder has no status record, unlike on the stick.
    EXPECT_EQ(static_cast<std::uint32_t>(files->stat("disc0:/PSP_GAME/USRDIR/sub", untouched)), psp_io::kNotFound);
    EXPECT_EQ(static_cast<std::uint32_t>(files->stat("ms0:/none", untouched)), psp_io::kNotFound);
    // An unknown device counts as not found here, whereas open answers kNoDevice for it.
    EXPECT_EQ(static_cast<std::uint32_t>(files->stat("host0:/x", untouched)), psp_io::kNotFound);
    EXPECT_EQ(untouched[0], 0xAB);
    ASSERT_EQ(files->stat("disc0:/PSP_GAME/USRDIR/data.bin", record), 0);
    EXPECT_EQ(u32(record, 8), 10u);
}

TEST_F(FilesTest, ChangeDirectory) {
    EXPECT_EQ(files->change_directory("sub"), 0);
    // The stored folder always ends in a slash here, even when the request had none.
    EXPECT_EQ(files->cwd, "disc0:/PSP_GAME/USRDIR/sub/");
    EXPECT_EQ(read_all(open("inner.bin", 1)), "inner");
    // The stick can't become the current folder. This and the two refusals after it must leave
    // `cwd` as it was.
    EXPECT_EQ(static_cast<std::uint32_t>(files->change_directory("ms0:/")), psp_io::kInvalid);
    EXPECT_EQ(static_cast<std::uint32_t>(files->change_directory("disc0:/PSP_GAME/none")), psp_io::kNotFound);
    EXPECT_EQ(static_cast<std::uint32_t>(files->change_directory("disc0:/PSP_GAME/../x")), psp_io::kNotFound);
    EXPECT_EQ(files->cwd, "disc0:/PSP_GAME/USRDIR/sub/");
    EXPECT_EQ(files->change_directory("umd0:\\PSP_GAME\\USRDIR"), 0);
    // Backslashes become slashes, and the device name stays as the guest gave it.
    EXPECT_EQ(files->cwd, "umd0:/PSP_GAME/USRDIR/");
}

TEST_F(FilesTest, StickPathsAndCase) {
    // Starts as true so that the false below proves resolve wrote it.
    bool on_disc = true;
    // The target need not exist yet, and the trailing slash is dropped.
    EXPECT_EQ(files->resolve("ms0:/PSP/SAVEDATA/", on_disc), tree.path("userdata/ms0/PSP/SAVEDATA"));
    EXPECT_FALSE(on_disc);
    EXPECT_EQ(files->resolve("ms0:", on_disc), tree.path("userdata/ms0"));
    tree.write("userdata/ms0/PSP/SAVEDATA/GAME01/DATA.BIN", "save");
    // Each part of the path is matched without regard to case, and the result has the names as
    // they stand on the host.
    EXPECT_EQ(files->resolve("ms0:/psp/savedata/game01/data.bin", on_disc),
              tree.path("userdata/ms0/PSP/SAVEDATA/GAME01/DATA.BIN"));
    // A new file lands in the folder that exists under another case.
    const std::uint32_t fd = open("ms0:/psp/SaveData/game01/new.bin", 0x0602);
    ASSERT_GE(fd, 3u);
    files->close(fd);
    // The folders take their existing spelling, while the new file keeps the name the guest used.
    EXPECT_TRUE(fs::is_regular_file(tree.path("userdata/ms0/PSP/SAVEDATA/GAME01/new.bin")));
}

// Hostile guest paths: each is answered with a PSP code and one log line,
// and nothing outside the roots is read or written.
TEST_F(FilesTest, HostilePathsAreRefusedWithCodes) {
    // A second tree stands for the rest of the host. It is reached through a folder link and a
    // file link on the stick, and a file link on the disc.
    TempTree outside;
    outside.write("secret.bin", "secret");
    fs::create_directory_symlink(outside.root(), tree.path("userdata/ms0/out"));
    fs::create_symlink(outside.path("secret.bin"), tree.path("userdata/ms0/secret.bin"));
    fs::create_symlink(outside.path("secret.bin"), tree.path("analysis/extracted/jp/PSP_GAME/USRDIR/secret.bin"));
    // One character above the 255 that common file systems allow in a name. On the stick this is
    // reported as too long, on the disc as simply not found.
    const std::string too_long(256, 'a');
    struct Case {
        std::string path;
        std::uint32_t flags;
        std::uint32_t result;
        const char *reason; // the log line's reason, or null for no line
    };
    // Links out of the stick are refused with a reason, while the one on the disc is reported as
    // not found without a line. Paths with an embedded NUL are built with their length, 8, because
    // the plain literal would end at the NUL.
    const Case cases[] = {
        {"ms0:/../secret.bin", 1, psp_io::kInvalid, "Unsafe storage path"},
        {"ms0:/PSP/../../x", 0x0602, psp_io::kInvalid, "Unsafe storage path"},
        {"ms0:/a:b", 0x0602, psp_io::kInvalid, "Unsafe storage path"},
        {std::string("ms0:/a\0b", 8), 0x0602, psp_io::kInvalid, "Unsafe storage path"},
        {"ms0:/out/secret.bin", 1, psp_io::kInvalid, "Storage path escapes mount"},
        {"ms0:/out/new.bin", 0x0602, psp_io::kInvalid, "Storage path escapes mount"},
        {"ms0:/secret.bin", 1, psp_io::kInvalid, "Storage path escapes mount"},
        {"ms0:/" + too_long, 0x0602, psp_io::kNameTooLong, "Storage name too long"},
        {"host0:/etc/passwd", 1, psp_io::kNoDevice, "Unsupported file device: host0"},
        {"/etc/passwd", 1, psp_io::kNotFound, nullptr},
        {"disc0:/PSP_GAME/../../../../etc/passwd", 1, psp_io::kInvalid, "Unsafe disc path"},
        {"disc0:/PSP_GAME/USRDIR/secret.bin", 1, psp_io::kNotFound, nullptr},
        {"disc0:", 1, psp_io::kInvalid, "Empty disc file path"},
        {"disc0:/" + too_long, 1, psp_io::kNotFound, nullptr},
        {"ms0:/x.bin", 0x10002, psp_io::kInvalid, "Unsupported file flags 0x00010002"},
    };
    for (const Case &c : cases) {
        // Cleared for each case, so exactly one line per refusal can be checked.
        log.clear();
        EXPECT_EQ(static_cast<std::uint32_t>(files->open(c.path, c.flags)), c.result) << c.path;
        if (c.reason) {
            ASSERT_EQ(log.size(), 1u) << c.path;
            // The surrounding words make the whole reason match, not just part of it.
            EXPECT_NE(log[0].find(std::string(" reason=") + c.reason + " result="), std::string::npos) << log[0];
        } else {
            EXPECT_TRUE(log.empty()) << c.path;
        }
    }
    // No refusal may leave an entry in the table, and the open through the folder link must not
    // have created new.bin outside.
    EXPECT_TRUE(files->files.empty());
    EXPECT_FALSE(fs::exists(outside.path("new.bin")));
    EXPECT_EQ(TempTree::read(outside.path("secret.bin")), "secret");
    // A NUL in a logged path is shown escaped.
    log.clear();
    // Escaping keeps the entry readable, and the text after the NUL still shows.
    files->open(std::string("ms0:/a\0b", 8), 2);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], "IoRefused path=ms0:/a\\x00b reason=Unsafe storage path result=0x80010016");
}

// Builds NativeFiles with different storage folders. An empty path or a separate folder inside the
// project passes; folders outside it, the project root and the listed content and configuration
// folders are refused.
TEST(FilesStorage, StorageRootRules) {
    TempTree tree;
    tree.write(kMarker, "list");
    const ContentMount mount(tree.root(), "ja");
    TempTree outside;
    struct Case {
        fs::path storage;
        const char *error; // null: accepted
    };
    // The accepted saves/ms0 does not exist yet, so a missing folder is no reason to refuse.
    // Folders below a reserved one, such as mods/x, are refused like the reserved folder itself.
    const Case cases[] = {
        {fs::path(), nullptr},
        {tree.path("saves/ms0"), nullptr},
        {outside.root(), "Storage must stay inside project"},
        {tree.path("../elsewhere"), "Storage must stay inside project"},
        {tree.root(), "Storage must be a dedicated folder: "},
        {tree.path("config"), "Storage must be a dedicated folder: "},
        {tree.path("local/ms0"), "Storage must be a dedicated folder: "},
        {tree.path("mods/x"), "Storage must be a dedicated folder: "},
        {tree.path("analysis"), "Storage must be a dedicated folder: "},
        {tree.path("assets/ms0"), "Storage must be a dedicated folder: "},
        {tree.path("third_party/ffmpeg"), "Storage must be a dedicated folder: "},
    };
    for (const Case &c : cases) {
        try {
            NativeFiles files(mount, c.storage);
            // Reached only when the constructor accepted the folder, which is right only for cases
            // with no error text.
            EXPECT_EQ(c.error, nullptr) << c.storage;
        } catch (const std::invalid_argument &e) {
            ASSERT_NE(c.error, nullptr) << c.storage << ": " << e.what();
            // Only the start is compared, so whatever follows the fixed text does not matter.
            EXPECT_TRUE(std::string(e.what()).starts_with(c.error)) << e.what();
        }
    }
    // A link that leads the storage folder out of the project is refused too.
    fs::create_directory_symlink(outside.root(), tree.path("linked"));
    // The path as written lies inside the project, so the check has to follow the link to see
    // where it leads.
    EXPECT_THROW(NativeFiles(mount, tree.path("linked")), std::invalid_argument);
}

} // namespace
} // namespace orv
