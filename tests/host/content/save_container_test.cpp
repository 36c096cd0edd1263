// The PC save container: the byte layout, every refusal of the decoder in its
// order, the file read, and the write protocol under injected faults and on a
// really full disk.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "host/content/save_container.hpp"
#include "tests/host/content/temp_tree.hpp"
#include "tests/host/platform/small_disk.hpp"

namespace orv {
namespace {

namespace fs = std::filesystem;
using test::TempTree;
using test::with_small_disk;
using Bytes = std::vector<std::uint8_t>;

NativeSaveContainer sample(std::size_t data_size = 100) {
    NativeSaveContainer c;
    c.game_name = "ULJM05000";
    c.save_name = "SLOT0";
    c.file_name = "DATA.BIN";
    for (std::size_t i = 0; i < c.sfo.size(); ++i) c.sfo[i] = static_cast<std::uint8_t>(i * 7);
    for (std::size_t i = 0; i < 16; ++i) c.game_key[i] = static_cast<std::uint8_t>(0xA0 + i);
    c.tail_word = 0xDEADBEEF;
    c.sections[0].resize(data_size);
    for (std::size_t i = 0; i < data_size; ++i) c.sections[0][i] = static_cast<std::uint8_t>(i);
    c.sections[1] = {1, 2, 3};
    c.sections[3] = {9};
    return c;
}

void expect_equal(const NativeSaveContainer &a, const NativeSaveContainer &b) {
    EXPECT_EQ(a.game_name, b.game_name);
    EXPECT_EQ(a.save_name, b.save_name);
    EXPECT_EQ(a.file_name, b.file_name);
    EXPECT_EQ(a.sfo, b.sfo);
    EXPECT_EQ(a.game_key, b.game_key);
    EXPECT_EQ(a.tail_word, b.tail_word);
    EXPECT_EQ(a.sections, b.sections);
}

void put32(Bytes &b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Recomputes the length and checksum after a change to the payload.
Bytes reseal(Bytes b) {
    put32(b, 12, static_cast<std::uint32_t>(b.size() - 20));
    put32(b, 16, crc32(std::span<const std::uint8_t>(b).subspan(20)));
    return b;
}

std::string decode_error(const Bytes &image) {
    try {
        NativeSaveContainer::decode(image);
        return "decoded";
    } catch (const SaveError &e) {
        EXPECT_EQ(e.kind, SaveError::Kind::damaged) << e.what();
        return e.what();
    }
}

Bytes file_bytes(const fs::path &p) {
    const std::string s = TempTree::read(p);
    return Bytes(s.begin(), s.end());
}

std::vector<std::string> pending_files(const fs::path &folder) {
    std::vector<std::string> out;
    for (const auto &e : fs::directory_iterator(folder))
        if (e.path().filename().string().find(".pending.") != std::string::npos) out.push_back(e.path().string());
    return out;
}

TEST(SaveContainer, LayoutAndRoundTrip) {
    const NativeSaveContainer c = sample();
    const Bytes image = c.encode();
    ASSERT_EQ(image.size(), 1390u + 100 + 3 + 1);
    EXPECT_EQ(std::string(image.begin(), image.begin() + 8), "ORVPCSV1");
    EXPECT_EQ(image[8], 1);
    EXPECT_EQ(image[12] | (image[13] << 8), static_cast<int>(image.size() - 20));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&image[20])), "ULJM05000");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&image[33])), "SLOT0");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&image[53])), "DATA.BIN");
    EXPECT_EQ(image[66], 100);
    EXPECT_EQ(image[70], 3);
    EXPECT_EQ(image[86], c.sfo[0]);
    EXPECT_EQ(image[1370], 0xA0);
    EXPECT_EQ(image[1386], 0xEF);
    expect_equal(NativeSaveContainer::decode(image), c);
    // The standard CRC-32 check value.
    const std::string check = "123456789";
    EXPECT_EQ(crc32(std::span(reinterpret_cast<const std::uint8_t *>(check.data()), check.size())), 0xCBF43926u);

    NativeSaveContainer widest;
    widest.game_name = std::string(12, 'G');
    widest.save_name = std::string(19, 'S');
    widest.file_name = std::string(12, 'F');
    expect_equal(NativeSaveContainer::decode(widest.encode()), widest);
}

