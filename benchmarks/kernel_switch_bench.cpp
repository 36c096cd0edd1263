// Cost of the scheduler's hot paths beside a plain indirect call measured in
// the same run: a thread switch (a yield system call: save, heartbeat, pick,
// load, identity), and a blocking wait that another thread ends (a semaphore
// wait that parks the caller and a signal that wakes it and preempts back:
// two switches and a wake per iteration). Both go through the runtime's
// import binding as a guest call does, on the host clock.

#include <benchmark/benchmark.h>

#include <memory>

#include "host/kernel/bootstrap_services.hpp"
#include "strata/elf_image.hpp"
#include "tests/host/kernel/content_root.hpp"
#include "tests/host/kernel/test_kernel_library.hpp"

namespace {

using namespace orv;
using namespace orv::test;

struct Machine {
    strata::Runtime runtime{0x2000000};
    strata::Elf32Image image = strata::Elf32Image::from_file(ENCORE_SAMPLE_ELF);
    orv::test::ContentRoot content;
    std::unique_ptr<BootstrapServices> services;

    Machine() {
        image.load_and_relocate(runtime.memory(), BootstrapServices::kLoadBase);
        services =
            std::make_unique<BootstrapServices>(runtime, 0, arena_start_after(image, BootstrapServices::kLoadBase),
                                                image, content.mount, false, std::filesystem::path(), false, 1);
        active_services = services.get();
        register_test_library(*services);
    }
    ~Machine() { strata::set_runtime_thread_identity(1, "module_start"); }

    void call(TestCall which, std::uint32_t a0 = 0, std::uint32_t a1 = 0) {
        strata::AllegrexContext &ctx = runtime.cpu();
        ctx.gpr[4] = a0;
        ctx.gpr[5] = a1;
        runtime.invoke_import_cached(which, kTestLibrary, which, ctx);
    }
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

void BM_ThreadSwitchByYield(benchmark::State &state) {
    Machine m;
    start_test_thread(*m.services, 0x08900000, 0, 0x20, "a");
    start_test_thread(*m.services, 0x08900100, 0, 0x20, "b");
    load_first_worker(*m.services);
    for (auto _ : state) {
        m.call(kYield); // the other thread's context is live afterwards
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ThreadSwitchByYield);

void BM_BlockingWaitWokenByAnotherThread(benchmark::State &state) {
    Machine m;
    const std::uint32_t sema = create_test_semaphore(*m.services, 0, 1, 0);
    start_test_thread(*m.services, 0x08900000, 0, 0x10, "waiter");
    start_test_thread(*m.services, 0x08900100, 0, 0x20, "signaller");
    load_first_worker(*m.services);
    for (auto _ : state) {
        m.call(kWaitSema, sema, 1);   // the waiter parks; the signaller runs
        m.call(kSignalSema, sema, 1); // the waiter wakes and preempts it
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BlockingWaitWokenByAnotherThread);

} // namespace

BENCHMARK_MAIN();
