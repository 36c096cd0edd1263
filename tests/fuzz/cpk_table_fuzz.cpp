// libFuzzer target: arbitrary bytes as an @UTF table payload (as read, and
// unmasked) and as a whole CPK archive. A refusal is an absent result or
// std::out_of_range; anything else (a crash, a huge allocation, another
// exception) is a finding.

#include <cstddef>
#include <cstdint>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/content/cpk_index.hpp"

namespace {

void parse(std::span<const std::uint8_t> bytes) {
    try {
        (void)orv::CpkIndex::Table::parse(bytes);
    } catch (const std::out_of_range &) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    parse(bytes);
    std::vector<std::uint8_t> masked(bytes.begin(), bytes.end());
    orv::CpkIndex::unmask(masked);
    parse(masked);
    std::istringstream archive(std::string(reinterpret_cast<const char *>(data), size));
    if (const auto payload = orv::CpkIndex::packet(archive, 0, "CPK ")) parse(*payload);
    return 0;
}
