/* Guest program of the guest arena: its module entry runs the arena phase
   (kernel_arena.c) on the fresh arena and returns 0x600D when every check
   held, else 0xBAD00000 + the number of the first check that failed. The
   native and qemu builds have no system to ask and return 0x600D. */
#include "harness.h"
#include "kernel_phases.h"

int guest_main(void) {
#if defined(ENCORE_GUEST_PSP)
    arena_phase(1);
    return (int)checks_verdict();
#else
    return (int)PASSED;
#endif
}
