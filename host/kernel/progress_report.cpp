// Progress lines and the freeze report.
#include "host/kernel/progress_report.hpp"

#include <cstdio>
#include <exception>
#include <fstream>
#include <ostream>
#include <string_view>
#include <variant>

#include "host/content/clock_power_handlers.hpp"
#include "host/kernel/bootstrap_services.hpp"
#include "host/platform/local_time.hpp"
#include "host/platform/thread_time.hpp"
#include "strata/hex.hpp"
#include "strata/thread_identity.hpp"

namespace orv {

namespace {

using S = ProgressSnapshot;
// Wraps the same member pointer type as the plain counters in a type of its own. The variant can
// then tell the two apart, and the visitor prints this one in hexadecimal.
struct Hex {
    std::uint64_t S::*value;
};
using FieldValue = std::variant<std::uint64_t S::*, Hex, std::array<std::uint64_t, 6> S::*,
                                std::array<std::uint64_t, 4> S::*, std::string S::*>;
// Holds a pointer to a snapshot member, not a value, so one constant table serves every snapshot.
// A counter added to ProgressSnapshot shows up in the progress line only once it has a row in this
// table, and the row's position sets its place in the line.
struct ProgressField {
    const char *key;
    FieldValue value;
};

// The progress line's keys in their order.
const ProgressField kProgressFields[] = {
    {"active_uid", &S::active_uid},
    {"pc", Hex{&S::pc}},
    {"ra", Hex{&S::ra}},
    {"draw_pixels", &S::draw_pixels},
    {"render_clear_us", &S::render_clear_us},
    {"render_2d_us", &S::render_2d_us},
    {"render_3d_us", &S::render_3d_us},
    {"projected_draws", &S::projected_draws},
    {"gpu_clear_primitives", &S::gpu_clear_primitives},
    {"gpu_clear_pixels", &S::gpu_clear_pixels},
    {"gpu_triangle_primitives", &S::gpu_triangle_primitives},
    {"gpu_triangle_pixels", &S::gpu_triangle_pixels},
    {"render_gpu_batch_us", &S::render_gpu_batch_us},
    {"gpu_raster_primitives", &S::gpu_raster_primitives},
    {"gpu_raster_pixels", &S::gpu_raster_pixels},
    {"texture_cache_preparations", &S::texture_cache_preparations},
    {"texture_cache_hits", &S::texture_cache_hits},
    {"submitted_frames", &S::submitted_frames},
    {"gpu_resident_words_reused", &S::gpu_resident_words_reused},
    {"gpu_collect_wait_us", &S::gpu_collect_wait_us},
    {"gpu_upload_us", &S::gpu_upload_us},
    {"gpu_shade_us", &S::gpu_shade_us},
    {"gpu_readback_us", &S::gpu_readback_us},
    {"gpu_dispatches", &S::gpu_dispatches},
    {"gpu_barriers", &S::gpu_barriers},
    {"gpu_tile_job_pixels", &S::gpu_tile_job_pixels},
    {"input_latency_avg_us", &S::input_latency_avg_us},
    {"input_latency_max_us", &S::input_latency_max_us},
    {"render_drains", &S::render_drains},
    {"drain_wait_us", &S::drain_wait_us},
    {"present_wait_us", &S::present_wait_us},
    {"vram_service_syncs", &S::vram_service_syncs},
    {"vram_hook_calls", &S::vram_hook_calls},
    {"vram_hook_collects", &S::vram_hook_collects},
    {"queued_draws", &S::queued_draws},
    {"queue_flushes", &S::queue_flushes},
    {"nonfinite_triangles", &S::nonfinite_triangles},
    {"overlap_waits", &S::overlap_waits},
    {"draw_covered_pixels", &S::draw_covered_pixels},
    {"display_present_us", &S::display_present_us},
    {"presenter", &S::presenter},
    {"hires_presents", &S::hires_presents},
    {"hires_fallback_tiles", &S::hires_fallback_tiles},
    {"hires_bad_presents", &S::hires_bad_presents},
    {"idle_wait_us", &S::idle_wait_us},
    {"hook_collect_wait_us", &S::hook_collect_wait_us},
    {"vblank_caught_up", &S::vblank_caught_up},
    {"masked_blocks", &S::masked_blocks},
    {"logic_ticks", &S::logic_ticks},
    {"logic_steps30", &S::logic_steps30},
    {"batch_clears", &S::batch_clears},
    {"flush_clear_vram", &S::flush_clear_vram},
    {"flush_unsafe", &S::flush_unsafe},
    {"flush_identity", &S::flush_identity},
    {"flush_capacity", &S::flush_capacity},
    {"texture_compared_bytes", &S::texture_compared_bytes},
    {"vram_texture_flushes", &S::vram_texture_flushes},
    {"gpu_submits", &S::gpu_submits},
    {"vblank_waits", &S::vblank_waits},
    {"time_calls", &S::time_calls},
    {"guest_task_us", &S::guest_task_us},
};

// Commas without spaces keep an array together as one value, since spaces separate the fields of
// the line: {1, 0, 4, 2} becomes "1,0,4,2".
template <std::size_t N>
std::string joined(const std::array<std::uint64_t, N> &values) {
    std::string text;
    for (std::size_t i = 0; i < N; ++i) {
        text += (i == 0 ? "" : ",") + std::to_string(values[i]);
    }
    return text;
}

// std::visit picks the overload for the kind of member the row points to. An alternative added to
// FieldValue needs an overload here too, or this no longer compiles.
std::string field_text(const ProgressSnapshot &snapshot, const FieldValue &value) {
    struct Visitor {
        const ProgressSnapshot &s;
        std::string operator()(std::uint64_t S::*v) const { return std::to_string(s.*v); }
        // The snapshot keeps addresses in 64-bit members like its counters, so they are narrowed
        // back to the guest's 32 bits for printing.
        std::string operator()(Hex h) const { return strata::hex32(static_cast<std::uint32_t>(s.*h.value)); }
        std::string operator()(std::array<std::uint64_t, 6> S::*v) const { return joined(s.*v); }
        std::string operator()(std::array<std::uint64_t, 4> S::*v) const { return joined(s.*v); }
        std::string operator()(std::string S::*v) const { return s.*v; }
    };
    return std::visit(Visitor{snapshot}, value);
}

std::string bit(bool value) { return value ? "1" : "0"; }

// "%Y-%m-%d %H:%M:%S" of the host's local time for a system time.
std::string local_date_text(std::int64_t system_us) {
    // Moves the microseconds from the 1970 origin to the origin the calendar functions count from.
    // A time before 1970 works as well, because unsigned addition wraps: -1 gives kTick1970 - 1.
    const std::uint64_t tick = static_cast<std::uint64_t>(system_us) + platform::kTick1970;
    const platform::CalendarTime date = calendar_date(platform::utc_to_local_tick(tick));
    // A date with a four-digit year takes 19 characters and the terminator, well within the
    // buffer; snprintf would cut a longer text, not overrun it.
    char text[64];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", unsigned{date.year}, unsigned{date.month},
                  unsigned{date.day}, unsigned{date.hour}, unsigned{date.minute}, unsigned{date.second});
    return text;
}

// Replaces an earlier report at the same path. Binary mode keeps the line ends as they are in the
// text.
bool write_freeze_report(const std::filesystem::path &path, const std::string &text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    // Closing before the test matters: buffered text may reach the disk only now, and a failure at
    // that point must count too. A failed open also ends up in fail(), since the later writes do
    // nothing.
    file.close();
    return !file.fail();
}

} // namespace

