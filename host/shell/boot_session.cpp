/*
 * Carries one boot of the game from the command line to the closing report. boot_main builds a
 * BootSession and calls start, run and report on it in that order; an exception from one of them
 * ends the program with the error text. start is a fixed chain of steps, each leaving its result
 * in members that later steps read: options, then the content mount, the loaded executable, the
 * services and the CPU registers. run executes the module's entry and then at most one worker, and
 * report prints what the services gathered and writes the files the options asked for.
 */
#include "host/shell/boot_session.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "host/shell/bindings.hpp"
#include "host/shell/boot_reports.hpp"
#include "host/shell/diagnostics.hpp"
#include "host/shell/failure_note.hpp"
#include "host/shell/native_input.hpp"
#include "host/shell/native_log_window.hpp"
#include "host/shell/native_sampling_profiler.hpp"
#include "host/shell/native_window.hpp"
#include "host/shell/settings.hpp"
#include "host/shell/settings_menu.hpp"
#include "strata/hex.hpp"
#include "strata/loaded_executable.hpp"
#include "strata/runtime"
#include "strata/sha256.hpp"

namespace orv {

namespace {

namespace fs = std::filesystem;

// Relative to the content root. The same path marks a folder as the root in discover_content_root
// and names the file that is hashed and then loaded.
constexpr const char *kExecutable = "local/japan/EBOOT.ELF";
constexpr const char *kDataList = "disc0:/PSP_GAME/USRDIR/media/afs/EncoreDataList.afs";
constexpr const char *kSoundList = "disc0:/PSP_GAME/USRDIR/media/afs/EncoreSoundList.afs";

// The overload with an error code makes a missing or unreadable path count as no file instead of
// throwing.
bool regular_file(const fs::path &path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

// Asks only whether the variable exists; its value, even an empty one, plays no part.
bool environment_set(const char *name) { return std::getenv(name) != nullptr; }

} // namespace

// Looks for the executable in the program's folder, then in the folder above; if neither has it,
// the folder above that is taken without a look. For /g/build/bin/app the places are /g/build/bin,
// /g/build and last /g. Only this last case sets the flag that forces Japanese.
DiscoveredRoot discover_content_root(const fs::path &program) {
    const fs::path folder = fs::absolute(program).parent_path();
    if (regular_file(folder / kExecutable)) return {folder, false};
    if (regular_file(folder.parent_path() / kExecutable)) return {folder.parent_path(), false};
    return {folder.parent_path().parent_path(), true};
}

// Adds 32 and rounds down to a multiple of 64, which is rounding to the nearest one, and keeps the
// result within 256 to 4096. A preference of 1000 gives 1032, then 16 * 64 = 1024.
std::uint32_t audio_block_frames(std::uint32_t preference) {
    // Summed in 64 bits, so a preference near the 32-bit maximum reaches the 4096 cap and does not
    // wrap round to a small number.
    const std::uint64_t frames = std::uint64_t{preference} + 32;
    if (frames < 256) return 256;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(frames / 64 * 64, 4096));
}

// Takes one optional sign and then decimal digits up to the end of the text. Empty text, a lone
// sign, a space or a unit such as "5ms" gives nothing, so callers can tell a malformed value from
// a zero.
std::optional<std::int64_t> parse_offset_ms(std::string_view text) {
    std::size_t i = text.starts_with('-') || text.starts_with('+') ? 1 : 0;
    if (i == text.size()) return std::nullopt;
    // Milliseconds that still fit in microseconds.
    constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1000;
    std::int64_t magnitude = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        // Tested before the multiplication, so that it cannot overflow. With a limit of 99 and the
        // digit 5, (99 - 5) / 10 = 9: a magnitude of 9 goes on to 95, while 10 would give 105 and
        // is refused.
        if (magnitude > (kLimit - (text[i] - '0')) / 10) return std::nullopt;
        magnitude = magnitude * 10 + (text[i] - '0');
    }
    return text.starts_with('-') ? -magnitude : magnitude;
}

// The returned function keeps a reference to the display, which must outlive it; build_services
// stores it in the same services object that holds the display. The window is looked up on each
// call, so the reader can be made before the window is opened and then returns default facts.
WindowProgressReader window_progress_reader(NativeDisplay &display) {
    return [&display] {
        WindowProgress facts;
        NativeWindow *window = display.window.get();
        if (window == nullptr) return facts;
        facts.present = true;
        facts.minimized = window->minimized();
        facts.presented_frames = window->frames.load();
        const NativeWindow::LatencyStatistics latency = window->take_latency();
        facts.latency_count = latency.samples;
        facts.latency_sum_us = latency.total_us;
        facts.latency_max_us = latency.max_us;
        facts.presenter = window->presenter();
        return facts;
    };
}

// An unset variable gives nothing, which leaves the choice to the settings file. One that is set
// but malformed, or empty, throws, so a typing error is not silently taken for an offset of zero.
std::optional<std::int64_t> input_offset_from_environment() {
    const char *value = std::getenv("ORV_INPUT_OFFSET_MS");
    if (value == nullptr) return std::nullopt;
    const std::optional<std::int64_t> offset = parse_offset_ms(value);
    if (!offset) {
        throw std::invalid_argument("ORV_INPUT_OFFSET_MS must be a signed decimal number of milliseconds: " +
                                    std::string(value));
    }
    return offset;
}

