// The heartbeat's diagnostics through the service object on a scripted clock:
// frame profiling samples, periodic captures, the freeze report from the
// window reader the shell installs, the run-time limit with the settings menu
// open, and the post-import hook's visible-frame checkpoint.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/kernel/progress_report.hpp"
#include "strata/guest_memory"
#include "tests/host/kernel/kernel_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using orv::BootstrapServices;
using orv::test::SampleRuntime;
using orv::test::ScriptedClock;

// Guest time is in microseconds throughout, so these two are multipliers: 250 * kMs is 250000.
constexpr std::uint64_t kMs = 1000;
constexpr std::uint64_t kSecond = 1000000;

// The kept log lines that begin with `prefix`.
std::vector<std::string> log_lines_with(const BootstrapServices &services, const std::string &prefix) {
    // The lines stay in logged order, so a test can compare the whole result with an expected
    // list, which also catches extra or repeated lines.
    std::vector<std::string> lines;
    for (const std::string &line : services.diagnostics.kept()) {
        if (line.starts_with(prefix)) {
            lines.push_back(line);
        }
    }
    return lines;
}

// Tests set switches on the service object, move the scripted clock with beat_at() and then read
// back the state, the kept log lines or the files in a folder of their own. Each schedule under
// test lives in the service object, so a test that needs a fresh schedule has to build another
// one.
class Heartbeat : public ::testing::Test {
protected:
    void SetUp() override {
        services = sample.make_services(&clock);
        // The folder carries the test's name so that no two tests here share files. It is removed
        // before it is created because a run that broke off may have left captures behind, and one
        // test counts the entries.
        folder = fs::path(::testing::TempDir()) /
                 ("heartbeat_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(folder);
        fs::create_directories(folder);
    }
    void TearDown() override { fs::remove_all(folder); }

    // Moves guest time to `us` and runs one heartbeat; its standard output.
    std::string beat_at(std::uint64_t us) {
        // The difference is unsigned, so `us` must not lie before the current guest time or the
        // clock would jump by a huge amount. Repeating the current time is fine and advances by 0.
        clock.advance(us - services->now_us());
        ::testing::internal::CaptureStdout();
        services->pump_timeouts(ctx);
        return ::testing::internal::GetCapturedStdout();
    }

    SampleRuntime sample;
    ScriptedClock clock;
    // Declared after the runtime and the clock because it keeps using both; members are destroyed
    // in reverse order, so it goes first.
    std::unique_ptr<BootstrapServices> services;
    strata::AllegrexContext ctx{};
    fs::path folder;
};

TEST_F(Heartbeat, FrameSamplesEveryHundredMillisecondsWhileProfiling) {
    services->display.submitted_frames = 7;
    // With the switch off these beats must leave nothing behind, even though they are spread over
    // more than two sampling intervals.
    for (const std::uint64_t ms : {0, 50, 100, 160, 250, 260}) {
        beat_at(ms * kMs);
    }
    EXPECT_TRUE(services->frame_samples.empty());

    services->profile_frames = true;
    std::vector<std::uint64_t> taken;
    // The next sample is due 100 ms after the last one taken, not on a fixed grid. 300 is taken at
    // once, 350 and 399 are too early, 400 is taken, and 520 is taken late and moves the next one
    // to 620. On a fixed grid 600 would have been sampled too.
    for (const std::uint64_t ms : {300, 350, 399, 400, 520, 600, 619, 620}) {
        beat_at(ms * kMs);
        // Raised after the beat, so a sample holds the count from before it: 7 at 300 ms, and 10
        // at 400 ms after the beats at 300, 350 and 399.
        services->display.submitted_frames += 1;
    }
    for (const BootstrapServices::FrameSample &sample_ : services->frame_samples) {
        taken.push_back(sample_.time_us / kMs);
    }
    EXPECT_EQ(taken, (std::vector<std::uint64_t>{300, 400, 520, 620}));
    const BootstrapServices::FrameSample &second = services->frame_samples[1];
    EXPECT_EQ(second.submitted_frames, 10u);
    // No renderer: its times are 0; the guest thread's cycle time only grows.
    EXPECT_EQ(second.render_2d_us + second.render_3d_us + second.gpu_collect_wait_us, 0u);
    // The cycle count comes from the host and differs between runs, so only its direction can be
    // checked.
    EXPECT_GE(services->frame_samples[3].main_thread_cycles, services->frame_samples[0].main_thread_cycles);
    EXPECT_EQ(services->next_frame_sample_us, 720 * kMs);
}

TEST_F(Heartbeat, FrameProfilingKeepsAtMost18001Samples) {
    services->profile_frames = true;
    // With 18000 samples kept one more still goes in; with 18001 the step adds nothing. Filling
    // the list directly saves half an hour of scripted beats.
    services->frame_samples.resize(18000);
    orv::frame_profile_step(*services, 5 * kSecond);
    ASSERT_EQ(services->frame_samples.size(), 18001u);
    EXPECT_EQ(services->frame_samples.back().time_us, 5 * kSecond);
    orv::frame_profile_step(*services, 6 * kSecond);
    EXPECT_EQ(services->frame_samples.size(), 18001u);
    // The refused step at 6 s leaves the schedule where the sample at 5 s put it, at 5.1 s.
    EXPECT_EQ(services->next_frame_sample_us, 5 * kSecond + 100 * kMs);
}

TEST_F(Heartbeat, CaptureFileNames) {
    struct Case {
        const char *path;
        std::uint64_t now_us;
        const char *file;
    };
    // The file name is the path without its last extension, then the elapsed time in whole
    // milliseconds, then .bmp whatever the extension was. The time is cut, not rounded: 1234567 us
    // gives 1234 and 999 us gives 0. In two.dots.bmp only the final .bmp is dropped.
    for (const Case &c :
         {Case{"/runs/a/frame.bmp", 1234567, "/runs/a/frame_1234ms.bmp"},
          Case{"/runs/shot.png", 999, "/runs/shot_0ms.bmp"}, Case{"capture", 60 * kSecond, "capture_60000ms.bmp"},
          Case{"dir/two.dots.bmp", 5 * kMs, "dir/two.dots_5ms.bmp"}}) {
        EXPECT_EQ(orv::progress_capture_file(c.path, c.now_us), fs::path(c.file)) << c.path;
    }
}

TEST_F(Heartbeat, PeriodicCapturesOfTheDisplayedFrame) {
    services->capture_path = folder / "shot.bmp";
    services->capture_interval_us = 250 * kMs;
    // The first capture is due at once, and each one sets the next to its own time plus 250 ms.
    // After 0 and 250 the next is due at 500, so 400 is skipped, 600 is taken late and the
    // schedule moves to 850.
    for (const std::uint64_t ms : {0, 100, 249, 250, 400, 600}) {
        beat_at(ms * kMs);
    }
    const std::vector<std::string> expected = {
        "ProgressCapture elapsed_ms=0 path=" + (folder / "shot_0ms.bmp").string(),
        "ProgressCapture elapsed_ms=250 path=" + (folder / "shot_250ms.bmp").string(),
        "ProgressCapture elapsed_ms=600 path=" + (folder / "shot_600ms.bmp").string()};
    EXPECT_EQ(log_lines_with(*services, "ProgressCapture "), expected);
    for (const char *name : {"shot_0ms.bmp", "shot_250ms.bmp", "shot_600ms.bmp"}) {
        std::ifstream file(folder / name, std::ios::binary);
        // A BMP file starts with the two bytes "BM", which shows that an image was written and not
        // just an empty file.
        std::string magic(2, '\0');
        file.read(magic.data(), 2);
        EXPECT_EQ(magic, "BM") << name;
    }
    // The configured path only supplies the folder and the stem; no file of that exact name
    // appears.
    EXPECT_FALSE(fs::exists(folder / "shot.bmp"));
    EXPECT_EQ(services->next_capture_us, 850 * kMs);
}

TEST_F(Heartbeat, CapturesNeedAnIntervalAndAPathAndFailQuietly) {
    struct Case {
        fs::path path;
        std::uint64_t interval_us;
    };
    // The cases are an interval of 0, an empty path, and a folder that does not exist. The last
    // one is due at both steps below and fails each time without a log line.
    for (const Case &c :
         {Case{folder / "off.bmp", 0}, Case{fs::path(), 100 * kMs}, Case{folder / "missing" / "shot.bmp", 100 * kMs}}) {
        auto local = sample.make_services(&clock);
        local->capture_path = c.path;
        local->capture_interval_us = c.interval_us;
        orv::progress_capture_step(*local, 0);
        orv::progress_capture_step(*local, 300 * kMs);
        EXPECT_TRUE(local->diagnostics.kept().empty()) << c.path;
    }
    // Nothing was written, and the missing folder was not created for the capture either.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 0);
}

// The shell's window reader as the heartbeat sees it: a window that presents
// until 12 s of guest time and then shows nothing new.
TEST_F(Heartbeat, AWindowThatStopsPresentingGetsExactlyOneFreezeReport) {
    const fs::path report = folder / "ultimo_fallo.txt";
    services->freeze_report_path = report;
    int reads = 0;
    std::uint64_t presented = 0;
    services->window_progress = [&] {
        ++reads;
        orv::WindowProgress window;
        window.present = true;
        window.presenter = "gdi";
        window.presented_frames = presented;
        return window;
    };
    std::string out;
    // The beats from 0 to 12000 ms make 49 steps of 15 frames, so the window stops at 735. The
    // reports at 5, 10 and 15 s each see a new count, those at 20 and 25 s see 735 again, and the
    // second of these writes the freeze report. The beats up to 40 s show that the same stall is
    // not reported again.
    for (std::uint64_t ms = 0; ms <= 40000; ms += 250) {
        if (ms <= 12000) {
            presented += 15;
        }
        out += beat_at(ms * kMs);
    }
    EXPECT_EQ(reads, 8); // only when a report is due, every 5 s
    std::size_t notes = 0;
    // Each search starts one character past the last match, so every occurrence is counted once.
    for (std::size_t at = out.find("freeze_report="); at != std::string::npos;
         at = out.find("freeze_report=", at + 1)) {
        ++notes;
    }
    EXPECT_EQ(notes, 1u) << out;
    // Frames last changed by the 15 s report; 20 s and 25 s saw none.
    EXPECT_NE(out.find("freeze_report=" + report.string() + "\nnative_progress elapsed_ms=25000 "), std::string::npos);
    std::ifstream file(report, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("\ntiempo_juego_ms=25000\nimagenes_ventana=735\n"), std::string::npos) << text;
}

TEST_F(Heartbeat, WithoutALimitTheRunNeverStopsForTime) {
    // No limit is set here. The times are the start, one hour and about eleven and a half days.
    for (const std::uint64_t us : {std::uint64_t{0}, 3600 * kSecond, 1000000 * kSecond}) {
        beat_at(us);
        EXPECT_FALSE(sample.runtime.stopped()) << us;
    }
}

TEST_F(Heartbeat, TimeWithTheSettingsMenuOpenDoesNotCountTowardsTheRunTimeLimit) {
    services->max_runtime_us = 1000 * kMs;
    std::atomic<bool> menu{false};
    services->menu_open = &menu;
    int menu_waits = 0;
    // The scripted clock calls this from inside its wait, so it is the only place where the menu
    // can close while the heartbeat is held up. Without it the second beat would not return.
    clock.on_wait = [&](std::uint64_t) {
        // The flag is tested first, so waits with the menu closed are not counted.
        if (menu && ++menu_waits == 1500) {
            menu = false; // 3 s of host time with the menu open
        }
    };
    beat_at(600 * kMs);
    menu = true;
    beat_at(600 * kMs);
    EXPECT_EQ(menu_waits, 1500);
    // The waits moved the scripted clock by 3 s, but guest time still stands at the moment the
    // menu opened. The next beat_at() therefore advances only from 600 ms.
    EXPECT_EQ(services->now_us(), 600 * kMs);
    EXPECT_FALSE(sample.runtime.stopped());
    beat_at(999999);
    EXPECT_FALSE(sample.runtime.stopped());
    // The limit is inclusive: 999999 us goes on and 1000000 us stops.
    beat_at(1000 * kMs);
    EXPECT_EQ(sample.runtime.stop_reason(), "Diagnostic runtime limit reached");
}

// ---- visible-frame checkpoint --------------------------------------------------

constexpr std::uint32_t kBlock = 0x09800000;
// The 1024-byte data buffer lies 0x10000 above the 1536-byte request block, so the two cannot
// overlap.
constexpr std::uint32_t kData = 0x09810000;
constexpr std::uint32_t kFrame = strata::GuestMemory::kVramBase;

// A run at the point the checkpoint looks: the switch on, the renderer has
// drawn, the displayed frame in VRAM; the savedata requests are the case's.
struct VisibleRig {
    VisibleRig() {
        services = sample.make_services(&clock);
        // The hook is passed only the runtime and the context and finds the service object through
        // this global. The destructor clears it so that it never points at a destroyed object.
        orv::active_services = services.get();
        services->stop_after_visible_frame = true;
        services->draw_pixels = 1;
        // The frame is 512 pixels wide in memory with four bytes per pixel, which is the layout
        // frame() writes.
        services->display.current = {kFrame, 512, 3, 0};
    }
    ~VisibleRig() { orv::active_services = nullptr; }

