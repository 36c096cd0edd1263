#pragma once
// What an automatic run did: the JSON report in the output directory and the
// summary on standard output.

#include <cstdint>
#include <iosfwd>
#include <string>

namespace strata {

struct GenerationCounts {
    std::uint64_t seeds = 0;
    std::uint64_t instructions = 0;
    std::uint64_t entries = 0;
    std::uint64_t units = 0;
    std::uint64_t rewritten_units = 0;
    bool registry_rewritten = false;
    std::uint64_t imports = 0;
    std::uint32_t span = 0;
};

std::string report_json_text(const GenerationCounts &counts);
void write_summary(std::ostream &out, const GenerationCounts &counts, const std::string &output_label);

} // namespace strata
