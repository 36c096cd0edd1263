// The savedata service against a real memory stick folder and guest memory:
// the status machine on a fake guest clock, save and load across services,
// the slot choice, the absence codes, the errors the game is told about and
// the unsafe-name rule.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host/content/native_savedata.hpp"
#include "tests/host/content/temp_tree.hpp"

namespace orv {
namespace {

namespace fs = std::filesystem;
using test::TempTree;

constexpr std::uint32_t kBlock = 0x08900000;
constexpr std::uint32_t kData = 0x08910000;
constexpr std::uint32_t kIcon = 0x08920000;
constexpr std::uint32_t kList = 0x08930000;
constexpr std::uint64_t kT = 5000000;

class SavedataTest : public ::testing::Test {
protected:
    SavedataTest() {
        tree.write("analysis/extracted/jp/PSP_GAME/USRDIR/media/afs/EncoreDataList.afs", "x");
        mount.emplace(tree.root(), "ja");
        files.emplace(*mount, fs::path());
        fresh_service();
    }
    void fresh_service() {
        savedata.emplace(memory, *files);
        savedata->log = [this](const std::string &line) { log.push_back(line); };
    }
    void set32(std::uint32_t at, std::uint32_t v) { memory.store32(at, v); }
    std::uint32_t get32(std::uint32_t at) { return memory.load32(at); }
    void set_text(std::uint32_t at, const std::string &text, std::size_t width) {
        std::vector<std::uint8_t> field(width, 0);
        std::memcpy(field.data(), text.data(), std::min(text.size(), width));
        memory.copy_in(at, field);
    }
    std::string text_at(std::uint32_t at, std::size_t width) {
        std::vector<std::uint8_t> field(width);
        memory.copy_out(at, field);
        return std::string(reinterpret_cast<const char *>(field.data()),
                           strnlen(reinterpret_cast<const char *>(field.data()), width));
    }
    // A 1536-byte block with a 1024-byte data buffer and a 256-byte icon entry.
    void block(std::uint32_t mode, const std::string &slot, std::uint32_t data_size = 300,
               std::uint32_t overwrite = 0) {
        std::vector<std::uint8_t> zero(1536, 0);
        memory.copy_in(kBlock, zero);
        set32(kBlock, 1536);
        set32(kBlock + 28, 0xCAFEF00D);
        set32(kBlock + 48, mode);
        set32(kBlock + 56, overwrite);
        set_text(kBlock + 60, "ULJM05000", 13);
        set_text(kBlock + 76, slot, 20);
        set_text(kBlock + 100, "DATA.BIN", 13);
        set32(kBlock + 116, kData);
        set32(kBlock + 120, 1024);
        set32(kBlock + 124, data_size);
        set32(kBlock + 1412, kIcon);
        set32(kBlock + 1416, 256);
        set32(kBlock + 1420, 40);
        for (std::uint32_t i = 0; i < 16; ++i) memory.store8(kBlock + 1500 + i, static_cast<std::uint8_t>(0x30 + i));
        set32(kBlock + 1516, 0x12345678);
    }
    void fill(std::uint32_t at, std::size_t n, std::uint8_t seed, bool pattern = true) {
        std::vector<std::uint8_t> bytes(n);
        for (std::size_t i = 0; i < n; ++i) bytes[i] = pattern ? static_cast<std::uint8_t>(seed + i * 3) : seed;
        memory.copy_in(at, bytes);
    }
    std::vector<std::uint8_t> bytes_at(std::uint32_t at, std::size_t n) {
        std::vector<std::uint8_t> out(n);
        memory.copy_out(at, out);
        return out;
    }
    // init, then update once due; the block's result field.
    std::uint32_t run(std::uint64_t start = kT) {
        EXPECT_EQ(savedata->init(kBlock, start), 0u);
        EXPECT_EQ(savedata->update(start + NativeSavedata::kStartUs), 0u);
        return get32(kBlock + 28);
    }
    fs::path slot_folder(const std::string &slot) { return tree.path("userdata/ms0/PSP/SAVEDATA/ULJM05000" + slot); }
    void save_slot(const std::string &slot, std::uint32_t data_size = 300) {
        block(1, slot, data_size);
        fill(kData, data_size, 1);
        fresh_service();
        ASSERT_EQ(run(), 0u);
    }

