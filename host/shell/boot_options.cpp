/*
 * Turns the argument list into a BootOptions by looking each argument up in one constant table of
 * rules. parse_boot_options finds the rule, gathers its value texts, converts the numeric ones,
 * checks the bound, and then lets the rule write into the options through a member pointer or a
 * small function. The first failure throws, so a caller gets either complete options or none. Mode
 * derivation runs once after the last argument, which keeps it independent of the order of the
 * switches. No mutable state is shared between calls.
 */
#include "host/shell/boot_options.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <thread>

namespace orv {

// External linkage comes from the extern declaration in the header; without that include, a const
// at namespace scope would be local to its source file. The text is only printed: what is accepted
// is decided by kRules.
const std::string_view kBootUsage =
    "Usage: orv_boot_probe [--root path] [--language pack-id] [--bootstrap] [--window] [--userdata path] "
    "[--capture-frame path] [--capture-interval-ms milliseconds] [--hold-on-stop milliseconds] "
    "[--stop-on-result[=milliseconds]] [--max-dispatches count] [--max-runtime-ms milliseconds] "
    "[--stop-after-visible-frame] [--trace-render] [--trace-hle] [--persistent-texture-cache] "
    "[--raster-threads 1-16] [--show-test-window] [--verify-render-frames 1-4] "
    "[--verify-render-after-ms milliseconds] [--gpu-adapter auto/amd/nvidia/integrated/discrete/index/name] "
    "[--vulkan-clear] [--vulkan-triangles] [--vulkan-raster] [--vulkan-batch] [--vulkan-resident-batch] "
    "[--vulkan] [--profile-render path] [--profile-frames path] [--capture-small-quad path] "
    "[--capture-3d-draw path] [--capture-3d-after-ms milliseconds] [--capture-3d-min-vertices count] "
    "[--input-replay path] [--audio-anchored-input-replay path] [--input-anchor-channel 0-7]";

namespace {

// Width and error texts of one number conversion. `max` serves both as the largest magnitude and
// as the bit mask for negation, so it must be all ones in binary.
struct Conversion {
    std::uint64_t max;
    const char *invalid;
    const char *out_of_range;
};
constexpr Conversion kU32{0xFFFFFFFFu, "invalid stoul argument", "stoul argument out of range"};
constexpr Conversion kU64{kUnlimited, "invalid stoull argument", "stoull argument out of range"};

// Shared by the table-driven parser and the two public parse functions. Text after the digits is
// ignored, so "12ms" gives 12 and "1.5" gives 1.
std::uint64_t convert(std::string_view text, const Conversion &conversion) {
    // The range from '\t' to '\r' covers tab, line feed, vertical tab, form feed and carriage
    // return, without depending on the locale.
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    // At most one sign is consumed: "+-5" then has no digit at the current position and is
    // rejected.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // Remembered to tell "no digits" from a genuine zero, since both leave `value` at 0.
    const std::size_t first_digit = i;
    std::uint64_t value = 0;
    // Stays set once raised, because later digits may still fit the value that was kept.
    bool overflow = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const auto digit = static_cast<std::uint64_t>(text[i] - '0');
        // Tests before multiplying, so the arithmetic itself can't wrap. At 32 bits with value
        // 429496729, digit 5 gives the limit (4294967295 - 5) / 10 = 429496729 and passes; digit 6
        // gives 429496728 and overflows.
        if (value > (conversion.max - digit) / 10)
            overflow = true;
        else
            value = value * 10 + digit;
    }
    if (i == first_digit) throw std::invalid_argument(conversion.invalid);
    if (overflow) throw std::out_of_range(conversion.out_of_range);
    // Negation modulo the width, as the C conversion does.
    return negative ? (0 - value) & conversion.max : value;
}

// Milliseconds to microseconds; an unbounded window end stays unbounded.
std::uint64_t to_us(std::uint64_t ms) { return ms > kUnlimited / 1000 ? kUnlimited : ms * 1000; }

// `path` is the zero value, so unused slots of a rule's `values` array hold it; like `text`, it
// asks for no conversion.
enum class Value { path, text, u32, u64 };

// The values of one option occurrence. Both arrays use the value's position as index: for a path
// followed by two numbers, the numbers are at 1 and 2, and number[0] stays 0.
struct Parsed {
    std::array<std::string, 3> text;
    std::array<std::uint64_t, 3> number{};
    std::filesystem::path path(std::size_t i) const { return std::filesystem::path(text[i]); }
    // Lossless only for a slot declared Value::u32, whose conversion has already limited it to 32
    // bits.
    std::uint32_t u32(std::size_t i) const { return static_cast<std::uint32_t>(number[i]); }
};

using Apply = void (*)(BootOptions &, const Parsed &);
using Path = std::filesystem::path;

// One row of the option table. `flag`, `path` and `apply` are independent and each is skipped when
// null; a row with none of them consumes and checks its values but stores nothing.
struct OptionRule {
    std::string_view name;
    std::array<Value, 3> values{};
    // Must not exceed 3, the size of the arrays in Parsed that it indexes.
    std::size_t count = 0;     // values after the option (or the one inside it)
    bool inline_value = false; // the value follows the name inside the same argument
    // Bound of the first number; without a message it is not bounded.
    std::uint64_t min = 0;
    std::uint64_t max = 0;
    std::string_view bound_message{};
    // A pointer to member lets the constant table name a field before a BootOptions exists;
    // several rows may share one field.
    bool BootOptions::*flag = nullptr; // set by the option
    Path BootOptions::*path = nullptr; // takes the first value
    Apply apply = nullptr;
};

using V = Value;
using O = BootOptions;

constexpr OptionRule switch_option(std::string_view name, bool O::*flag = nullptr) {
    return {.name = name, .flag = flag};
}
constexpr OptionRule path_option(std::string_view name, Path O::*path = nullptr) {
    return {.name = name, .values = {V::path}, .count = 1, .path = path};
}
constexpr OptionRule values_option(std::string_view name, std::array<Value, 3> values, std::size_t count,
                                   Apply apply = nullptr) {
    return {.name = name, .values = values, .count = count, .apply = apply};
}
// `width` has to be a numeric kind: otherwise number[0] would stay 0 and the bound would be tested
// against that. Both ends are inclusive, and `message` must not be empty, since an empty one turns
// the check off.
constexpr OptionRule bounded_option(std::string_view name, Value width, std::uint64_t min, std::uint64_t max,
                                    std::string_view message, Apply apply = nullptr) {
    return {
        .name = name, .values = {width}, .count = 1, .min = min, .max = max, .bound_message = message, .apply = apply};
}

// Every option; names are unique, so the order does not matter.
const OptionRule kRules[] = {
    path_option("--root", &O::root),
    values_option("--language", {V::text}, 1,
                  [](O &o, const Parsed &p) {
                      // The flag keeps an explicit "en" distinguishable from the default of the
                      // same value.
                      o.language = p.text[0];
                      o.language_given = true;
                  }),
    path_option("--settings-file", &O::settings_file),
    path_option("--userdata", &O::userdata),
    switch_option("--bootstrap", &O::bootstrap),
    switch_option("--window", &O::window),
    switch_option("--show-test-window", &O::show_test_window),
    switch_option("--silent-test", &O::silent_test),
    switch_option("--mute-audio", &O::mute_audio),
    bounded_option("--logic-fps", V::u32, 30, 240, "--logic-fps accepts 30 to 240",
                   [](O &o, const Parsed &p) { o.logic_fps = p.u32(0); }),
    switch_option("--logic-fixed-step", &O::logic_fixed_step),
    bounded_option("--max-dispatches", V::u64, 1, kUnlimited, "Dispatch budget must be positive",
                   [](O &o, const Parsed &p) {
                       // Recorded so that derive_boot_modes doesn't replace an explicit budget
                       // with the unlimited one.
                       o.max_dispatches = p.number[0];
                       o.max_dispatches_given = true;
                   }),
    bounded_option("--max-runtime-ms", V::u64, 1, 1800000,
                   "Diagnostic runtime must be between 1 and 1800000 milliseconds",
                   [](O &o, const Parsed &p) { o.max_runtime_us = to_us(p.number[0]); }),
    bounded_option("--hold-on-stop", V::u32, 0, 300000, "Diagnostic hold exceeds five minutes",
                   [](O &o, const Parsed &p) { o.hold_ms = p.u32(0); }),
    values_option("--stop-on-result", {}, 0, [](O &o, const Parsed &) { o.result_stop_delay_us = to_us(5000); }),
    {.name = "--stop-on-result=",
     .values = {V::u32},
     .count = 1,
     .inline_value = true,
     .min = 0,
     .max = 600000,
     .bound_message = "--stop-on-result accepts 0-600000 milliseconds",
     .apply = [](O &o, const Parsed &p) { o.result_stop_delay_us = to_us(p.number[0]); }},
    switch_option("--stop-after-visible-frame", &O::stop_after_visible_frame),
    switch_option("--trace-hle", &O::trace_hle),
    switch_option("--trace-render", &O::trace_render),
    path_option("--capture-frame", &O::capture_frame),
    bounded_option("--capture-interval-ms", V::u64, 50, 1800000,
                   "Capture interval must be between 50 and 1800000 milliseconds",
                   [](O &o, const Parsed &p) { o.capture_interval_us = to_us(p.number[0]); }),
    path_option("--capture-small-quad", &O::capture_small_quad),
    path_option("--capture-3d-draw", &O::capture_3d_draw),
    bounded_option("--capture-3d-after-ms", V::u64, 0, 1800000, "3D capture threshold exceeds diagnostic limit",
                   [](O &o, const Parsed &p) { o.capture_3d_after_us = to_us(p.number[0]); }),
    bounded_option("--capture-3d-min-vertices", V::u32, 3, 65535, "3D capture vertex count must be 3-65535",
                   [](O &o, const Parsed &p) { o.capture_3d_min_vertices = p.u32(0); }),
    values_option("--dump-draws", {V::path, V::u64, V::u64}, 3,
                  [](O &o, const Parsed &p) {
                      o.dump_draws = p.path(0);
                      o.dump_draws_from_us = to_us(p.number[1]);
                      o.dump_draws_to_us = to_us(p.number[2]);
                  }),
    path_option("--profile-render", &O::profile_render),
    path_option("--profile-frames", &O::profile_frames),
    // The two numbers are read and dropped: nothing opens the frame trace window.
    values_option("--trace-frames", {V::path, V::u64, V::u64}, 3,
                  [](O &o, const Parsed &p) { o.trace_frames = p.path(0); }),
    path_option("--sample-profile", &O::sample_profile),
    switch_option("--sample-render-thread", &O::sample_render_thread),
    values_option("--sample-window-ms", {V::u64, V::u64}, 2,
                  [](O &o, const Parsed &p) {
                      o.sample_window_start_ms = p.number[0];
                      o.sample_window_end_ms = p.number[1];
                  }),
    bounded_option("--raster-threads", V::u32, 1, 16, "Raster threads must be between 1 and 16",
                   [](O &o, const Parsed &p) { o.raster_threads = p.u32(0); }),
    switch_option("--persistent-texture-cache", &O::persistent_texture_cache),
    bounded_option("--verify-render-frames", V::u32, 1, 4, "Frame replay verification count must be 1-4",
                   [](O &o, const Parsed &p) { o.verify_render_frames = p.u32(0); }),
    path_option("--input-replay", &O::input_replay),
    path_option("--audio-anchored-input-replay", &O::audio_anchored_input_replay),
    bounded_option("--input-anchor-channel", V::u32, 0, 7, "Replay anchor audio channel must be between 0 and 7",
                   [](O &o, const Parsed &p) { o.input_anchor_channel = p.u32(0); }),

    // Parsed with their values, without effect.
    switch_option("--cpu-renderer"),
    switch_option("--fullscreen"),
    switch_option("--sample-ge-only"),
    switch_option("--gdi-present", &O::gdi_present),
    values_option("--gpu-adapter", {V::text}, 1, [](O &o, const Parsed &p) { o.gpu_adapter = p.text[0]; }),
    path_option("--dump-render-frames", &O::dump_render_frames),
    values_option("--logic-vblank-cycles", {V::u32}, 1),
    bounded_option("--internal-scale", V::u32, 1, 4, "--internal-scale accepts 1 to 4"),
    values_option("--capture-begin-ms", {V::u64}, 1),
    values_option("--verify-render-after-ms", {V::u32}, 1),
    values_option("--ram-snapshots", {V::path, V::u64, V::u32}, 3),
    values_option("--ram-snapshot-interval-ms", {V::u64}, 1),
    values_option("--ram-variation", {V::path, V::u64, V::u64}, 3),
    values_option("--speed-audit", {V::u64, V::u64}, 2),

    // Refused after the executable checks: this build has no Vulkan backend.
    switch_option("--vulkan", &O::vulkan),
    switch_option("--vulkan-clear", &O::vulkan),
    switch_option("--vulkan-triangles", &O::vulkan),
    switch_option("--vulkan-raster", &O::vulkan),
    switch_option("--vulkan-batch", &O::vulkan),
    switch_option("--vulkan-resident-batch", &O::vulkan),
};

// Inline rules match by prefix, the others by the whole argument. "--stop-on-result=250" therefore
// misses the plain "--stop-on-result" row and reaches the one ending in '='. The result points
// into the static table, or is null for an unknown argument.
const OptionRule *find_rule(std::string_view argument) {
    for (const OptionRule &rule : kRules) {
        if (rule.inline_value ? argument.starts_with(rule.name) : argument == rule.name) return &rule;
    }
    return nullptr;
}

[[noreturn]] void usage() { throw std::invalid_argument(std::string(kBootUsage)); }

} // namespace

