#pragma once
// The table the case generator writes: one compiled function per semantic case
// and form, in the order of the case list.

#include <cstddef>

#include "strata/runtime"

struct SemanticRunner {
    std::size_t case_index;
    const char *form;
    strata::RecompiledFunction function;
};

extern const SemanticRunner kSemanticRunners[];
extern const std::size_t kSemanticRunnerCount;
