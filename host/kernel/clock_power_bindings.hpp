#pragma once
// The registrations of the clock, power, headphone, language and
// system-parameter functions (ClockPowerHandlers) on the service object: one
// body for all of them, whose registration value is the function's NID.

#include "host/kernel/kernel_handlers.hpp"

namespace orv {

KernelHandler clock_power_call;

} // namespace orv
