// The system-call log: sampling of the frequent kinds, the ring, the kept list
// without a stream.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/kernel/diagnostic_calls.hpp"

namespace {

using orv::DiagnosticCalls;

// Splits the captured text at its newlines. A newline at the very end adds no empty entry, so the
// size of the result is the number of lines the log printed, and empty text gives an empty list.
std::vector<std::string> printed_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

TEST(DiagnosticCalls, FrequentKindPrintsFirst64ThenPowersOfTwo) {
    std::ostringstream out;
    DiagnosticCalls log;
    log.set_output(&out);
    for (int i = 1; i <= 300; ++i) {
        log.push_back("Wait uid=" + std::to_string(i) + " kind=4 object=0");
    }
    const auto lines = printed_lines(out.str());
    ASSERT_EQ(lines.size(), 64u + 2u); // 1..64, 128, 256
    EXPECT_EQ(lines[0], "HLE: Wait uid=1 kind=4 object=0");
    EXPECT_EQ(lines[63], "HLE: Wait uid=64 kind=4 object=0");
    EXPECT_EQ(lines[64], "HLE: Wait uid=128 kind=4 object=0");
    EXPECT_EQ(lines[65], "HLE: Wait uid=256 kind=4 object=0");
    // Index 1 is the counter of the "Wait uid=" kind. Printed or not, a call counts as observed;
    // here 66 were printed and 234 omitted.
    EXPECT_EQ(log.observed(1), 300u);
    EXPECT_EQ(log.omitted(1), 300u - 66u);
}

TEST(DiagnosticCalls, ErrorResultsAndUnmatchedPrefixesAreAlwaysPrinted) {
    std::ostringstream out;
    DiagnosticCalls log;
    log.set_output(&out);
    for (int i = 0; i < 1000; ++i) {
        log.push_back("GeEnqueue list=1");
    }
    log.push_back("GeEnqueue list=2 result=0x80000104");
    for (int i = 0; i < 100; ++i) {
        // This text lacks the "=" of "Wait uid=", so it belongs to no sampled kind: all 100 copies
        // are printed and counter 1 stays at 0.
        log.push_back("Wait uidx");
    }
    const auto lines = printed_lines(out.str());
    // The last 101 lines are the error line and the 100 unmatched ones, so this index finds the
    // error line however many sampled lines precede it.
    EXPECT_EQ(lines[lines.size() - 101], "HLE: GeEnqueue list=2 result=0x80000104");
    EXPECT_EQ(lines.back(), "HLE: Wait uidx");
    EXPECT_EQ(log.omitted(9), 1000u - 64u - 3u); // 128, 256 and 512 printed too
    EXPECT_EQ(log.observed(1), 0u);
}

TEST(DiagnosticCalls, TraceSwitchPrintsEverythingButStillCounts) {
    std::ostringstream out;
    DiagnosticCalls log;
    log.set_output(&out);
    log.set_trace(true);
    for (int i = 0; i < 200; ++i) {
        log.push_back("Schedule uid=2 name=worker");
    }
    EXPECT_EQ(printed_lines(out.str()).size(), 200u);
    EXPECT_EQ(log.observed(0), 200u);
    EXPECT_EQ(log.omitted(0), 0u);
}

TEST(DiagnosticCalls, RecentGivesTheNewestLinesOldestFirst) {
    std::ostringstream out;
    DiagnosticCalls log;
    log.set_output(&out);
    for (int i = 1; i <= 20; ++i) {
        log.push_back("line " + std::to_string(i));
    }
    // Asking for more than was logged gives what there is, with no padding.
    auto lines = log.recent(150);
    ASSERT_EQ(lines.size(), 20u);
    EXPECT_EQ(lines.front(), "line 1");
    for (int i = 21; i <= 1000; ++i) {
        log.push_back("line " + std::to_string(i));
    }
    lines = log.recent(150);
    ASSERT_EQ(lines.size(), 150u);
    // The newest 150 of 1000 lines start at 1000 - 150 + 1 = 851.
    EXPECT_EQ(lines.front(), "line 851");
    EXPECT_EQ(lines.back(), "line 1000");
    EXPECT_EQ(log.recent(500).size(), DiagnosticCalls::kRingSize);
}

TEST(DiagnosticCalls, WithoutStreamKeepsABoundedListAndCountsWhatItDropped) {
    DiagnosticCalls log;
    log.push_back("SchedulerTimer high_resolution=1");
    for (std::size_t i = 0; i < DiagnosticCalls::kKeptLimit + 9; ++i) {
        log.push_back("EncoreSdk=0x05050010");
    }
    EXPECT_EQ(log.kept().size(), DiagnosticCalls::kKeptLimit);
    // One line plus kKeptLimit + 9 more makes kKeptLimit + 10 pushes, so ten do not fit.
    EXPECT_EQ(log.dropped(), 10u);
    EXPECT_EQ(log.kept().back(), "EncoreSdk=0x05050010");
    EXPECT_EQ(log.recent(1).back(), "EncoreSdk=0x05050010");
}

} // namespace
