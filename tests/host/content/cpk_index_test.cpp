// The archive index over archives the tests build: masking, the base offset,
// the rows that make members, every refusal, and the member lookup.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "host/content/cpk_index.hpp"
#include "tests/host/content/cpk_writer.hpp"
#include "tests/host/content/temp_tree.hpp"

namespace orv {
namespace {

using test::CpkEntry;
using test::TempTree;
using test::UtfColumn;

// Goes through a real file because load takes a path. The result is built before the local tree is
// destroyed, and the tests use it afterwards, so an index has to hold its own member names. An
// empty optional means the archive was refused.
std::optional<CpkIndex> load_bytes(const std::vector<std::uint8_t> &bytes) {
    TempTree tree;
    return CpkIndex::load(tree.write("std.cpk", bytes));
}

// Deliberately out of offset order, with both spellings of "no directory" and one empty member.
// The member order expected from load is by offset: 0x0, 0x100, 0x180, 0x200.
const std::vector<CpkEntry> kEntries = {
    {"<NULL>", "top.bin", 0x100, 0x20},
    {"songs", "a.bin", 0x0, 0x80},
    {"", "empty.bin", 0x200, 0},
    {"songs", "b.bin", 0x180, 0x40},
};

// Each packet is masked on its own, so all four combinations have to be recognised separately.
TEST(CpkIndex, PlainHeaderAndMaskedTocLoadAlike) {
    for (const bool masked_header : {false, true}) {
        for (const bool masked_toc : {false, true}) {
            const auto index = load_bytes(test::cpk_archive(kEntries, 0x800, 0x4000, masked_header, masked_toc));
            ASSERT_TRUE(index) << masked_header << masked_toc;
            ASSERT_EQ(index->members.size(), 4u);
            EXPECT_EQ(index->members[0].name, "songs/a.bin");
            // Base 0x800 plus entry offset 0x0. The empty member, checked last, lies at 0x800 +
            // 0x200 = 0xA00 and is kept despite its size of zero.
            EXPECT_EQ(index->members[0].offset, 0x800u);
            EXPECT_EQ(index->members[1].name, "top.bin");
            EXPECT_EQ(index->members[2].name, "songs/b.bin");
            EXPECT_EQ(index->members[3].name, "empty.bin");
            EXPECT_EQ(index->members[3].offset, 0xA00u);
        }
    }
}

// A zero ContentOffset counts as absent; taken as the smaller number it would put the member at
// 0x10. With 0x800 and 0x400 the base is 0x400 and the member lies at 0x410.
TEST(CpkIndex, BaseIsTheSmallerNonZeroOffset) {
    struct Case {
        std::uint64_t toc, content, base;
    };
    for (const Case c : {Case{0x800, 0x4000, 0x800}, Case{0x800, 0x400, 0x400}, Case{0x800, 0, 0x800}}) {
        const auto index = load_bytes(test::cpk_archive({{"", "m", 0x10, 1}}, c.toc, c.content));
        ASSERT_TRUE(index);
        EXPECT_EQ(index->members.at(0).offset, c.base + 0x10);
    }
}

TEST(CpkIndex, RowsWithoutFileSizeAreSkippedAndEmptyTocIsPresent) {
    UtfColumn file{"FileName", 0x5A, {{0, "a"}, {0, "b"}}};
    UtfColumn offset{"FileOffset", 0x56, {{0, {}}, {16, {}}}};
    // The row's size is stored as text: a number column of that name is missing for it.
    UtfColumn size_text{"FileSize", 0x5A, {{0, "x"}, {0, "y"}}};
    // Assembled by hand because cpk_archive writes FileSize as a number column.
    auto archive = test::cpk_packet("CPK ", test::cpk_header(0x800, 0), false);
    // Pads the header packet so that the TOC packet starts exactly at the TocOffset the header
    // announces.
    archive.resize(0x800);
    const auto toc = test::cpk_packet("TOC ", test::utf_table({file, offset, size_text}, 2), true);
    archive.insert(archive.end(), toc.begin(), toc.end());
    const auto none = load_bytes(archive);
    // Unusable rows cost only themselves: the index is present with no members, which callers can
    // tell apart from a refused archive.
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->members.empty());

    const auto empty = load_bytes(test::cpk_archive({}, 0x800, 0));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->members.empty());
}