// ---- session ----------------------------------------------------------------

BootSession::BootSession(const BootProgram &build, std::span<const std::string> arguments, fs::path program)
    : build_(build), arguments_(arguments.begin(), arguments.end()), program_(std::move(program)),
      working_directory_(fs::current_path()) {}

// Defined here, where the headers of the classes held by pointer are included: deleting through a
// unique_ptr needs the complete type.
BootSession::~BootSession() = default;

// Stores a note that print_banner prints later, so a call must come before that last step of
// start. "audio" with "no sound" is shown as not_built_yet=audio (no sound).
void BootSession::not_built(std::string component, std::string consequence) {
    not_built_.push_back(std::move(component) + " (" + std::move(consequence) + ")");
}

// Needs services_, so it may be called only after build_services.
std::uint64_t BootSession::elapsed_us() const { return services_->now_us(); }

// The order follows what each step needs. The root and language must be settled before the mount
// is built, the mount before the log, mods and executable, and the checked executable before the
// services. A step that finds an input it cannot use throws, and the steps after it do not run.
void BootSession::start() {
    set_unbuffered_output();               // 1
    parse_options();                       // 2
    start_without_arguments();             // 3
    look_up_language();                    // 4
    derive_boot_modes(options_);           // 5
    build_content_mount();                 // 6
    configure_preferences();               // 7
    apply_sound_and_window_preferences();  // 8
    install_pc_trace();                    // 9
    resolve_userdata();                    // 10
    open_interactive_log();                // 11
    apply_mods();                          // 12
    prepare_controls();                    // 13
    check_replay_and_capture_conditions(); // 14
    check_executable();                    // 15
    load_executable();                     // 16
    check_module();                        // 17
    register_code();                       // 18
    compute_arena_bounds();                // 19
    refuse_vulkan();                       // 20
    build_services();                      // 21
    set_logic_rate();                      // 22
    attach_system_call_log();              // 23
    // The steps from here to 30 fill in fields of the services object, so they must stay between
    // its creation in step 21 and step 31, which makes it the active one.
    start_online();                        // 24
    report_rich_presence();                // 25
    hand_diagnostics();                    // 26
    arm_result_screen();                   // 27
    hand_captures();                       // 28
    load_replays();                        // 29
    apply_input_offset();                  // 30
    activate_services();                   // 31
    install_services();                    // 32
    prepare_cpu_context();                 // 33
    print_banner();                        // 34
}

// So that the log window, which tails the log file, sees each line at once.
void BootSession::set_unbuffered_output() {
    std::cout << std::unitbuf;
    std::cerr << std::unitbuf;
}

void BootSession::parse_options() {
    // Parsed against the working directory captured when the session was built.
    options_ = parse_boot_options(arguments_, working_directory_);
    // Replays and the diagnostic autoplay bring their own timing: no input
    // offset applies to them. Environment numbers are refused here, before
    // anything is created.
    input_offset_applies_ = options_.input_replay.empty() && options_.audio_anchored_input_replay.empty() &&
                            !environment_set("ENCORE_DIAGNOSTIC_AUTOPLAY");
    // Left unread when no offset applies, so a malformed ORV_INPUT_OFFSET_MS does not end a replay
    // run.
    if (input_offset_applies_) input_offset_env_ms_ = input_offset_from_environment();
}

// A start with no arguments at all, as from a file manager, finds its own root and turns on the
// window, the guest services and the hold at the end. A single argument of any kind skips all of
// this and leaves the parsed options as they are.
void BootSession::start_without_arguments() {
    if (!arguments_.empty()) return;
    const DiscoveredRoot discovered = discover_content_root(program_);
    options_.root = discovered.root;
    if (discovered.forced_japanese) {
        options_.language = "ja";
        // Marked as given, so look_up_language leaves the choice alone and a saved "en" cannot
        // replace it.
        options_.language_given = true;
    }
    options_.window = true;
    options_.bootstrap = true;
    options_.hold_ms = kNoArgumentHoldMs;
}

// A language given as an option wins over the saved one. The root must be final here, since the
// settings file is located from it. A missing setting, or a value other than "en" and "ja", leaves
// the language the options already hold.
void BootSession::look_up_language() {
    if (options_.language_given) return;
    const std::optional<std::string> value =
        read_port_setting(settings_file_path(options_.root, options_.settings_file), "language");
    if (value && (*value == "en" || *value == "ja")) options_.language = *value;
}

void BootSession::build_content_mount() { mount_ = std::make_unique<ContentMount>(options_.root, options_.language); }

void BootSession::configure_preferences() { EncorePreferences::configure(options_.root, options_.settings_file); }

// A negative buffer preference is raised to 0 before the cast, which would otherwise turn it into
// a huge unsigned number and yield the largest block. With 0 the block is 256 frames.
void BootSession::apply_sound_and_window_preferences() {
    // Sized now so the value is known; the mixer that takes it comes with audio.
    audio_block_frames_ = audio_block_frames(static_cast<std::uint32_t>(std::max(0, EncorePreferences::buffer.load())));
    not_built("audio", "no sound is mixed or played; mixing block " + std::to_string(audio_block_frames_) + " frames");
    // The game window reads these when the display first opens it.
    NativeWindow::show_fps().exchange(EncorePreferences::fps.load());
    NativeWindow::start_fullscreen() = EncorePreferences::fullscreen.load();
    NativeWindow::hidden() = options_.silent_test;
    NativeWindow::gdi_only() = options_.gdi_present;
}

