#pragma once
// The status records the Refer*Status calls copy out: a zeroed buffer of the
// record's size filled with little-endian words and a NUL-padded name of at
// most 31 bytes, stored byte by byte so that only the copied prefix is touched.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "strata/guest_memory"

namespace orv {

class StatusRecord {
public:
    static constexpr std::uint32_t kNameBytes = 32;

    explicit StatusRecord(std::uint32_t size) : bytes_(size, 0) {}
    void word(std::uint32_t offset, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) {
            bytes_[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
        }
    }
    void name(std::uint32_t offset, const std::string &text) {
        std::memcpy(&bytes_[offset], text.data(), std::min<std::size_t>(text.size(), kNameBytes - 1));
    }
    // The first `count` bytes to guest memory at `address`.
    void store(strata::GuestMemory &memory, std::uint32_t address, std::uint32_t count) const {
        for (std::uint32_t i = 0; i < count; ++i) {
            memory.store8(address + i, bytes_[i]);
        }
    }

private:
    std::vector<std::uint8_t> bytes_;
};

} // namespace orv
