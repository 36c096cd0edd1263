#pragma once
// Scripted guests: thread bodies made of host functions registered at guest
// addresses, one step per address, run by the real dispatch loop. A step
// marks the trace, or calls the test system library through an import stub
// that behaves like a generated import wrapper (it moves the PC to the return
// address only when no thread switch happened inside the call), or returns
// from the thread's entry (to the thread-return sentinel), or returns from a
// nested callback with a result, or spins on itself. All thread state lives in the guest context, so the
// scheduler's context switches are what keeps each body on its own step.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/host/kernel/kernel_fixture.hpp"
#include "tests/host/kernel/test_kernel_library.hpp"

namespace orv::test {

struct Step {
    enum Kind { Call, Mark, Return, CallbackReturn, Spin } kind = Mark;
    std::uint32_t call = kYield;
    std::uint32_t a0 = 0, a1 = 0, a2 = 0;
    std::string label;
    bool with_time = false;   // mark "@<guest time>"
    bool with_result = false; // mark " v0=<hex>"
};

inline Step call(std::uint32_t c, std::uint32_t a0 = 0, std::uint32_t a1 = 0, std::uint32_t a2 = 0) {
    return Step{Step::Call, c, a0, a1, a2, {}, false, false};
}
inline Step mark(std::string label, bool with_time = false, bool with_result = false) {
    return Step{Step::Mark, kYield, 0, 0, 0, std::move(label), with_time, with_result};
}
inline Step ret() { return Step{Step::Return, kYield, 0, 0, 0, {}, false, false}; }
// Returns from a nested callback (to its planted return address) with v0.
inline Step callback_ret(std::uint32_t v0) { return Step{Step::CallbackReturn, kYield, v0, 0, 0, {}, false, false}; }
// Runs itself again forever.
inline Step spin() { return Step{Step::Spin, kYield, 0, 0, 0, {}, false, false}; }

class ScriptedGuest {
public:
    static constexpr std::uint32_t kStubBase = 0x08A00000;
    static constexpr std::uint32_t kBodyBase = 0x08B00000;

    explicit ScriptedGuest(ScriptedClock *clock = nullptr);
    ~ScriptedGuest();

    // Places a body; returns its entry address.
    std::uint32_t body(std::vector<Step> steps);
    // Starts a thread running `steps`.
    std::uint32_t thread(std::uint32_t priority, std::vector<Step> steps, std::string name = "worker");
    // Gives the CPU to the first ready thread, as main does after the module
    // entry, and runs until the run stops. Returns the stop reason.
    std::string run(std::uint64_t budget = 100000);

    SampleRuntime sample;
    ScriptedClock own_clock;
    ScriptedClock *clock;
    std::unique_ptr<BootstrapServices> services;
    std::vector<std::string> trace;
    std::map<std::uint32_t, Step> steps;
    std::uint32_t next_body = kBodyBase;
};

} // namespace orv::test
