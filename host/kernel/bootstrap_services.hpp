#pragma once
// BootstrapServices: the game host's model of the PSP system software. One
// object per run holds what the emulated system functions share: the guest
// threads and the scheduler's state, the kernel object tables, the guest
// memory arena, the system-call log, the registrations other libraries hold on
// callbacks, and the native components standing for the PSP's devices. Every
// system-function handler holds a pointer to it; the runtime hooks reach it
// through `active_services`.
//
// Built by main after the executable is loaded and its generated functions are
// registered; destroyed before the loaded image and the runtime. The members'
// declaration order is their construction order, and teardown is the reverse:
// the online worker is joined before anything goes, then the draw dump,
// pending GE finish callbacks, audio, codec writes, ATRAC, media, renderer,
// controls, display, GE queue, savedata, files, the interrupt history, the
// kernel tables and the arena, callbacks, the timer, ... down to the online
// components, the log and the threads. No guest code runs during teardown.
// The destructor also unsets the runtime's post-import and starvation hooks
// and clears `active_services`, which would otherwise point at nothing.
//
// Components of subsystems not built yet sit in PendingComponent slots in
// their place of that order (see pending_component.hpp).
//
// Guest time is whole microseconds of the steady clock since `time_origin`
// (never negative); the clock and the idle wait come from a KernelClock, which
// tests replace with a scripted one.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/content/clock_power_handlers.hpp"
#include "host/content/content_mount.hpp"
#include "host/content/cpk_index.hpp"
#include "host/content/native_files.hpp"
#include "host/content/native_savedata.hpp"
#include "host/graphics/native_display.hpp"
#include "host/graphics/native_logic_rate.hpp"
#include "host/kernel/diagnostic_calls.hpp"
#include "host/kernel/guest_arena.hpp"
#include "host/kernel/kernel_objects.hpp"
#include "host/kernel/pending_component.hpp"
#include "host/kernel/progress_report.hpp"
#include "host/kernel/thread.hpp"
#include "host/platform/wait_timer.hpp"
#include "host/shell/controls.hpp"
#include "strata/elf_image.hpp"
#include "strata/runtime"

namespace orv {

// The time source of the scheduler. The host one reads the steady and the
// system clock and sleeps on the service object's WaitTimer; tests put a
// scripted clock in its place so that waits and deadlines are exact.
class KernelClock {
public:
    virtual ~KernelClock() = default;
    virtual std::chrono::steady_clock::time_point steady_now() = 0;
    // Host system time in microseconds since 1970-01-01 UTC.
    virtual std::int64_t system_now_us() = 0;
    virtual void wait_for(std::uint64_t microseconds) = 0;
};

class BootstrapServices {
public:
    struct Callback {
        std::uint32_t uid = 0;
        std::uint32_t entry = 0;
        std::uint32_t common_argument = 0;
        std::uint32_t owner_uid = 0;
        std::string name;
        std::uint32_t notify_count = 0;
        std::uint32_t notify_argument = 0;
        // One more notification; the latest argument is the one passed.
        void notify(std::uint32_t argument) {
            notify_count += 1;
            notify_argument = argument;
        }
    };
    struct LockSite {
        std::uint32_t thread = 0;
        std::uint32_t ra = 0;
        std::uint32_t pc = 0;
        std::uint64_t time_us = 0;
        std::uint32_t callback_depth = 0;
        bool interrupts_enabled = true;
    };
    enum class InterruptObservation : std::uint32_t { AfterImport = 0, Suspend = 1, Resume = 2 };
    struct InterruptSnapshot {
        std::uint32_t observation = 0;
        std::uint32_t uid = 0;
        std::uint32_t pc = 0;
        std::uint32_t ra = 0;
        std::uint32_t result = 0;
        std::array<std::uint32_t, 4> args{};
        std::uint32_t cri_depth = 0;
        std::uint32_t cri_saved_mask = 0;
        std::uint32_t callback_depth = 0;
        bool enabled = true;
    };
    struct EncoreSubInterrupt {
        std::uint32_t handler = 0;
        std::uint32_t argument = 0;
        bool enabled = false;
    };
    // The name is only logged; messages are guest addresses, front first.
    struct EncoreMailbox {
        std::uint32_t attr = 0;
        std::deque<std::uint32_t> messages;
    };
    struct CodecWrite {
        std::uint32_t address = 0;
        std::string bytes;
    };
    struct EncoreMpegState {
        std::uint32_t ring_buffer_packet_size = 0x200;
    };
    struct GeCallback {
        std::uint32_t signal_function = 0;
        std::uint32_t signal_argument = 0;
        std::uint32_t finish_function = 0;
        std::uint32_t finish_argument = 0;
    };
    struct PendingGeInterrupt {
        std::uint32_t list_id = 0;
        std::uint32_t callback_id = 0;
        std::uint32_t argument = 0;
    };
    struct SchedulerTraceRecord {
        std::uint64_t time_us = 0;
        std::uint64_t kind = 0;
        std::uint64_t value = 0;
    };
    struct FrameSample {
        std::uint64_t time_us = 0;
        std::uint64_t submitted_frames = 0;
        std::uint64_t render_2d_us = 0;
        std::uint64_t render_3d_us = 0;
        std::uint64_t main_thread_cycles = 0;
        std::uint64_t gpu_collect_wait_us = 0;
    };

