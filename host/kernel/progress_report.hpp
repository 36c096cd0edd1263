#pragma once
// The heartbeat's diagnostic report: every 5 s of guest time the progress
// lines on standard output, and the freeze report written when the game
// window has shown no new frame through two reports in a row (10 s) while the
// game keeps running. One report per stall: the next comes only after frames
// resumed and stopped again. A minimized window never counts as frozen.
// Beside it the heartbeat's two recorders: frame profiling samples (every
// 100 ms of guest time, 18001 at most) and the periodic frame captures.
//
// The report's date is the host's local time (its zone, TZ when set) of the
// service clock's system time, so a scripted clock and a fixed zone give a
// fixed text. "freeze_report=" + path is printed only once the file was
// written; a report that cannot be written is not reported.
//
// Guest thread only.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>

#include "strata/allegrex_context.hpp"

namespace orv {

class BootstrapServices;

inline constexpr std::uint64_t kProgressIntervalUs = 5000000;

// What the heartbeat reads of the game window (the latency figures taken and
// reset under the window's lock); without a window all zero and "none".
struct WindowProgress {
    bool present = false;
    bool minimized = false;
    std::uint64_t presented_frames = 0;
    std::uint64_t latency_count = 0;
    std::uint64_t latency_sum_us = 0;
    std::uint64_t latency_max_us = 0;
    std::string presenter = "none";
};

// The values of one progress line, in its order. The renderer, display and
// texture counters are the graphics engine's; the GPU backend values are 0 in
// this build, which has no GPU backend.
struct ProgressSnapshot {
    std::uint64_t active_uid = 0;
    std::uint64_t pc = 0;
    std::uint64_t ra = 0;
    std::uint64_t draw_pixels = 0;
    std::uint64_t render_clear_us = 0;
    std::uint64_t render_2d_us = 0;
    std::uint64_t render_3d_us = 0;
    std::uint64_t projected_draws = 0;
    std::uint64_t gpu_clear_primitives = 0;
    std::uint64_t gpu_clear_pixels = 0;
    std::uint64_t gpu_triangle_primitives = 0;
    std::uint64_t gpu_triangle_pixels = 0;
    std::uint64_t render_gpu_batch_us = 0;
    std::uint64_t gpu_raster_primitives = 0;
    std::uint64_t gpu_raster_pixels = 0;
    std::uint64_t texture_cache_preparations = 0;
    std::uint64_t texture_cache_hits = 0;
    std::uint64_t submitted_frames = 0;
    std::uint64_t gpu_resident_words_reused = 0;
    std::uint64_t gpu_collect_wait_us = 0;
    std::uint64_t gpu_upload_us = 0;
    std::uint64_t gpu_shade_us = 0;
    std::uint64_t gpu_readback_us = 0;
    std::uint64_t gpu_dispatches = 0;
    std::uint64_t gpu_barriers = 0;
    std::uint64_t gpu_tile_job_pixels = 0;
    std::uint64_t input_latency_avg_us = 0;
    std::uint64_t input_latency_max_us = 0;
    std::uint64_t render_drains = 0;
    std::uint64_t drain_wait_us = 0;
    std::uint64_t present_wait_us = 0;
    std::uint64_t vram_service_syncs = 0;
    std::uint64_t vram_hook_calls = 0;
    std::uint64_t vram_hook_collects = 0;
    std::uint64_t queued_draws = 0;
    std::uint64_t queue_flushes = 0;
    std::uint64_t nonfinite_triangles = 0;
    std::array<std::uint64_t, 6> overlap_waits{};
    std::uint64_t draw_covered_pixels = 0;
    std::uint64_t display_present_us = 0;
    std::string presenter = "none";
    std::uint64_t hires_presents = 0;
    std::uint64_t hires_fallback_tiles = 0;
    std::uint64_t hires_bad_presents = 0;
    std::uint64_t idle_wait_us = 0;
    std::uint64_t hook_collect_wait_us = 0;
    std::uint64_t vblank_caught_up = 0;
    std::uint64_t masked_blocks = 0;
    std::uint64_t logic_ticks = 0;
    std::uint64_t logic_steps30 = 0;
    std::uint64_t batch_clears = 0;
    std::uint64_t flush_clear_vram = 0;
    std::uint64_t flush_unsafe = 0;
    std::uint64_t flush_identity = 0;
    std::uint64_t flush_capacity = 0;
    std::uint64_t texture_compared_bytes = 0;
    std::uint64_t vram_texture_flushes = 0;
    std::uint64_t gpu_submits = 0;
    std::array<std::uint64_t, 4> vblank_waits{};
    std::array<std::uint64_t, 4> time_calls{};
    std::uint64_t guest_task_us = 0;
};

// The audio figures of the progress report (one entry per channel; only
// channels that submitted frames get a line).
struct AudioChannelProgress {
    std::uint64_t submitted_frames = 0;
    std::uint64_t copied_frames = 0;
    std::uint64_t device_played_frames = 0;
    std::uint64_t queued_buffers = 0;
    std::uint64_t empty_queue_submissions = 0;
    std::uint64_t mixer_gap_count = 0;
    std::uint64_t mixer_gap_us = 0;
    std::uint64_t max_mixer_gap_us = 0;
};
struct AudioProgress {
    std::uint64_t block_frames = 0;
    std::uint64_t underruns = 0;
    std::array<AudioChannelProgress, 8> channels{};
};

// The snapshot of the service object's own counters, the live context and
// the window; the graphics counters stay 0 until the graphics engine joins.
ProgressSnapshot progress_snapshot(BootstrapServices &services, const strata::AllegrexContext &ctx,
                                   const WindowProgress &window);

// "native_progress elapsed_ms=..." with its newline.
std::string progress_line(std::uint64_t elapsed_ms, const ProgressSnapshot &snapshot);
// "native_audio_device ..." and the "native_audio_progress ..." lines.
std::string audio_progress_lines(std::uint64_t elapsed_ms, const AudioProgress &audio);

// The freeze report's text for `window_frames` presented frames at guest
// time `now_us`; adds an empty lock site for each held mutex without one.
std::string freeze_report_text(BootstrapServices &services, const strata::AllegrexContext &ctx, std::uint64_t now_us,
                               std::uint64_t window_frames);

// Reads the game window's facts (and resets its latency figures); called
// only when a report is due. The shell gives one; it answers `present` false
// when the run has no window.
using WindowProgressReader = std::function<WindowProgress()>;

// The progress step of the heartbeat at guest time `now_us`: when a report is
// due, the freeze check (and report) and the progress lines on `out`. Without
// a reader nothing is known of the window, so no stall is judged.
void progress_step(BootstrapServices &services, const strata::AllegrexContext &ctx, std::uint64_t now_us,
                   const WindowProgressReader &window_reader, std::ostream &out);

inline constexpr std::uint64_t kFrameSampleIntervalUs = 100000;
// Samples are taken while at most 18000 exist.
inline constexpr std::size_t kMaxFrameSamples = 18001;

// The frame profiling step at guest time `now_us`: while `profile_frames` is
// set, one sample per 100 ms (guest time, game frames, render times, the guest
// thread's cycle time, collect wait).
void frame_profile_step(BootstrapServices &services, std::uint64_t now_us);

// The file of the periodic capture at guest time `now_us`: in the capture
// path's folder, its stem + "_" + milliseconds + "ms.bmp".
std::filesystem::path progress_capture_file(const std::filesystem::path &capture_path, std::uint64_t now_us);

// The periodic capture step: every `capture_interval_us` of guest time the
// displayed frame (with the frame-rate box) as a BMP, logged as
// "ProgressCapture elapsed_ms=... path=..."; one that cannot be written is
// not logged.
void progress_capture_step(BootstrapServices &services, std::uint64_t now_us);

} // namespace orv
