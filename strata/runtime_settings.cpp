// Environment settings of the runtime: presence tests and automatic-base numbers.

#include <cstdlib>
#include <limits>

#include "strata/internal/runtime_internal.hpp"

namespace strata::detail {

bool env_present(const char *name) { return std::getenv(name) != nullptr; }

std::optional<std::uint64_t> env_number(const char *name, std::uint64_t max) {
    const char *text = std::getenv(name);
    if (text == nullptr) {
        return std::nullopt;
    }
    return parse_auto_base(text, max);
}

DispatchSettings read_dispatch_settings() {
    DispatchSettings settings;
    settings.progress_every =
        env_number("STRATA_PROGRESS_EVERY", std::numeric_limits<std::uint64_t>::max()).value_or(0);
    settings.strict_pc_progress = env_present("STRATA_STRICT_PC_PROGRESS");
    return settings;
}

std::uint32_t configured_chain_depth_limit() {
    if (env_present("STRATA_NO_CHAIN")) {
        return 0;
    }
    const auto configured = env_number("STRATA_CHAIN_DEPTH", std::numeric_limits<std::uint32_t>::max());
    if (configured && *configured <= 4096) {
        return static_cast<std::uint32_t>(*configured);
    }
    return Runtime::kDefaultChainDepthLimit;
}

} // namespace strata::detail
