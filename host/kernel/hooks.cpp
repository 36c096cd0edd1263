// The scheduler's chances to run: the runtime calls these after system calls
// and at starvation boundaries; both may switch threads, which the runtime
// notices by the changed thread identity.
#include <algorithm>
#include <vector>

#include "host/kernel/bootstrap_services.hpp"

namespace orv {

namespace {

constexpr std::uint64_t kVisibleCheckIntervalUs = 100000;
constexpr std::size_t kVisiblePixels = 32;

// The game is past its start-up load: the savedata utility served a load
// (mode 0) that found data or none, and has shut down again.
bool savedata_load_settled(const NativeSavedata &savedata) {
    const std::uint32_t result = savedata.request_result();
    return savedata.active() && savedata.current_status() == NativeSavedata::idle && savedata.mode() == 0 &&
           (result == 0 || result == psp_savedata::kLoadNoData);
}

// --stop-after-visible-frame: stops once the displayed frame has 32 pixels
// that are not black (alpha aside), looking at most every 100 ms.
void visible_frame_checkpoint(BootstrapServices &services) {
    if (!services.stop_after_visible_frame || services.runtime.stopped() || services.draw_pixels == 0 ||
        !savedata_load_settled(services.savedata)) {
        return;
    }
    const std::uint64_t now = services.now_us();
    if (now < services.next_visible_check_us) {
        return;
    }
    services.next_visible_check_us = now + kVisibleCheckIntervalUs;
    std::vector<std::uint32_t> pixels;
    services.display.pixels_into(services.display.current, pixels);
    const auto visible = static_cast<std::size_t>(
        std::count_if(pixels.begin(), pixels.end(), [](std::uint32_t pixel) { return (pixel & 0xFFFFFFu) != 0; }));
    if (visible >= kVisiblePixels) {
        services.log("OriginalVisibleFrame nonblack_pixels=" + std::to_string(visible));
        services.runtime.stop("Diagnostic original visible frame checkpoint");
    }
}

} // namespace

void post_import_hook(strata::Runtime &, strata::AllegrexContext &ctx) {
    BootstrapServices *services = active_services;
    if (services == nullptr) {
        return;
    }
    services->record_interrupt_snapshot(ctx, BootstrapServices::InterruptObservation::AfterImport);
    if (services->callback_depth != 0) {
        return;
    }
    services->dispatch_waiting_callbacks(ctx, true, false);
    services->pump_timeouts(ctx);
    services->pump_ge_interrupts(ctx);
    services->maybe_preempt(ctx, true);
    visible_frame_checkpoint(*services);
}

void starvation_hook(strata::Runtime &, strata::AllegrexContext &ctx) {
    BootstrapServices *services = active_services;
    if (services == nullptr || services->callback_depth != 0) {
        return;
    }
    services->dispatch_waiting_callbacks(ctx, false, false);
    services->pump_timeouts(ctx);
    services->pump_graphics(ctx);
    services->maybe_preempt(ctx, false);
}

} // namespace orv
