/*
 * Sorts the arguments into manual or automatic mode by the second one and hands over to
 * run_manual_mode or generate_auto. The argument count is settled first, so a usage mistake
 * returns 2 before either mode is called. Number parsing, the span check and the run itself share
 * one try block, which turns a std::exception from them into a single error line and exit code 1.
 */
#include "recompiler/command_line.hpp"

#include <cstdint>
#include <exception>
#include <ostream>

#include "recompiler/automatic_mode.hpp"
#include "recompiler/manual_mode.hpp"
#include "recompiler/partition.hpp"
#include "strata/console_text.hpp"
#include "strata/error.hpp"
#include "strata/loaded_executable.hpp"
#include "strata/number_text.hpp"

namespace strata {

namespace {

constexpr const char *kUsageManual = "  strata_gen <ELF> <functions.csv> <generated_manifest>\n";
constexpr const char *kUsageAuto = "strata_gen <ELF> --auto <generated_dir> [load_base_hex] [unit_span_bytes]\n";

} // namespace

int run_strata_gen(const std::vector<std::string> &args, std::ostream &out, std::ostream &err) {
    const auto usage = [&err]() {
        err << "Usage:\n" << kUsageManual << "  " << kUsageAuto;
        return 2;
    };
    if (args.size() < 3) {
        return usage();
    }
    // Reading args[1] relies on the size test above. Automatic mode accepts three to five
    // arguments, manual mode exactly three.
    const bool automatic = args[1] == "--auto";
    if (automatic && args.size() > 5) {
        err << "Usage: " << kUsageAuto;
        return 2;
    }
    if (!automatic && args.size() != 3) {
        return usage();
    }
    try {
        if (automatic) {
            const std::uint32_t load_base =
                args.size() > 3 ? parse_unsigned_auto(args[3], "load_base_hex") : kDefaultLoadBase;
            const std::uint32_t span =
                args.size() > 4 ? parse_unsigned_auto(args[4], "unit_span_bytes") : kDefaultUnitSpan;
            // Inside the try block, so an exception for a bad span is reported like one from the
            // run.
            check_unit_span(span);
            generate_auto(args[0], args[2], load_base, span, out, err);
        } else {
            run_manual_mode(args[0], args[1], args[2], out);
        }
    } catch (const std::exception &error) {
        // Messages may carry names from the executable (sections, libraries).
        err << "strata_gen error: " << console_text(error.what()) << "\n";
        return 1;
    }
    return 0;
}

} // namespace strata
