/* Guest program of the kernel's synchronisation objects in the kernel test
   host. Its module entry runs the single-context phases from the boot
   context; when they held, it starts a director thread through the test
   host's KernelTest calls for the blocking phases, whose workers are
   KernelTest threads too. The module entry returns the verdict of the first
   part, the director finishes the run with the verdict of all. The native and
   qemu builds have no system to ask and return 0x600D. */
#include "harness.h"
#include "kernel_phases.h"

#if defined(ENCORE_GUEST_PSP)
int KernelTest_start(void (*entry)(u32), u32 argument, u32 priority);
void KernelTest_finish(u32 result);

int start_phase_worker(void (*entry)(u32), u32 argument, u32 priority) {
    return KernelTest_start(entry, argument, priority);
}

static void director(u32 argument) {
    (void)argument;
    sync_blocking_phases();
    KernelTest_finish(checks_verdict());
}
#endif

int guest_main(void) {
#if defined(ENCORE_GUEST_PSP)
    sync_phases();
    if (checks_verdict() == PASSED) KernelTest_start(director, 0, 0x20);
    return (int)checks_verdict();
#else
    return (int)PASSED;
#endif
}
