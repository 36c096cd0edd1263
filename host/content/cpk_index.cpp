/*
 * Reads a CPK archive's header packet to find its table of contents, then turns that table into a
 * list of members sorted by offset, which a binary search can query by byte position. Each packet
 * is fetched, unmasked if needed and parsed into columns and rows before any value is looked up by
 * name. Structural faults come back as an empty optional, while reads past the bounds throw; the
 * loader turns both into a failure text.
 */
#include "host/content/cpk_index.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace orv {

namespace {

// Big-endian reads over the payload; anything past its end is "utf".
class Reader {
public:
    // Keeps only a view, so the payload must outlive the reader.
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    // Testing `at` first keeps the subtraction from wrapping, so a huge offset cannot pass as a
    // small one. The bytes 00 00 01 00 read with width 4 give 256. Values are not sign-extended: a
    // single byte FF reads as 255.
    std::uint64_t number(std::uint64_t at, unsigned width) const {
        if (at > bytes_.size() || width > bytes_.size() - at) throw std::out_of_range("utf");
        std::uint64_t value = 0;
        for (unsigned i = 0; i < width; ++i) value = (value << 8) | bytes_[at + i];
        return value;
    }

    std::span<const std::uint8_t> bytes() const { return bytes_; }

private:
    std::span<const std::uint8_t> bytes_;
};

// Bytes of a stored value of each type; 0 for a data reference's skipped
// contents is not used (it is 8 bytes and reads as 0).
unsigned type_width(std::uint32_t type) {
    static constexpr std::array<unsigned, 12> kWidth = {1, 1, 2, 2, 4, 4, 8, 8, 4, 8, 4, 8};
    if (type >= kWidth.size()) throw std::out_of_range("utf type");
    return kWidth[type];
}

struct Areas {
    std::uint64_t strings = 0; // absolute start of the string area
    std::uint64_t data = 0;    // absolute start of the data area (end of strings)
};

// `offset` counts from the start of the string area. The text ends at a NUL or, lacking one, at
// the end of the area. The subtraction relies on `parse` having checked that the data area does
// not start before the strings. An empty area refuses even offset 0.
std::string read_text(const Reader &r, const Areas &areas, std::uint64_t offset) {
    const std::uint64_t start = areas.strings + offset;
    if (offset >= areas.data - areas.strings) throw std::out_of_range("utf string");
    const auto bytes = r.bytes();
    std::uint64_t end = start;
    while (end < areas.data && end < bytes.size() && bytes[end] != 0) ++end;
    if (end == bytes.size() && end < areas.data) throw std::out_of_range("utf");
    return std::string(reinterpret_cast<const char *>(bytes.data() + start), end - start);
}

// A text cell holds a 4-byte offset into the string area, not the characters themselves.
CpkIndex::Table::Value read_value(const Reader &r, const Areas &areas, std::uint32_t type, std::uint64_t at) {
    CpkIndex::Table::Value v;
    const unsigned width = type_width(type);
    if (type == 10) {
        v.text = read_text(r, areas, r.number(at, 4));
        v.is_text = true;
    } else if (type == 11) {
        r.number(at, 8); // a data reference: only its extent is checked
    } else {
        v.number = r.number(at, width);
    }
    return v;
}

} // namespace

// The key depends only on the position, not on the data: 0x5F, then 0x5F * 21 = 1995, kept to 8
// bits as 0xCB, then 0xA7. Being a plain XOR, a second pass restores the input, so this must run
// exactly once on a masked payload.
void CpkIndex::unmask(std::span<std::uint8_t> payload) {
    std::uint8_t key = 0x5F;
    for (std::uint8_t &b : payload) {
        b ^= key;
        key = static_cast<std::uint8_t>(key * 21u);
    }
}