    strata::GuestMemory &memory() { return sample.runtime.memory(); }
    void set_text(std::uint32_t at, const std::string &text, std::size_t width) {
        // Pads the text with zeros to the full field. The text must not be longer than `width`,
        // because the copy does not check it.
        std::vector<std::uint8_t> field(width, 0);
        std::copy(text.begin(), text.end(), field.begin());
        memory().copy_in(at, field);
    }
    // One savedata request of `mode` for `slot`, served, then (unless
    // `shut_down` is false) shut down and seen idle by a status query.
    void savedata(std::uint32_t mode, const std::string &slot, bool shut_down = true) {
        // The whole block is cleared first, so a second request in the same rig inherits nothing
        // from the one before.
        std::vector<std::uint8_t> zero(1536, 0);
        memory().copy_in(kBlock, zero);
        memory().store32(kBlock, 1536);
        memory().store32(kBlock + 48, mode);
        set_text(kBlock + 60, "ULJM05000", 13);
        set_text(kBlock + 76, slot, 20);
        set_text(kBlock + 100, "DATA.BIN", 13);
        memory().store32(kBlock + 116, kData);
        memory().store32(kBlock + 120, 1024);
        memory().store32(kBlock + 124, 64);
        orv::NativeSavedata &service = services->savedata;
        // Each request gets a later second of its own, so time never runs backwards for the
        // savedata service. These times are passed in directly and do not move the scripted clock.
        const std::uint64_t t = next_request_us;
        next_request_us += kSecond;
        // The calls have to come in this order, each at a time when the step before has run its
        // course. A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_EQ(service.init(kBlock, t), 0u);
        ASSERT_EQ(service.update(t + orv::NativeSavedata::kStartUs), 0u);
        if (shut_down) {
            ASSERT_EQ(service.shutdown_start(t + orv::NativeSavedata::kStartUs), 0u);
            ASSERT_EQ(service.status(t + orv::NativeSavedata::kStartUs + orv::NativeSavedata::kShutdownUs), 0u);
        }
    }
    // `visible` red pixels and as many that are opaque black (alpha only),
    // spread over the frame.
    void frame(std::uint32_t visible) {
        std::vector<std::uint8_t> pixels(512 * 272 * 4, 0);
        for (std::uint32_t i = 0; i < 2 * visible; ++i) {
            // 997 shares no factor with 480 * 272 = 130560, so the positions do not repeat until
            // all pixels have been used and the count is exact.
            const std::size_t shown = std::size_t{i} * 997 % (480 * 272);
            // Turns a position on the 480-wide screen into a byte offset in 512-wide rows.
            // Position 997 is row 2, column 37, so the offset is (2 * 512 + 37) * 4 = 4244. The 32
            // padding columns stay zero.
            const std::size_t at = (shown / 480 * 512 + shown % 480) * 4;
            const std::uint32_t word = i % 2 == 0 ? 0x000000FFu : 0xFF000000u;
            for (int b = 0; b < 4; ++b) {
                pixels[at + b] = static_cast<std::uint8_t>(word >> (8 * b));
            }
        }
        memory().copy_in(kFrame, pixels);
    }
    // The hook after one system call at guest time `us`.
    void hook_at(std::uint64_t us) {
        clock.advance(us - services->now_us());
        orv::post_import_hook(sample.runtime, ctx);
    }
    std::vector<std::string> checkpoint_lines() const { return log_lines_with(*services, "OriginalVisibleFrame"); }