void BootSession::install_pc_trace() {
    // Diagnostics (pc_trace, the render-scale schedule): their environment
    // values are checked here, so a malformed one ends the start.
    pc_trace::install();
    scale_schedule();
}

// A relative path is taken from the content root and not from the working directory, which is why
// this step waits for the mount. An empty path stays empty, so the services can tell that none was
// given.
void BootSession::resolve_userdata() {
    if (!options_.userdata.empty() && !options_.userdata.is_absolute()) {
        options_.userdata = mount_->root / options_.userdata;
    }
}

// Sets up what only an interactive run has: the log file, the window that shows it and the
// settings menu. The file is opened first, because both the redirect of std::cout and the log
// window depend on it.
void BootSession::open_interactive_log() {
    if (!options_.interactive) return;
    log_path_ = interactive_log_path(mount_->root, mount_->language_id);
    log_ = orv::open_interactive_log(log_path_, previous_interactive_log_path(mount_->root, mount_->language_id));
    // The system-call log writes here directly: each of its lines too reaches
    // the file at once.
    log_ << std::unitbuf;
    // From here on std::cout writes into the log's own buffer, so log_ must stay open for as long
    // as the redirect exists.
    redirect_ = std::make_unique<DiagnosticRedirect>(std::cout, log_.rdbuf());
    // ENCORE_HIDE_LOG makes the second argument false whatever its value, "0" included.
    log_window_ = std::make_unique<NativeLogWindow>(log_path_, std::getenv("ENCORE_HIDE_LOG") == nullptr);
    WindowHooks::shared().toggle_log_window = toggle_active_log_window;
    // The game window, once open, finds its settings menu at its hooks.
    settings_menu_ = std::make_unique<EncoreSettingsMenu>();
    // Made after the menu because it is built on a reference to it; the menu must outlive the
    // attachment.
    menu_attachment_ = std::make_unique<SettingsMenuAttachment>(*settings_menu_);
    // Sent to std::cerr because std::cout has just been handed over to the log.
    std::cerr << console_notice(log_path_);
    // A path given by option is kept. Otherwise an interactive run gets one here, so report saves
    // its last frame, and the capture check in step 14 finds a path.
    if (options_.capture_frame.empty()) {
        options_.capture_frame = mount_->root / "analysis" / ("native_interactive_" + mount_->language_id + ".bmp");
    }
}

// Lists the mods found under the root, disabled ones too, and gives the mount the disc folders of
// the enabled ones in the order list_mods returned them.
void BootSession::apply_mods() {
    const std::vector<ModFolder> mods = list_mods(mount_->root);
    std::vector<fs::path> overlays;
    for (const ModFolder &mod : mods) {
        std::cout << "mod=" << mod.name << " enabled=" << (mod.enabled ? 1 : 0) << "\n";
        std::error_code error;
        // A mod without a disc folder, or with one that cannot be examined, adds no overlay but
        // still counts as a mod. Three mods, one disabled and one without the folder, print mods=3
        // disc_folders=1.
        if (mod.enabled && fs::is_directory(mod.path / "disc", error)) overlays.push_back(mod.path / "disc");
    }
    mount_->overlays = overlays;
    if (!mods.empty()) {
        // Texture replacement packs come with the renderer; none is loaded yet.
        std::cout << "mods=" << mods.size() << " disc_folders=" << overlays.size() << " texture_replacements=0\n";
        not_built("texture replacement packs", "mod textures folders are not read");
    }
}

// The bindings file beside the settings file (config/controls.ini of the
// content root unless --settings-file names another folder): one file is
// read at start and written by the settings menu.
void BootSession::prepare_controls() {
    // Read from the preferences, so configure_preferences must have run before.
    const fs::path &controls = EncorePreferences::controls;
    std::error_code ignored;
    // symlink_status looks at the link itself, so a link whose target is missing counts as present
    // and no template is written in its place.
    if (fs::symlink_status(controls, ignored).type() == fs::file_type::not_found) {
        fs::create_directories(controls.parent_path(), ignored);
        write_controls_template_if_missing(controls);
    }
    // A problem in the bindings file is printed and the start goes on; unlike a malformed
    // environment value, it does not end the run.
    for (const std::string &problem : ButtonMap::instance().load(controls)) {
        std::cout << "controls_ini_problem=" << problem << "\n";
    }
    // A run with a game window polls the pads and keeps the key latch from
    // here on; the pad source takes the latch once the window is open.
    if (options_.window) {
        input_ = std::make_unique<NativeInput>();
        input_->start();
    }
}

