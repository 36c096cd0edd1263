#pragma once
// Builds CPK archives and @UTF tables byte by byte for the tests, the fuzz
// seeds and the benchmark: plain or masked packets, any column layout, and
// raw fields to corrupt afterwards.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "host/content/cpk_index.hpp"

namespace orv::test {

struct UtfCell {
    std::uint64_t number = 0;
    std::string text;
};

struct UtfColumn {
    std::string name;
    std::uint8_t flag = 0; // storage | type
    // One value for a constant column, one per row for a per-row column.
    std::vector<UtfCell> values;
};

inline void put_be(std::vector<std::uint8_t> &out, std::size_t at, std::uint64_t value, unsigned width) {
    for (unsigned i = 0; i < width; ++i) out.at(at + i) = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
}

inline unsigned utf_width(std::uint8_t type) {
    static constexpr unsigned kWidth[] = {1, 1, 2, 2, 4, 4, 8, 8, 4, 8, 4, 8, 0, 0, 0, 0};
    return kWidth[type & 0x0F];
}

// An @UTF table with `rows` rows.
inline std::vector<std::uint8_t> utf_table(const std::vector<UtfColumn> &columns, std::size_t rows) {
    std::string strings("<NULL>\0", 7);
    auto intern = [&](const std::string &s) {
        const auto at = static_cast<std::uint32_t>(strings.size());
        strings += s;
        strings += '\0';
        return at;
    };
    std::vector<std::uint8_t> descriptors;
    std::size_t row_width = 0;
    auto append = [](std::vector<std::uint8_t> &out, std::uint64_t v, unsigned width) {
        const std::size_t at = out.size();
        out.resize(at + width);
        put_be(out, at, v, width);
    };
    auto value_of = [&](const UtfColumn &c, const UtfCell &cell) {
        return (c.flag & 0x0F) == 10 ? intern(cell.text) : cell.number;
    };
    for (const UtfColumn &c : columns) {
        descriptors.push_back(c.flag);
        append(descriptors, intern(c.name), 4);
        if ((c.flag & 0xF0) == 0x30) append(descriptors, value_of(c, c.values.at(0)), utf_width(c.flag));
        if ((c.flag & 0xF0) == 0x50) row_width += utf_width(c.flag);
    }
    std::vector<std::uint8_t> row_bytes;
    for (std::size_t r = 0; r < rows; ++r)
        for (const UtfColumn &c : columns)
            if ((c.flag & 0xF0) == 0x50) append(row_bytes, value_of(c, c.values.at(r)), utf_width(c.flag));

    const std::size_t rows_at = 32 + descriptors.size();
    const std::size_t strings_at = rows_at + row_bytes.size();
    const std::size_t data_at = strings_at + strings.size();
    std::vector<std::uint8_t> out(data_at);
    std::memcpy(out.data(), "@UTF", 4);
    put_be(out, 4, data_at - 8, 4);
    put_be(out, 8, rows_at - 8, 4);
    put_be(out, 12, strings_at - 8, 4);
    put_be(out, 16, data_at - 8, 4);
    put_be(out, 20, 0, 4);
    put_be(out, 24, columns.size(), 2);
    put_be(out, 26, row_width, 2);
    put_be(out, 28, rows, 4);
    std::memcpy(out.data() + 32, descriptors.data(), descriptors.size());
    if (!row_bytes.empty()) std::memcpy(out.data() + rows_at, row_bytes.data(), row_bytes.size());
    std::memcpy(out.data() + strings_at, strings.data(), strings.size());
    return out;
}

// A packet: tag, 4 unused bytes, the payload length (u64 little-endian), the payload.
inline std::vector<std::uint8_t> cpk_packet(const std::string &tag, std::vector<std::uint8_t> payload, bool masked) {
    if (masked) CpkIndex::unmask(payload); // the mask is its own inverse
    std::vector<std::uint8_t> out(16);
    std::memcpy(out.data(), tag.data(), 4);
    for (unsigned i = 0; i < 8; ++i) out[8 + i] = static_cast<std::uint8_t>(payload.size() >> (8 * i));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

struct CpkEntry {
    std::string dir; // "<NULL>" or empty for none
    std::string file;
    std::uint64_t offset = 0; // relative to the content base
    std::uint64_t size = 0;
};

// The header table with TocOffset and ContentOffset (u64 per row).
inline std::vector<std::uint8_t> cpk_header(std::uint64_t toc_offset, std::uint64_t content_offset) {
    return utf_table({{"TocOffset", 0x56, {{toc_offset, {}}}}, {"ContentOffset", 0x56, {{content_offset, {}}}}}, 1);
}

inline std::vector<std::uint8_t> cpk_toc(const std::vector<CpkEntry> &entries) {
    UtfColumn dir{"DirName", 0x5A, {}}, file{"FileName", 0x5A, {}}, offset{"FileOffset", 0x56, {}},
        size{"FileSize", 0x55, {}};
    for (const CpkEntry &e : entries) {
        dir.values.push_back({0, e.dir});
        file.values.push_back({0, e.file});
        offset.values.push_back({e.offset, {}});
        size.values.push_back({e.size, {}});
    }
    return utf_table({dir, file, size, offset}, entries.size());
}

// A whole archive: header packet at 0, the TOC packet at `toc_offset` (the
// gap zero-filled); member data is not written.
inline std::vector<std::uint8_t> cpk_archive(const std::vector<CpkEntry> &entries, std::uint64_t toc_offset,
                                             std::uint64_t content_offset, bool masked_header = false,
                                             bool masked_toc = true) {
    std::vector<std::uint8_t> out = cpk_packet("CPK ", cpk_header(toc_offset, content_offset), masked_header);
    if (out.size() > toc_offset) return out;
    out.resize(toc_offset);
    const auto toc = cpk_packet("TOC ", cpk_toc(entries), masked_toc);
    out.insert(out.end(), toc.begin(), toc.end());
    return out;
}

} // namespace orv::test
