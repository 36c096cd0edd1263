#pragma once
// The game host's command line: every option it recognises as one table of
// data, the values they carry, the bounds checked while parsing and the modes
// derived afterwards. Parsing never touches the file system; every failure is
// an exception whose text is the message the host prints after
// "Diagnostic failed: " (a bound's own text, a number conversion's error or
// the whole usage text).

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orv {

// The usage text, printed whole for an argument that is no option.
extern const std::string_view kBootUsage;

inline constexpr std::uint64_t kDefaultDispatchBudget = 100000000u;
inline constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();
// Hold after the run of a start without arguments.
inline constexpr std::uint32_t kNoArgumentHoldMs = 300000u;

struct BootOptions {
    std::filesystem::path root;
    std::string language = "en";
    bool language_given = false;
    std::filesystem::path settings_file;
    std::filesystem::path userdata;

    bool bootstrap = false;
    bool window = false;
    bool show_test_window = false;
    bool interactive = false;
    bool silent_test = false;
    bool mute_audio = false;

    std::optional<std::uint32_t> logic_fps;
    bool logic_fixed_step = false;
    std::uint64_t max_dispatches = kDefaultDispatchBudget;
    bool max_dispatches_given = false;
    std::uint64_t max_runtime_us = 0; // 0: no limit
    std::uint32_t hold_ms = 0;
    std::uint64_t result_stop_delay_us = 0; // 0: no result-screen stop
    bool stop_after_visible_frame = false;
    bool trace_hle = false;
    bool trace_render = false;

    std::filesystem::path capture_frame;
    std::uint64_t capture_interval_us = 0;
    std::filesystem::path capture_small_quad;
    std::filesystem::path capture_3d_draw;
    std::uint64_t capture_3d_after_us = 0;
    std::uint32_t capture_3d_min_vertices = 64;
    std::filesystem::path dump_draws;
    std::uint64_t dump_draws_from_us = 0;
    std::uint64_t dump_draws_to_us = 0;

    std::filesystem::path profile_render;
    std::filesystem::path profile_frames;
    std::filesystem::path trace_frames;
    std::filesystem::path sample_profile;
    bool sample_render_thread = false;
    std::uint64_t sample_window_start_ms = 0;
    std::uint64_t sample_window_end_ms = kUnlimited;

    std::optional<std::uint32_t> raster_threads;
    bool persistent_texture_cache = false;
    std::optional<std::uint32_t> verify_render_frames;

    std::filesystem::path input_replay;
    std::filesystem::path audio_anchored_input_replay;
    std::uint32_t input_anchor_channel = 3;

    // Accepted and kept, with no effect in this build.
    bool vulkan = false; // any of the six --vulkan switches: refused after the executable checks
    bool gdi_present = false;
    std::string gpu_adapter = "auto";
    std::filesystem::path dump_render_frames;
};

// Parses the arguments after the program name, left to right, and derives the
// modes. `working_directory` is the default content root. An empty argument
// list gives the defaults; the start without arguments is the start-up
// sequence's business (it sets window mode and the hold itself).
BootOptions parse_boot_options(std::span<const std::string> arguments, const std::filesystem::path &working_directory);

// Window, bootstrap and interactive modes and the dispatch budget, from the
// switches as set (called again after the start without arguments set them).
void derive_boot_modes(BootOptions &options);

// strtoul/strtoull with base 10 at a fixed width: blanks skipped, an optional
// sign (a minus negates modulo the width), digits up to the first other
// character. No digit is an invalid-argument error, a magnitude beyond the
// width an out-of-range error, each with the conversion's text.
std::uint32_t parse_decimal_u32(std::string_view text);
std::uint64_t parse_decimal_u64(std::string_view text);

// The hardware thread count clamped to 1..16 (0 counts as 1).
std::uint32_t default_raster_threads();

} // namespace orv
