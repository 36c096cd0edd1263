/*
 * Checks load_autoplay_environment against the process environment: accepted settings must match
 * the EXPECT_ variables, and refused ones must throw with the text in EXPECT_ERROR.
 */
#include "host/shell/controls.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace orv {
namespace {

// Run in processes of their own with the environment set (see CMakeLists.txt).
TEST(AutoplayEnvironment, Accepted) {
    PadSourceState state;
    load_autoplay_environment(state);
    const char *expected = std::getenv("EXPECT_CLOCK");
    // Base 0 lets the expected address be written in hex or decimal; an unset variable means the
    // field must stay 0.
    EXPECT_EQ(state.chart_clock_address, expected ? std::stoul(expected, nullptr, 0) : 0u);
    const char *offset = std::getenv("EXPECT_OFFSET");
    EXPECT_EQ(state.chart_offset, offset ? std::stoll(offset) : 0);
    EXPECT_EQ(state.diagnostic_autoplay, std::getenv("ENCORE_DIAGNOSTIC_AUTOPLAY") != nullptr);
}

TEST(AutoplayEnvironment, Refused) {
    PadSourceState state;
    try {
        load_autoplay_environment(state);
        ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument &error) {
        EXPECT_STREQ(error.what(), std::getenv("EXPECT_ERROR"));
    }
}

} // namespace
} // namespace orv
