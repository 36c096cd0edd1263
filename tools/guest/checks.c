/* The results block of the guest test programs (checks.h). */
#include "checks.h"

#if defined(ENCORE_GUEST_PSP)

#define MAX_RESULTS 1024u

static struct {
    u32 count;
    u32 first; /* number of the first differing check, 0 for none */
    u32 observed[MAX_RESULTS];
    u32 expected[MAX_RESULTS];
} results;

void check(u32 observed, u32 expected) {
    /* Past 1024 checks the values are dropped, but counting and comparing go on, so a first
       mismatch at check 1025 still sets the verdict. */
    if (results.count < MAX_RESULTS) {
        results.observed[results.count] = observed;
        results.expected[results.count] = expected;
    }
    /* Counting before the comparison numbers the first check 1, which keeps 0 free to mean no
       mismatch. */
    ++results.count;
    if (observed != expected && results.first == 0) results.first = results.count;
}

void check_words(const volatile u32 *words, const u32 *expected, u32 count) {
    for (u32 i = 0; i < count; ++i) check(words[i], expected[i]);
}

u32 checks_verdict(void) { return results.first == 0 ? PASSED : FAILED(results.first); }

u32 checks_first_observed(void) {
    /* Check 1 sits in slot 0, hence the minus one. */
    return results.first != 0 && results.first <= MAX_RESULTS ? results.observed[results.first - 1] : 0;
}

u32 checks_first_expected(void) {
    return results.first != 0 && results.first <= MAX_RESULTS ? results.expected[results.first - 1] : 0;
}

#else
/* ISO C requires a declaration in every translation unit, and the other builds have only this one. */
typedef int checks_unused;
#endif