    static constexpr std::uint32_t kArenaEnd = 0x09FF0000;
    static constexpr std::uint32_t kLoadBase = 0x08804000;
    static constexpr std::uint32_t kMainModuleId = 0x00100000;
    static constexpr std::int64_t kMicrosecondsBefore1970 = 62135596800000000LL;

    // The nine arguments main gives, and a clock for tests (null: the host's).
    BootstrapServices(strata::Runtime &runtime, std::uint32_t module_gp, std::uint32_t arena_start,
                      const strata::Elf32Image &image, const ContentMount &content, bool window,
                      std::filesystem::path memory_stick, bool persistent_texture_cache, std::uint32_t raster_workers,
                      KernelClock *clock = nullptr);
    ~BootstrapServices();
    BootstrapServices(const BootstrapServices &) = delete;
    BootstrapServices &operator=(const BootstrapServices &) = delete;

    // Registers every emulated system function, adds the names the built-in
    // NID table lacks, logs the timer's resolution, creates the audio
    // completion event and records the main module's import stubs.
    void install();

    // Guest time now, in microseconds since time_origin (never negative).
    std::uint64_t now_us();
    // The power-callback slot for a registration: `requested` 0..15, or -1 for
    // the first free slot. The slot index, or kErrorInvalidIndex for any other
    // index and kErrorNoFreeSlot when -1 finds none; the slot array is never
    // indexed outside its 16 entries.
    static constexpr std::uint32_t kErrorInvalidIndex = 0x80000102;
    static constexpr std::uint32_t kErrorNoFreeSlot = 0x80000022;
    std::uint32_t power_callback_slot(std::int32_t requested) const;

    // Reads a zero-terminated name of at most 127 bytes; throws
    // "Unterminated thread name" when none of 128 bytes is zero.
    std::string guest_name(std::uint32_t address) const;
    void log(std::string line) { diagnostics.push_back(std::move(line)); }

    // Scheduler (guest threads, picking, switching, preemption).
    Thread *find_thread(std::uint32_t uid);
    // The best ready thread: lowest priority, then lowest sequence.
    Thread *pick();
    void dispatch_next(strata::AllegrexContext &ctx);
    void maybe_preempt(strata::AllegrexContext &ctx, bool after_import);
    void account_running();
    void finish_worker(strata::AllegrexContext &ctx, std::uint32_t status, const std::string &reason);
    void delete_worker(strata::AllegrexContext &ctx, bool self_delete);