// Refuses combinations of options that cannot work together before the executable is hashed and
// the services are built.
void BootSession::check_replay_and_capture_conditions() {
    if (!options_.input_replay.empty() && !options_.window && !options_.bootstrap) {
        throw std::runtime_error("Controller replay requires a running guest (--window or --bootstrap)");
    }
    if (!options_.audio_anchored_input_replay.empty() && options_.input_replay.empty()) {
        throw std::runtime_error("Audio-anchored input requires a menu replay (--input-replay)");
    }
    if (!options_.input_replay.empty() && options_.interactive) {
        std::cout << "synthetic_input_window=1 (test replay; hardware input ignored)\n";
    }
    // Does not arise in an interactive run, where open_interactive_log has already filled in a
    // path.
    if (options_.capture_interval_us != 0 && options_.capture_frame.empty()) {
        throw std::runtime_error("Periodic captures require --capture-frame path");
    }
}

// The generated code fits only the executable it was built from, so the file's digest is compared
// before anything is loaded. The position of the matching digest also settles the edition printed
// in the banner.
void BootSession::check_executable() {
    digest_ = strata::sha256_file(mount_->root / kExecutable);
    // Indexed with the same i as the profile's digests, so both arrays must keep the same length
    // and order.
    static constexpr const char *kEditions[] = {"ja", "en"};
    for (std::size_t i = 0; i < build_.profile.digests.size(); ++i) {
        if (!build_.profile.digests[i].empty() && build_.profile.digests[i] == digest_) profile_id_ = kEditions[i];
        if (!profile_id_.empty()) return;
    }
    throw std::runtime_error("Wrong ELF: rebuild generated code for this input");
}

// The runtime comes first because the loader writes the image into its memory. The image, module
// info and imports are then moved into members, where the later steps and the reports read them.
void BootSession::load_executable() {
    runtime_ = std::make_unique<strata::Runtime>(kGuestRamSize);
    strata::LoadedExecutable loaded =
        strata::load_executable(mount_->root / kExecutable, runtime_->memory(), kLoadBase);
    image_.emplace(std::move(loaded.image));
    module_info_ = std::move(loaded.module_info);
    imports_ = std::move(loaded.imports);
    // A relocation left unapplied would leave a wrong address in the image, so a single one ends
    // the start.
    if (loaded.relocations.unsupported != 0 || loaded.relocations.invalid != 0) {
        throw std::runtime_error("Unresolved ELF relocations");
    }
}

// The test for missing module info here is what lets build_services and prepare_cpu_context read
// module_info_ without one of their own. The step must stay ahead of both.
void BootSession::check_module() {
    if (!module_info_ || module_info_->name != build_.profile.module_name) {
        throw std::runtime_error("Wrong module-info");
    }
    if (imports_.size() != build_.profile.import_count) throw std::runtime_error("Wrong import table");
}

// A build without generated code passes a null pointer, and then only the sentinel is registered.
void BootSession::register_code() {
    if (build_.register_generated_functions != nullptr) build_.register_generated_functions(*runtime_);
    // prepare_cpu_context puts this address in the return register, so a return from the module's
    // entry function lands in guest_return instead of at an address with no code.
    runtime_->register_function(kThreadReturnSentinel, &guest_return, "bootstrap return sentinel");
}

void BootSession::compute_arena_bounds() {
    arena_lower_bound_ = arena_start_after(*image_, kLoadBase);
    // build_services reads this option without a test, so it must hold a value by then. A count
    // given by option is kept.
    if (!options_.raster_threads) options_.raster_threads = default_raster_threads();
}

// The option ends the start here, before the services and their display are made.
void BootSession::refuse_vulkan() {
    if (options_.vulkan) throw std::runtime_error("This build does not include the native Vulkan clear backend");
}

// Reads module_info_, image_ and the raster thread count as present, which steps 16, 17 and 19 see
// to. The thread count is held within 1 to 16: 0 becomes 1 and 64 becomes 16.
void BootSession::build_services() {
    services_ = std::make_unique<BootstrapServices>(
        *runtime_, module_info_->gp, arena_lower_bound_, *image_, *mount_, options_.window, options_.userdata,
        options_.persistent_texture_cache, std::clamp(*options_.raster_threads, 1u, 16u));
    // One settings file for the whole run: the services' own reads follow
    // --settings-file too.
    services_->settings_file = options_.settings_file;
    // The settings menu's open flag holds guest time still.
    services_->menu_open = &EncorePreferences::menu_open;
    // The heartbeat's progress lines and freeze check read the game window.
    services_->window_progress = window_progress_reader(services_->display);
    // Only a run with a game window has input_. The services keep a plain pointer into it, so
    // input_ must stay alive while the pads are read.
    if (input_) services_->pad_source.window_keys = &input_->keyboard;
}