ProgressSnapshot progress_snapshot(BootstrapServices &services, const strata::AllegrexContext &ctx,
                                   const WindowProgress &window) {
    // Members not assigned below keep their zero defaults, and they are still printed, so the line
    // has the same keys in each report.
    ProgressSnapshot s;
    s.active_uid = current_uid();
    s.pc = ctx.pc;
    s.ra = ctx.gpr[31];
    // A window with no latency samples gives 0 instead of a division by zero. The average is cut
    // to whole microseconds: a sum of 100 over 3 samples gives 33.
    s.input_latency_avg_us = window.latency_count == 0 ? 0 : window.latency_sum_us / window.latency_count;
    s.input_latency_max_us = window.latency_max_us;
    s.draw_pixels = services.draw_pixels;
    s.submitted_frames = services.display.submitted_frames;
    s.display_present_us = services.display.present_us.load();
    s.vram_hook_calls = services.vram_hook_calls;
    s.vram_hook_collects = services.vram_hook_collects;
    s.presenter = window.present ? window.presenter : "none";
    s.idle_wait_us = services.idle_wait_us;
    s.hook_collect_wait_us = services.hook_collect_wait_us;
    s.vblank_caught_up = services.vblank_caught_up;
    s.masked_blocks = services.masked_blocks;
    s.vblank_waits = services.vblank_waits;
    s.time_calls = services.time_call_counts;
    // The sum covers the threads in the map at this moment; a thread whose entry has been removed
    // no longer adds its time.
    for (const auto &[uid, thread] : services.threads) {
        s.guest_task_us += thread.run_us;
    }
    return s;
}