    // Blocking waits, wake-ups and time-outs.
    void block_wait(strata::AllegrexContext &ctx, WaitKind kind, std::uint32_t object, std::uint32_t value,
                    std::uint32_t mode, std::uint32_t out_address, std::uint32_t timeout_address,
                    std::uint64_t timeout_us, bool callbacks_allowed);
    void wake(Thread &thread, std::uint32_t result);
    void wake_waiters(WaitKind kind, std::uint32_t object);
    void update_lw_waiters(std::uint32_t uid);
    void pump_timeouts(strata::AllegrexContext &ctx);
    // The heartbeat's controller step: serves the controller read that
    // blocked first, when samples are queued (the samples up to now were
    // taken at the start of the pass).
    void pump_controls();
    // One graphics turn: the display-list slice (with the renderer), then the
    // GE interrupt pump.
    void pump_graphics(strata::AllegrexContext &ctx);
    // Delivers the vertical-blank tick (logic pacing and the enabled vblank
    // sub-interrupt handlers) and queued GE finish callbacks, unless a guest
    // callback runs, interrupts are disabled or the run has stopped.
    void pump_ge_interrupts(strata::AllegrexContext &ctx);
    // The display's vertical-blank count at the current guest time.
    std::uint64_t vblank_count_now() { return display.vblank_count(now_us()); }
    // Appends (guest time, kind, value) to the event timeline while it records.
    void record_event(std::uint64_t kind, std::uint64_t value) { trace(kind, value); }
    // Callbacks. dispatch_callbacks runs the notified callbacks of the
    // current thread (counting them into `counter` when given); false when
    // the run stopped. dispatch_waiting_callbacks runs those of threads parked
    // in callback-enabled waits (of better priority than the current thread
    // unless `any_priority`) without ending their waits. forget_callback
    // deletes a callback and every registration of it; false when unknown.
    bool dispatch_callbacks(strata::AllegrexContext &ctx, std::uint32_t *counter);
    void dispatch_waiting_callbacks(strata::AllegrexContext &ctx, bool after_import, bool any_priority);
    bool forget_callback(std::uint32_t uid);
    // One entry of the ring of interrupt-state snapshots (128, oldest
    // overwritten; nothing once the ring is frozen).
    void record_interrupt_snapshot(const strata::AllegrexContext &ctx, InterruptObservation observation);
    // One line of the interrupt-transition list (32, oldest dropped).
    void record_interrupt_transition(const strata::AllegrexContext &ctx, bool enabled, const char *label);
    // The lock site of a mutex the calling thread has just taken.
    void note_mutex_lock(std::uint32_t uid, const strata::AllegrexContext &ctx);

    std::uint32_t raster_workers() const { return raster_workers_; }
    bool window() const { return window_; }
    const std::filesystem::path &memory_stick() const { return memory_stick_; }
    bool persistent_texture_cache() const { return persistent_texture_cache_; }
    KernelClock &clock() { return *clock_; }

    // The settings file the port reads and writes: the --settings-file path
    // when main stored one in settings_file, else the content root's
    // config/settings.ini. Settings live in one file.
    std::filesystem::path port_settings_file() const;

