#pragma once
// The registrations of the file and disc functions (FileHandlers) on the
// service object: one body for all of them, whose registration value is the
// function's NID (the three collecting NIDs carry theirs as the table says).

#include "host/kernel/kernel_handlers.hpp"

namespace orv {

KernelHandler file_call;

} // namespace orv
