// Construction, teardown and install of the service object.
#include "host/kernel/bootstrap_services.hpp"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "host/kernel/registration_table.hpp"
#include "strata/hex.hpp"

namespace orv {

// The instance `guest_return` hands returning guest code to. While it is null, a return just stops
// the runtime.
BootstrapServices *active_services = nullptr;

namespace {

// Steady time serves elapsed time and system time the calendar. The timer is borrowed, so it must
// outlive this clock.
class HostKernelClock final : public KernelClock {
public:
    explicit HostKernelClock(platform::WaitTimer &timer) : timer_(timer) {}
    std::chrono::steady_clock::time_point steady_now() override { return std::chrono::steady_clock::now(); }
    std::int64_t system_now_us() override {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
    void wait_for(std::uint64_t microseconds) override { timer_.wait_for(microseconds); }

private:
    platform::WaitTimer &timer_;
};

std::uint32_t limit_raster_workers(std::uint32_t count) { return count < 1 ? 1 : count > 16 ? 16 : count; }

// A clock given by the caller stays the caller's: null comes back here, the constructor uses the
// given pointer, and it must stay valid as long as the services do.
std::unique_ptr<KernelClock> host_clock_unless(KernelClock *given, platform::WaitTimer &timer) {
    if (given != nullptr) {
        return nullptr;
    }
    return std::make_unique<HostKernelClock>(timer);
}

} // namespace

// Members are initialised in their declared order, not in the order of this list.
// `scheduler_timer` and `host_clock_` must therefore be declared before `clock_`, that before
// `time_origin`, and `memory_stick_` before `files`, because each initialiser reads the earlier
// ones.
BootstrapServices::BootstrapServices(strata::Runtime &runtime_, std::uint32_t module_gp_, std::uint32_t arena_start,
                                     const strata::Elf32Image &image_, const ContentMount &content_, bool window,
                                     std::filesystem::path memory_stick, bool persistent_texture_cache,
                                     std::uint32_t raster_workers, KernelClock *clock)
    : trace_members(std::getenv("ORV_TRACE_MEMBERS") != nullptr), runtime(runtime_), module_gp(module_gp_),
      guest_arena(arena_start, kArenaEnd), host_clock_(host_clock_unless(clock, scheduler_timer)),
      clock_(clock != nullptr ? clock : host_clock_.get()), time_origin(clock_->steady_now()),
      kernel_lw_mutexes(runtime_.memory()), image(image_), content(content_), memory_stick_(std::move(memory_stick)),
      window_(window), persistent_texture_cache_(persistent_texture_cache),
      raster_workers_(limit_raster_workers(raster_workers)), files(content_, memory_stick_),
      savedata(runtime_.memory(), files), display(runtime_.memory(), window) {
    // Moves system time from the 1970 epoch to the earlier one the guest calendar counts from. The
    // sign is checked before the cast, since a negative value would wrap to a huge unsigned time.
    const std::int64_t wall = clock_->system_now_us() + kMicrosecondsBefore1970;
    if (wall < 0) {
        throw std::out_of_range("Calendar before PSP epoch");
    }
    wall_clock_origin_us = static_cast<std::uint64_t>(wall);
    files.log = [this](const std::string &line) { log(line); };
    savedata.log = [this](const std::string &line) { log(line); };
    // Malformed autoplay numbers end the start here, not a sample mid-run.
    load_autoplay_environment(pad_source);
    pad_source.memory = &runtime.memory();
    pad_source.log = [this](const std::string &line) { log(line); };
    // The controls ask for a sample at a given time, and the callbacks set here capture `this`, so
    // the object must stay at its address while they can run.
    controls.timed_pad_source = [this](std::uint64_t time) { return host_pad_source(pad_source, time); };
    // Every sample's time travels with the next frame buffer set.
    pad_source.stamp_input_time = [this](std::uint64_t time) { display.input_time_us = time; };
}

BootstrapServices::~BootstrapServices() {
    strata::set_native_vram_access_hook(nullptr, nullptr, nullptr);
    // A port mapping in progress finishes before anything it might touch goes.
    if (online_worker.joinable()) {
        online_worker.join();
    }
    // The hooks and the global pointer reach this object; neither may outlive it.
    strata::set_runtime_post_import_hook(nullptr);
    strata::set_runtime_starvation_hook(nullptr, 0);
    // Another instance may have become the active one meanwhile; clearing the pointer without this
    // test would cut that one off from `guest_return`.
    if (active_services == this) {
        active_services = nullptr;
    }
}

std::filesystem::path BootstrapServices::port_settings_file() const {
    return settings_file.empty() ? content.root / "config" / "settings.ini" : settings_file;
}

// Picks a slot without reserving it: -1 finds the first entry that is 0, while an explicit index
// is only checked against the array's range, so an occupied slot is returned too. Errors share the
// return type with slots, so callers must tell them apart by value.
std::uint32_t BootstrapServices::power_callback_slot(std::int32_t requested) const {
    if (requested == -1) {
        for (std::uint32_t slot = 0; slot < power_callback_slots.size(); ++slot) {
            if (power_callback_slots[slot] == 0) {
                return slot;
            }
        }
        return kErrorNoFreeSlot;
    }
    if (requested < 0 || static_cast<std::size_t>(requested) >= power_callback_slots.size()) {
        return kErrorInvalidIndex;
    }
    return static_cast<std::uint32_t>(requested);
}

// Microseconds since construction, the origin being taken in the initialiser list. A negative
// difference gives 0 instead of wrapping.
std::uint64_t BootstrapServices::now_us() {
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(clock_->steady_now() - time_origin);
    return elapsed.count() > 0 ? static_cast<std::uint64_t>(elapsed.count()) : 0;
}

std::string BootstrapServices::guest_name(std::uint32_t address) const {
    std::string name;
    const strata::GuestMemory &memory = runtime.memory();
    // The terminator must be among the first 128 bytes, so the longest name has 127 characters. A
    // name without one throws instead of being cut short.
    for (std::uint32_t i = 0; i < 128; ++i) {
        const auto byte = static_cast<char>(memory.load8(address + i));
        if (byte == '\0') {
            return name;
        }
        name.push_back(byte);
    }
    throw std::runtime_error("Unterminated thread name");
}

// ---- install ---------------------------------------------------------------

namespace {

// The handlers keep pointers to `row` and to the services, not copies, so both must stay in place
// for as long as the runtime can call them. A row without a body still gets a handler, which stops
// the run with a text naming that row.
void register_row(BootstrapServices &services, strata::Runtime &runtime, const Registration &row,
                  std::map<std::uint32_t, std::uint64_t> *call_counts) {
    if (row.name != nullptr) {
        runtime.nids().add(row.library, row.nid, row.name);
    }
    const Registration *entry = &row;
    BootstrapServices *owner = &services;
    strata::HleHandler handler;
    if (row.body == nullptr) {
        handler = [entry](strata::Runtime &rt, strata::AllegrexContext &) { rt.stop(not_built_text(*entry)); };
    } else {
        handler = [entry, owner](strata::Runtime &rt, strata::AllegrexContext &ctx) {
            entry->body(*owner, rt, ctx, entry->value);
        };
    }
    // The counting wrapper takes over the finished handler, so calls to rows without a body are
    // counted too. The map is held by pointer and must outlive the handler.
    if (call_counts != nullptr) {
        // The movie library's calls are counted per NID before they run.
        handler = [call_counts, nid = row.nid, inner = std::move(handler)](strata::Runtime &rt,
                                                                           strata::AllegrexContext &ctx) {
            ++(*call_counts)[nid];
            inner(rt, ctx);
        };
    }
    runtime.register_hle(row.library, row.nid, std::move(handler));
}

} // namespace

// Steps are ranges of row numbers: up to the first limit is step 1, above it up to the second is
// step 2, and the rest is step 3. Each call walks the whole table, and repeating a step registers
// its rows again.
void BootstrapServices::install_step(int step) {
    for (const Registration &row : registration_table()) {
        const int row_step = row.number <= kLastMpegStepRegistration       ? 1
                             : row.number <= kLastServicesStepRegistration ? 2
                                                                           : 3;
        if (row_step == step) {
            register_row(*this, runtime, row, step == 1 ? &mpeg_call_counts : nullptr);
        }
    }
}

void BootstrapServices::install_encore_mpeg() { install_step(1); }

void BootstrapServices::install_encore_services() { install_step(2); }

// Runs the three steps in order. The completion event and the set of import stub addresses are in
// place before the step 3 rows are registered.
void BootstrapServices::install() {
    install_encore_mpeg();
    install_encore_services();
    log("SchedulerTimer high_resolution=" + std::to_string(scheduler_timer.high_resolution() ? 1 : 0));
    // A result other than 0 means the event was not created, and the install ends there with steps
    // 1 and 2 already registered.
    if (kernel_signals.create_event(kAudioCompletionEvent, "SceAudio", 0x201, 0) != 0) {
        throw std::runtime_error("Cannot create native audio completion event");
    }
    // Without module info there are no stubs to know (main refuses such an
    // executable before it gets here).
    if (const auto info = image.find_module_info(runtime.memory(), kLoadBase)) {
        for (const strata::PspImport &import : image.scan_imports(runtime.memory(), *info)) {
            import_stub_addresses.insert(import.stub_address);
        }
    }
    install_step(3);
}

// Finds the first 4 KiB boundary at or after the end of the loaded image. A highest segment at
// 0x08804000 with a memory size of 0x1234 ends at 0x08805234, which gives 0x08806000; an end
// already on a boundary stays. Without loadable segments the result is the load base, rounded up
// likewise.
std::uint32_t arena_start_after(const strata::Elf32Image &image, std::uint32_t load_base) {
    std::uint64_t end = load_base;
    const std::vector<std::uint32_t> addresses = image.segment_runtime_addresses(load_base);
    for (std::size_t i = 0; i < image.segments().size(); ++i) {
        const strata::ElfSegment &segment = image.segments()[i];
        if (segment.type == strata::kElfSegmentLoad) {
            // The memory size also covers zero-filled data that the file does not hold. Adding in
            // 64 bits keeps the sum from wrapping before the comparison.
            end = std::max<std::uint64_t>(end, static_cast<std::uint64_t>(addresses[i]) + segment.memsz);
        }
    }
    return static_cast<std::uint32_t>((end + 0xFFF) / 0x1000 * 0x1000);
}

// ---- the return sentinel ---------------------------------------------------

void guest_return(strata::Runtime &runtime, strata::AllegrexContext &ctx) {
    BootstrapServices *services = active_services;
    if (services == nullptr) {
        runtime.stop("Guest entry returned");
        return;
    }
    // The boot thread's return ends the run and leaves its result for the host to read. Other
    // threads end through `finish_worker`, and the run goes on from there. Register 2 is v0, where
    // MIPS functions return their value.
    if (strata::runtime_thread_uid() == static_cast<std::int32_t>(kBootThreadUid)) {
        services->module_start_returned = true;
        services->module_start_result = ctx.gpr[2];
        runtime.stop("module_start returned");
        return;
    }
    services->finish_worker(ctx, ctx.gpr[2], "ThreadReturned");
}

} // namespace orv