    TempTree tree;
    strata::GuestMemory memory{0x2000000u};
    std::optional<ContentMount> mount;
    std::optional<NativeFiles> files;
    std::optional<NativeSavedata> savedata;
    std::vector<std::string> log;
};

TEST_F(SavedataTest, StatusMachineOnTheGuestClock) {
    EXPECT_EQ(savedata->update(0), psp_savedata::kNotStarted);
    EXPECT_EQ(savedata->status(0), psp_savedata::kNotStarted);
    EXPECT_EQ(savedata->shutdown_start(0), psp_savedata::kNotStarted);
    block(0, "SLOT0");
    ASSERT_EQ(savedata->init(kBlock, kT), 0u);
    EXPECT_EQ(savedata->init(kBlock, kT + 1), psp_savedata::kWrongState);
    EXPECT_EQ(savedata->status(kT + 199999), 1u);
    EXPECT_EQ(savedata->update(kT + 199999), psp_savedata::kWrongState);
    EXPECT_EQ(savedata->status(kT + 199999), 1u);
    EXPECT_EQ(savedata->shutdown_start(kT + 199999), psp_savedata::kWrongState);
    EXPECT_EQ(savedata->status(kT + 200000), 2u);
    EXPECT_EQ(savedata->update(kT + 200000), 0u);
    EXPECT_EQ(savedata->status(kT + 200001), 3u);
    EXPECT_EQ(savedata->update(kT + 200002), psp_savedata::kWrongState);
    EXPECT_EQ(savedata->init(kBlock, kT + 200003), psp_savedata::kWrongState);
    const std::uint64_t t2 = kT + 300000;
    EXPECT_EQ(savedata->shutdown_start(t2), 0u);
    EXPECT_EQ(savedata->status(t2 + 1999), 4u);
    EXPECT_EQ(savedata->status(t2 + 2000), 0u);
    EXPECT_EQ(savedata->shutdown_start(t2 + 2001), psp_savedata::kWrongState);
    EXPECT_EQ(savedata->init(kBlock, t2 + 2002), 0u);
}

TEST_F(SavedataTest, InitRefusesBadBlocks) {
    block(0, "SLOT0");
    EXPECT_EQ(savedata->init(kBlock + 2, kT), psp_savedata::kBadAddress);
    EXPECT_EQ(savedata->init(0x0A000000, kT), psp_savedata::kBadAddress);
    set32(kBlock, 1000);
    EXPECT_EQ(savedata->init(kBlock, kT), psp_savedata::kBadSize);
    // A block that runs off the end of RAM.
    set32(0x09FFFC00, 1536);
    EXPECT_EQ(savedata->init(0x09FFFC00, kT), psp_savedata::kBadAddress);
    EXPECT_EQ(savedata->status(kT), psp_savedata::kNotStarted);

    struct Case {
        std::function<void()> change;
        const char *error;
    };
    const Case cases[] = {
        {[&] { set32(kBlock + 48, 6); }, "Savedata mode 6 requires native storage/dialog implementation"},
        {[&] { set_text(kBlock + 60, "", 13); }, "Savedata game/file name is missing"},
        {[&] { set_text(kBlock + 100, "", 13); }, "Savedata game/file name is missing"},
        {[&] { set32(kBlock + 48, 1), set_text(kBlock + 76, "", 20); },
         "Savedata save mode requires an explicit save slot"},
    };
    for (const Case &c : cases) {
        block(0, "SLOT0");
        c.change();
        try {
            savedata->init(kBlock, kT);
            ADD_FAILURE() << c.error;
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), c.error);
        }
        EXPECT_EQ(savedata->status(kT), psp_savedata::kNotStarted);
    }
}

