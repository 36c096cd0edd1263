#pragma once
// encore_boot from its command line to its exit code: the start-up sequence
// (each numbered step one member function, in order), the two runs, the
// reports and the teardown. A step whose component is not built yet does the
// least that is honest and adds a `not_built_yet=` line to the banner saying
// what is missing and what follows from it.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/content/content_mount.hpp"
#include "host/kernel/bootstrap_services.hpp"
#include "host/kernel/thread.hpp"
#include "host/shell/boot_options.hpp"
#include "host/shell/boot_profile.hpp"
#include "host/shell/interactive_log.hpp"
#include "strata/elf_image.hpp"
#include "strata/module_info.hpp"

namespace strata {
class Runtime;
}

namespace orv {

class NativeSamplingProfiler;

inline constexpr std::uint32_t kGuestRamSize = 0x02000000u;
inline constexpr std::uint32_t kLoadBase = 0x08804000u;
inline constexpr std::uint32_t kInitialStackPointer = 0x09FFF000u;
inline constexpr const char *kBootPath = "disc0:/PSP_GAME/SYSDIR/EBOOT.BIN";

// Runs the game host: `arguments` are those after the program name, `program`
// is the program name as started. Returns 2 after a completed run (whatever
// stopped it) and 1 after a failure, which is reported on standard error as
// "Diagnostic failed: " and its text.
int boot_main(std::span<const std::string> arguments, const std::filesystem::path &program, const BootProgram &build);

// The content root of a start without arguments: the program's folder when it
// holds `local/japan/EBOOT.ELF`, else its parent when that does, else the
// grandparent untested (then `forced_japanese` is set).
struct DiscoveredRoot {
    std::filesystem::path root;
    bool forced_japanese = false;
};
DiscoveredRoot discover_content_root(const std::filesystem::path &program);

// The audio mixing block for the preference value f (step 8).
std::uint32_t audio_block_frames(std::uint32_t preference);

// A signed decimal number of milliseconds whose microseconds fit 64 bits;
// none for anything else.
std::optional<std::int64_t> parse_offset_ms(std::string_view text);

// ORV_INPUT_OFFSET_MS: a signed decimal number of milliseconds, or a refusal
// at start (a malformed value would otherwise be taken as 0 mid-run).
std::optional<std::int64_t> input_offset_from_environment();

// The heartbeat's reader of the game window's facts: the presented-frame
// count, whether it is minimized, the input-latency figures (taken and reset
// under the window's lock) and the presenter's name; `present` false while
// the display has no window (it makes one at its first mode set).
WindowProgressReader window_progress_reader(NativeDisplay &display);

class EncoreSettingsMenu;
class NativeInput;
class NativeLogWindow;
class SettingsMenuAttachment;

class BootSession {
public:
    BootSession(const BootProgram &build, std::span<const std::string> arguments, std::filesystem::path program);
    ~BootSession();
    BootSession(const BootSession &) = delete;
    BootSession &operator=(const BootSession &) = delete;

    void start();
    void run();
    void report();

private:
    // Start-up, in order.
    void set_unbuffered_output();
    void parse_options();
    void start_without_arguments();
    void look_up_language();
    void build_content_mount();
    void configure_preferences();
    void apply_sound_and_window_preferences();
    void install_pc_trace();
    void resolve_userdata();
    void open_interactive_log();
    void apply_mods();
    void prepare_controls();
    void check_replay_and_capture_conditions();
    void check_executable();
    void load_executable();
    void check_module();
    void register_code();
    void compute_arena_bounds();
    void refuse_vulkan();
    void build_services();
    void set_logic_rate();
    void attach_system_call_log();
    void start_online();
    void report_rich_presence();
    void hand_diagnostics();
    void arm_result_screen();
    void hand_captures();
    void load_replays();
    void apply_input_offset();
    void activate_services();
    void install_services();
    void prepare_cpu_context();
    void print_banner();

    // Runs.
    void run_from(std::uint32_t pc);
    bool run_first_worker(); // false: no worker was ready
    void after_run(const char *stop_key, const char *pc_key);
    bool expected_end() const;
    void write_full_failure_note();
    void hold_after_run();
    void write_profiles();

    void not_built(std::string component, std::string consequence);
    std::uint64_t elapsed_us() const;
    void print_thread_reports();

    const BootProgram &build_;
    std::vector<std::string> arguments_;
    std::filesystem::path program_;
    std::filesystem::path working_directory_;

    // Members in reverse order of teardown.
    BootOptions options_;
    bool input_offset_applies_ = false; // decided once, from the options and the environment
    std::optional<std::int64_t> input_offset_env_ms_;
    std::unique_ptr<ContentMount> mount_;
    std::filesystem::path log_path_;
    std::ofstream log_;
    std::unique_ptr<DiagnosticRedirect> redirect_;
    std::unique_ptr<NativeLogWindow> log_window_;
    std::unique_ptr<EncoreSettingsMenu> settings_menu_;
    std::unique_ptr<SettingsMenuAttachment> menu_attachment_;
    std::unique_ptr<NativeInput> input_; // the services' pad source holds its key latch
    std::unique_ptr<strata::Runtime> runtime_;
    std::optional<strata::Elf32Image> image_;
    std::optional<strata::PspModuleInfo> module_info_;
    std::vector<strata::PspImport> imports_;
    std::unique_ptr<BootstrapServices> services_;
    std::unique_ptr<NativeSamplingProfiler> profiler_; // diagnostics: stops first

    std::string digest_;
    std::string profile_id_;
    std::uint32_t arena_lower_bound_ = 0;
    std::uint32_t logic_fps_ = 30;
    std::uint32_t audio_block_frames_ = 0;
    std::vector<std::string> not_built_;
};

} // namespace orv