std::optional<CpkIndex::Table> CpkIndex::Table::parse(std::span<const std::uint8_t> payload) {
    if (payload.size() < 32 || std::memcmp(payload.data(), "@UTF", 4) != 0) return std::nullopt;
    const Reader r(payload);
    const std::uint64_t table_size = r.number(4, 4);
    // The stored offsets count from byte 8 of the payload, which is why 8 is added wherever one is
    // used.
    const std::uint64_t rows_offset = r.number(8, 4);
    const std::uint64_t strings_offset = r.number(12, 4);
    const std::uint64_t data_offset = r.number(16, 4);
    const std::uint64_t column_count = r.number(24, 2);
    const std::uint64_t row_width = r.number(26, 2);
    const std::uint64_t row_count = r.number(28, 4);
    if (payload.size() < table_size + 8) return std::nullopt;
    // This order of the areas is what later subtractions and the string reads depend on. Rows may
    // not begin inside the 32-byte header.
    if (!(32 <= rows_offset + 8 && rows_offset <= strings_offset && strings_offset <= data_offset &&
          data_offset <= table_size))
        return std::nullopt;
    if (column_count > 4096 || row_count > 1000000) return std::nullopt;
    // The rows must fit the row area, and the table may not ask for more
    // cells than any real archive holds: no huge allocation from a few bytes.
    if (row_count * row_width > strings_offset - rows_offset) return std::nullopt;
    // Needed besides the row area test, because a row width of 0 passes that one with any row
    // count. 1,000,000 rows of 17 columns make 17,000,000 cells, above the limit of 16,777,216,
    // and are refused.
    if (row_count * column_count > kMaxCells) return std::nullopt;

    const Areas areas{strings_offset + 8, data_offset + 8};
    Table table;
    table.columns.reserve(column_count);
    // Column descriptors follow the header directly. Each takes 5 bytes, a flag and a name offset,
    // plus the value itself when it is a constant, so `at` must advance by exactly that much.
    std::uint64_t at = 32;
    for (std::uint64_t c = 0; c < column_count; ++c) {
        Column column;
        const auto flag = static_cast<std::uint32_t>(r.number(at, 1));
        column.name = read_text(r, areas, r.number(at + 1, 4));
        at += 5;
        // Flag 0x5A, for example, splits into storage 0x50, a value in each row, and type 10,
        // text.
        column.storage = flag & 0xF0u;
        column.type = flag & 0x0Fu;
        if (column.storage != 0x00 && column.storage != 0x10 && column.storage != 0x30 && column.storage != 0x50)
            return std::nullopt;
        if (column.storage == 0x30) {
            const Value v = read_value(r, areas, column.type, at);
            at += type_width(column.type);
            column.number = v.number;
            column.text = v.text;
        }
        table.columns.push_back(std::move(column));
    }

    table.rows.reserve(row_count);
    for (std::uint64_t i = 0; i < row_count; ++i) {
        std::vector<Value> row;
        row.reserve(table.columns.size());
        // Computed afresh for each row, so bytes left over at the end of a row do not shift the
        // next. With a rows offset of 64 and a width of 12, row 2 starts at 64 + 8 + 24 = 96.
        std::uint64_t cell = rows_offset + 8 + i * row_width;
        for (const Column &column : table.columns) {
            if (column.storage == 0x50) {
                row.push_back(read_value(r, areas, column.type, cell));
                cell += type_width(column.type);
            } else {
                // Constants are copied into every row, and columns without a stored value give 0
                // or empty text. Every row thus has one cell per column, which the lookups by name
                // index without a further check.
                row.push_back(Value{column.number, column.text, column.type == 10});
            }
        }
        table.rows.push_back(std::move(row));
    }
    return table;
}

// A text column of the same name is passed over, not converted.
std::optional<std::uint64_t> CpkIndex::Table::number(std::size_t row, std::string_view column) const {
    if (row >= rows.size()) return std::nullopt;
    for (std::size_t c = 0; c < columns.size(); ++c)
        if (columns[c].name == column && !rows[row][c].is_text) return rows[row][c].number;
    return std::nullopt;
}

