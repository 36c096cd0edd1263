// libFuzzer target: arbitrary bytes as the host's input files (settings file,
// bindings file, controller replay, chart autoplay file) and as pad input
// reports. A refusal is a problem text or a std::runtime_error of the replay
// loader; anything else (a crash, another exception) is a finding.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include "host/shell/bindings.hpp"
#include "host/shell/controls.hpp"
#include "host/shell/pad_reports.hpp"
#include "host/shell/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("orv_fuzz_input_" + std::to_string(::getpid()) + ".txt");
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
    }
    (void)orv::read_port_setting(file, "ui_volume");
    orv::ButtonMap map;
    (void)map.load(file);
    (void)orv::read_binding(file, orv::InputStyle::xbox, "cross");
    try {
        orv::ControlReplay replay;
        replay.load(file);
    } catch (const std::runtime_error &) {
    }
    (void)orv::read_chart_file(file);

    const std::span<const std::uint8_t> report(data, size);
    (void)orv::parse_dualshock4(report);
    (void)orv::parse_dualsense(report);
    (void)orv::parse_switch_pro(report);
    return 0;
}