// The option comes first, then the logic_fps setting, then 30. A setting counts only from 30 to
// 240, so 20 or 500 leaves 30 in place, just as text that is no number does.
void BootSession::set_logic_rate() {
    logic_fps_ = 30;
    if (options_.logic_fps) {
        logic_fps_ = *options_.logic_fps;
    } else if (const auto value = read_port_setting(services_->port_settings_file(), "logic_fps")) {
        try {
            const std::uint32_t rate = parse_decimal_u32(*value);
            if (rate >= 30 && rate <= 240) logic_fps_ = rate;
        } catch (const std::exception &) {
            // A malformed value keeps 30.
        }
    }
    services_->logic_rate.fps = logic_fps_;
    services_->logic_rate.fixed_step = options_.logic_fixed_step;
    services_->display.apply_logic_rate(logic_fps_, services_->now_us());
    // The period is in whole microseconds: 60 gives 1000000 / 60 = 16666. The game's own rate of
    // 30 sets 0 instead of 33333, so no override is in force.
    services_->controls.period_override = logic_fps_ == 30 ? 0 : 1000000 / logic_fps_;
    std::cout << "native_logic_fps=" << logic_fps_ << " original=" << (logic_fps_ == 30 ? 1 : 0) << "\n";
    std::cout << "persistent_texture_cache=" << (options_.persistent_texture_cache ? 1 : 0)
              << " (experimental; whole-game speed benefit unverified)\n";
}

// The system-call log writes to the log file's stream in an interactive run and to std::cout
// otherwise. It gets a pointer, so log_ must outlive its last line.
void BootSession::attach_system_call_log() {
    services_->diagnostics.set_output(options_.interactive ? static_cast<std::ostream *>(&log_) : &std::cout);
    services_->diagnostics.set_trace(options_.trace_hle);
    if (!options_.profile_render.empty()) not_built("renderer profile", "the profile file is written empty");
    // The same option makes write_profiles save the samples at the end.
    services_->profile_frames = !options_.profile_frames.empty();
    // The same path that write_full_failure_note uses, so both kinds of report end up in one
    // place.
    if (options_.interactive) services_->freeze_report_path = options_.root / kFailureNoteName;
}

void BootSession::start_online() {
    if (environment_set("ORV_ONLINE_HOST") || environment_set("ORV_ONLINE_JOIN")) {
        not_built("online play", "ORV_ONLINE_HOST and ORV_ONLINE_JOIN are ignored");
    }
}

void BootSession::report_rich_presence() {
    // The presence client is never started in this build; its keys are read
    // only to be handed to it.
    (void)read_port_setting(services_->port_settings_file(), "discord");
    (void)read_port_setting(services_->port_settings_file(), "discord_client_id");
    std::cout << "discord_presence=off\n";
}

// Copies the options over even where nothing acts on them yet. The note is added only when an
// option asks for a dump, a capture or a trace; a time range or vertex minimum alone adds none.
void BootSession::hand_diagnostics() {
    services_->stop_after_visible_frame = options_.stop_after_visible_frame;
    services_->trace_render = options_.trace_render;
    services_->draw_dump_start_us = options_.dump_draws_from_us;
    services_->draw_dump_end_us = options_.dump_draws_to_us;
    services_->capture_3d_min_vertices = options_.capture_3d_min_vertices;
    services_->max_runtime_us = options_.max_runtime_us;
    if (!options_.dump_draws.empty() || !options_.capture_small_quad.empty() || !options_.capture_3d_draw.empty() ||
        options_.trace_render) {
        not_built("renderer", "draw dumps, draw captures and render traces record nothing");
    }
}

void BootSession::arm_result_screen() {
    services_->result_stop_delay_us = options_.result_stop_delay_us;
    if (options_.result_stop_delay_us != 0) not_built("result-screen stop", "--stop-on-result never fires");
}

void BootSession::hand_captures() {
    services_->capture_path = options_.capture_frame;
    services_->capture_interval_us = options_.capture_interval_us;
}

// The replays live in the services' pad source, so this comes after build_services. An anchored
// replay is never loaded alone, since step 14 has refused that case.
void BootSession::load_replays() {
    PadSourceState &pad = services_->pad_source;
    if (!options_.input_replay.empty()) {
        pad.input_replay.load(options_.input_replay);
        std::cout << "synthetic_controller_replay=" << options_.input_replay.string()
                  << " (hardware input unverified)\n";
    }
    if (!options_.audio_anchored_input_replay.empty()) {
        pad.anchored_replay.load(options_.audio_anchored_input_replay);
        std::cout << "synthetic_audio_anchored_replay=" << options_.audio_anchored_input_replay.string()
                  << " channel=" << options_.input_anchor_channel
                  << " (timing hypotheses, hardware input unverified)\n";
    }
    // Set with or without a replay, and in both places, so the pad source and the services agree
    // on the channel.
    pad.anchor_channel = options_.input_anchor_channel;
    services_->audio_anchored_channel = options_.input_anchor_channel;
}

// The environment wins over the settings file. A malformed setting counts as 0 here, while a
// malformed environment value has already ended the start in parse_options.
void BootSession::apply_input_offset() {
    if (!input_offset_applies_) return;
    std::int64_t offset_ms = 0;
    if (input_offset_env_ms_) {
        offset_ms = *input_offset_env_ms_;
    } else if (const auto value = read_port_setting(services_->port_settings_file(), "input_offset_ms")) {
        offset_ms = parse_offset_ms(*value).value_or(0);
    }
    // Two's complement: the sampling subtracts it from each sample's time.
    services_->controls.input_offset = static_cast<std::uint64_t>(offset_ms * 1000);
    std::cout << "input_offset_ms=" << offset_ms << "\n";
}

// Publishes the services through a plain pointer while the session goes on owning them, so the
// pointer is good only for the session's lifetime. It is set before the hooks are installed and
// before guest code runs.
void BootSession::activate_services() {
    active_services = services_.get();
    install_write_watch(); // diagnostics
}