TEST_F(SavedataTest, SaveThenLoadInAFreshService) {
    block(1, "SLOT0");
    fill(kData, 1024, 7);
    fill(kIcon, 256, 90);
    fill(kBlock + 128, 1284, 200);
    const auto data = bytes_at(kData, 300);
    const auto icon = bytes_at(kIcon, 40);
    const auto sfo = bytes_at(kBlock + 128, 1284);
    ASSERT_EQ(run(), 0u);
    // Only the container lands in the slot folder.
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(slot_folder("SLOT0"))) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"DATA.BIN.orvpc"});

    fresh_service();
    block(0, "SLOT0", 0);
    fill(kData, 1024, 0xEE, false);
    fill(kIcon, 256, 0xDD, false);
    set32(kBlock + 1420, 0);
    ASSERT_EQ(run(kT * 3), 0u);
    EXPECT_EQ(bytes_at(kData, 300), data);
    EXPECT_EQ(get32(kBlock + 124), 300u);
    EXPECT_EQ(bytes_at(kData + 300, 724), std::vector<std::uint8_t>(724, 0xEE));
    EXPECT_EQ(bytes_at(kBlock + 128, 1284), sfo);
    EXPECT_EQ(bytes_at(kIcon, 40), icon);
    EXPECT_EQ(get32(kBlock + 1420), 40u);
    EXPECT_EQ(bytes_at(kIcon + 40, 216), std::vector<std::uint8_t>(216, 0xDD));
    EXPECT_TRUE(log.empty());
}

TEST_F(SavedataTest, AbsentSlotsReportCodesAndCreateNothing) {
    block(0, "SLOT9");
    fill(kData, 1024, 0xEE, false);
    EXPECT_EQ(run(), psp_savedata::kLoadNoData);
    EXPECT_FALSE(fs::exists(tree.path("userdata/ms0/PSP")));
    EXPECT_EQ(bytes_at(kData, 1024), std::vector<std::uint8_t>(1024, 0xEE));

    tree.mkdir("userdata/ms0/PSP/SAVEDATA/ULJM05000SLOT9");
    fresh_service();
    EXPECT_EQ(run(), psp_savedata::kLoadNoFile);

    // The PSP's own save file is not read, not touched, and not taken for absence.
    const fs::path psp = tree.write("userdata/ms0/PSP/SAVEDATA/ULJM05000SLOT9/DATA.BIN", "encrypted");
    fresh_service();
    set32(kBlock + 28, 0xCAFEF00D);
    ASSERT_EQ(savedata->init(kBlock, kT), 0u);
    try {
        savedata->update(kT + NativeSavedata::kStartUs);
        ADD_FAILURE();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Existing savedata needs SFO validation and native decoding");
    }
    EXPECT_EQ(get32(kBlock + 28), 0xCAFEF00Du);
    EXPECT_EQ(savedata->status(kT + NativeSavedata::kStartUs), 2u);
    EXPECT_EQ(TempTree::read(psp), "encrypted");
}

TEST_F(SavedataTest, SmallDestinationChangesNothing) {
    save_slot("SLOT0", 300);
    fresh_service();
    block(0, "SLOT0", 0);
    set32(kBlock + 120, 299);
    fill(kData, 1024, 0xEE, false);
    ASSERT_EQ(savedata->init(kBlock, kT), 0u);
    try {
        savedata->update(kT + NativeSavedata::kStartUs);
        ADD_FAILURE();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Native savedata destination too small or unmapped");
    }
    EXPECT_EQ(bytes_at(kData, 1024), std::vector<std::uint8_t>(1024, 0xEE));
    EXPECT_EQ(get32(kBlock + 28), 0xCAFEF00Du);
    EXPECT_EQ(get32(kBlock + 124), 0u);
}

TEST_F(SavedataTest, OverwriteMustBeRequested) {
    save_slot("SLOT0", 300);
    const fs::path container = slot_folder("SLOT0") / "DATA.BIN.orvpc";
    const std::string before = TempTree::read(container);
    fresh_service();
    block(1, "SLOT0", 10);
    EXPECT_EQ(run(), psp_savedata::kSaveAccessError);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0],
              "SavedataError mode=1 slot=SLOT0 result=0x80110385 reason=Native save overwrite was not requested");
    EXPECT_EQ(TempTree::read(container), before);
    // The run goes on: the next request is served.
    EXPECT_EQ(savedata->shutdown_start(kT * 2), 0u);
    block(1, "SLOT0", 10, 1);
    EXPECT_EQ(run(kT * 3), 0u);
    EXPECT_NE(TempTree::read(container), before);
}

