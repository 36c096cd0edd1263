// encore_boot with a live pad: the start-up and runs of encore_boot's own main
// (host/shell/boot_probe.cpp) around the build's profile and generated code,
// after an SDL virtual DualShock 4 was attached on the UI thread, holding
// cross and start with the left stick full left. Takes encore_boot's
// arguments and returns its exit code; 3 when no virtual pad could be made.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host/platform/pads.hpp"
#include "host/platform/window.hpp"
#include "host/shell/boot_session.hpp"
#include "host/shell/pad_reports.hpp"

namespace strata {
void register_generated_functions(Runtime &runtime);
}

namespace orv {
BuildProfile build_profile(); // written by the build
}

int main(int argc, char **argv) {
    std::optional<orv::platform::VirtualPad> pad;
    orv::platform::UiThread &ui = orv::platform::UiThread::instance();
    ui.call([&pad] {
        pad.emplace(true, 0x054C, 0x05C4);
        pad->set_button(static_cast<int>(orv::PadButton::south), true);
        pad->set_button(static_cast<int>(orv::PadButton::start), true);
        pad->set_axis(0, -32768);
    });
    if (!pad->attached()) {
        std::fprintf(stderr, "no virtual pad\n");
        return 3;
    }
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    const orv::BootProgram build{orv::build_profile(), &strata::register_generated_functions};
    const int code = orv::boot_main(arguments, std::filesystem::path(argc > 0 ? argv[0] : ""), build);
    ui.call([&pad] { pad.reset(); });
    return code;
}