std::optional<std::string> CpkIndex::Table::text(std::size_t row, std::string_view column) const {
    if (row >= rows.size()) return std::nullopt;
    for (std::size_t c = 0; c < columns.size(); ++c)
        if (columns[c].name == column && rows[row][c].is_text) return rows[row][c].text;
    return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> CpkIndex::packet(std::istream &in, std::uint64_t offset,
                                                          std::string_view tag) {
    // An earlier read may have left the stream at its end or failed, and seeking would then do
    // nothing.
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    std::array<std::uint8_t, 16> header{};
    if (!in.read(reinterpret_cast<char *>(header.data()), header.size())) return std::nullopt;
    if (tag.size() != 4 || std::memcmp(header.data(), tag.data(), 4) != 0) return std::nullopt;
    std::uint64_t length = 0;
    // The length is little-endian, unlike the table, so it is built from byte 15 down to byte 8:
    // 00 08 followed by zeros gives 2048.
    for (int i = 7; i >= 0; --i) length = (length << 8) | header[8 + static_cast<std::size_t>(i)];
    // Checked before the buffer is allocated, so a bad length cannot ask for more than
    // `kMaxPayload`.
    if (length < 32 || length > kMaxPayload) return std::nullopt;
    std::vector<std::uint8_t> payload(length);
    if (!in.read(reinterpret_cast<char *>(payload.data()), static_cast<std::streamsize>(length))) return std::nullopt;
    if (std::memcmp(payload.data(), "@UTF", 4) != 0) unmask(payload);
    return payload;
}

std::optional<CpkIndex> CpkIndex::load(const std::filesystem::path &archive, std::string *failure) {
    auto fail = [&](const char *why) -> std::optional<CpkIndex> {
        if (failure) *failure = why;
        return std::nullopt;
    };
    try {
        std::ifstream in(archive, std::ios::binary);
        if (!in) return fail("cannot open archive");
        const auto header_bytes = packet(in, 0, "CPK ");
        if (!header_bytes) return fail("bad CPK packet");
        const auto header = Table::parse(*header_bytes);
        if (!header) return fail("malformed CPK table");
        if (header->rows.size() != 1) return fail("CPK table needs one row");
        const auto toc_offset = header->number(0, "TocOffset");
        if (!toc_offset || *toc_offset == 0) return fail("no TocOffset");
        std::uint64_t base = *toc_offset;
        // File offsets count from the smaller of the two offsets, ignoring a zero ContentOffset.
        // With TocOffset 2048 and ContentOffset 6144 the base is 2048, and a FileOffset of 4096
        // lands at 6144.
        if (const auto content = header->number(0, "ContentOffset"); content && *content != 0 && *content <= base)
            base = *content;

        const auto toc_bytes = packet(in, *toc_offset, "TOC ");
        if (!toc_bytes) return fail("bad TOC packet");
        const auto toc = Table::parse(*toc_bytes);
        if (!toc) return fail("malformed TOC table");

        CpkIndex index;
        index.members.reserve(toc->rows.size());
        for (std::size_t row = 0; row < toc->rows.size(); ++row) {
            const auto file = toc->text(row, "FileName");
            const auto offset = toc->number(row, "FileOffset");
            const auto size = toc->number(row, "FileSize");
            // A row lacking any of the three is left out without failing the whole index.
            if (!file || !offset || !size) continue;
            std::string folder = toc->text(row, "DirName").value_or("");
            if (folder == "<NULL>") folder.clear();
            index.members.push_back(Member{*offset + base, *size, folder.empty() ? *file : folder + "/" + *file});
        }
        // `member_at` searches by bisection and needs this order.
        std::sort(index.members.begin(), index.members.end(),
                  [](const Member &a, const Member &b) { return a.offset < b.offset; });
        return index;
    } catch (const std::exception &e) {
        if (failure) *failure = e.what();
        return std::nullopt;
    }
}

// Finds the first member starting beyond the position and steps back one. With members at 2048
// (size 100) and 4096, position 2100 falls in the first, as 52 < 100, while 2148 lies in the gap
// and gives null. The pointer refers into `members` and is lost when that vector changes.
const CpkIndex::Member *CpkIndex::member_at(std::uint64_t position) const {
    auto it = std::upper_bound(members.begin(), members.end(), position,
                               [](std::uint64_t p, const Member &m) { return p < m.offset; });
    if (it == members.begin()) return nullptr;
    --it;
    // Among members sharing the greatest offset, upper_bound gives the last.
    if (position - it->offset < it->size || (it->size == 0 && position == it->offset)) return &*it;
    return nullptr;
}

} // namespace orv
