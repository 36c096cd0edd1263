/*
 * Checks how the boot program's arguments turn into options, and how bad arguments end the start.
 * Refused command lines go through the whole boot entry, so the exit code and the exact error text
 * are compared. Accepted ones call the parser directly with a given working folder and inspect the
 * resulting fields. Further tests cover defaults, modes that follow from other options, and the
 * decimal conversion whose wrapping and errors show through in the option values.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/shell/boot_options.hpp"
#include "tests/host/shell/boot_test_support.hpp"

namespace orv {
namespace {

using Args = std::vector<std::string>;

// Compared in full, so a change to the program's usage text has to be repeated here. Some options
// the parser accepts, such as --logic-fps, do not appear in it.
const std::string kUsage =
    "Usage: orv_boot_probe [--root path] [--language pack-id] [--bootstrap] [--window] [--userdata path] "
    "[--capture-frame path] [--capture-interval-ms milliseconds] [--hold-on-stop milliseconds] "
    "[--stop-on-result[=milliseconds]] [--max-dispatches count] [--max-runtime-ms milliseconds] "
    "[--stop-after-visible-frame] [--trace-render] [--trace-hle] [--persistent-texture-cache] [--raster-threads "
    "1-16] [--show-test-window] [--verify-render-frames 1-4] [--verify-render-after-ms milliseconds] "
    "[--gpu-adapter auto/amd/nvidia/integrated/discrete/index/name] [--vulkan-clear] [--vulkan-triangles] "
    "[--vulkan-raster] [--vulkan-batch] [--vulkan-resident-batch] [--vulkan] [--profile-render path] "
    "[--profile-frames path] [--capture-small-quad path] [--capture-3d-draw path] [--capture-3d-after-ms "
    "milliseconds] [--capture-3d-min-vertices count] [--input-replay path] [--audio-anchored-input-replay path] "
    "[--input-anchor-channel 0-7]";

// A command line and the message it must end with, without the "Diagnostic failed: " prefix that
// the test adds.
struct Refused {
    Args args;
    std::string message;
};

// Every refusal happens while parsing: nothing is created, the exit code is 1.
TEST(BootCommandLine, RefusalsEndTheStartWithTheirMessage) {
    // An unknown option or too few values gives the usage text; --dump-draws, for one, needs three
    // values. --stop-on-result takes its value only in the same argument, so a separate "=5" is
    // unknown. Text with no number and numbers too large for their type keep the conversion's own
    // message, and a number that converts but lies outside the bounds gets the option's message.
    const Refused cases[] = {
        {{"--root"}, kUsage},
        {{"--no-such-option"}, kUsage},
        {{"stray-value"}, kUsage},
        {{"--logic-fps"}, kUsage},
        {{"--dump-draws", "f", "1"}, kUsage},
        {{"--stop-on-resultx"}, kUsage},
        {{"--stop-on-result", "=5"}, kUsage},
        {{"--stop-on-result="}, "invalid stoul argument"},
        {{"--stop-on-result=abc"}, "invalid stoul argument"},
        {{"--stop-on-result=600001"}, "--stop-on-result accepts 0-600000 milliseconds"},
        {{"--logic-fps", "29"}, "--logic-fps accepts 30 to 240"},
        {{"--logic-fps", "241"}, "--logic-fps accepts 30 to 240"},
        {{"--logic-fps", "-1"}, "--logic-fps accepts 30 to 240"},
        {{"--logic-fps", "sixty"}, "invalid stoul argument"},
        {{"--logic-fps", "4294967296"}, "stoul argument out of range"},
        {{"--max-dispatches", "0"}, "Dispatch budget must be positive"},
        {{"--max-dispatches", "18446744073709551616"}, "stoull argument out of range"},
        {{"--max-dispatches", ""}, "invalid stoull argument"},
        {{"--max-runtime-ms", "0"}, "Diagnostic runtime must be between 1 and 1800000 milliseconds"},
        {{"--max-runtime-ms", "1800001"}, "Diagnostic runtime must be between 1 and 1800000 milliseconds"},
        {{"--hold-on-stop", "300001"}, "Diagnostic hold exceeds five minutes"},
        {{"--capture-interval-ms", "49"}, "Capture interval must be between 50 and 1800000 milliseconds"},
        {{"--capture-interval-ms", "1800001"}, "Capture interval must be between 50 and 1800000 milliseconds"},
        {{"--capture-3d-after-ms", "1800001"}, "3D capture threshold exceeds diagnostic limit"},
        {{"--capture-3d-min-vertices", "2"}, "3D capture vertex count must be 3-65535"},
        {{"--capture-3d-min-vertices", "65536"}, "3D capture vertex count must be 3-65535"},
        {{"--raster-threads", "0"}, "Raster threads must be between 1 and 16"},
        {{"--raster-threads", "17"}, "Raster threads must be between 1 and 16"},
        {{"--verify-render-frames", "0"}, "Frame replay verification count must be 1-4"},
        {{"--verify-render-frames", "5"}, "Frame replay verification count must be 1-4"},
        {{"--input-anchor-channel", "8"}, "Replay anchor audio channel must be between 0 and 7"},
        {{"--internal-scale", "0"}, "--internal-scale accepts 1 to 4"},
        {{"--internal-scale", "5"}, "--internal-scale accepts 1 to 4"},
        {{"--trace-frames", "f", "x", "1"}, "invalid stoull argument"},
        {{"--ram-snapshots", "d", "1", "4294967296"}, "stoul argument out of range"},
        {{"--logic-vblank-cycles", "n"}, "invalid stoul argument"},
        // Checked in order: the first bad argument wins.
        {{"--hold-on-stop", "300001", "--bogus"}, "Diagnostic hold exceeds five minutes"},
    };
    for (const Refused &c : cases) {
        const test::BootResult result = test::run_boot(c.args);
        EXPECT_EQ(result.code, 1) << c.args[0];
        // The whole error output is compared, so an extra line fails as well. Standard output has
        // to stay empty.
        EXPECT_EQ(result.err, "Diagnostic failed: " + c.message + "\n") << c.args[0];
        EXPECT_EQ(result.out, "") << c.args[0];
    }
}

// Both ends of every bound are accepted.
TEST(BootCommandLine, BoundsAcceptTheirEnds) {
    // These pair with the refusals above: 29 and 241 are refused for --logic-fps, 30 and 240 are
    // taken. A few options without bounds are listed too, to show that they parse with the right
    // number of values.
    const Args accepted[] = {
        {"--logic-fps", "30"},
        {"--logic-fps", "240"},
        {"--max-dispatches", "1"},
        {"--max-runtime-ms", "1"},
        {"--max-runtime-ms", "1800000"},
        {"--hold-on-stop", "0"},
        {"--hold-on-stop", "300000"},
        {"--stop-on-result=0"},
        {"--stop-on-result=600000"},
        {"--capture-interval-ms", "50"},
        {"--capture-interval-ms", "1800000"},
        {"--capture-3d-after-ms", "0"},
        {"--capture-3d-after-ms", "1800000"},
        {"--capture-3d-min-vertices", "3"},
        {"--capture-3d-min-vertices", "65535"},
        {"--raster-threads", "1"},
        {"--raster-threads", "16"},
        {"--verify-render-frames", "1"},
        {"--verify-render-frames", "4"},
        {"--input-anchor-channel", "0"},
        {"--input-anchor-channel", "7"},
        {"--internal-scale", "1"},
        {"--internal-scale", "4"},
        {"--vulkan-batch"},
        {"--ram-variation", "f", "1", "2"},
        {"--speed-audit", "1", "2"},
    };
    // The second argument stands for the working folder. Parsing alone does not need it to exist.
    for (const Args &args : accepted) EXPECT_NO_THROW(parse_boot_options(args, "/cwd")) << args[0];
}

TEST(BootCommandLine, ValuesAreTakenVerbatimAndConverted) {
    // An option takes the next argument whatever it looks like, so --root swallows "--window" and
    // no window is asked for. " +60x" converts to 60, since leading space and a sign are allowed
    // and trailing text is ignored. When --raster-threads is repeated, the later value stands.
    const BootOptions o = parse_boot_options(Args{"--root",
                                                  "--window",
                                                  "--logic-fps",
                                                  " +60x",
                                                  "--max-dispatches",
                                                  "-1",
                                                  "--max-runtime-ms",
                                                  "7",
                                                  "--stop-on-result=250",
                                                  "--dump-draws",
                                                  "d.bin",
                                                  "2",
                                                  "18446744073709551615",
                                                  "--sample-window-ms",
                                                  "5",
                                                  "9",
                                                  "--language",
                                                  "es",
                                                  "--raster-threads",
                                                  "4",
                                                  "--raster-threads",
                                                  "3",
                                                  "--capture-interval-ms",
                                                  "60",
                                                  "--capture-3d-after-ms",
                                                  "8",
                                                  "--trace-frames",
                                                  "t.txt",
                                                  "1",
                                                  "2"},
                                             "/cwd");
    EXPECT_EQ(o.root, "--window");
    EXPECT_FALSE(o.window);
    EXPECT_EQ(o.logic_fps, 60u);
    // "-1" wraps to the largest 64-bit value, which is the same as kUnlimited.
    EXPECT_EQ(o.max_dispatches, kUnlimited);
    EXPECT_TRUE(o.max_dispatches_given);
    // Given in milliseconds and stored in microseconds, so 7 becomes 7000. The sample window below
    // keeps its milliseconds.
    EXPECT_EQ(o.max_runtime_us, 7000u);
    EXPECT_EQ(o.result_stop_delay_us, 250000u);
    EXPECT_EQ(o.dump_draws, "d.bin");
    EXPECT_EQ(o.dump_draws_from_us, 2000u);
    EXPECT_EQ(o.dump_draws_to_us, kUnlimited); // an unbounded end stays unbounded
    EXPECT_EQ(o.sample_window_start_ms, 5u);
    EXPECT_EQ(o.sample_window_end_ms, 9u);
    EXPECT_EQ(o.language, "es");
    EXPECT_TRUE(o.language_given);
    EXPECT_EQ(o.raster_threads, 3u);
    EXPECT_EQ(o.capture_interval_us, 60000u);
    EXPECT_EQ(o.capture_3d_after_us, 8000u);
    EXPECT_EQ(o.trace_frames, "t.txt");

    // Without a value the delay is five seconds, stored as 5000000 microseconds. A later
    // --stop-on-result=0 replaces it, so zero counts as a real value and not as "not given".
    EXPECT_EQ(parse_boot_options(Args{"--stop-on-result"}, "/cwd").result_stop_delay_us, 5000000u);
    EXPECT_EQ(parse_boot_options(Args{"--stop-on-result", "--stop-on-result=0"}, "/cwd").result_stop_delay_us, 0u);
}

TEST(BootCommandLine, DefaultsWithArguments) {
    // One harmless option is passed so that the argument list is not empty, and every other field
    // shows its default.
    const BootOptions o = parse_boot_options(Args{"--trace-hle"}, "/cwd");
    EXPECT_EQ(o.root, "/cwd");
    EXPECT_EQ(o.language, "en");
    // The language has a default, so a separate flag records whether it was asked for.
    EXPECT_FALSE(o.language_given);
    EXPECT_EQ(o.max_dispatches, kDefaultDispatchBudget);
    EXPECT_EQ(o.capture_3d_min_vertices, 64u);
    EXPECT_EQ(o.input_anchor_channel, 3u);
    EXPECT_EQ(o.sample_window_end_ms, kUnlimited);
    EXPECT_EQ(o.gpu_adapter, "auto");
    EXPECT_EQ(o.hold_ms, 0u);
    // Left empty when not given, so the caller can tell a chosen count from none. The computed
    // default below depends on the machine, so only its limits, 1 to 16, are checked.
    EXPECT_FALSE(o.raster_threads.has_value());
    EXPECT_TRUE(o.trace_hle);
    const std::uint32_t threads = default_raster_threads();
    EXPECT_GE(threads, 1u);
    EXPECT_LE(threads, 16u);
}

// A command line with the modes and the dispatch budget that should follow from it.
struct Modes {
    Args args;
    bool window, bootstrap, interactive;
    std::uint64_t budget;
};

TEST(BootCommandLine, DerivedModes) {
    // Either window option also turns on bootstrap. Only --window by itself is interactive and
    // lifts the budget; adding --show-test-window takes both away again. A budget given by hand
    // wins over the lifted one, as the 5 shows.
    const Modes cases[] = {
        {{"--trace-hle"}, false, false, false, kDefaultDispatchBudget},
        {{"--bootstrap"}, false, true, false, kDefaultDispatchBudget},
        {{"--window"}, true, true, true, kUnlimited},
        {{"--window", "--max-dispatches", "5"}, true, true, true, 5},
        {{"--show-test-window"}, true, true, false, kDefaultDispatchBudget},
        {{"--window", "--show-test-window"}, true, true, false, kDefaultDispatchBudget},
    };
    for (const Modes &c : cases) {
        const BootOptions o = parse_boot_options(c.args, "/cwd");
        EXPECT_EQ(o.window, c.window) << c.args[0];
        EXPECT_EQ(o.bootstrap, c.bootstrap) << c.args[0];
        EXPECT_EQ(o.interactive, c.interactive) << c.args[0];
        EXPECT_EQ(o.max_dispatches, c.budget) << c.args[0];
    }
}

TEST(BootCommandLine, DecimalConversionAtItsWidth) {
    EXPECT_EQ(parse_decimal_u32("4294967295"), 0xFFFFFFFFu);
    // A minus sign negates the value within the type's width, so -1 becomes 4294967295 and
    // -4294967295 becomes 1.
    EXPECT_EQ(parse_decimal_u32("-1"), 0xFFFFFFFFu);
    EXPECT_EQ(parse_decimal_u32("-4294967295"), 1u);
    EXPECT_EQ(parse_decimal_u32("\t\n 12abc"), 12u);
    EXPECT_EQ(parse_decimal_u64("18446744073709551615"), kUnlimited);
    // The digits are checked against the width before the sign is applied: 4294967296 does not fit
    // in 32 bits, so it is out of range and does not wrap to 0.
    EXPECT_THROW(parse_decimal_u32("-4294967296"), std::out_of_range);
    // A sign with no digit after it holds no number, which is an invalid argument and not a range
    // error.
    EXPECT_THROW(parse_decimal_u32("+"), std::invalid_argument);
    EXPECT_EQ(parse_decimal_u64("0x10"), 0u); // base 10 stops at the x
    EXPECT_THROW(parse_decimal_u64("x"), std::invalid_argument);
}

} // namespace
} // namespace orv
