#pragma once
// The host's power status, from SDL's power information (which reads the
// kernel's power-supply records; no SDL subsystem needs to be started). A
// state the host cannot tell counts as mains power without a battery: a
// missing answer never ends the run.

#include <optional>

namespace orv::platform {

struct PowerStatus {
    bool on_mains = true;
    bool has_battery = false;
    // Below a third of its charge (the host's "low" and "critical" levels).
    bool battery_low = false;
    std::optional<int> battery_percent; // 0..100 when the host knows it
};

PowerStatus query_power_status();

} // namespace orv::platform