    SampleRuntime sample;
    ScriptedClock clock;
    std::unique_ptr<BootstrapServices> services;
    strata::AllegrexContext ctx{};
    std::uint64_t next_request_us = 0;
};

const std::string kVisibleStop = "Diagnostic original visible frame checkpoint";

TEST(VisibleFrame, ThirtyTwoColouredPixelsStopTheRunThirtyOneDoNot) {
    VisibleRig rig;
    rig.savedata(0, "SLOT0");
    rig.frame(31);
    // 31 pixels are one too few; the look itself sets the next one to 100 ms.
    rig.hook_at(0);
    EXPECT_FALSE(rig.sample.runtime.stopped());
    EXPECT_EQ(rig.services->next_visible_check_us, 100 * kMs);
    rig.frame(32);
    rig.hook_at(99 * kMs); // not looked at again before 100 ms
    EXPECT_FALSE(rig.sample.runtime.stopped());
    rig.hook_at(100 * kMs);
    EXPECT_EQ(rig.sample.runtime.stop_reason(), kVisibleStop);
    // The frame also holds 32 pixels with only alpha set, and the count leaves them out.
    EXPECT_EQ(rig.checkpoint_lines(), std::vector<std::string>{"OriginalVisibleFrame nonblack_pixels=32"});
}

TEST(VisibleFrame, OnlyAfterTheRendererDrewAndTheStartUpLoadSettled) {
    struct Case {
        const char *name;
        std::function<void(VisibleRig &)> prepare;
        bool stops;
    };
    const Case cases[] = {
        {"load of an empty slot", [](VisibleRig &r) { r.savedata(0, "SLOT0"); }, true},
        {"load that found the save",
         [](VisibleRig &r) {
             // The save comes first so that the load has something to find. An empty slot settles
             // the start-up load just as well, as the case above shows.
             r.savedata(1, "SLOT0");
             r.savedata(0, "SLOT0");
             ASSERT_EQ(r.services->savedata.request_result(), 0u);
         },
         true},
        {"switch off",
         [](VisibleRig &r) {
             r.savedata(0, "SLOT0");
             r.services->stop_after_visible_frame = false;
         },
         false},
        {"nothing drawn",
         [](VisibleRig &r) {
             r.savedata(0, "SLOT0");
             r.services->draw_pixels = 0;
         },
         false},
        {"no savedata request", [](VisibleRig &) {}, false},
        {"load not shut down", [](VisibleRig &r) { r.savedata(0, "SLOT0", false); }, false},
        {"save (mode 1)", [](VisibleRig &r) { r.savedata(1, "SLOT0"); }, false},
        {"load by list (mode 2)", [](VisibleRig &r) { r.savedata(2, "SLOT0"); }, false},
        {"refused slot name (0x80110308)", [](VisibleRig &r) { r.savedata(0, "BAD:NAME"); }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig for each case, because savedata state, the check time and a stopped runtime
        // would carry over.
        VisibleRig rig;
        // Well above the 32 pixels needed, so a run that goes on does so because of the case and
        // not the picture.
        rig.frame(200);
        c.prepare(rig);
        rig.hook_at(0);
        // Past the 100 ms between looks, so a case that must not stop is given a second chance to.
        // Where the first call stopped the run, this one must not log a second line.
        rig.hook_at(500 * kMs);
        EXPECT_EQ(rig.sample.runtime.stop_reason() == kVisibleStop, c.stops) << rig.sample.runtime.stop_reason();
        EXPECT_EQ(rig.checkpoint_lines().size(), c.stops ? 1u : 0u);
    }
}

TEST(VisibleFrame, AStoppedRunIsNotLookedAt) {
    VisibleRig rig;
    rig.savedata(0, "SLOT0");
    rig.frame(200);
    // Every other condition for the checkpoint holds here; only the earlier stop keeps it from
    // looking, and that stop's reason must survive.
    rig.sample.runtime.stop("Earlier stop");
    rig.hook_at(0);
    EXPECT_EQ(rig.sample.runtime.stop_reason(), "Earlier stop");
    EXPECT_TRUE(rig.checkpoint_lines().empty());
}

} // namespace