// Without --bootstrap none of this happens: no services, no profiler and no hooks, even if a
// sample profile was asked for.
void BootSession::install_services() {
    if (!options_.bootstrap) return;
    services_->install();
    if (!options_.sample_profile.empty()) {
        // Sampling profiler: samples only inside the --sample-window-ms window,
        // timed from its creation. No render thread runs: the main thread is profiled.
        const auto created = std::chrono::steady_clock::now();
        const std::uint64_t from = options_.sample_window_start_ms;
        const std::uint64_t to = options_.sample_window_end_ms;
        // The start time and limits are captured by value because the profiler keeps the function
        // after this method has returned.
        profiler_ = std::make_unique<NativeSamplingProfiler>(platform::current_thread_id(), [created, from, to] {
            const auto elapsed = std::chrono::steady_clock::now() - created;
            const auto ms =
                static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
            // The end is not included: a window from 1000 to 5000 takes samples from 1000 up to
            // 4999 ms.
            return ms >= from && ms < to;
        });
    }
    strata::set_runtime_post_import_hook(&post_import_hook);
    strata::set_runtime_starvation_hook(&starvation_hook, kStarvationInterval);
}

// Sets the registers the module's entry function starts with and places its argument, the boot
// path, in guest memory. Runs after the image is loaded, because the global pointer comes from the
// module info.
void BootSession::prepare_cpu_context() {
    strata::AllegrexContext &cpu = runtime_->cpu();
    // Clears everything first, so the assignments below must stay after it.
    cpu = strata::AllegrexContext{};
    cpu.vfpu_ctrl[strata::AllegrexContext::kVfpuSourcePrefix] = 0xE4;
    cpu.vfpu_ctrl[strata::AllegrexContext::kVfpuTargetPrefix] = 0xE4;
    cpu.vfpu_ctrl[strata::AllegrexContext::kVfpuCondition] = 0x3F;
    cpu.vfpu_ctrl[7] = 0x7772CEAB;
    for (std::uint32_t i = 8; i < 16; ++i) cpu.vfpu_ctrl[i] = 0x3F800000u;
    // Adds to the values the loop above has just stored, so it must follow it. Registers 8 to 11
    // become 0x3F800001, 0x3F800002, 0x3F800004 and 0x3F800008, while 12 to 15 keep 0x3F800000.
    for (std::uint32_t i = 0; i < 4; ++i) cpu.vfpu_ctrl[8 + i] |= 1u << i;
    // In the MIPS convention registers 28, 29 and 31 are the global pointer, the stack pointer and
    // the return address.
    cpu.gpr[28] = module_info_->gp;
    cpu.gpr[29] = kInitialStackPointer;
    cpu.gpr[31] = kThreadReturnSentinel;
    const std::string_view boot_path(kBootPath);
    const std::uint32_t at = kInitialStackPointer - 256;
    for (std::size_t i = 0; i < boot_path.size(); ++i) {
        runtime_->memory().store8(at + static_cast<std::uint32_t>(i), static_cast<std::uint8_t>(boot_path[i]));
    }
    runtime_->memory().store8(at + static_cast<std::uint32_t>(boot_path.size()), 0);
    // The first two arguments are the size and the address of the path. The size counts the
    // closing zero: a path of 10 characters gives 11.
    cpu.gpr[4] = static_cast<std::uint32_t>(boot_path.size() + 1);
    cpu.gpr[5] = at;
}

// Comes last in start, so the list at its end holds the notes of all the steps before it. The two
// data lists are resolved after apply_mods has set the overlays.
void BootSession::print_banner() {
    std::cout << "Native AOT bootstrap diagnostic; playable_port=false\n";
    std::cout << "language=" << mount_->language_id << "\n";
    std::cout << "std=" << mount_->resolve(kDataList).string() << "\n";
    std::cout << "sound=" << mount_->resolve(kSoundList).string() << "\n";
    std::cout << "ELF_SHA256=" << digest_ << "\n";
    std::cout << "ELF_PROFILE=" << profile_id_ << "\n";
    std::cout << "entry=" << strata::hex32(image_->runtime_entry(kLoadBase)) << "\n";
    std::cout << "imports=" << imports_.size() << "\n";
    for (const std::string &line : not_built_) std::cout << "not_built_yet=" << line << "\n";
}

// ---- runs ---------------------------------------------------------------------

void BootSession::run_from(std::uint32_t pc) {
    // An exception skips the caller's after_run and its print of the collected calls, so they are
    // printed here before it travels on to boot_main. Without this the calls that led up to the
    // failure would be lost.
    try {
        runtime_->run(pc, options_.max_dispatches);
    } catch (...) {
        std::cout.flush();
        print_collected_calls(std::cout, services_->diagnostics.kept(), services_->diagnostics.dropped());
        throw;
    }
}

// Called after the module's run and after the worker's, with different keys, so the two stops can
// be told apart in one log.
void BootSession::after_run(const char *stop_key, const char *pc_key) {
    const strata::AllegrexContext &cpu = runtime_->cpu();
    print_import_report(std::cout, runtime_->stop_reason(), cpu, runtime_->memory(), imports_);
    std::cout << stop_key << runtime_->stop_reason() << "\n";
    std::cout << pc_key << strata::hex32(cpu.pc) << "\n";
}