// Joins the fixed prefix and one " key=value" for each table row. Strings go in unquoted, so a
// presenter name with a space in it would read as two fields.
std::string progress_line(std::uint64_t elapsed_ms, const ProgressSnapshot &snapshot) {
    std::string line = "native_progress elapsed_ms=" + std::to_string(elapsed_ms);
    for (const ProgressField &field : kProgressFields) {
        line += std::string(" ") + field.key + "=" + field_text(snapshot, field.value);
    }
    return line + "\n";
}

// The device line is always written, even when the figures are all zero. Channel lines carry the
// array index, so their numbers can skip: with frames only on channels 0 and 3, those two numbers
// appear.
std::string audio_progress_lines(std::uint64_t elapsed_ms, const AudioProgress &audio) {
    const std::string ms = std::to_string(elapsed_ms);
    std::string text = "native_audio_device elapsed_ms=" + ms + " block_frames=" + std::to_string(audio.block_frames) +
                       " underruns=" + std::to_string(audio.underruns) + "\n";
    for (std::size_t channel = 0; channel < audio.channels.size(); ++channel) {
        const AudioChannelProgress &c = audio.channels[channel];
        if (c.submitted_frames == 0) {
            continue;
        }
        text += "native_audio_progress elapsed_ms=" + ms + " channel=" + std::to_string(channel) +
                " submitted_frames=" + std::to_string(c.submitted_frames) +
                " copied_frames=" + std::to_string(c.copied_frames) +
                " device_played_frames=" + std::to_string(c.device_played_frames) +
                " queued_buffers=" + std::to_string(c.queued_buffers) +
                " empty_queue_submissions=" + std::to_string(c.empty_queue_submissions) +
                " mixer_gap_count=" + std::to_string(c.mixer_gap_count) +
                " mixer_gap_us=" + std::to_string(c.mixer_gap_us) +
                " max_mixer_gap_us=" + std::to_string(c.max_mixer_gap_us) + "\n";
    }
    return text;
}