std::uint32_t parse_decimal_u32(std::string_view text) { return static_cast<std::uint32_t>(convert(text, kU32)); }
std::uint64_t parse_decimal_u64(std::string_view text) { return convert(text, kU64); }

std::uint32_t default_raster_threads() {
    return std::clamp<std::uint32_t>(std::thread::hardware_concurrency(), 1u, 16u);
}

BootOptions parse_boot_options(std::span<const std::string> arguments, const std::filesystem::path &working_directory) {
    BootOptions options;
    // Set before the loop so that --root can replace it.
    options.root = working_directory;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string &argument = arguments[i];
        const OptionRule *rule = find_rule(argument);
        if (rule == nullptr) usage();
        // Created anew for each option, so no text or number carries over from the one before.
        Parsed parsed;
        if (rule->inline_value) {
            // May be empty, as in "--stop-on-result="; the conversion then reports that there is
            // no digit.
            parsed.text[0] = argument.substr(rule->name.size());
        } else {
            // `i` is below the size here, so the subtraction can't wrap. The following arguments
            // are taken as values even if they look like options: "--root --window" makes
            // "--window" the root.
            if (arguments.size() - 1 - i < rule->count) usage();
            for (std::size_t k = 0; k < rule->count; ++k) parsed.text[k] = arguments[i + 1 + k];
            // Skips the values just taken; the loop's own increment then steps past the last one.
            i += rule->count;
        }
        // All numbers are converted before the bound is tested, so a malformed number is reported
        // by the conversion's text, not the bound's.
        for (std::size_t k = 0; k < rule->count; ++k) {
            if (rule->values[k] == Value::u32) parsed.number[k] = convert(parsed.text[k], kU32);
            if (rule->values[k] == Value::u64) parsed.number[k] = convert(parsed.text[k], kU64);
        }
        if (!rule->bound_message.empty() && (parsed.number[0] < rule->min || parsed.number[0] > rule->max)) {
            throw std::out_of_range(std::string(rule->bound_message));
        }
        // Later occurrences overwrite earlier values, so the last one of a repeated option wins.
        if (rule->flag != nullptr) options.*(rule->flag) = true;
        if (rule->path != nullptr) options.*(rule->path) = parsed.path(0);
        if (rule->apply != nullptr) rule->apply(options, parsed);
    }
    derive_boot_modes(options);
    return options;
}

// The steps build on each other: the test window implies a window, and a window implies bootstrap.
// Repeating the call with unchanged switches gives the same result.
void derive_boot_modes(BootOptions &options) {
    if (options.show_test_window) options.window = true;
    if (options.window) options.bootstrap = true;
    // Recomputed on each call, not just switched on, so a test window turns it off even if it was
    // set before.
    options.interactive = options.window && !options.show_test_window;
    // "--window" alone runs without a dispatch limit, while "--window --max-dispatches 500" keeps
    // 500 in either order.
    if (options.interactive && !options.max_dispatches_given) options.max_dispatches = kUnlimited;
}

} // namespace orv
