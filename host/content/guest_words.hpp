#pragma once
// 64-bit values as the system functions pass them: a result in gpr 2 (low
// word) and gpr 3, and a value in guest memory as two little-endian words.
// Callers check the memory range first.

#include <cstdint>

#include "strata/allegrex_context.hpp"
#include "strata/guest_memory"

namespace orv {

inline void set64(strata::AllegrexContext &ctx, std::uint64_t value) {
    ctx.gpr[2] = static_cast<std::uint32_t>(value);
    ctx.gpr[3] = static_cast<std::uint32_t>(value >> 32);
}

inline void store64(strata::GuestMemory &memory, std::uint32_t address, std::uint64_t value) {
    memory.store32(address, static_cast<std::uint32_t>(value));
    memory.store32(address + 4, static_cast<std::uint32_t>(value >> 32));
}

inline std::uint64_t load64(const strata::GuestMemory &memory, std::uint32_t address) {
    return static_cast<std::uint64_t>(memory.load32(address)) |
           (static_cast<std::uint64_t>(memory.load32(address + 4)) << 32);
}

} // namespace orv
