// libFuzzer target: arbitrary bytes as a NID list through NidRegistry::load_csv.
// Every failure must be a strata::Error; anything else is a finding.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>

#include "strata/error.hpp"
#include "strata/nid_registry.hpp"

namespace {

// Building a registry (its built-in names) costs far more than reading a short
// list, so one registry serves many inputs and is rebuilt once it has grown
// past this many entries.
constexpr std::size_t kEntryLimit = 1u << 14;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static std::optional<strata::NidRegistry> registry;
    if (!registry || registry->size() > kEntryLimit) registry.emplace();
    std::istringstream in(std::string(reinterpret_cast<const char *>(data), size));
    try {
        registry->load_csv(in, "fuzz-input");
    } catch (const strata::Error &) {
    }
    return 0;
}
