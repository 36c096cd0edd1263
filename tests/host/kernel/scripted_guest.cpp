/*
 * Runs guest threads whose instructions are host functions, each registered at its own guest
 * address. The dispatch loop enters a step through the PC, the step is looked up by that PC, and
 * it then sets the next PC itself. Calls go through a stub address that leads into the test
 * library. Because the callbacks are plain functions, they reach the steps, trace and services
 * through one global pointer, so one guest can be active at a time.
 */
#include "tests/host/kernel/scripted_guest.hpp"

#include "strata/hex.hpp"

namespace orv::test {

namespace {

ScriptedGuest *g_guest = nullptr;

void run_step(strata::Runtime &, strata::AllegrexContext &ctx) {
    const Step &step = g_guest->steps.at(ctx.pc);
    switch (step.kind) {
    case Step::Mark: {
        std::string text = step.label;
        if (step.with_time) {
            text += "@" + std::to_string(g_guest->services->now_us());
        }
        if (step.with_result) {
            text += " v0=" + strata::hex32(ctx.gpr[2]);
        }
        g_guest->trace.push_back(std::move(text));
        ctx.pc += 8;
        break;
    }
    case Step::Call:
        ctx.gpr[4] = step.a0;
        ctx.gpr[5] = step.a1;
        ctx.gpr[6] = step.a2;
        // The return address is the next step, 8 bytes on; a Return step must therefore not rely
        // on ra.
        ctx.gpr[31] = ctx.pc + 8;
        ctx.pc = ScriptedGuest::kStubBase + 8 * step.call;
        break;
    case Step::Return:
        // A body's calls clobber ra; its epilogue has the entry's ra back,
        // which for a thread is the return sentinel.
        ctx.pc = kThreadReturnSentinel;
        break;
    case Step::CallbackReturn:
        ctx.gpr[2] = step.a0;
        ctx.pc = kCallbackReturnAddress;
        break;
    // The PC stays put, so the step repeats until a switch or the budget ends it.
    case Step::Spin: break;
    }
}

// The shape of a generated import wrapper.
void run_stub(strata::Runtime &rt, strata::AllegrexContext &ctx) {
    // Undoes the address formula of the Call step: 0x08A00070 gives call 14.
    const std::uint32_t call = (ctx.pc - ScriptedGuest::kStubBase) / 8;
    const strata::RuntimeExecutionContextToken caller_context = strata::capture_runtime_execution_context();
    const std::uint32_t import_pc = ctx.pc;
    const std::uint32_t return_address = ctx.gpr[31];
    rt.invoke_import_cached(call, kTestLibrary, call, ctx);
    // After a switch, ctx belongs to another thread, and writing the PC here would send that
    // thread to the wrong step.
    if (!rt.stopped() && strata::runtime_execution_context_matches(caller_context) && ctx.pc == import_pc) {
        ctx.pc = return_address;
    }
}

} // namespace

ScriptedGuest::ScriptedGuest(ScriptedClock *given) : clock(given != nullptr ? given : &own_clock) {
    g_guest = this;
    services = sample.make_services(clock);
    active_services = services.get();
    register_test_library(*services);
    sample.runtime.register_function(kThreadReturnSentinel, &guest_return, "bootstrap return sentinel");
    for (std::uint32_t call = kYield; call <= kLastTestCall; ++call) {
        const std::uint32_t stub = kStubBase + 8 * call;
        sample.runtime.register_function(stub, &run_stub, "KernelTest stub");
        services->import_stub_addresses.insert(stub);
    }
    strata::set_runtime_thread_identity(static_cast<std::int32_t>(kBootThreadUid), "module_start");
}

ScriptedGuest::~ScriptedGuest() {
    // Teardown comes before g_guest is cleared and while the sample runtime still exists.
    services.reset();
    g_guest = nullptr;
}

std::uint32_t ScriptedGuest::body(std::vector<Step> body_steps) {
    const std::uint32_t entry = next_body;
    for (Step &step : body_steps) {
        sample.runtime.register_function(next_body, &run_step, "script step");
        steps[next_body] = std::move(step);
        next_body += 8;
    }
    // Leaves a gap, so running past a body's last step does not enter the next body.
    next_body += 0x100;
    return entry;
}

std::uint32_t ScriptedGuest::thread(std::uint32_t priority, std::vector<Step> body_steps, std::string name) {
    return start_test_thread(*services, body(std::move(body_steps)), 0, priority, std::move(name));
}

std::string ScriptedGuest::run(std::uint64_t budget) {
    if (!load_first_worker(*services)) {
        return "no worker";
    }
    sample.runtime.run(sample.runtime.cpu().pc, budget);
    return sample.runtime.stop_reason();
}

} // namespace orv::test
