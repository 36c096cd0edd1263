#pragma once
// Index of the members of a CPK archive (the game's `std.cpk`): a "CPK "
// header packet and a "TOC " packet, each an @UTF table, plain or masked. The
// host does not serve members; it only tells which member holds a byte
// position of the archive, so reads can be followed member by member. Every
// failure leaves the index absent.
//
// Tables come from the disc and are untrusted: every read is bounds-checked, a
// table must fit its row area, and at most 16 Mi cells are ever built.

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

class CpkIndex {
public:
    struct Member {
        std::uint64_t offset = 0; // absolute offset of the data in the archive
        std::uint64_t size = 0;
        std::string name; // "folder/file" or "file"
    };

    // One parsed @UTF table.
    struct Table {
        struct Column {
            std::string name;
            std::uint32_t storage = 0; // flag & 0xF0
            std::uint32_t type = 0;    // flag & 0x0F
            std::uint64_t number = 0;  // the constant, for storage 0x30
            std::string text;
        };
        struct Value {
            std::uint64_t number = 0;
            std::string text;
            bool is_text = false;
        };
        std::vector<Column> columns;
        std::vector<std::vector<Value>> rows;

        // Absent for a malformed table; reads past the payload raise
        // std::out_of_range ("utf", "utf string", "utf type").
        static std::optional<Table> parse(std::span<const std::uint8_t> payload);
        // The first column of that name whose value in the row is (not) text.
        std::optional<std::uint64_t> number(std::size_t row, std::string_view column) const;
        std::optional<std::string> text(std::size_t row, std::string_view column) const;
    };

    static constexpr std::uint64_t kMaxPayload = 0x8000000; // 128 MiB
    static constexpr std::uint64_t kMaxCells = 16u * 1024u * 1024u;

    // Absent on any failure; `failure`, when given, then receives a short
    // reason for the log ("malformed TOC table", "utf string", ...).
    static std::optional<CpkIndex> load(const std::filesystem::path &archive, std::string *failure = nullptr);
    // The unmasked payload of the packet with `tag` at `offset`, or absent.
    static std::optional<std::vector<std::uint8_t>> packet(std::istream &in, std::uint64_t offset,
                                                           std::string_view tag);
    // Unmasks a payload in place (the CPK format's rolling XOR key).
    static void unmask(std::span<std::uint8_t> payload);

    // The member holding `position`: the one with the greatest offset not
    // above it, if the position lies before its end (or is the offset of an
    // empty member). Null when none.
    const Member *member_at(std::uint64_t position) const;

    // Sorted by offset.
    std::vector<Member> members;
};

} // namespace orv