TEST(SaveContainer, EncoderRefusals) {
    struct Case {
        const char *what;
        std::function<void(NativeSaveContainer &)> change;
        const char *error; // null: accepted
    };
    const Case cases[] = {
        {"13-character game name", [](auto &c) { c.game_name = std::string(13, 'G'); }, "Invalid PC save identity"},
        {"empty save name", [](auto &c) { c.save_name.clear(); }, "Invalid PC save identity"},
        {"20-character save name", [](auto &c) { c.save_name = std::string(20, 'S'); }, "Invalid PC save identity"},
        {"13-character file name", [](auto &c) { c.file_name = std::string(13, 'F'); }, "Invalid PC save identity"},
        {"section of 16 MiB", [](auto &c) { c.sections[4].resize(0x1000000); }, nullptr},
        {"section past 16 MiB", [](auto &c) { c.sections[2].resize(0x1000001); }, "PC save section exceeds bounds"},
    };
    for (const Case &k : cases) {
        NativeSaveContainer c = sample();
        k.change(c);
        try {
            c.encode();
            EXPECT_EQ(k.error, nullptr) << k.what;
        } catch (const SaveError &e) {
            ASSERT_NE(k.error, nullptr) << k.what << ": " << e.what();
            EXPECT_STREQ(e.what(), k.error) << k.what;
        }
    }
}

// Each row is one corrupted image; rows with two faults show which check
// comes first.
TEST(SaveContainer, DecoderRefusalsInOrder) {
    const Bytes good = sample().encode();
    auto with = [&](std::function<void(Bytes &)> change, bool seal) {
        Bytes b = good;
        change(b);
        return seal ? reseal(b) : b;
    };
    const std::size_t lengths = 66;
    struct Case {
        const char *what;
        Bytes image;
        const char *error;
    };
    const Case cases[] = {
        {"7 bytes", Bytes(good.begin(), good.begin() + 7), "Truncated PC save container"},
        {"other magic", with([](Bytes &b) { b[7] = '2'; }, false), "Unknown PC save version"},
        {"other magic, short", Bytes{'O', 'R', 'V', 'P', 'C', 'S', 'V', '2', 1}, "Unknown PC save version"},
        {"no version", Bytes(good.begin(), good.begin() + 8), "Truncated PC save container"},
        {"version 2 and a bad checksum", with([](Bytes &b) { b[8] = 2, b[16] ^= 1; }, false),
         "Unknown PC save version"},
        {"no payload length", Bytes(good.begin(), good.begin() + 12), "Truncated PC save container"},
        {"no checksum", Bytes(good.begin(), good.begin() + 16), "Truncated PC save container"},
        {"length one more", with([](Bytes &b) { b[12] += 1; }, false), "PC save length/checksum invalid"},
        {"length one less", with([](Bytes &b) { b[12] -= 1; }, false), "PC save length/checksum invalid"},
        {"a payload byte changed, and a bad name", with([](Bytes &b) { b[20] = 0, b[500] ^= 1; }, false),
         "PC save length/checksum invalid"},
        {"game name empty", with([](Bytes &b) { b[20] = 0; }, true), "Invalid PC save identity"},
        {"save name without a zero, and a section past bounds",
         with([&](Bytes &b) { std::memset(&b[33], 'S', 20), put32(b, lengths, 0x1000001); }, true),
         "Invalid PC save identity"},
        {"file name without a zero", with([](Bytes &b) { std::memset(&b[53], 'F', 13); }, true),
         "Invalid PC save identity"},
        {"names only", reseal(Bytes(good.begin(), good.begin() + lengths + 2)), "Truncated PC save container"},
        {"section past bounds, and the payload short", reseal([&] {
             Bytes b(good.begin(), good.begin() + lengths + 20);
             put32(b, lengths + 8, 0x1000001);
             return b;
         }()),
         "PC save section exceeds bounds"},
        {"no sfo", reseal(Bytes(good.begin(), good.begin() + 1000)), "Truncated PC save container"},
        {"no tail word", reseal(Bytes(good.begin(), good.begin() + 1388)), "Truncated PC save container"},
        {"sections longer than the payload", with([&](Bytes &b) { put32(b, lengths, 101); }, true),
         "Truncated PC save container"},
        {"bytes after the sections", with([](Bytes &b) { b.push_back(0); }, true), "Unexpected trailing PC save bytes"},
    };
    for (const Case &c : cases) EXPECT_EQ(decode_error(c.image), c.error) << c.what;

    // A name's bytes after its first zero are not examined.
    const Bytes junk = with([](Bytes &b) { b[33 + 6] = 'x'; }, true);
    EXPECT_EQ(NativeSaveContainer::decode(junk).save_name, "SLOT0");
    // Any image past the largest container is refused before its fields.
    Bytes huge = good;
    huge.resize(NativeSaveContainer::kMaxFile + 1);
    EXPECT_EQ(decode_error(huge), "PC save length/checksum invalid");
}