// Corruptions that must leave the index absent.
TEST(CpkIndex, MalformedArchivesGiveNoIndex) {
    // Overwrites bytes 8 to 15 of the header packet, its little-endian payload length, and leaves
    // the payload as it was.
    auto with_length = [](std::uint64_t length) {
        auto bytes = test::cpk_archive(kEntries, 0x800, 0);
        for (unsigned i = 0; i < 8; ++i) bytes[8 + i] = static_cast<std::uint8_t>(length >> (8 * i));
        return bytes;
    };
    // Varies the header table and keeps a good TOC at 0x800, so a refusal comes from the header.
    auto header_table = [](std::vector<UtfColumn> columns, std::size_t rows) {
        auto bytes = test::cpk_packet("CPK ", test::utf_table(columns, rows), false);
        bytes.resize(0x800);
        const auto toc = test::cpk_packet("TOC ", test::cpk_toc(kEntries), true);
        bytes.insert(bytes.end(), toc.begin(), toc.end());
        return bytes;
    };
    // The reverse of header_table: a good header, and a one-row TOC with the given columns.
    auto toc_table = [](std::vector<UtfColumn> columns) {
        auto bytes = test::cpk_packet("CPK ", test::cpk_header(0x800, 0), false);
        bytes.resize(0x800);
        const auto toc = test::cpk_packet("TOC ", test::utf_table(columns, 1), false);
        bytes.insert(bytes.end(), toc.begin(), toc.end());
        return bytes;
    };
    struct Case {
        const char *what;
        std::vector<std::uint8_t> bytes;
    };
    auto wrong_tag = test::cpk_archive(kEntries, 0x800, 0);
    // Byte 0x803 is the fourth of the TOC packet's tag, the space in "TOC ".
    wrong_tag[0x803] = '_';
    auto truncated = test::cpk_archive(kEntries, 0x800, 0);
    // One byte less than the TOC packet's length field promises.
    truncated.resize(truncated.size() - 1);
    // Rows 3 and 9 are used again by position below, so a row inserted above them changes which
    // reasons are checked. In the flags the high half is the storage and the low half the type:
    // 0x5D is per-row storage with type 13. The writer gives types 12 and 13 no bytes, so it is
    // the type itself that must be refused.
    const Case cases[] = {
        {"empty file", {}},
        {"header length 31", with_length(31)},
        {"header length past 128 MiB", with_length(CpkIndex::kMaxPayload + 1)},
        {"two header rows", header_table({{"TocOffset", 0x56, {{0x800, {}}, {0x800, {}}}}}, 2)},
        {"TocOffset 0", header_table({{"TocOffset", 0x56, {{0, {}}}}}, 1)},
        {"no TocOffset", header_table({{"ContentOffset", 0x56, {{0x800, {}}}}}, 1)},
        {"TOC tag wrong", wrong_tag},
        {"TOC short", truncated},
        {"storage 0x70", toc_table({{"FileName", 0x7A, {{0, "x"}}}})},
        {"per-row type 13", toc_table({{"FileName", 0x5D, {{0, {}}}}})},
        {"constant type 12", toc_table({{"FileName", 0x3C, {{0, {}}}}})},
    };
    for (const Case &c : cases) EXPECT_FALSE(load_bytes(c.bytes)) << c.what;
    // The reason is kept for the log.
    TempTree tree;
    std::string why;
    EXPECT_FALSE(CpkIndex::load(tree.write("std.cpk", cases[9].bytes), &why));
    EXPECT_EQ(why, "utf type");
    EXPECT_FALSE(CpkIndex::load(tree.write("std.cpk", cases[3].bytes), &why));
    EXPECT_EQ(why, "CPK table needs one row");
    // A file that cannot be opened gives no index and no exception, and the reason argument may be
    // left out.
    EXPECT_FALSE(CpkIndex::load("/nonexistent/std.cpk"));
}

// Header fields of a table that claim more than the payload holds.
TEST(CpkTable, RefusesTablesThatDoNotFitTheirAreas) {
    const auto good = test::cpk_toc(kEntries);
    // Proves the unpatched table parses; otherwise the refusals below could have some other cause.
    ASSERT_TRUE(CpkIndex::Table::parse(good));
    // Works on a fresh copy each time, so every case has a single changed field. Fields are
    // big-endian, and the offsets stored at 4, 8, 12 and 16 count from byte 8.
    auto patched = [&](std::size_t at, std::uint64_t value, unsigned width) {
        auto bytes = good;
        test::put_be(bytes, at, value, width);
        return bytes;
    };
    struct Case {
        const char *what;
        std::vector<std::uint8_t> bytes;
    };
    // The correct size field is the payload size less 8, so less 7 claims one byte too many. A
    // rows offset of 23 means byte 31, inside the 32-byte header. The good table has 4 rows of 4 +
    // 4 + 4 + 8 = 20 bytes, an area of 80; claiming 5 rows would need 100.
    const Case cases[] = {
        {"table size past the payload", patched(4, good.size() - 7, 4)},
        {"rows offset below the header", patched(8, 23, 4)},
        {"strings before rows", patched(12, 0, 4)},
        {"data before strings", patched(16, 0, 4)},
        {"4097 columns", patched(24, 4097, 2)},
        {"a million and one rows", patched(28, 1000001, 4)},
        // Rows x width larger than the row area: refused before any row is read.
        {"rows past the row area", patched(28, 5, 4)},
        {"row width past the row area", patched(26, 0xFFFF, 2)},
        {"not @UTF", patched(0, 0x40555446 ^ 1, 4)},
        {"under 32 bytes", std::vector<std::uint8_t>(good.begin(), good.begin() + 31)},
    };
    for (const Case &c : cases) {
        bool refused = false;
        try {
            refused = !CpkIndex::Table::parse(c.bytes);
        } catch (const std::out_of_range &) {
            // parse may refuse by returning nothing or by throwing out_of_range, and both count.
            // Any other exception fails the test.
            refused = true;
        }
        EXPECT_TRUE(refused) << c.what;
    }
}