    // ---- members in declaration order ---------------------------------------
    std::map<std::uint32_t, Thread> threads;
    std::uint32_t compiled_sdk_version = 0;
    std::uint32_t compiler_version = 0;
    bool module_start_returned = false;
    std::uint32_t module_start_result = 0;
    DiagnosticCalls diagnostics;
    bool stop_after_visible_frame = false;
    bool trace_render = false;
    std::uint64_t max_runtime_us = 0;
    std::uint64_t result_stop_delay_us = 0;
    std::uint64_t result_stop_at_us = 0;
    // Pad source fields: the two controller replays (the audio-anchored one
    // on channel 3 until main sets it), the autoplay state, the PC trace word.
    PendingComponent input_replay{"input_replay"};
    PendingComponent audio_anchored_replay{"audio_anchored_replay"};
    std::uint32_t audio_anchored_channel = 3;
    std::uint32_t pc_trace_word = 0;
    std::filesystem::path capture_path;
    std::uint64_t capture_interval_us = 0;
    std::filesystem::path settings_file;
    // The callback-capable vblank wait's logic deadline (guest us; 0 at logic
    // rate 30), and whether a multi-vblank wait paced the logic since the last
    // vertical-blank tick that would have (the tick then leaves it alone).
    std::uint64_t vblank_wait_last_us = 0;
    bool vblank_wait_paced = false;
    PendingComponent adhoc_net{"adhoc_net"};
    std::uint32_t adhoc_state = 0;
    std::uint32_t adhoc_next_handler_id = 1;
    bool adhoc_initialised = false;
    bool adhocctl_initialised = false;
    std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> adhoc_handlers; // id -> {entry, argument}
    std::map<std::uint32_t, std::function<std::optional<std::uint32_t>()>> net_call_polls;
    std::map<std::string, std::uint32_t> net_log_counts;
    std::mutex adhoc_mutex;
    std::mutex online_mutex;
    PendingComponent upnp{"upnp"};
    std::thread online_worker;
    bool online_hosting = false;
    bool online_joined = false;
    std::string online_status;
    std::string online_room_code;
    std::string online_error;
    std::array<std::uint64_t, 4> vblank_waits{};
    std::uint64_t frame_replay_verified = 0;
    std::uint64_t frame_replay_rejected = 0;
    std::array<std::uint64_t, 4> time_call_counts{};
    std::array<std::uint32_t, 4> utility_dialog_fields{};
    std::map<std::uint32_t, std::uint64_t> vblank_waiters;
    std::uint64_t masked_blocks = 0;
    std::map<std::uint32_t, LockSite> mutex_lock_sites;
    // The file handlers' state: the index of `std.cpk` (loaded once, at its
    // first read), the member the reads were last in, the member-trace switch.
    std::optional<CpkIndex> cpk_index;
    bool cpk_index_loaded = false;
    std::string last_cpk_member;
    bool trace_members = false;
    PendingComponent activity{"activity"};
    std::uint64_t vblank_caught_up = 0;
    std::filesystem::path freeze_report_path;
    // The game window's facts for the heartbeat's report; set by the shell.
    WindowProgressReader window_progress;
    std::uint64_t freeze_window_frames = 0;
    std::uint64_t freeze_game_frames = 0;
    std::uint32_t freeze_checks = 0;
    bool freeze_reported = false;
    NativeLogicRate logic_rate;
    std::vector<SchedulerTraceRecord> scheduler_trace;
    std::uint64_t trace_start_us = 0;
    std::uint64_t trace_end_us = 0;
    PendingComponent frame_stream{"frame_stream"};
    std::uint32_t capture_3d_min_vertices = 64;
    bool volatile_memory_locked = false;
    std::map<std::uint32_t, EncoreMailbox> mailboxes;
    std::map<std::uint32_t, std::int64_t> async_results;
    std::map<std::uint32_t, EncoreSubInterrupt> sub_interrupts;
    std::uint64_t last_vblank_delivered = 0;
    std::uint64_t vblank_ticks = 0;
    EncoreMpegState mpeg;
    std::map<std::uint32_t, std::uint64_t> mpeg_call_counts;
    // Frame profiling (a --profile-frames path was given): one sample every
    // 100 ms of guest time, 18001 at most; the shell writes them after the run.
    bool profile_frames = false;
    std::vector<FrameSample> frame_samples;
    std::uint64_t next_frame_sample_us = 0;
    std::uint64_t interrupt_suspend_calls = 0;
    std::uint64_t interrupt_resume_calls = 0;
    std::uint64_t next_progress_us = 5000000;
    std::uint64_t next_capture_us = 0;
    std::uint64_t wait_sema_successes = 0;
    std::uint32_t running_uid = 0;
    std::uint64_t slice_start_us = 0;
    std::uint64_t next_visible_check_us = 0;
    platform::WaitTimer scheduler_timer;
    std::map<std::uint32_t, GeCallback> ge_callbacks;
    std::map<std::uint32_t, Callback> callbacks;
    std::uint32_t exit_callback_uid = 0;
    std::uint32_t callback_depth = 0;
    std::vector<std::uint32_t> memory_stick_callbacks;
    std::array<std::uint32_t, 16> power_callback_slots{};
    std::set<std::uint32_t> import_stub_addresses;
    std::uint32_t system_language = 0;
    std::uint32_t confirm_button = 0;
    HeadphoneCache headphone_cache;
    strata::Runtime &runtime;
    std::uint32_t module_gp;
    std::uint32_t next_object_uid = 2;
    std::uint64_t wait_sequence = 0;
    GuestArena guest_arena;

private:
    // The host clock unless a test gave one; built before time_origin reads it.
    std::unique_ptr<KernelClock> host_clock_;
    KernelClock *clock_;

public:
    std::chrono::steady_clock::time_point time_origin;
    std::uint64_t wall_clock_origin_us = 0;
    KernelMutexes kernel_mutexes;
    KernelLwMutexes kernel_lw_mutexes;
    KernelSignals kernel_signals;
    std::uint32_t ctrl_sampling_cycle = 0;
    std::uint32_t ctrl_sampling_mode = 0;
    bool interrupts_enabled = true;
    std::deque<std::string> interrupt_transitions;
    std::uint64_t masked_switches = 0;
    std::array<InterruptSnapshot, 128> interrupt_snapshots{};
    std::uint32_t interrupt_snapshot_count = 0;
    std::uint32_t interrupt_snapshot_next = 0;
    bool interrupt_snapshots_frozen = false;
    const strata::Elf32Image &image;
    const ContentMount &content;

private:
    std::filesystem::path memory_stick_;
    bool window_;
    bool persistent_texture_cache_;
    std::uint32_t raster_workers_;

public:
    NativeFiles files;
    NativeSavedata savedata;
    PendingComponent ge_queue{"ge_queue"};
    NativeDisplay display;
    // The pad source's state, then the controller queue that samples it.
    PadSourceState pad_source;
    NativeControls controls;
    PendingComponent renderer{"renderer"};
    // The renderer's drawn-pixel count; 0 while no renderer draws.
    std::uint64_t draw_pixels = 0;
    PendingComponent media{"media"};
    PendingComponent atrac{"atrac"};
    std::map<std::uint32_t, std::vector<CodecWrite>> codec_writes;
    PendingComponent audio{"audio"};
    bool umd_activated = false;
    std::uint32_t umd_callback_uid = 0;
    std::uint32_t module_id = kMainModuleId;
    std::uint32_t ge_interrupt_vblank = 0;
    // The 16 KiB stack block of vblank and GE finish handlers; 0 until needed.
    std::uint32_t ge_interrupt_stack = 0;
    std::deque<PendingGeInterrupt> pending_ge_interrupts;
    PendingComponent draw_dump{"draw_dump"};
    std::uint64_t draw_dump_start_us = 0;
    std::uint64_t draw_dump_end_us = 0;
    std::uint64_t idle_wait_us = 0;
    std::uint64_t hook_collect_wait_us = 0;
    std::uint64_t vram_hook_calls = 0;
    std::uint64_t vram_hook_collects = 0;

