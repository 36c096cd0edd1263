/*
 * Renders one GenerationCounts record in two forms: a JSON object returned as text, and a short
 * plain summary sent straight to a stream. Both only read the counts, so neither depends on the
 * other having run.
 */
#include "recompiler/internal/report.hpp"

#include <ostream>
#include <sstream>

#include "recompiler/generated_files.hpp"
#include "strata/error.hpp"

namespace strata {

// The JSON is written by hand and nothing is escaped, so a field holding free text could not be
// added the same way. The last field carries no comma; one added after it must move the comma too.
std::string report_json_text(const GenerationCounts &counts) {
    std::ostringstream out;
    out << "{\n"
        << "  \"mode\": \"automatic_global_cfg\",\n"
        << "  \"emission\": \"single_copy_basic_blocks\",\n"
        << "  \"partitioning\": \"fixed_executable_address_span\",\n"
        << "  \"discovered_function_seeds\": " << counts.seeds << ",\n"
        << "  \"unique_emitted_instructions\": " << counts.instructions << ",\n"
        << "  \"unique_registered_block_entries\": " << counts.entries << ",\n"
        << "  \"translation_units\": " << counts.units << ",\n"
        << "  \"rewritten_translation_units\": " << counts.rewritten_units << ",\n"
        << "  \"registry_rewritten\": " << (counts.registry_rewritten ? "true" : "false") << ",\n"
        << "  \"import_wrappers\": " << counts.imports << ",\n"
        << "  \"unit_span_bytes\": " << counts.span << "\n"
        << "}\n";
    return checked_text(out, kReportFileName);
}

void write_summary(std::ostream &out, const GenerationCounts &counts, const std::string &output_label) {
    out << "Automatic global codegen completed\n"
        << "  function seeds:    " << counts.seeds << "\n"
        << "  emitted code PCs:  " << counts.instructions << "\n"
        << "  registered blocks: " << counts.entries << "\n"
        << "  source units:      " << counts.units << "\n"
        << "  rewritten units:   " << counts.rewritten_units << "\n"
        << "  import wrappers:   " << counts.imports << "\n"
        << "  output:            " << output_label << "\n";
    // Buffered text may fail only when it is pushed out, so the flush has to come before the state
    // test below.
    out.flush();
    // The summary says everything was written; one that did not get out is a failure.
    if (!out) {
        throw Error("Cannot write the summary");
    }
}

} // namespace strata
