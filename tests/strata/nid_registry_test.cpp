/*
 * Checks the table that turns a library name and a 32-bit NID into a function name. A new registry
 * already holds 88 built-in pairs, so the tests count from there: one new pair makes 89, and
 * replacing a pair leaves the count alone. Pairs come in through add or through load_csv, and
 * resolve, all and size show the outcome. The CSV tests write a scratch file through the NidCsv
 * fixture and load it into a registry of their own, so no test depends on another.
 */
#include "strata/nid_registry.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "strata/error.hpp"

namespace {

using strata::NidRegistry;

struct KeyCase {
    const char *module;
    std::uint32_t nid;
    const char *key;
};

// The module name goes into the key unchanged, even when empty or padded with blanks. The NID is
// filled up with zeros to eight digits, so 0x10 becomes 0x00000010.
TEST(NidRegistry, KeyHasEightUpperCaseDigits) {
    const KeyCase cases[] = {
        {"IoFileMgrForUser", 0x109F50BC, "IoFileMgrForUser:0x109F50BC"},
        {"sceCtrl", 0, "sceCtrl:0x00000000"},
        {"x", 0xFFFFFFFF, "x:0xFFFFFFFF"},
        {"m", 0xabcdef01, "m:0xABCDEF01"},
        {"", 0x10, ":0x00000010"},
        {" Lib ", 1, " Lib :0x00000001"},
    };
    for (const KeyCase &c : cases) EXPECT_EQ(NidRegistry::key(c.module, c.nid), c.key) << c.module;
}

struct ResolveCase {
    const char *module;
    std::uint32_t nid;
    const char *name; // nullptr: unknown
};

// A match needs both the exact library name and the NID: letter case and a trailing blank count.
// The rows are a sample, and the size check catches a built-in pair lost outside it.
TEST(NidRegistry, ResolvesBuiltInNames) {
    const ResolveCase cases[] = {
        {"IoFileMgrForUser", 0x109F50BC, "sceIoOpen"},
        {"IoFileMgrForUser", 0xEB092469, "sceIoDclose"},
        {"SysMemUserForUser", 0xA291F107, "sceKernelMaxFreeMemSize"},
        {"SysMemUserForUser", 0x13A5ABEF, "sceKernelPrintf"},
        {"ThreadManForUser", 0x446D8DE6, "sceKernelCreateThread"},
        {"ThreadManForUser", 0xD979E9BF, "sceKernelAllocateFpl"},
        {"sceSuspendForUser", 0x090CCB3F, "sceKernelPowerTick"},
        {"UtilsForUser", 0x80001C4C, "sceKernelDcacheProbe"},
        {"UtilsForUser", 0xC2DF770E, "sceKernelIcacheInvalidateRange"},
        {"sceCtrl", 0x0B588501, "sceCtrlReadLatch"},
        {"sceGe_user", 0xB77905EA, "sceGeEdramSetAddrTranslation"},
        {"sceUmdUser", 0xC6183D47, "sceUmdActivate"},
        {"LoadExecForUser", 0x4AC57943, "sceKernelRegisterExitCallback"},
        // Unknown pairs: another NID, the same NID under another library, other spellings.
        {"ThreadManForUser", 0x12345678, nullptr},
        {"sceCtrl", 0x446D8DE6, nullptr},
        {"threadmanforuser", 0x446D8DE6, nullptr},
        {"ThreadManForUser ", 0x446D8DE6, nullptr},
        {"", 0x446D8DE6, nullptr},
    };
    const NidRegistry registry;
    EXPECT_EQ(registry.size(), 88u);
    for (const ResolveCase &c : cases) {
        const auto name = registry.resolve(c.module, c.nid);
        if (c.name == nullptr) {
            EXPECT_FALSE(name.has_value()) << c.module << " " << c.nid;
        } else {
            // Comparing with an optional makes an unknown pair fail the expectation instead of
            // reading an empty result.
            EXPECT_EQ(name, std::optional<std::string>(c.name)) << c.module << " " << c.nid;
        }
    }
}

// The order is checked through the group sizes and a few fixed positions. The five groups before
// sceCtrl hold 12 + 1 + 7 + 30 + 13 = 63 symbols, so index 63 is its first.
TEST(NidRegistry, AllIsOrderedByModuleBytesThenNid) {
    const std::vector<strata::NidSymbol> symbols = NidRegistry().all();
    ASSERT_EQ(symbols.size(), 88u);

    // Upper-case letters sort before lower-case ones.
    const std::vector<std::pair<std::string, int>> expected_groups = {
        {"IoFileMgrForUser", 12}, {"LoadExecForUser", 1},   {"SysMemUserForUser", 7},
        {"ThreadManForUser", 30}, {"UtilsForUser", 13},     {"sceCtrl", 10},
        {"sceGe_user", 3},        {"sceSuspendForUser", 6}, {"sceUmdUser", 6},
    };
    std::vector<std::pair<std::string, int>> groups;
    for (const auto &s : symbols) {
        // A new group starts whenever the module changes. A library split over two places in the
        // list would give two groups and fail the comparison.
        if (groups.empty() || groups.back().first != s.module) groups.emplace_back(s.module, 0);
        ++groups.back().second;
        // The listed name must agree with what a lookup gives for the same pair.
        EXPECT_EQ(NidRegistry().resolve(s.module, s.nid), s.name);
    }
    EXPECT_EQ(groups, expected_groups);

    EXPECT_EQ(symbols[0].nid, 0x109F50BCu);
    EXPECT_EQ(symbols[1].nid, 0x27EB27B8u);
    EXPECT_EQ(symbols[2].nid, 0x42EC03ACu);
    EXPECT_EQ(symbols[2].name, "sceIoWrite");
    EXPECT_EQ(symbols[63].module, "sceCtrl");
    EXPECT_EQ(symbols[63].nid, 0x02BAAD91u);
    EXPECT_EQ(symbols[64].nid, 0x0B588501u);
}

TEST(NidRegistry, AllSortsProperPrefixFirstAndNidsUnsigned) {
    NidRegistry registry;
    // Added out of order on purpose. As a signed number 0x80000000 would be negative and come
    // before 0x7FFFFFFF, so "low" ahead of "high" proves an unsigned comparison.
    registry.add("zz", 0x80000000, "high");
    registry.add("zz", 0x7FFFFFFF, "low");
    registry.add("zzA", 0, "longer");
    // The module is compared before the NID, so "z" precedes "zz" in spite of its highest possible
    // NID.
    registry.add("z", 0xFFFFFFFF, "prefix");
    const auto symbols = registry.all();
    ASSERT_EQ(symbols.size(), 92u);
    std::vector<std::string> tail;
    // The built-in library names all begin with letters below 'z', so the four added symbols are
    // the last four.
    for (std::size_t i = symbols.size() - 4; i < symbols.size(); ++i) tail.push_back(symbols[i].name);
    EXPECT_EQ(tail, (std::vector<std::string>{"prefix", "low", "high", "longer"}));
}

TEST(NidRegistry, AddReplacesAndStoresUnvalidatedStrings) {
    NidRegistry registry;
    // This pair is built in, so the new name takes its place and the size stays at 88.
    registry.add("IoFileMgrForUser", 0x109F50BC, "myOpen");
    EXPECT_EQ(registry.resolve("IoFileMgrForUser", 0x109F50BC), "myOpen");
    EXPECT_EQ(registry.size(), 88u);

    registry.add("sceNet", 0x39AF39A6, "sceNetInit");
    registry.add("", 0, "");
    EXPECT_EQ(registry.size(), 90u);
    EXPECT_EQ(registry.resolve("sceNet", 0x39AF39A6), "sceNetInit");
    // An empty name is still a known name: the result holds an empty string and must differ from
    // the empty optional of an unknown pair.
    EXPECT_EQ(registry.resolve("", 0), std::optional<std::string>(""));

    const auto symbols = registry.all();
    ASSERT_FALSE(symbols.empty());
    // The empty module name sorts ahead of all the others.
    EXPECT_EQ(symbols.front().module, "");
    EXPECT_EQ(symbols.front().nid, 0u);
}

class NidCsv : public ::testing::Test {
protected:
    // The temporary stream closes at the end of its statement, so the content is in the file
    // before the path is handed on. Every call replaces the earlier content, which lets the loops
    // reuse one path.
    std::string write(const std::string &content) {
        std::ofstream(path_, std::ios::binary) << content;
        return path_;
    }
    // Removing a file that does not exist is no error, so tests that write nothing can use the
    // fixture too.
    void TearDown() override { std::filesystem::remove(path_); }
    // The registry is passed by reference so that a test can look at what it holds after the
    // failed load.
    static std::string error_of(NidRegistry &registry, const std::string &path) {
        try {
            registry.load_csv(path);
        } catch (const std::runtime_error &e) {
            return e.what();
        }
        return "no error";
    }

private:
    // The pid keeps concurrent runs of the suite (other build trees) apart.
    std::string path_ = ::testing::TempDir() + "nid_" + std::to_string(::getpid()) + "_" +
                        ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".csv";
};

struct CsvLineCase {
    const char *line;
    const char *module;
    std::uint32_t nid;
    const char *name;
};

// Only the first two commas separate fields, so "m,1,a,b" names "a,b". The NID is read up to the
// first character that is not a hex digit: "0x0x5" gives 0. Leading zeros do not count towards the
// 32-bit limit, and blanks around a module or name are kept.
TEST_F(NidCsv, AcceptedLines) {
    const CsvLineCase cases[] = {
        {"m,1f,a", "m", 0x1F, "a"},
        {"m,0x1F,a", "m", 0x1F, "a"},
        {"m,0X001F,a", "m", 0x1F, "a"},
        {"m,1Fzz,a", "m", 0x1F, "a"},
        {"m,0,a", "m", 0, "a"},
        {"m,0x0x5,a", "m", 0, "a"},
        {"m,000000000FFFFFFFF,a", "m", 0xFFFFFFFF, "a"},
        {"m,deadBEEF ,a", "m", 0xDEADBEEF, "a"},
        {"m,1,a,b", "m", 1, "a,b"},
        {"m,1,,", "m", 1, ","},
        {",1, spaced ", "", 1, " spaced "},
        {" sceCtrl ,2,x", " sceCtrl ", 2, "x"},
        {" #m,1,a", " #m", 1, "a"},
    };
    for (const CsvLineCase &c : cases) {
        // A new registry for each row, since several rows use the same pair and would otherwise
        // replace one another instead of adding one.
        NidRegistry registry;
        registry.load_csv(write(std::string(c.line) + "\n"));
        EXPECT_EQ(registry.size(), 89u) << c.line;
        EXPECT_EQ(registry.resolve(c.module, c.nid), std::optional<std::string>(c.name)) << c.line;
    }
}

TEST_F(NidCsv, SkipsBlankAndCommentLinesAndLaterLinesWin) {
    NidRegistry registry;
    registry.load_csv(write("# module,nid,name\n\nsceNet,39AF39A6,first\nsceNet,0x39af39a6,second\n"
                            "IoFileMgrForUser,109F50BC,open\nsceWlanDrv,0xD7763699,noNewline"));
    // 88 + 2: the two sceNet lines share one pair, the IoFileMgrForUser line replaces a built-in
    // one, and the last line counts although no newline ends it.
    EXPECT_EQ(registry.size(), 90u);
    EXPECT_EQ(registry.resolve("sceNet", 0x39AF39A6), "second");
    EXPECT_EQ(registry.resolve("IoFileMgrForUser", 0x109F50BC), "open");
    EXPECT_EQ(registry.resolve("sceWlanDrv", 0xD7763699), "noNewline");
}

struct CsvErrorCase {
    const char *content;
    const char *message;
};

TEST_F(NidCsv, BadLinesNameTheirLineNumber) {
    const CsvErrorCase cases[] = {
        {"m", "Invalid NID CSV line 1"},
        {"m,1F", "Invalid NID CSV line 1"},
        {"m,1F,", "Invalid NID CSV line 1"},
        {",,", "Invalid NID CSV line 1"},
        {"m,0x,a", "Invalid NID at CSV line 1"},
        {"m,,a", "Invalid NID at CSV line 1"},
        {"m, 1F,a", "Invalid NID at CSV line 1"},
        {"m,+1F,a", "Invalid NID at CSV line 1"},
        {"m,-1,a", "Invalid NID at CSV line 1"},
        {"m,1FFFFFFFF,a", "Invalid NID at CSV line 1"},
        {"m,zz,a", "Invalid NID at CSV line 1"},
        {"module,nid,name", "Invalid NID at CSV line 1"},
        {"\n# note\nm,1,a\nm,q,a", "Invalid NID at CSV line 4"},
        {"m,1,a\n\n\nm,2", "Invalid NID CSV line 4"},
    };
    for (const CsvErrorCase &c : cases) {
        NidRegistry registry;
        EXPECT_EQ(error_of(registry, write(c.content)), c.message) << c.content;
    }
}

TEST_F(NidCsv, LinesBeforeAFailureStay) {
    NidRegistry registry;
    EXPECT_THROW(registry.load_csv(write("a,1,kept\nb,zz,lost\nc,3,never\n")), strata::Error);
    EXPECT_EQ(registry.resolve("a", 1), "kept");
    EXPECT_FALSE(registry.resolve("c", 3).has_value());
    EXPECT_EQ(registry.size(), 89u);
}

TEST_F(NidCsv, MissingFileIsReportedWithItsPath) {
    NidRegistry registry;
    // The directory does not exist, so the file cannot be opened and the registry keeps its
    // built-in pairs.
    const std::string path = ::testing::TempDir() + "no_such_dir/nids.csv";
    EXPECT_EQ(error_of(registry, path), "Cannot open NID CSV: " + path);
    EXPECT_EQ(registry.size(), 88u);
}

TEST_F(NidCsv, UnreadableFileIsNotTakenAsEmpty) {
    NidRegistry registry;
    // On Linux a directory can be opened for reading, but reading from it fails. That failure
    // needs its own check, or the load would look like that of an empty file.
    const std::string dir = ::testing::TempDir();
    EXPECT_EQ(error_of(registry, dir), "Cannot read NID CSV: " + dir);
}

} // namespace
