// sceCtrl: the handlers validate, hand over to the controller calls of the
// shell (host/shell/controller_calls.hpp) and carry out their outcome; the
// heartbeat serves the reads that had to block.
#include "host/kernel/bootstrap_services.hpp"
#include "host/kernel/kernel_handlers.hpp"
#include "host/shell/controller_calls.hpp"

namespace orv {

namespace {

// Built afresh for each call, so the window comes from pad_source as it stands now;
// display_set_mode can change it between two calls. The log callback refers to s, so the returned
// object must not outlive the service object.
ControllerCalls calls_of(BootstrapServices &s) {
    ControllerCalls calls(s.controls, s.ctrl_sampling_cycle, s.ctrl_sampling_mode,
                          [&s](const std::string &line) { s.log(line); });
    calls.window = s.pad_source.window;
    return calls;
}

} // namespace

void ctrl_set_sampling_cycle(BootstrapServices &s, strata::Runtime &, strata::AllegrexContext &ctx, std::uint32_t) {
    ctx.gpr[2] = calls_of(s).set_sampling_cycle(ctx.gpr[4], s.now_us());
}

void ctrl_set_sampling_mode(BootstrapServices &s, strata::Runtime &, strata::AllegrexContext &ctx, std::uint32_t) {
    ctx.gpr[2] = calls_of(s).set_sampling_mode(ctx.gpr[4]);
}

// The read can end in three ways: a result goes to gpr 2 at once, a stop ends the run, and a block
// parks the thread until pump_controls serves it.
void ctrl_read_buffer_positive(BootstrapServices &s, strata::Runtime &runtime, strata::AllegrexContext &ctx,
                               std::uint32_t) {
    const std::uint32_t destination = ctx.gpr[4];
    const std::uint32_t count = ctx.gpr[5];
    const CtrlOutcome outcome = calls_of(s).read_buffer_positive(runtime.memory(), destination, count, s.now_us());
    switch (outcome.kind) {
    case CtrlOutcome::Kind::result: ctx.gpr[2] = outcome.value; return;
    case CtrlOutcome::Kind::stop: runtime.stop(outcome.stop_reason); return;
    case CtrlOutcome::Kind::block:
        // The handler returns before there are samples, so the count and the destination travel
        // with the wait; pump_controls later uses them to deliver.
        s.block_wait(ctx, WaitKind::CtrlRead, 0, count, 0, destination, 0, outcome.timeout_us, false);
        return;
    }
}

void ctrl_peek_buffer_positive(BootstrapServices &s, strata::Runtime &runtime, strata::AllegrexContext &ctx,
                               std::uint32_t) {
    ctx.gpr[2] = calls_of(s).peek_buffer_positive(runtime.memory(), ctx.gpr[4], ctx.gpr[5], s.now_us());
}

// Serves at most one blocked reader per call: the one with the lowest sequence, so of sequences 7
// and 4 the thread with 4 goes first. Threads inside a callback are passed over and stay blocked.
void BootstrapServices::pump_controls() {
    if (controls.queue.empty()) return;
    Thread *reader = nullptr;
    for (auto &[uid, thread] : threads) {
        if (thread.wait_kind != WaitKind::CtrlRead || thread.in_callback) continue;
        if (reader == nullptr || thread.sequence < reader->sequence) reader = &thread;
    }
    if (reader == nullptr) return;
    // The samples are written before the wake, so the reader finds its buffer filled when it runs
    // again.
    const std::uint32_t delivered = calls_of(*this).deliver(runtime.memory(), reader->wait_out, reader->wait_value);
    wake(*reader, delivered);
}

} // namespace orv
