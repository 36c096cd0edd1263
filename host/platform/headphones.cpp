/*
 * Answers with a constant: form factor 10 in the upper half, 0xA00000000.
 */
#include "host/platform/headphones.hpp"

namespace orv {

std::uint64_t query_host_headphones() { return pack_headphone_answer(false, false, kNoEndpointFormFactor); }

} // namespace orv
