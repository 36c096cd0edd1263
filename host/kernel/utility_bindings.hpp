#pragma once
// The registrations of the sceUtility dialogs and module calls
// (UtilityDialogs) on the service object: one body for all of them, whose
// registration value is the function's NID.

#include "host/kernel/kernel_handlers.hpp"

namespace orv {

KernelHandler utility_call;

} // namespace orv
