#pragma once
// The headphone query of the audio system. The host has no audio endpoint
// that reports its form factor, so the answer is always "no headphones":
// no default endpoint present and form factor 10 (unknown).

#include <cstdint>

namespace orv {

// Packed answer: bits 0-7 headphones (1 for form factor 3 or 5), bits 8-15 a
// default endpoint exists, bits 32-63 the endpoint's form factor.
inline constexpr std::uint64_t pack_headphone_answer(bool headphones, bool endpoint, std::uint32_t form_factor) {
    return (headphones ? 1ull : 0ull) | (endpoint ? 1ull << 8 : 0ull) | (static_cast<std::uint64_t>(form_factor) << 32);
}

inline constexpr std::uint32_t kNoEndpointFormFactor = 10;

std::uint64_t query_host_headphones();

} // namespace orv