TEST_F(SavedataTest, DamagedContainerIsReportedOnLoadAndMovedAsideOnSave) {
    tree.write("userdata/ms0/PSP/SAVEDATA/ULJM05000SLOT0/DATA.BIN.orvpc", "ORVPCSV1 but damaged");
    block(0, "SLOT0");
    EXPECT_EQ(run(), psp_savedata::kLoadDataBroken);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], "SavedataError mode=0 slot=SLOT0 result=0x80110306 reason=Unknown PC save version");

    log.clear();
    fresh_service();
    block(1, "SLOT0", 300);
    fill(kData, 300, 4);
    EXPECT_EQ(run(), 0u);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(log[0].starts_with("SavedataDamagedMovedAside slot=SLOT0 reason=Unknown PC save version "
                                   "file=DATA.BIN.orvpc.damaged."))
        << log[0];
    std::vector<std::string> aside;
    for (const auto &e : fs::directory_iterator(slot_folder("SLOT0")))
        if (e.path().filename().string().starts_with("DATA.BIN.orvpc.damaged."))
            aside.push_back(TempTree::read(e.path()));
    EXPECT_EQ(aside, std::vector<std::string>{"ORVPCSV1 but damaged"});
    EXPECT_EQ(NativeSaveContainer::read(slot_folder("SLOT0") / "DATA.BIN.orvpc").sections[0].size(), 300u);
}

// Fails the write of the image as a full disk does.
class FullDisk : public HostSaveStorage {
public:
    platform::FileError write(std::span<const std::uint8_t>) override { return platform::FileError::disk_full; }
};

TEST_F(SavedataTest, FullDiskIsASaveResult) {
    save_slot("SLOT0", 300);
    const fs::path container = slot_folder("SLOT0") / "DATA.BIN.orvpc";
    const std::string before = TempTree::read(container);
    fresh_service();
    FullDisk disk;
    savedata->storage = &disk;
    block(1, "SLOT0", 500, 1);
    EXPECT_EQ(run(), psp_savedata::kSaveNoSpace);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0],
              "SavedataError mode=1 slot=SLOT0 result=0x80110383 reason=Native save transaction did not reach storage");
    EXPECT_EQ(TempTree::read(container), before);
}

TEST_F(SavedataTest, UnsafeSlotNamesAreResults) {
    const struct {
        std::uint32_t mode;
        const char *slot;
        std::uint32_t result;
    } cases[] = {{1, "..", psp_savedata::kSaveParam},
                 {1, "A.", psp_savedata::kSaveParam},
                 {0, "A ", psp_savedata::kLoadParam},
                 {0, "a:b", psp_savedata::kLoadParam},
                 {5, "x/../../..", psp_savedata::kSaveParam}};
    for (const auto &c : cases) {
        log.clear();
        fresh_service();
        block(c.mode, c.slot);
        EXPECT_EQ(run(), c.result) << c.slot;
        ASSERT_EQ(log.size(), 1u);
        EXPECT_NE(log[0].find(" reason=Unsafe savedata name"), std::string::npos) << log[0];
        // Mode 5 does not write a refused name back.
        EXPECT_EQ(text_at(kBlock + 76, 20), c.slot);
    }
    EXPECT_FALSE(fs::exists(tree.path("userdata/ms0/PSP")));
}

TEST_F(SavedataTest, SlotFromTheNameList) {
    save_slot("B");
    auto list = [&](std::vector<std::string> names) {
        for (std::size_t i = 0; i < names.size(); ++i) set_text(kList + 20 * i, names[i], 20);
        set_text(kList + 20 * names.size(), "", 20);
        set32(kBlock + 96, kList);
    };
    fresh_service();
    block(4, "");
    list({"<>", "A", "B", "C"});
    EXPECT_EQ(run(), 0u);
    EXPECT_EQ(savedata->slot_name(), "B");
    EXPECT_EQ(text_at(kBlock + 76, 20), "B");
    EXPECT_EQ(get32(kBlock + 124), 300u);

    fresh_service();
    block(4, "<>");
    list({"<>", "X", "Y"});
    EXPECT_EQ(run(), psp_savedata::kLoadNoData);
    EXPECT_EQ(text_at(kBlock + 76, 20), "X");
}

