// The heartbeat's report under a scripted clock and a fixed time zone: the
// golden progress lines, the golden freeze report, once per stall, never for
// a minimized window, and the run-time limit.
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "host/kernel/progress_report.hpp"
#include "strata/thread_identity.hpp"
#include "tests/host/kernel/kernel_fixture.hpp"
#include "tests/host/platform/fixed_time_zone.hpp"

namespace {

using orv::test::FixedTimeZone;
using orv::test::SampleRuntime;
using orv::test::ScriptedClock;

constexpr std::uint64_t kSecond = 1000000;

// beat() calls the progress step directly with a time of its own, so most tests here never move
// the clock. What carries over from beat to beat, such as the next report time and whether a stall
// was already reported, lives in the service object; beats must therefore be given in rising
// order.
class ProgressReport : public ::testing::Test {
protected:
    void SetUp() override {
        // 2024-07-15 12:00:00 UTC.
        clock.system_us = 1721044800LL * 1000000;
        services = sample.make_services(&clock);
        // The identity is global state that the report prints as the active thread. TearDown
        // resets it so that later tests do not inherit it.
        strata::set_runtime_thread_identity(7, "main");
        ctx.pc = 0x08804120;
        ctx.gpr[31] = 0x08804200;
        report = std::filesystem::path(::testing::TempDir()) /
                 (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".txt");
        // An old file of this name would make the checks for a missing report fail.
        std::filesystem::remove(report);
    }
    void TearDown() override {
        strata::set_runtime_thread_identity(0, "");
        std::filesystem::remove(report);
    }
    // One heartbeat at `seconds` of guest time; its standard output.
    std::string beat(std::uint64_t seconds, const orv::WindowProgress &window = {}) {
        std::ostringstream out;
        // The reader hands over the same facts however often it is asked. A default window has
        // presented nothing and is not marked as present.
        orv::progress_step(
            *services, ctx, seconds * kSecond, [&] { return window; }, out);
        return out.str();
    }
    // Several heartbeats in order; their joined output.
    std::string beats(std::initializer_list<std::uint64_t> seconds, const orv::WindowProgress &window = {}) {
        std::string out;
        for (const std::uint64_t s : seconds) {
            out += beat(s, window);
        }
        return out;
    }
    static std::string read(const std::filesystem::path &path) {
        // Read as binary so that the comparison sees the line endings exactly as written.
        std::ifstream file(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    std::size_t freeze_notes(const std::string &out) const {
        std::size_t count = 0;
        for (std::size_t at = out.find("freeze_report="); at != std::string::npos;
             at = out.find("freeze_report=", at + 1)) {
            ++count;
        }
        return count;
    }

    // The service object comes after the runtime and the clock it refers to and is therefore
    // destroyed before them.
    SampleRuntime sample;
    ScriptedClock clock;
    std::unique_ptr<orv::BootstrapServices> services;
    strata::AllegrexContext ctx{};
    std::filesystem::path report;
};

TEST_F(ProgressReport, LinesEveryFiveSecondsOfGuestTime) {
    // The two run times end up in one figure at the end of the line: guest_task_us = 1500 + 250 =
    // 1750.
    orv::Thread a;
    a.run_us = 1500;
    orv::Thread b;
    b.run_us = 250;
    services->threads[2] = a;
    services->threads[3] = b;
    // Nearly all the values differ, so figures printed in the wrong place would show in the
    // comparison.
    services->time_call_counts = {1, 2, 3, 4};
    services->vblank_waits = {5, 6, 7, 8};
    services->masked_blocks = 9;
    services->idle_wait_us = 10;
    orv::WindowProgress window;
    window.present = true;
    window.presenter = "sdl";
    // The average is whole division: 31 / 3 gives 10.
    window.latency_count = 3;
    window.latency_sum_us = 31;
    window.latency_max_us = 17;

    // The first report is due at 5 s, so a beat at 4 s prints nothing.
    EXPECT_EQ(beat(4, window), "");
    EXPECT_EQ(beat(6, window),
              "native_progress elapsed_ms=6000 active_uid=7 pc=0x08804120 ra=0x08804200 draw_pixels=0 "
              "render_clear_us=0 render_2d_us=0 render_3d_us=0 projected_draws=0 gpu_clear_primitives=0 "
              "gpu_clear_pixels=0 gpu_triangle_primitives=0 gpu_triangle_pixels=0 render_gpu_batch_us=0 "
              "gpu_raster_primitives=0 gpu_raster_pixels=0 texture_cache_preparations=0 texture_cache_hits=0 "
              "submitted_frames=0 gpu_resident_words_reused=0 gpu_collect_wait_us=0 gpu_upload_us=0 gpu_shade_us=0 "
              "gpu_readback_us=0 gpu_dispatches=0 gpu_barriers=0 gpu_tile_job_pixels=0 input_latency_avg_us=10 "
              "input_latency_max_us=17 render_drains=0 drain_wait_us=0 present_wait_us=0 vram_service_syncs=0 "
              "vram_hook_calls=0 vram_hook_collects=0 queued_draws=0 queue_flushes=0 nonfinite_triangles=0 "
              "overlap_waits=0,0,0,0,0,0 draw_covered_pixels=0 display_present_us=0 presenter=sdl hires_presents=0 "
              "hires_fallback_tiles=0 hires_bad_presents=0 idle_wait_us=10 hook_collect_wait_us=0 "
              "vblank_caught_up=0 masked_blocks=9 logic_ticks=0 logic_steps30=0 batch_clears=0 flush_clear_vram=0 "
              "flush_unsafe=0 flush_identity=0 flush_capacity=0 texture_compared_bytes=0 vram_texture_flushes=0 "
              "gpu_submits=0 vblank_waits=5,6,7,8 time_calls=1,2,3,4 guest_task_us=1750\n"
              "native_audio_device elapsed_ms=6000 block_frames=0 underruns=0\n");
    // Counted from the beat that reported, at 6 s, and not from the 5 s at which it was due. That
    // is why 10 s is still quiet and 11 s reports.
    EXPECT_EQ(services->next_progress_us, 11 * kSecond);
    EXPECT_EQ(beat(10, window), "");
    // Without a window: no latency figures and no presenter.
    const std::string quiet = beat(11);
    EXPECT_NE(quiet.find(" input_latency_avg_us=0 input_latency_max_us=0 "), std::string::npos) << quiet;
    EXPECT_NE(quiet.find(" presenter=none "), std::string::npos) << quiet;
}

TEST_F(ProgressReport, AudioChannelsThatSubmittedGetALine) {
    orv::AudioProgress audio;
    audio.block_frames = 512;
    audio.underruns = 2;
    // The eight figures stand in the order in which the line prints them. The other channels are
    // all zero and get no line, while the device line is printed in any case.
    audio.channels[3] = {100, 90, 80, 2, 1, 4, 300, 120};
    // The time is already in milliseconds here, unlike the microseconds that progress_step takes.
    EXPECT_EQ(orv::audio_progress_lines(1234, audio),
              "native_audio_device elapsed_ms=1234 block_frames=512 underruns=2\n"
              "native_audio_progress elapsed_ms=1234 channel=3 submitted_frames=100 copied_frames=90 "
              "device_played_frames=80 queued_buffers=2 empty_queue_submissions=1 mixer_gap_count=4 "
              "mixer_gap_us=300 max_mixer_gap_us=120\n");
}

TEST_F(ProgressReport, FreezeReportAfterTwoReportsWithoutANewFrame) {
    // In this notation the sign counts westward, so JST-9 is nine hours ahead of UTC and 12:00 UTC
    // appears as 21:00 in the report.
    FixedTimeZone zone("JST-9");
    services->freeze_report_path = report;
    // Each field set here appears in the report's line for thread 2; the wait kind is printed as
    // its number.
    orv::Thread worker;
    worker.uid = 2;
    worker.name = "worker";
    worker.ready = true;
    worker.wait_kind = orv::WaitKind::Semaphore;
    worker.wait_object = 0x1234;
    worker.context.pc = 0x08805000;
    worker.context.gpr[31] = 0x08805100;
    services->threads[2] = worker;
    orv::KernelMutex held;
    held.uid = 5;
    held.name = "lock";
    held.lock_count = 2;
    held.owner = 2;
    services->kernel_mutexes.mutexes[5] = held;
    // Nobody holds this one, so it must be missing from the report.
    orv::KernelMutex free_mutex;
    free_mutex.uid = 6;
    free_mutex.name = "free";
    services->kernel_mutexes.mutexes[6] = free_mutex;
    // The kept log line closes the report after the prefix "HLE: ".
    services->log("SomeCall result=0x0");

    orv::WindowProgress window;
    window.present = true;
    window.presented_frames = 40;
    // The beat at 5 s sees the count go from 0 to 40, and the beat at 10 s is the first without a
    // change. Only the second, at 15 s, makes the 10 s that the report names.
    std::string out = beats({5, 10}, window);
    EXPECT_EQ(freeze_notes(out), 0u);
    EXPECT_FALSE(std::filesystem::exists(report));
    out = beat(15, window);
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // note comes first and the progress line directly after it.
    EXPECT_EQ(out.rfind("freeze_report=" + report.string() + "\nnative_progress elapsed_ms=15000 ", 0), 0u) << out;
    EXPECT_EQ(read(report),
              "fecha=2024-07-15 21:00:00\n"
              "motivo=posible congelacion: ninguna imagen nueva en la ventana durante 10 s (el juego sigue en "
              "marcha)\n"
              "tiempo_juego_ms=15000\n"
              "imagenes_ventana=40\n"
              "imagenes_juego=0 (antes 0)\n"
              "pantalla=0x00000000 pendiente=0x00000000\n"
              "hires_presents=0 hires_bad_presents=0 hires_fallback_tiles=0\n"
              "hilo_activo=7 PC=0x08804120 RA=0x08804200\n"
              "hilo uid=2 nombre=worker listo=1 terminado=0 espera=2 id=0x00001234 pc=0x08805000 ra=0x08805100\n"
              "mutex uid=5 nombre=lock cuenta=2 dueno=2 bloqueado_por=0 ra=0x00000000 en_us=0 callback=0 "
              "interrupciones=1\n"
              "HLE: SomeCall result=0x0\n");
    // The held mutex without a lock site got an empty one.
    EXPECT_EQ(services->mutex_lock_sites.count(5), 1u);
    EXPECT_EQ(services->mutex_lock_sites.count(6), 0u);

    // The same stall is reported once.
    std::filesystem::remove(report);
    // The file was removed just before, so a new one could only come from a second report of the
    // same stall.
    EXPECT_EQ(freeze_notes(beats({20, 25}, window)), 0u);
    EXPECT_FALSE(std::filesystem::exists(report));
    // Frames resume, then stop again: a second report.
    window.presented_frames = 41;
    // The new count at 30 s ends the first stall and allows another report. 35 s is then the first
    // beat without a change and 40 s the second.
    EXPECT_EQ(freeze_notes(beats({30, 35}, window)), 0u);
    EXPECT_EQ(freeze_notes(beat(40, window)), 1u);
    EXPECT_NE(read(report).find("imagenes_ventana=41\n"), std::string::npos);
}

TEST_F(ProgressReport, PresentingOrMinimizedWindowsAreNeverFrozen) {
    services->freeze_report_path = report;
    orv::WindowProgress window;
    window.present = true;
    std::string out;
    // Each of these twelve reports sees 30 more frames, so no stall can begin.
    for (std::uint64_t s = 5; s <= 60; s += 5) {
        window.presented_frames += 30;
        out += beat(s, window);
    }
    // The count now stands still at 360 for twelve reports in a row, and only the minimized state
    // keeps that from being a freeze.
    window.minimized = true;
    for (std::uint64_t s = 65; s <= 120; s += 5) {
        out += beat(s, window);
    }
    EXPECT_EQ(freeze_notes(out), 0u);
    EXPECT_FALSE(std::filesystem::exists(report));
    // Without a freeze report path nothing is checked.
    services->freeze_report_path.clear();
    // The window is restored so that the empty path is the one thing left that prevents a report.
    window.minimized = false;
    EXPECT_EQ(freeze_notes(beats({125, 130, 135}, window)), 0u);
}

TEST_F(ProgressReport, NoStallIsJudgedWithoutWindowFacts) {
    services->freeze_report_path = report;
    std::string out;
    for (std::uint64_t s = 5; s <= 30; s += 5) {
        std::ostringstream beat_out;
        // There is no reader at all here, which differs from a reader that returns an empty
        // window. Progress lines are still printed, but without a frame count nothing can be
        // called a stall.
        orv::progress_step(*services, ctx, s * kSecond, nullptr, beat_out);
        out += beat_out.str();
    }
    EXPECT_NE(out.find("native_progress elapsed_ms=30000 "), std::string::npos);
    EXPECT_EQ(freeze_notes(out), 0u);
    EXPECT_FALSE(std::filesystem::exists(report));
}

TEST_F(ProgressReport, AReportThatCannotBeWrittenIsNotAnnounced) {
    // No folder exists at that place, so the file cannot be opened.
    services->freeze_report_path = report / "missing_folder" / "note.txt";
    const std::string out = beats({5, 10, 15});
    EXPECT_EQ(freeze_notes(out), 0u);
    // The stall counts as reported although the write failed. The default window used here is not
    // marked as present, and its unchanged frame count is still judged.
    EXPECT_TRUE(services->freeze_reported);
}

TEST_F(ProgressReport, RunTimeLimitStopsAtTheFirstHeartbeatAfterIt) {
    // The first round has no limit, since 0 means none; the second has one of 1 s.
    for (const std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{1000} * 1000}) {
        // Each round needs its own service object, because guest time starts anew with it.
        auto local = sample.make_services(&clock);
        local->max_runtime_us = limit;
        sample.runtime.run(0, 0); // clears the last stop
        clock.advance(999999);
        local->pump_timeouts(ctx);
        EXPECT_FALSE(sample.runtime.stopped());
        // One more microsecond makes exactly 1000000, and reaching the limit is enough to stop.
        clock.advance(1);
        local->pump_timeouts(ctx);
        EXPECT_EQ(sample.runtime.stopped(), limit != 0) << limit;
        if (limit != 0) {
            EXPECT_EQ(sample.runtime.stop_reason(), "Diagnostic runtime limit reached");
        }
        // Takes back the 999999 + 1 us of this round, so the next one starts from the same clock
        // reading.
        clock.now -= std::chrono::microseconds(1000000);
    }
}

} // namespace
