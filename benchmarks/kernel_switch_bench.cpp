// Cost of the scheduler's hot paths beside a plain indirect call measured in
// the same run: a thread switch (the yielding thread saved and queued behind
// its peer, the heartbeat, the pick, the other context loaded, the identity
// changed) and a blocking wait that another thread ends (a semaphore wait
// that parks the caller and a signal that wakes it and preempts back: two
// switches and a wake per iteration). The scheduler runs on the host clock,
// as in a game run; no guest code runs, so the threads need no stacks.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

#include "host/kernel/bootstrap_services.hpp"
#include "strata/elf_image.hpp"
#include "tests/host/kernel/content_root.hpp"

namespace {

using namespace orv;

struct Machine {
    orv::test::ContentRoot content; // the Japanese disc tree's marker and the memory stick
    strata::Runtime runtime{0x2000000};
    strata::Elf32Image image = strata::Elf32Image::from_file(ENCORE_SAMPLE_ELF);
    std::unique_ptr<BootstrapServices> services;

    Machine() {
        image.load_and_relocate(runtime.memory(), BootstrapServices::kLoadBase);
        services =
            std::make_unique<BootstrapServices>(runtime, 0, arena_start_after(image, BootstrapServices::kLoadBase),
                                                image, content.mount, false, std::filesystem::path(), false, 1);
    }
    ~Machine() {
        services.reset();
        strata::set_runtime_thread_identity(1, "module_start");
    }

    // A started thread, ready; the first one made gets the CPU.
    void thread(std::uint32_t priority, const char *name) {
        const std::uint32_t uid = services->next_object_uid++;
        Thread &t = services->threads[uid];
        t.uid = uid;
        t.priority = priority;
        t.name = name;
        t.started = true;
        t.context = runtime.cpu();
        if (services->running_uid == 0) {
            services->running_uid = uid;
            strata::set_runtime_thread_identity(static_cast<std::int32_t>(uid), name);
        } else {
            t.ready = true;
            t.sequence = ++services->wait_sequence;
        }
    }
    Thread &running() { return services->threads.at(static_cast<std::uint32_t>(strata::runtime_thread_uid())); }
};

void body(strata::Runtime &, strata::AllegrexContext &ctx) { ctx.gpr[2] += 1; }

void BM_PlainIndirectCall(benchmark::State &state) {
    Machine m;
    void (*volatile target)(strata::Runtime &, strata::AllegrexContext &) = &body;
    for (auto _ : state) {
        target(m.runtime, m.runtime.cpu());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainIndirectCall);

void BM_ThreadSwitch(benchmark::State &state) {
    Machine m;
    m.thread(0x20, "a");
    m.thread(0x20, "b");
    strata::AllegrexContext &ctx = m.runtime.cpu();
    for (auto _ : state) {
        Thread &self = m.running();
        self.context = ctx;
        self.ready = true;
        self.sequence = ++m.services->wait_sequence;
        m.services->dispatch_next(ctx); // the other thread's context is live afterwards
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ThreadSwitch);

void BM_BlockingWaitWokenByAnotherThread(benchmark::State &state) {
    Machine m;
    constexpr std::uint32_t kSema = 100;
    m.services->kernel_signals.semaphores[kSema] = Semaphore{kSema, "bench", 0, 0, 1};
    m.thread(0x10, "waiter");
    m.thread(0x20, "signaller");
    strata::AllegrexContext &ctx = m.runtime.cpu();
    for (auto _ : state) {
        // The waiter parks; the signaller runs, signals, and the waiter takes over.
        m.services->block_wait(ctx, WaitKind::Semaphore, kSema, 1, 0, 0, 0, 0, false);
        m.services->kernel_signals.semaphores[kSema].count += 1;
        m.services->wake_waiters(WaitKind::Semaphore, kSema);
        m.services->maybe_preempt(ctx, true);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BlockingWaitWokenByAnotherThread);

} // namespace

BENCHMARK_MAIN();
