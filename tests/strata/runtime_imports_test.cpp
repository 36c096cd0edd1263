// System-function binding through an import wrapper of the generated form:
// handlers, the slot cache, missing imports, the post-import hook, thread
// switches inside a handler and native fast paths.

#include <gtest/gtest.h>

#include "tests/strata/runtime_test_support.hpp"

namespace strata {
namespace {

// Follows a guest call into a system function. call_stub sets the return address and jumps to a
// stub, the loop dispatches the import wrapper found there, and the wrapper calls the handler and
// then decides whether to go back to the caller. after_return and other_thread stop with texts of
// their own, so the stop reason tells which way control went.
constexpr std::uint32_t kCaller = 0x08804000u;
constexpr std::uint32_t kReturn = 0x08804008u;
constexpr std::uint32_t kStub = 0x08B0DBECu;
constexpr std::uint32_t kOtherThreadPc = 0x08900000u;

// The wrappers exactly as the generator writes them.
static void import_0(Runtime &rt, AllegrexContext &ctx) {
    // Token, pc and return address are read before the handler runs, because a handler can load
    // another thread's registers into ctx.
    const RuntimeExecutionContextToken caller_context = capture_runtime_execution_context();
    const std::uint32_t import_pc = ctx.pc;
    const std::uint32_t return_address = ctx.gpr[31];
    rt.invoke_import_cached(0u, "InterruptManager", 0xCA04A2B9u, ctx);
    // The pc is changed only if nothing else has claimed it. After a stop it must stay at the
    // stub, after a switch it belongs to another thread, and a moved pc is the handler's own
    // choice.
    if (!rt.stopped() && runtime_execution_context_matches(caller_context) && ctx.pc == import_pc)
        ctx.pc = return_address;
}

// Needs a slot number of its own: once a slot is bound, the library and id passed with it are
// ignored.
static void import_1(Runtime &rt, AllegrexContext &ctx) {
    const RuntimeExecutionContextToken caller_context = capture_runtime_execution_context();
    const std::uint32_t import_pc = ctx.pc;
    const std::uint32_t return_address = ctx.gpr[31];
    rt.invoke_import_cached(1u, "ThreadManForUser", 0x446D8DE6u, ctx);
    if (!rt.stopped() && runtime_execution_context_matches(caller_context) && ctx.pc == import_pc)
        ctx.pc = return_address;
}

std::uint32_t g_stub = kStub;
int g_post_imports = 0;
int g_returned = 0;

// Acts as a guest call instruction: register 31 gets the return address, then the pc goes to the
// stub.
void call_stub(Runtime &, AllegrexContext &ctx) {
    ctx.gpr[31] = kReturn;
    ctx.pc = g_stub;
}
void after_return(Runtime &rt, AllegrexContext &) {
    ++g_returned;
    rt.stop("returned to caller");
}
void other_thread(Runtime &rt, AllegrexContext &) { rt.stop("other thread ran"); }
void post_import(Runtime &, AllegrexContext &) { ++g_post_imports; }

class RuntimeImports : public testing_support::RuntimeTest {
protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        g_stub = kStub;
        g_post_imports = 0;
        g_returned = 0;
        runtime().register_function(kCaller, &call_stub, "caller");
        runtime().register_function(kReturn, &after_return, "after");
        runtime().register_function(kOtherThreadPc, &other_thread, "other");
        runtime().register_function(kStub, &import_0, "InterruptManager::0xCA04A2B9");
        runtime().register_function(kStub + 8, &import_1, "ThreadManForUser::0x446D8DE6");
        // The count shows handlers that ran to their end; a missing or stopping handler leaves it
        // at 0.
        set_runtime_post_import_hook(&post_import);
    }
};

// Three dispatches are needed: caller, stub and return address. The handler leaves the pc alone,
// so the wrapper's write of the return address is what leads back.
TEST_F(RuntimeImports, WrapperReachesTheHandlerAndReturnsToTheCaller) {
    runtime().register_hle("InterruptManager", 0xCA04A2B9u,
                           [](Runtime &, AllegrexContext &ctx) { ctx.gpr[2] = 0x1234; });
    runtime().run(kCaller, 10);
    EXPECT_EQ(runtime().stop_reason(), "returned to caller");
    EXPECT_EQ(ctx().gpr[2], 0x1234u);
    EXPECT_EQ(g_returned, 1);
    EXPECT_EQ(g_post_imports, 1);
}

TEST_F(RuntimeImports, MissingHandlerStopsWithTheImportsNameAndLeavesThePcAtTheStub) {
    struct Case {
        std::uint32_t stub;
        const char *reason;
    };
    const Case cases[] = {
        {kStub, "Missing HLE import InterruptManager::0xCA04A2B9"},
        {kStub + 8, "Missing HLE import ThreadManForUser::sceKernelCreateThread"},
    };
    for (const Case &c : cases) {
        g_stub = c.stub;
        // The second attempt shows that a failed lookup gives the same text again and leaves no
        // half-bound slot.
        for (int attempt = 0; attempt < 2; ++attempt) {
            runtime().run(kCaller, 10);
            EXPECT_EQ(runtime().stop_reason(), c.reason);
            EXPECT_EQ(ctx().pc, c.stub);
        }
    }
    EXPECT_EQ(g_post_imports, 0);
    // The slot stayed unbound: a handler registered now is found.
    runtime().register_hle("ThreadManForUser", 0x446D8DE6u, [](Runtime &, AllegrexContext &) {});
    // g_stub still holds the last row's stub, so this run reaches the handler registered just
    // above.
    runtime().run(kCaller, 10);
    EXPECT_EQ(runtime().stop_reason(), "returned to caller");
}

// The first call binds slot 5. A later registration of the same pair must still take effect
// through that slot, or a replaced handler would go on being called.
TEST_F(RuntimeImports, ReRegistrationReachesAnAlreadyBoundSlot) {
    runtime().register_hle("lib", 1, [](Runtime &, AllegrexContext &ctx) { ctx.gpr[2] = 1; });
    runtime().invoke_import_cached(5, "lib", 1, ctx());
    EXPECT_EQ(ctx().gpr[2], 1u);
    runtime().register_hle("lib", 1, [](Runtime &, AllegrexContext &ctx) { ctx.gpr[2] = 2; });
    // The cached slot is used without looking at the pair.
    runtime().invoke_import_cached(5, "not looked at", 99, ctx());
    EXPECT_EQ(ctx().gpr[2], 2u);
    EXPECT_EQ(runtime().import_cache_size(), 256u);
    // The table starts at 256 slots and grows to fit the index: slot 300 needs 301.
    runtime().invoke_import_cached(300, "lib", 1, ctx());
    EXPECT_EQ(runtime().import_cache_size(), 301u);
}

TEST_F(RuntimeImports, HandlerThatStopsIsNotFollowedByThePostImportHook) {
    runtime().register_hle("InterruptManager", 0xCA04A2B9u,
                           [](Runtime &rt, AllegrexContext &) { rt.stop("ENCORE requested ExitGame"); });
    runtime().run(kCaller, 10);
    EXPECT_EQ(runtime().stop_reason(), "ENCORE requested ExitGame");
    EXPECT_EQ(ctx().pc, kStub);
    EXPECT_EQ(g_post_imports, 0);
}

// The identity goes from 1 to 2, so the token no longer matches and the wrapper leaves the pc
// alone. Register 31 still holds kReturn, and writing it would send the new thread into the old
// caller, which g_returned at 0 rules out.
TEST_F(RuntimeImports, ThreadSwitchInsideTheHandlerContinuesAtTheNewThreadsPc) {
    set_runtime_thread_identity(1, "module_start");
    runtime().register_hle("InterruptManager", 0xCA04A2B9u, [](Runtime &, AllegrexContext &ctx) {
        // Block the caller, switch back and forth: the generation still moved.
        set_runtime_thread_identity(2, "worker");
        ctx.pc = kOtherThreadPc;
    });
    runtime().run(kCaller, 10);
    EXPECT_EQ(runtime().stop_reason(), "other thread ran");
    EXPECT_EQ(g_returned, 0);
}

TEST_F(RuntimeImports, NativeFastPathRunsTheReplacementOrTheTranslatedFunction) {
    int replaced = 0;
    // A lambda without captures can use a static but not a local variable, hence this pointer to
    // replaced.
    static int *counter = nullptr;
    counter = &replaced;
    ctx().pc = kReturn;
    // 0x48804008 is the uncached mirror of 0x08804008, so a registration under it must serve calls
    // to kReturn.
    runtime().register_native_fast_path(0x48804008u, [](Runtime &, AllegrexContext &) { ++*counter; });
    runtime().invoke_native_fast_path(kReturn, ctx());
    EXPECT_EQ(replaced, 1);
    // A null replacement removes the fast path, and the next call runs after_return, the function
    // registered at that address.
    runtime().register_native_fast_path(kReturn, nullptr);
    runtime().invoke_native_fast_path(kReturn, ctx());
    EXPECT_EQ(g_returned, 1);

    // With neither a replacement nor a function at the address, the call throws instead of setting
    // a stop reason.
    ctx().pc = 0x08A00000u;
    try {
        runtime().invoke_native_fast_path(0x08A00000u, ctx());
        FAIL() << "expected an error";
    } catch (const Error &error) {
        EXPECT_STREQ(error.what(), "Missing AOT function for native fast path 0x08A00000");
    }
}

// The key has a single colon, unlike the double one in the stop reasons.
TEST(RuntimeHleKey, IsLibraryColonHexNid) { EXPECT_EQ(Runtime::hle_key("sceCtrl", 0x1F803938u), "sceCtrl:0x1F803938"); }

} // namespace
} // namespace strata