// Runs the module's entry first. A worker follows only with --bootstrap and only if that entry
// returned; a stop in the middle of it leaves no worker to run, and the program goes on to the
// report.
void BootSession::run() {
    strata::set_runtime_thread_identity(1, "module_start");
    run_from(image_->runtime_entry(kLoadBase));
    after_run("module_stop=", "PC=");
    print_collected_calls(std::cout, services_->diagnostics.kept(), services_->diagnostics.dropped());
    if (options_.bootstrap && services_->module_start_returned) {
        std::cout << "module_return_value=" << services_->module_start_result << "\n";
        // The note is about the game's own thread: only a worker run that
        // ended unexpectedly leaves one.
        if (run_first_worker() && options_.interactive && !expected_end()) write_full_failure_note();
    }
}

// The first guest thread, in identity order, that is ready and not suspended
// runs as the worker.
bool BootSession::run_first_worker() {
    for (auto &[uid, thread] : services_->threads) {
        // The loop only searches: the first thread that passes this test is run and the method
        // returns, so a second one is not started from here.
        if (!thread.ready || thread.suspended) continue;
        std::cout << "Running native worker uid=" << uid << " name=" << thread.name << "\n";
        // Taken off the ready state and named as the running thread before its code starts, so the
        // services see it as running from its first instruction.
        thread.ready = false;
        services_->running_uid = uid;
        services_->slice_start_us = services_->now_us();
        // The thread's saved registers replace those that the module's run left in the CPU, so
        // this must come before run_from.
        runtime_->cpu() = thread.context;
        strata::set_runtime_thread_identity(static_cast<std::int32_t>(uid), thread.name);
        run_from(thread.entry);
        after_run("worker_stop=", "worker_PC=");
        print_collected_calls(std::cout, services_->diagnostics.kept(), services_->diagnostics.dropped());
        return true;
    }
    // No thread could run, and the caller then writes no failure note.
    return false;
}

// Compares the whole text, so these strings must stay equal to the reasons the runtime is stopped
// with. Otherwise closing the window would leave a failure note.
bool BootSession::expected_end() const {
    const std::string &reason = runtime_->stop_reason();
    return reason == "Native game window closed" || reason == "Result screen reached";
}

// Must run right after the worker stops, while the runtime still holds its stop reason, thread and
// registers.
void BootSession::write_full_failure_note() {
    FullFailureNote note;
    note.when = local_time_now();
    note.reason = runtime_->stop_reason();
    note.thread = strata::runtime_thread_uid();
    // Borrowed, not copied, so the note is formatted below before anything can change the
    // registers.
    note.cpu = &runtime_->cpu();
    note.imports = imports_;
    note.recent_calls = services_->diagnostics.recent(150);
    const fs::path path = options_.root / kFailureNoteName;
    // The path is printed only when the note was written.
    if (write_failure_note(path, format_full_failure_note(note))) {
        std::cout << "failure_report=" << path.string() << "\n";
    }
}

// Prints the totals, saves the last frame, holds the window if asked and only then writes the
// trace and profile files. They therefore appear after the hold has ended.
void BootSession::report() {
    std::cout << "native_elapsed_ms=" << elapsed_us() / 1000 << "\n";
    std::cout << "interrupt_suspend_calls=" << services_->interrupt_suspend_calls << "\n";
    std::cout << "interrupt_resume_calls=" << services_->interrupt_resume_calls << "\n";
    std::vector<SampledPrefixCount> counts;
    // The same index selects a prefix and its two counters.
    for (std::size_t i = 0; i < DiagnosticCalls::sampled_prefixes.size(); ++i) {
        counts.push_back({DiagnosticCalls::sampled_prefixes[i], services_->diagnostics.observed(i),
                          services_->diagnostics.omitted(i)});
    }
    print_hle_diagnostics(std::cout, counts);
    print_watch_report(std::cout); // diagnostics
    orv_counter_summary(std::cout);
    orv_step_summary(std::cout);
    print_thread_reports();
    // Brings the display up to date before the frame is saved.
    services_->display.update(elapsed_us());
    if (!options_.capture_frame.empty()) {
        services_->display.save_bitmap(options_.capture_frame, true);
        std::cout << "frame_capture=" << options_.capture_frame.string() << "\n";
    }
    hold_after_run();
    if (!options_.trace_frames.empty()) {
        std::vector<FrameTraceRecord> records;
        for (const BootstrapServices::SchedulerTraceRecord &record : services_->scheduler_trace) {
            // Cut to whole milliseconds: 1999 microseconds are written as 1.
            records.push_back({record.time_us / 1000, record.kind, record.value});
        }
        std::ofstream(options_.trace_frames, std::ios::binary | std::ios::trunc) << frame_trace_text(records);
    }
    // Tests the object and not the option, because install_services makes no profiler without
    // --bootstrap.
    if (profiler_) { // sampling profiler
        profiler_->write(options_.sample_profile);
        std::cout << "sample_profile=" << options_.sample_profile.string() << "\n";
    }
    if (options_.verify_render_frames) {
        std::cout << "native_private_frame_replay_verified=" << services_->frame_replay_verified
                  << " rejected=" << services_->frame_replay_rejected << "\n";
    }
    write_profiles();
    pc_trace::report(std::cout); // diagnostics
}