std::string freeze_report_text(BootstrapServices &services, const strata::AllegrexContext &ctx, std::uint64_t now_us,
                               std::uint64_t window_frames) {
    // The empty window argument is enough here, because the report prints none of the window's
    // latency or presenter values and gets its frame count as a parameter.
    const ProgressSnapshot s = progress_snapshot(services, ctx, WindowProgress{});
    const std::uint32_t displayed = services.display.current.address;
    const std::uint32_t pending = services.display.pending.address;
    std::string text;
    text += "fecha=" + local_date_text(services.clock().system_now_us()) + "\n";
    text += "motivo=posible congelacion: ninguna imagen nueva en la ventana durante 10 s (el juego sigue en marcha)\n";
    text += "tiempo_juego_ms=" + std::to_string(now_us / 1000) + "\n";
    text += "imagenes_ventana=" + std::to_string(window_frames) + "\n";
    // The figure in brackets was taken when the window's frame count last changed. A reading of
    // 900 (antes 600) means the game submitted 300 more frames while the window showed none of
    // them, whereas equal figures mean the game submitted none either.
    text += "imagenes_juego=" + std::to_string(s.submitted_frames) + " (antes " +
            std::to_string(services.freeze_game_frames) + ")\n";
    text += "pantalla=" + strata::hex32(displayed) + " pendiente=" + strata::hex32(pending) + "\n";
    text += "hires_presents=" + std::to_string(s.hires_presents) +
            " hires_bad_presents=" + std::to_string(s.hires_bad_presents) +
            " hires_fallback_tiles=" + std::to_string(s.hires_fallback_tiles) + "\n";
    text += "hilo_activo=" + std::to_string(s.active_uid) + " PC=" + strata::hex32(ctx.pc) +
            " RA=" + strata::hex32(ctx.gpr[31]) + "\n";
    // Registers here come from each thread's stored context, while the hilo_activo line above
    // reads the live one, so the two may differ for the running thread. The wait kind is printed
    // as its enum number, so reordering WaitKind changes what the report's numbers mean.
    for (const auto &[uid, thread] : services.threads) {
        text += "hilo uid=" + std::to_string(uid) + " nombre=" + thread.name + " listo=" + bit(thread.ready) +
                " terminado=" + bit(thread.terminated) +
                " espera=" + std::to_string(static_cast<std::uint32_t>(thread.wait_kind)) +
                " id=" + strata::hex32(thread.wait_object) + " pc=" + strata::hex32(thread.context.pc) +
                " ra=" + strata::hex32(thread.context.gpr[31]) + "\n";
    }
    for (const auto &[uid, mutex] : services.kernel_mutexes.mutexes) {
        // Free mutexes are left out, so each line names one that could be holding up a thread.
        // Lightweight mutexes are not listed.
        if (mutex.lock_count == 0) {
            continue;
        }
        const BootstrapServices::LockSite &site = services.mutex_lock_sites[uid];
        // dueno is the owner in the mutex itself, while bloqueado_por and the values after it come
        // from the separately stored lock site.
        text += "mutex uid=" + std::to_string(uid) + " nombre=" + mutex.name +
                " cuenta=" + std::to_string(mutex.lock_count) + " dueno=" + std::to_string(mutex.owner) +
                " bloqueado_por=" + std::to_string(site.thread) + " ra=" + strata::hex32(site.ra) +
                " en_us=" + std::to_string(site.time_us) + " callback=" + std::to_string(site.callback_depth) +
                " interrupciones=" + bit(site.interrupts_enabled) + "\n";
    }
    for (const std::string &line : services.diagnostics.recent(150)) {
        text += "HLE: " + line + "\n";
    }
    return text;
}

