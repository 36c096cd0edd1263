// Cost of the runtime's hot paths against a plain indirect C++ call measured in
// the same run: one dispatch-loop step, one chained call through a register
// target (unit-table lookup) and one direct chained call (entry id known).

#include <benchmark/benchmark.h>

#include "strata/runtime"

namespace {

using strata::AllegrexContext;
using strata::GuestMemory;
using strata::Runtime;

constexpr std::uint32_t kBase = 0x08804000u;

// The callees do a little guest work so every form calls the same body.
void body_entry(Runtime &, AllegrexContext &ctx, std::uint16_t, GuestMemory::AotFastView &) { ctx.gpr[2] += 1; }
void body_wrapper(Runtime &, AllegrexContext &ctx) { ctx.gpr[2] += 1; }
// A dispatched function that stays at its PC, so the loop dispatches it again.
void loop_body(Runtime &, AllegrexContext &ctx) { ctx.gpr[2] += 1; }

struct Fixture {
    Runtime rt{0x2000000u};
    Fixture() {
        rt.register_generated_unit(0, kBase, 0x4000, &body_wrapper, &body_entry);
        rt.register_function(kBase, &body_wrapper, "recomp_unit_0000");
        rt.register_function(kBase + 0x8000, &loop_body, "loop");
    }
};

void BM_PlainIndirectCall(benchmark::State &state) {
    Fixture f;
    void (*volatile target)(Runtime &, AllegrexContext &) = &body_wrapper;
    AllegrexContext &ctx = f.rt.cpu();
    for (auto _ : state) {
        target(f.rt, ctx);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_DispatchLoopStep(benchmark::State &state) {
    Fixture f;
    constexpr std::uint64_t kSteps = 1 << 16;
    for (auto _ : state) {
        f.rt.run(kBase + 0x8000, kSteps);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kSteps);
    state.counters["ns_per_step"] = benchmark::Counter(static_cast<double>(state.iterations() * kSteps),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_RegisterTargetChainedCall(benchmark::State &state) {
    Fixture f;
    AllegrexContext &ctx = f.rt.cpu();
    auto view = f.rt.memory().aot_fast_view();
    for (auto _ : state) {
        ctx.pc = kBase;
        benchmark::DoNotOptimize(f.rt.invoke_chained_call(ctx, &view));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_DirectChainedCall(benchmark::State &state) {
    Fixture f;
    AllegrexContext &ctx = f.rt.cpu();
    auto view = f.rt.memory().aot_fast_view();
    for (auto _ : state) {
        benchmark::DoNotOptimize(f.rt.invoke_chained_direct<&body_entry, 0u, 1u, kBase>(ctx, &view));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_PlainIndirectCall);
BENCHMARK(BM_DispatchLoopStep);
BENCHMARK(BM_RegisterTargetChainedCall);
BENCHMARK(BM_DirectChainedCall);

} // namespace

BENCHMARK_MAIN();
