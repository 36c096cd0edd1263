/*
 * Asks SDL for the battery state and maps it onto a PowerStatus, whose defaults (mains, no
 * battery) stand unless SDL reports a battery.
 */
#include "host/platform/power.hpp"

#include <SDL.h>

namespace orv::platform {

namespace {

constexpr int kLowPercent = 33;

} // namespace

PowerStatus query_power_status() {
    int seconds = -1;
    int percent = -1;
    const SDL_PowerState state = SDL_GetPowerInfo(&seconds, &percent);
    PowerStatus status;
    switch (state) {
    case SDL_POWERSTATE_ON_BATTERY:
        status.on_mains = false;
        status.has_battery = true;
        break;
    case SDL_POWERSTATE_CHARGING:
    case SDL_POWERSTATE_CHARGED: status.has_battery = true; break;
    case SDL_POWERSTATE_NO_BATTERY:
    case SDL_POWERSTATE_UNKNOWN:
    default: break;
    }
    // SDL gives -1 for an unknown charge, which leaves battery_percent empty and battery_low
    // false. A charge of 32 is low, 33 is not.
    if (status.has_battery && percent >= 0 && percent <= 100) {
        status.battery_percent = percent;
        status.battery_low = percent < kLowPercent;
    }
    return status;
}

} // namespace orv::platform
