// An allocation that fails inside `<<` only sets the stream's error state; the
// text built so far looks complete. This program replaces the global allocator
// with one that refuses large blocks on request, so the registry's in-memory
// stream really fails half way, and checks that the failure is reported
// instead of a cut text.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "recompiler/generated_files.hpp"
#include "recompiler/partition.hpp"
#include "strata/error.hpp"

namespace {
std::atomic<std::size_t> refuse_above{0};
}

// The replacement pair is malloc and free underneath, which the compiler
// cannot see through the replaced operators.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void *operator new(std::size_t size) {
    const std::size_t limit = refuse_above.load();
    if (limit != 0 && size > limit) throw std::bad_alloc();
    if (void *p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

TEST(GenStreamFailure, RegistryTextThatCannotGrowIsAnError) {
    std::vector<strata::PspImport> imports(20000, strata::PspImport{"sceCtrl", 0x12345678u, 0x08900000u});
    const std::string whole = strata::registry_text({}, imports);
    ASSERT_GT(whole.size(), 4u << 20);
    refuse_above = 1u << 20;
    std::string error;
    try {
        (void)strata::registry_text({}, imports);
    } catch (const strata::Error &e) {
        error = e.what();
    }
    refuse_above = 0;
    EXPECT_EQ(error, "Cannot build the text of generated_registry.cpp");
}

} // namespace