TEST_F(SavedataTest, NewestSlotOfTheGameWhenNothingNamesOne) {
    save_slot("OLD");
    save_slot("NEW");
    save_slot("TIE");
    tree.write("userdata/ms0/PSP/SAVEDATA/ULJM05000BAD./DATA.BIN.orvpc", "x"); // not a safe slot name
    tree.mkdir("userdata/ms0/PSP/SAVEDATA/ULJM05000EMPTY");
    tree.write("userdata/ms0/PSP/SAVEDATA/OTHERGAME1/DATA.BIN.orvpc", "x");
    const auto base = fs::file_time_type::clock::now() - std::chrono::hours(24);
    auto stamp = [&](const std::string &folder, int minutes) {
        fs::last_write_time(tree.path("userdata/ms0/PSP/SAVEDATA/" + folder + "/DATA.BIN.orvpc"),
                            base + std::chrono::minutes(minutes));
    };
    stamp("ULJM05000OLD", 1);
    stamp("ULJM05000NEW", 5);
    stamp("ULJM05000TIE", 5);
    stamp("ULJM05000BAD.", 9);
    stamp("OTHERGAME1", 9);
    fresh_service();
    block(0, "");
    EXPECT_EQ(run(), 0u);
    EXPECT_EQ(savedata->slot_name(), "NEW");
    EXPECT_TRUE(log.empty());
}

TEST_F(SavedataTest, IdentityCheck) {
    save_slot("SLOT0");
    auto load_error = [&](std::uint32_t block_size) -> std::string {
        fresh_service();
        set32(kBlock, block_size);
        set32(kBlock + 28, 0xCAFEF00D);
        if (savedata->init(kBlock, kT) != 0) return "init refused";
        try {
            savedata->update(kT + NativeSavedata::kStartUs);
            return "result " + std::to_string(get32(kBlock + 28));
        } catch (const std::runtime_error &e) {
            return e.what();
        }
    };
    // Another edition's key: refused from blocks that carry a key, ignored by
    // those too short to hold one.
    block(0, "SLOT0", 0);
    memory.store8(kBlock + 1500, 0xFF);
    EXPECT_EQ(load_error(1536), "Native savedata game key mismatch");
    block(0, "SLOT0", 0);
    memory.store8(kBlock + 1500, 0xFF);
    EXPECT_EQ(load_error(1500), "result 0");

    // A container whose names are not the slot's.
    NativeSaveContainer stranger = NativeSaveContainer::read(slot_folder("SLOT0") / "DATA.BIN.orvpc");
    stranger.save_name = "SLOT7";
    fs::remove(slot_folder("SLOT0") / "DATA.BIN.orvpc");
    stranger.write(slot_folder("SLOT0") / "DATA.BIN.orvpc", true);
    block(0, "SLOT0", 0);
    fill(kData, 1024, 0xEE, false);
    EXPECT_EQ(load_error(1536), "Native savedata identity mismatch");
    EXPECT_EQ(bytes_at(kData, 1024), std::vector<std::uint8_t>(1024, 0xEE));
    EXPECT_EQ(get32(kBlock + 28), 0xCAFEF00Du);
}

TEST(SavedataNames, SafeNameRule) {
    const struct {
        std::string name;
        bool safe;
    } cases[] = {{"", true},      {"SLOT0", true}, {"A-B_C~", true}, {"\x7F", true},  {".", false},
                 {"..", false},   {"A.", false},   {"A ", false},    {"a:b", false},  {"a/b", false},
                 {"a\\b", false}, {"a*b", false},  {"a?b", false},   {"a<b", false},  {"a>b", false},
                 {"a|b", false},  {"a\"b", false}, {"\x1F", false},  {"\x80", false}, {"é", false}};
    for (const auto &c : cases) EXPECT_EQ(NativeSavedata::safe_name(c.name), c.safe) << c.name;
}

} // namespace
} // namespace orv