    // Flags that other host threads set: the settings menu's open flag
    // (holds guest time still) and the game window's closed flag (stops the
    // run). The shell and the display point them at their own; null: never set.
    const std::atomic<bool> *menu_open = nullptr;
    const std::atomic<bool> *window_closed = nullptr;

private:
    Thread *idle_wait(strata::AllegrexContext &ctx);
    void switch_to(strata::AllegrexContext &ctx, Thread &next);
    bool window_is_closed() const { return window_closed != nullptr && window_closed->load(); }
    void install_encore_mpeg();
    void install_encore_services();
    void install_step(int step);
    // The interrupt stack, allocated from the arena's high end on first need.
    bool ensure_interrupt_stack();
    // One handler as a nested guest call on the interrupt stack; false when it
    // did not return (the run is stopped then).
    bool run_interrupt_handler(strata::AllegrexContext &ctx, std::uint32_t handler, std::uint32_t a0, std::uint32_t a1,
                               std::uint32_t a2);
    void trace(std::uint64_t kind, std::uint64_t value);
};

// The one service object of the run; main sets it before install. Cleared
// when the object is destroyed.
extern BootstrapServices *active_services;

// Lays out the top of a new thread's stack (uid and base words, a zeroed
// 256-byte frame) and points sp and k0 at it. Throws std::invalid_argument
// "Invalid thread stack extent" for a stack below 512 bytes or outside guest
// memory.
void initialize_thread_stack(strata::GuestMemory &memory, strata::AllegrexContext &ctx, std::uint32_t uid,
                             std::uint32_t stack_base, std::uint32_t stack_size);

// The first guest address after the executable loaded at `load_base`: the
// highest end of its loadable segments, rounded up to 0x1000 (the arena start).
std::uint32_t arena_start_after(const strata::Elf32Image &image, std::uint32_t load_base);

// The runtime hooks main installs in bootstrap mode: after every system call
// that did not stop the run, and at every starvation boundary (interval
// kStarvationInterval). They run waiting threads' callbacks, the heartbeat,
// the graphics pumps and preemption; the post-import hook ends with the
// visible-frame checkpoint of --stop-after-visible-frame.
inline constexpr std::uint64_t kStarvationInterval = 1024;
void post_import_hook(strata::Runtime &runtime, strata::AllegrexContext &ctx);
void starvation_hook(strata::Runtime &runtime, strata::AllegrexContext &ctx);

// The handler bound to kThreadReturnSentinel.
void guest_return(strata::Runtime &runtime, strata::AllegrexContext &ctx);

} // namespace orv
