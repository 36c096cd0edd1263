#pragma once
// The table generated_forms_gen writes: each context-only statement form of a
// semantic case in the plain and the lowered form, and the vf2i block.

#include <cstddef>

namespace strata {
struct AllegrexContext;
}

using GeneratedFormFunction = void (*)(strata::AllegrexContext &);

struct GeneratedForm {
    const char *name; // the semantic case
    GeneratedFormFunction plain;
    GeneratedFormFunction lowered;
};

extern const GeneratedForm kGeneratedForms[];
extern const std::size_t kGeneratedFormCount;
// vf2in.q with scale 1 from storage 12 into itself.
extern const GeneratedFormFunction kVf2inQuadScale1;
