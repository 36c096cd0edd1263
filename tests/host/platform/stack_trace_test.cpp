// Stack capture and names: frames of this file resolve to its own lines and
// functions.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host/platform/stack_trace.hpp"

namespace {

using orv::platform::CodeAddress;

// Placed after a call, this gives the function work to do once the call returns, so the compiler
// cannot turn it into a tail call and lose the frame.
inline void barrier() { asm volatile("" ::: "memory"); }

// Kept out of line so that it has a frame of its own. The constant after it counts four lines back
// to the capture_stack call, so a line added in between breaks the tests.
[[gnu::noinline]] std::vector<CodeAddress> capture_here(std::size_t skip) {
    std::vector<CodeAddress> stack = orv::platform::capture_stack(skip, 4);
    barrier();
    return stack;
}
constexpr int kCaptureLine = __LINE__ - 4;

[[gnu::noinline]] std::vector<CodeAddress> capture_through_caller() {
    // Skipping one frame drops capture_here, which leaves this call as the first entry.
    std::vector<CodeAddress> stack = capture_here(1);
    barrier();
    return stack;
}
constexpr int kCallerLine = __LINE__ - 4;

TEST(StackTrace, FramesResolveToThisFileLinesAndFunctions) {
    const orv::platform::Symbolizer symbols;
    ASSERT_TRUE(symbols.available());
    const std::vector<CodeAddress> stack = capture_here(0);
    ASSERT_FALSE(stack.empty());
    // A captured address is where the call returns to, which may already belong to the next line.
    // One byte less lies inside the call itself.
    const auto line = symbols.source_line(stack[0] - 1);
    ASSERT_TRUE(line);
    EXPECT_EQ(std::filesystem::path(line->file).filename(), "stack_trace_test.cpp");
    EXPECT_EQ(line->line, kCaptureLine);
    EXPECT_EQ(symbols.function_name(stack[0] - 1), "(anonymous namespace)::capture_here");
}

TEST(StackTrace, SkipDropsInnerFrames) {
    const orv::platform::Symbolizer symbols;
    const std::vector<CodeAddress> stack = capture_through_caller();
    ASSERT_FALSE(stack.empty());
    const auto line = symbols.source_line(stack[0] - 1);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->line, kCallerLine);
    // capture_here asks for at most four frames, and skipped ones do not raise that limit.
    EXPECT_LE(stack.size(), 4u);
}

TEST(StackTrace, UnknownAddressHasNoName) {
    const orv::platform::Symbolizer symbols;
    // No code lies at such a low address, so both lookups answer with nothing instead of a guess.
    EXPECT_EQ(symbols.function_name(16), std::nullopt);
    EXPECT_EQ(symbols.source_line(16), std::nullopt);
}

TEST(StackTrace, NamesLoseTheirParameterLists) {
    // Only the final parameter list goes, with a trailing const. The parentheses of operator() and
    // of the anonymous namespace belong to the name, and nested ones, as in a function pointer
    // parameter, go with the list.
    const std::pair<const char *, const char *> cases[] = {
        {"orv::f(int)", "orv::f"},
        {"orv::A::g(std::vector<int, std::allocator<int> > const&) const", "orv::A::g"},
        {"orv::A::operator()(int)", "orv::A::operator()"},
        {"(anonymous namespace)::spin()", "(anonymous namespace)::spin"},
        {"main", "main"},
        {"f(void (*)(int))", "f"},
    };
    for (const auto &[mangled, plain] : cases) EXPECT_EQ(orv::platform::without_parameters(mangled), plain) << mangled;
}

} // namespace
