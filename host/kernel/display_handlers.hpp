#pragma once
// Handler bodies of the display library (sceDisplay): the display mode, the
// frame buffer, the vertical-blank count and the three vertical-blank waits,
// the multi-vblank one being the game's per-frame heartbeat that applies the
// logic rate. Arguments in gpr 4..7, the result in gpr 2.

#include "host/kernel/kernel_handlers.hpp"

namespace orv {

KernelHandler display_set_mode;
KernelHandler display_set_frame_buffer;
KernelHandler display_vblank_count;
// Waits for the thread's next vertical blank; a thread up to 4 behind catches
// up one per call without waiting, one 5 or more behind resynchronises.
KernelHandler display_wait_vblank;
// Runs the thread's callbacks first and allows them while waiting.
KernelHandler display_wait_vblank_cb;
KernelHandler display_wait_vblank_multi_cb;

} // namespace orv
