// The compile-time twins of the register and prefix helpers, over every
// register number, lane count and prefix selector that a literal can name.
#include "tests/strata/cpu_test_support.hpp"

#include <gtest/gtest.h>

namespace {

using cpu_test::check_twin;
using cpu_test::for_each_value;
using cpu_test::lane_counts;
using cpu_test::upto;
using strata::AllegrexContext;

// The key R * 8 + N is unique because N is at most 4, so each register and lane count gets its own
// states.
TEST(CpuTwins, ReadAndWriteVector) {
    int failures = 0;
    for_each_value(upto<128>{}, [&](auto r) {
        for_each_value(lane_counts{}, [&](auto n) {
            constexpr std::uint32_t R = decltype(r)::value, N = decltype(n)::value;
            // All 16 floats of the buffer are compared, so a twin that reads the right lanes but
            // writes past lane N still fails.
            failures += check_twin(
                "read_vfpu_vector", R * 8 + N, [](AllegrexContext &c, float *v) { c.read_vfpu_vector(v, R, N); },
                [](AllegrexContext &c, float *v) { c.read_vfpu_vector_ct<R, N>(v); });
            failures += check_twin(
                "write_vfpu_vector", R * 8 + N, [](AllegrexContext &c, float *v) { c.write_vfpu_vector(v, R, N); },
                [](AllegrexContext &c, float *v) { c.write_vfpu_vector_ct<R, N>(v); });
            // Half of the states carry random destination prefix words, so this pair is tested
            // with live prefixes as well as neutral ones.
            failures += check_twin(
                "write_vfpu_vector_with_destination_prefix", R * 8 + N,
                [](AllegrexContext &c, float *v) { c.write_vfpu_vector_with_destination_prefix(v, R, N); },
                [](AllegrexContext &c, float *v) { c.write_vfpu_vector_with_destination_prefix_ct<R, N>(v); });
        });
    });
    EXPECT_EQ(failures, 0);
}

TEST(CpuTwins, ReadWithSourcePrefix) {
    int failures = 0;
    for_each_value(upto<128>{}, [&](auto r) {
        for_each_value(lane_counts{}, [&](auto n) {
            for_each_value(upto<2>{}, [&](auto w) {
                constexpr std::uint32_t R = decltype(r)::value, N = decltype(n)::value, W = decltype(w)::value;
                // N * 2 + W is at most 9, so the factor 16 keeps keys distinct: R = 3, N = 2, W =
                // 1 gives 53.
                failures += check_twin(
                    "read_vfpu_vector_with_source_prefix", R * 16 + N * 2 + W,
                    [](AllegrexContext &c, float *v) { c.read_vfpu_vector_with_source_prefix(v, R, N, W); },
                    [](AllegrexContext &c, float *v) { c.read_vfpu_vector_with_source_prefix_ct<R, N, W>(v); });
            });
        });
    });
    EXPECT_EQ(failures, 0);
}

// The buffer is both input and output, and no register number is involved, so the whole variety
// must come from the seeds. The round enters only the key; 50 rounds of six states give 300 states
// for each of the eight N and W pairs.
TEST(CpuTwins, ApplySourcePrefix) {
    int failures = 0;
    for_each_value(lane_counts{}, [&](auto n) {
        for_each_value(upto<2>{}, [&](auto w) {
            constexpr std::uint32_t N = decltype(n)::value, W = decltype(w)::value;
            // Many states: the prefix words are the interesting input here.
            for (std::uint32_t round = 0; round < 50; ++round)
                failures += check_twin(
                    "apply_vfpu_source_prefix", round * 16 + N * 2 + W,
                    [](AllegrexContext &c, float *v) { c.apply_vfpu_source_prefix(v, N, W); },
                    [](AllegrexContext &c, float *v) { c.apply_vfpu_source_prefix_ct<N, W>(v); });
        });
    });
    EXPECT_EQ(failures, 0);
}

} // namespace
