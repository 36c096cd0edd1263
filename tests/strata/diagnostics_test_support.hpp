#pragma once
// Shared by the dispatch-diagnostics tests: each runs in a process of its own
// with the environment its CTest entry gives (tests/strata/diagnostics.cmake),
// and compares what the diagnostics write to standard error line by line.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "strata/internal/runtime_diagnostics.hpp"
#include "tests/strata/runtime_test_support.hpp"

namespace strata::testing_support {

inline std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::stringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Standard error written while body runs, split into lines. Exceptions must
// not leave body: the capture would stay open.
template <typename Body>
std::vector<std::string> stderr_lines(Body &&body) {
    ::testing::internal::CaptureStderr();
    body();
    return lines_of(::testing::internal::GetCapturedStderr());
}

inline void write_guest_text(GuestMemory &memory, std::uint32_t address, const std::string &text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        memory.store8(address + static_cast<std::uint32_t>(i), static_cast<std::uint8_t>(text[i]));
    }
}

} // namespace strata::testing_support
