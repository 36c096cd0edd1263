// libFuzzer target: emission over whatever the program analysis finds in an
// executable the loader accepts, as strata_gen's automatic mode runs it: the
// partition, every unit's text (plain and lowered) and the registry with the
// import wrappers. Every failure must be a strata::Error.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "recompiler/emit_unit.hpp"
#include "recompiler/generated_files.hpp"
#include "recompiler/lowering_passes.hpp"
#include "recompiler/partition.hpp"
#include "strata/analysis/analysis.hpp"
#include "tests/fuzz/guest_fuzz.hpp"

namespace {

constexpr std::uint32_t kSpan = 0x4000;

void emit(const strata::Elf32Image &image, const strata::GuestMemory &memory) {
    std::vector<strata::PspImport> imports;
    if (const std::optional<strata::PspModuleInfo> info = image.find_module_info(memory, fuzz::kBase)) {
        try {
            imports = image.scan_imports(memory, *info);
        } catch (const strata::Error &) {
        }
    }
    std::set<std::uint32_t> stubs;
    for (const strata::PspImport &import : imports) stubs.insert(import.stub_address);
    const strata::ProgramAnalysis analysis =
        strata::analyze_program(image, memory, fuzz::kBase, strata::kDefaultInstructionLimit, std::nullopt);
    if (analysis.ranges.empty()) return;
    const strata::UnitPartition partition = strata::partition_units(analysis, kSpan);
    (void)strata::units_header_text(partition.units);
    for (const strata::Unit &unit : partition.units) {
        const strata::GeneratedFunctionInput input = strata::unit_function_input(partition, unit, stubs);
        const std::string body = strata::emit_function_source(input, memory, input.name);
        (void)strata::unit_source_text(unit, strata::lower_unit_source(body), partition.base, kSpan);
    }
    (void)strata::registry_text(partition.units, imports);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::optional<strata::Elf32Image> image = fuzz::parse(data, size);
    if (!image) return 0;
    strata::GuestMemory &memory = fuzz::guest_memory();
    if (fuzz::load(memory, *image)) {
        try {
            emit(*image, memory);
        } catch (const strata::Error &) {
        }
    }
    fuzz::scrub(memory, *image);
    return 0;
}