TEST(CpkTable, CellCountIsBounded) {
    // 4096 columns of no storage and 4097 rows of width 0: within every
    // area, but over 16 Mi cells.
    std::vector<UtfColumn> columns(4096, UtfColumn{"c", 0x10, {}});
    // Written with no rows and patched afterwards. Rows of width 0 take no bytes, so changing the
    // count at byte 28 leaves the offsets correct.
    auto bytes = test::utf_table(columns, 0);
    test::put_be(bytes, 28, 4097, 4);
    EXPECT_FALSE(CpkIndex::Table::parse(bytes));
    // 4096 x 4096 is exactly 16 Mi cells and is accepted, while 4096 x 4097 is 4096 cells over, so
    // the limit is inclusive.
    test::put_be(bytes, 28, 4096, 4);
    const auto table = CpkIndex::Table::parse(bytes);
    ASSERT_TRUE(table);
    EXPECT_EQ(table->rows.size(), 4096u);
}

TEST(CpkTable, ValuesAndConstants) {
    // Storage 0x50 takes its value from the row, 0x30 from the column's descriptor, and 0x10 has
    // none. Only Num, Float and Data take row bytes: 2 + 4 + 8 = 14.
    const auto bytes = test::utf_table({{"Num", 0x52, {{0xFFFE, {}}}},
                                        {"Const", 0x34, {{0x80000001, {}}}},
                                        {"Name", 0x3A, {{0, "constant text"}}},
                                        {"Nothing", 0x1A, {}},
                                        {"Float", 0x58, {{0x3F800000, {}}}},
                                        {"Data", 0x5B, {{0, {}}}}},
                                       1);
    const auto table = CpkIndex::Table::parse(bytes);
    ASSERT_TRUE(table);
    EXPECT_EQ(table->number(0, "Num"), 0xFFFEu);
    EXPECT_EQ(table->number(0, "Const"), 0x80000001u);
    EXPECT_EQ(table->text(0, "Name"), "constant text");
    // Asking for a number from a text column gives no value instead of the string's offset. The
    // skipping of rows with a text FileSize rests on this.
    EXPECT_EQ(table->number(0, "Name"), std::nullopt);
    // A text column without storage reads as an empty string, not as missing.
    EXPECT_EQ(table->text(0, "Nothing"), "");
    // A float comes back as its raw bits, not converted: 0x3F800000 is the pattern of 1.0.
    EXPECT_EQ(table->number(0, "Float"), 0x3F800000u);
    EXPECT_EQ(table->number(0, "Data"), 0u);
    // The table has one row, so row 1 is out of range and gives no value.
    EXPECT_EQ(table->number(1, "Num"), std::nullopt);
}

TEST(CpkIndex, MemberLookup) {
    CpkIndex index;
    // Filled by hand in ascending offset order. "empty" and "b" share offset 0x120, and the lookup
    // has to get past the empty one to the member that holds the byte.
    index.members = {{0x100, 0x10, "a"}, {0x120, 0, "empty"}, {0x120, 0x8, "b"}, {0x200, 0x100, "c"}};
    struct Case {
        std::uint64_t position;
        const char *name; // null: no member
    };
    // A member covers its offset up to, but not including, offset plus size: "a" is found at 0x10F
    // and not at 0x110. The largest 64-bit position checks that the arithmetic does not wrap into
    // a member.
    const Case cases[] = {{0x0FF, nullptr}, {0x100, "a"}, {0x10F, "a"}, {0x110, nullptr}, {0x120, "b"},    {0x127, "b"},
                          {0x128, nullptr}, {0x200, "c"}, {0x2FF, "c"}, {0x300, nullptr}, {~0ull, nullptr}};
    for (const Case &c : cases) {
        const CpkIndex::Member *m = index.member_at(c.position);
        if (c.name) {
            // The fatal form leaves the test here, so the name is not read through a null pointer.
            ASSERT_NE(m, nullptr) << c.position;
            EXPECT_EQ(m->name, c.name);
        } else {
            EXPECT_EQ(m, nullptr) << c.position;
        }
    }
    // With no sized member at the same place, an empty member does answer for its own offset, and
    // for nothing past it.
    CpkIndex only_empty;
    only_empty.members = {{0x40, 0, "e"}};
    ASSERT_NE(only_empty.member_at(0x40), nullptr);
    EXPECT_EQ(only_empty.member_at(0x41), nullptr);
}

} // namespace
} // namespace orv