void progress_step(BootstrapServices &services, const strata::AllegrexContext &ctx, std::uint64_t now_us,
                   const WindowProgressReader &window_reader, std::ostream &out) {
    if (now_us < services.next_progress_us) {
        return;
    }
    // The next report is timed from now, not from the missed due time, so a late call does not
    // cause a burst. One due at 5000000 but reached at 17200000 puts the next at 22200000.
    services.next_progress_us = now_us + kProgressIntervalUs;
    // Read once and shared by the snapshot and the freeze check, because each read resets the
    // window's latency figures.
    const WindowProgress window = window_reader ? window_reader() : WindowProgress{};
    const ProgressSnapshot snapshot = progress_snapshot(services, ctx, window);
    // While the window is minimized this block is skipped whole: freeze_checks keeps its value and
    // does not return to 0.
    if (window_reader && !services.freeze_report_path.empty() && (!window.present || !window.minimized)) {
        const std::uint64_t frames = window.presented_frames;
        if (frames == services.freeze_window_frames) {
            // Suppose the count changes to 600 by the report at 5 s, which stores it. If it is
            // still 600 at 10 s this becomes 1, and at 15 s it becomes 2 and the report is
            // written. At 20 s it is 3, but freeze_reported blocks a second report.
            services.freeze_checks += 1;
            if (services.freeze_checks >= 2 && !services.freeze_reported) {
                // Set before the write is tried, so a report that cannot be written is not tried
                // again during the same stall.
                services.freeze_reported = true;
                if (write_freeze_report(services.freeze_report_path,
                                        freeze_report_text(services, ctx, now_us, frames))) {
                    out << "freeze_report=" << services.freeze_report_path.string() << "\n";
                }
            }
        } else {
            // Both frame counts are stored at the same moment, which lets the report compare what
            // the game submitted with what the window showed. Clearing the flag lets the next
            // stall be reported.
            services.freeze_window_frames = frames;
            services.freeze_game_frames = snapshot.submitted_frames;
            services.freeze_checks = 0;
            services.freeze_reported = false;
        }
    }
    // The renderer's queue is drained here once the graphics engine joins.
    out << progress_line(now_us / 1000, snapshot) << audio_progress_lines(now_us / 1000, AudioProgress{});
    // Flushed at once so that the lines are not left in the stream's buffer if the process hangs
    // or is ended.
    out.flush();
}

void frame_profile_step(BootstrapServices &services, std::uint64_t now_us) {
    // The size is tested before the push, so 18000 samples still allow one more. At 100 ms apart,
    // 18001 samples span 1800 s, or half an hour of guest time.
    if (!services.profile_frames || now_us < services.next_frame_sample_us ||
        services.frame_samples.size() >= kMaxFrameSamples) {
        return;
    }
    // The render times and the collect wait are the renderer's; 0 while none runs.
    BootstrapServices::FrameSample sample;
    sample.time_us = now_us;
    sample.submitted_frames = services.display.submitted_frames;
    sample.main_thread_cycles = platform::thread_cycle_time();
    services.frame_samples.push_back(sample);
    // Timed from this sample, so a late call shifts the later ones. Use the stored time_us, not
    // the sample's index, to place it.
    services.next_frame_sample_us = now_us + kFrameSampleIntervalUs;
}

// The capture path's own extension is dropped: out/frame.png at 12345678 us gives
// out/frame_12345ms.bmp. Two captures within the same millisecond would share a name.
std::filesystem::path progress_capture_file(const std::filesystem::path &capture_path, std::uint64_t now_us) {
    return capture_path.parent_path() / (capture_path.stem().string() + "_" + std::to_string(now_us / 1000) + "ms.bmp");
}

void progress_capture_step(BootstrapServices &services, std::uint64_t now_us) {
    // A zero interval or an empty path turns the periodic capture off.
    if (services.capture_interval_us == 0 || services.capture_path.empty() || now_us < services.next_capture_us) {
        return;
    }
    // Moved on before the save, so a capture that fails waits a full interval and is not tried
    // again at the next call.
    services.next_capture_us = now_us + services.capture_interval_us;
    const std::filesystem::path file = progress_capture_file(services.capture_path, now_us);
    // A failed capture must not end the run, so the exception stops here and the log line below is
    // skipped.
    try {
        services.display.save_bitmap(file, true);
    } catch (const std::exception &) {
        return;
    }
    services.log("ProgressCapture elapsed_ms=" + std::to_string(now_us / 1000) + " path=" + file.string());
}

} // namespace orv