TEST(SaveContainer, ReadRefusals) {
    TempTree tree;
    const fs::path big = tree.write("big.orvpc", "x");
    fs::resize_file(big, NativeSaveContainer::kMaxFile + 1); // sparse: no real 80 MiB
    tree.mkdir("folder.orvpc");
    tree.write("short.orvpc", Bytes(7, 0));
    struct Case {
        const char *name;
        const char *error;
        SaveError::Kind kind;
    };
    const Case cases[] = {
        {"missing.orvpc", "Cannot open native save", SaveError::Kind::unreadable},
        {"folder.orvpc", "Cannot open native save", SaveError::Kind::unreadable},
        {"big.orvpc", "Invalid native save size", SaveError::Kind::damaged},
        {"short.orvpc", "Truncated PC save container", SaveError::Kind::damaged},
    };
    for (const Case &c : cases) {
        try {
            NativeSaveContainer::read(tree.path(c.name));
            ADD_FAILURE() << c.name;
        } catch (const SaveError &e) {
            EXPECT_STREQ(e.what(), c.error) << c.name;
            EXPECT_EQ(e.kind, c.kind) << c.name;
        }
    }
}

TEST(SaveContainer, WriteProtocol) {
    TempTree tree;
    const fs::path path = tree.path("PSP/SAVEDATA/ULJM05000SLOT0/DATA.BIN.orvpc");
    // Missing folders are created.
    sample().write(path, false);
    expect_equal(NativeSaveContainer::read(path), sample());
    const Bytes first = file_bytes(path);

    auto refused = [&](const NativeSaveContainer &c, bool overwrite) -> std::string {
        try {
            c.write(path, overwrite);
            return "written";
        } catch (const SaveError &e) {
            return e.what();
        }
    };
    NativeSaveContainer other = sample(5);
    other.save_name = "SLOT1";
    EXPECT_EQ(refused(other, true), "PC save identity mismatch");
    EXPECT_EQ(refused(sample(5), false), "Native save overwrite was not requested");
    EXPECT_EQ(file_bytes(path), first);
    EXPECT_EQ(refused(sample(5), true), "written");
    expect_equal(NativeSaveContainer::read(path), sample(5));

    // A damaged file is never written over here; its own message is the answer.
    tree.write("PSP/SAVEDATA/ULJM05000SLOT0/DATA.BIN.orvpc", "ORVPCSV1 damaged");
    EXPECT_EQ(refused(sample(), true), "Unknown PC save version");
    EXPECT_EQ(TempTree::read(path), "ORVPCSV1 damaged");
    EXPECT_TRUE(pending_files(path.parent_path()).empty());
}

TEST(SaveContainer, StalePendingFilesOfTheSlotAreSwept) {
    TempTree tree;
    const fs::path path = tree.path("s/DATA.BIN.orvpc");
    tree.write("s/DATA.BIN.orvpc.pending.1.2", "left by a crash");
    tree.write("s/OTHER.BIN.orvpc.pending.1.2", "another slot's");
    sample().write(path, false);
    EXPECT_FALSE(fs::exists(tree.path("s/DATA.BIN.orvpc.pending.1.2")));
    EXPECT_TRUE(fs::exists(tree.path("s/OTHER.BIN.orvpc.pending.1.2")));
}

// The host steps, failing at one chosen step with a chosen error; at the
// write step half the image reaches the file first, as on a filling disk.
class FaultyStorage : public HostSaveStorage {
public:
    enum Step { none, create_step, write_step, flush_step, close_step, rename_step, sync_step };
    FaultyStorage(Step step, platform::FileError error) : step_(step), error_(error) {}

    platform::FileError create(const fs::path &temporary) override {
        temporary_ = temporary;
        return step_ == create_step ? error_ : HostSaveStorage::create(temporary);
    }
    platform::FileError write(std::span<const std::uint8_t> bytes) override {
        if (step_ != write_step) return HostSaveStorage::write(bytes);
        HostSaveStorage::write(bytes.first(bytes.size() / 2));
        return error_;
    }
    platform::FileError flush() override { return step_ == flush_step ? error_ : HostSaveStorage::flush(); }
    platform::FileError close() override {
        const auto e = HostSaveStorage::close();
        return step_ == close_step ? error_ : e;
    }
    platform::FileError rename(const fs::path &from, const fs::path &to, bool replace) override {
        replace_ = replace;
        return step_ == rename_step ? error_ : HostSaveStorage::rename(from, to, replace);
    }
    platform::FileError sync_folder(const fs::path &folder) override {
        return step_ == sync_step ? error_ : HostSaveStorage::sync_folder(folder);
    }

