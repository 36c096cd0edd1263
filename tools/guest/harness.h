/* Shared entry of the guest test programs: one C source builds as a PSP module,
   as a native x86-64 program and as a static mipsel Linux program for qemu.
   The program defines `int guest_main(void)`, which computes a 32-bit result.
   - Native and qemu builds print "result=0x%08X\n" and exit 0.
   - The PSP build's module_start (crt0.S) calls encore_module_main, which stores
     the result in the global `harness_result` and returns it in v0.
   Include this header from exactly one source file of a program. The build
   defines ENCORE_GUEST_PSP, ENCORE_GUEST_NATIVE or ENCORE_GUEST_QEMU. */
#ifndef ENCORE_GUEST_HARNESS_H
#define ENCORE_GUEST_HARNESS_H

int guest_main(void);

#if defined(ENCORE_GUEST_PSP)

volatile unsigned int harness_result;

int encore_module_main(int args, void *argp);
int encore_module_main(int args, void *argp) {
    (void)args;
    (void)argp;
    harness_result = (unsigned int)guest_main();
    return (int)harness_result;
}

#else

#include <stdio.h>

int main(void) {
    printf("result=0x%08X\n", (unsigned int)guest_main());
    return 0;
}

#endif

#endif
