#pragma once
// The service object of the bundled sample, installed as main installs it,
// for the tests that reach the content handlers through its registrations.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "host/kernel/bootstrap_services.hpp"
#include "tests/host/kernel/kernel_fixture.hpp"

namespace orv::test {

class ServicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        services = sample.make_services(&clock);
        active_services = services.get();
        services->install();
    }
    // Calls the import with `args` in gpr 4 onwards; the run must go on.
    std::uint32_t call(const char *library, std::uint32_t nid, std::vector<std::uint32_t> args) {
        strata::AllegrexContext ctx{};
        for (std::size_t i = 0; i < args.size(); ++i) ctx.gpr[4 + i] = args[i];
        sample.runtime.invoke_import(library, nid, ctx);
        EXPECT_FALSE(sample.runtime.stopped()) << sample.runtime.stop_reason();
        return ctx.gpr[2];
    }

    SampleRuntime sample;
    ScriptedClock clock;
    std::unique_ptr<BootstrapServices> services;
};

} // namespace orv::test