    fs::path temporary_;
    std::optional<bool> replace_;

private:
    Step step_;
    platform::FileError error_;
};

TEST(SaveContainer, EveryFailingStepKeepsTheOldContainer) {
    using E = platform::FileError;
    struct Case {
        FaultyStorage::Step step;
        E error;
        const char *message;
        SaveError::Kind kind;
    };
    const Case cases[] = {
        {FaultyStorage::create_step, E::access_denied, "Cannot create native save transaction",
         SaveError::Kind::storage},
        {FaultyStorage::create_step, E::disk_full, "Cannot create native save transaction", SaveError::Kind::disk_full},
        {FaultyStorage::write_step, E::disk_full, "Native save transaction did not reach storage",
         SaveError::Kind::disk_full},
        {FaultyStorage::write_step, E::other, "Native save transaction did not reach storage",
         SaveError::Kind::storage},
        {FaultyStorage::flush_step, E::other, "Native save transaction did not reach storage",
         SaveError::Kind::storage},
        {FaultyStorage::close_step, E::disk_full, "Native save transaction did not reach storage",
         SaveError::Kind::disk_full},
        {FaultyStorage::rename_step, E::already_exists, "Cannot commit native save transaction",
         SaveError::Kind::storage},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message + std::string(" at step ") + std::to_string(c.step));
        TempTree tree;
        const fs::path path = tree.path("slot/DATA.BIN.orvpc");
        sample().write(path, false);
        const Bytes old = file_bytes(path);
        FaultyStorage storage(c.step, c.error);
        try {
            sample(4000).write(path, true, storage);
            ADD_FAILURE() << "the write succeeded";
        } catch (const SaveError &e) {
            EXPECT_STREQ(e.what(), c.message);
            EXPECT_EQ(e.kind, c.kind);
        }
        EXPECT_EQ(file_bytes(path), old);
        EXPECT_TRUE(pending_files(path.parent_path()).empty());
    }

    // Past the rename only the folder's sync can fail: the new image is then
    // complete in place (never a part of it), and the failure is reported.
    TempTree tree;
    const fs::path path = tree.path("slot/DATA.BIN.orvpc");
    sample().write(path, false);
    FaultyStorage storage(FaultyStorage::sync_step, E::other);
    EXPECT_THROW(sample(4000).write(path, true, storage), SaveError);
    expect_equal(NativeSaveContainer::read(path), sample(4000));
    EXPECT_TRUE(pending_files(path.parent_path()).empty());
}

TEST(SaveContainer, TemporaryNameAndReplaceOnlyWhenOverwriting) {
    TempTree tree;
    const fs::path path = tree.path("slot/DATA.BIN.orvpc");
    FaultyStorage fresh(FaultyStorage::none, platform::FileError::none);
    sample().write(path, false, fresh);
    EXPECT_EQ(fresh.replace_, false);
    const std::string prefix = path.string() + ".pending." + std::to_string(::getpid()) + ".";
    EXPECT_TRUE(fresh.temporary_.string().starts_with(prefix)) << fresh.temporary_;
    FaultyStorage again(FaultyStorage::none, platform::FileError::none);
    sample().write(path, true, again);
    EXPECT_EQ(again.replace_, true);
}

TEST(SaveContainer, FullDiskKeepsTheOldContainer) {
    TempTree tree;
    const fs::path disk = tree.mkdir("disk");
    const int code = with_small_disk(disk, 64 * 1024, [&] {
        const fs::path path = disk / "slot" / "DATA.BIN.orvpc";
        sample(1000).write(path, false);
        const Bytes old = file_bytes(path);
        try {
            sample(200 * 1024).write(path, true);
            return 1; // a save larger than the disk was reported as written
        } catch (const SaveError &e) {
            if (e.kind != SaveError::Kind::disk_full) return 2;
            if (std::string(e.what()) != "Native save transaction did not reach storage") return 3;
        }
        if (file_bytes(path) != old) return 4;
        if (!pending_files(path.parent_path()).empty()) return 5;
        // The space of the failed attempt is free again: a small save fits.
        sample(2000).write(path, true);
        return NativeSaveContainer::read(path).sections[0].size() == 2000 ? 0 : 6;
    });
    if (code == test::kNoSmallDisk) GTEST_SKIP() << "no mount namespace for a small tmpfs here";
    EXPECT_EQ(code, 0);
}

} // namespace
} // namespace orv