void BootSession::print_thread_reports() {
    std::cout << "native_masked_context_switches=" << services_->masked_switches << "\n";
    for (const std::string &transition : services_->interrupt_transitions) {
        std::cout << "native_interrupt_transition " << transition << "\n";
    }
    // Must come before the loop, which prints the time each thread has run.
    services_->account_running();
    for (const auto &[uid, thread] : services_->threads) {
        std::cout << "native_task uid=" << uid << " name=" << thread.name << " priority=" << thread.priority
                  << " ready=" << (thread.ready ? 1 : 0) << " finished=" << (thread.terminated ? 1 : 0)
                  << " wait=" << static_cast<std::uint32_t>(thread.wait_kind) << " wait_id=" << thread.wait_object
                  << " pc=" << strata::hex32(thread.context.pc) << " ra=" << strata::hex32(thread.context.gpr[31])
                  << " runtime_us=" << thread.run_us << "\n";
    }
    for (const auto &[uid, mutex] : services_->kernel_mutexes.mutexes) {
        // Only mutexes still held are listed, since those are what a waiting thread may be stuck
        // on.
        if (mutex.lock_count == 0) continue;
        // Keeps its default values when no lock site was recorded for the mutex.
        BootstrapServices::LockSite site;
        if (const auto found = services_->mutex_lock_sites.find(uid); found != services_->mutex_lock_sites.end()) {
            site = found->second;
        }
        std::cout << "native_mutex uid=" << uid << " name=" << mutex.name
                  << " count=" << static_cast<std::int32_t>(mutex.lock_count)
                  << " owner=" << static_cast<std::int32_t>(mutex.owner)
                  << " locked_by=" << static_cast<std::int32_t>(site.thread) << " ra=" << strata::hex32(site.ra)
                  << " pc=" << strata::hex32(site.pc) << " at_us=" << site.time_us
                  << " callback_depth=" << site.callback_depth << " interrupts=" << (site.interrupts_enabled ? 1 : 0)
                  << "\n";
    }
}

// Keeps the program open for hold_ms after the guest has stopped; 0 skips it. Without a window
// nothing can end the hold early, and it lasts the full time.
void BootSession::hold_after_run() {
    if (options_.hold_ms == 0) return;
    std::cout << "diagnostic_hold_ms=" << options_.hold_ms << " (guest execution is stopped)" << std::endl;
    // The window keeps painting the last frame; closing it ends the hold.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.hold_ms);
    const NativeDisplay &display = services_->display;
    while (std::chrono::steady_clock::now() < until && !(display.window && display.window->closed.load())) {
        services_->display.update(elapsed_us());
        // A pause of 16 ms gives about 60 updates a second and keeps the loop from taking a whole
        // processor core.
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
}

void BootSession::write_profiles() {
    if (!options_.profile_render.empty()) {
        std::ofstream file(options_.profile_render, std::ios::binary | std::ios::trunc);
        file << empty_render_profile_json();
        // Closed before the test because buffered data may reach the disk only now: a full disk
        // shows as a failure here and would be missed by an earlier test. A file that could not be
        // opened fails the same test.
        file.close();
        if (!file) throw std::runtime_error("Cannot save renderer profile");
    }
    if (!options_.profile_frames.empty()) {
        std::ofstream file(options_.profile_frames, std::ios::binary | std::ios::trunc);
        std::vector<FrameProfileSample> samples;
        for (const BootstrapServices::FrameSample &sample : services_->frame_samples) {
            // The order must match the column names that frame_profile_json writes, since the
            // numbers carry no names of their own.
            samples.push_back({sample.time_us, sample.submitted_frames, sample.render_2d_us, sample.render_3d_us,
                               sample.main_thread_cycles, sample.gpu_collect_wait_us});
        }
        file << frame_profile_json(samples);
        file.close();
        if (!file) throw std::runtime_error("Cannot save frame profile");
    }
}

// ---- main ---------------------------------------------------------------------

int boot_main(std::span<const std::string> arguments, const fs::path &program, const BootProgram &build) {
    // The session lives inside the try, so it is already destroyed when the handler runs. The
    // handler therefore works from the arguments and the exception's text alone and writes the
    // short note, not the full one.
    try {
        BootSession session(build, arguments, program);
        session.start();
        session.run();
        session.report();
        // A run that got as far as its report ends with 2 and a caught exception with 1, so a
        // script must not wait for 0.
        return 2;
    } catch (const std::exception &error) {
        std::cerr << "Diagnostic failed: " << error.what() << "\n";
        // Searches the raw arguments, since the exception may have come from parsing them.
        if (std::find(arguments.begin(), arguments.end(), "--window") != arguments.end()) {
            std::error_code ignored;
            // Goes to the working directory, because the content root may not be known when the
            // start fails.
            write_failure_note(fs::current_path(ignored) / kFailureNoteName,
                               format_short_failure_note(local_time_now(), error.what()));
        }
        return 1;
    }
}

} // namespace orv
