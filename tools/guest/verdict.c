/* The verdict thread of the guest test programs (checks.h). */
#include "checks.h"

#if defined(ENCORE_GUEST_PSP)

typedef int (*ThreadEntry)(u32 length, void *arguments);
int sceKernelCreateThread(const char *name, ThreadEntry entry, int priority, int stack_size, u32 attr, void *option);
int sceKernelStartThread(int uid, u32 length, void *arguments);
int sceKernelWaitThreadEnd(int uid, u32 *timeout);

/* Returns the word it was started with, so the reported value becomes the thread's exit status. */
static int report_entry(u32 length, void *arguments) {
    (void)length;
    return (int)*(const u32 *)arguments;
}

int verdict_thread_create(int priority) {
    return sceKernelCreateThread("verdict", report_entry, priority, 0x1000, 0, 0);
}

/* Waits for the thread to end before returning, because the same uid is started again for the next
   value. */
static void report(int verdict_uid, u32 value) {
    sceKernelStartThread(verdict_uid, sizeof value, &value);
    sceKernelWaitThreadEnd(verdict_uid, 0);
}

void verdict_report(int verdict_uid) {
    const u32 verdict = checks_verdict();
    report(verdict_uid, verdict);
    /* A pass runs the thread once; any other verdict runs it three times, in the order verdict,
       observed, expected. */
    if (verdict != PASSED) {
        report(verdict_uid, checks_first_observed());
        report(verdict_uid, checks_first_expected());
    }
}

#else
/* ISO C requires a translation unit to contain at least one declaration. */
typedef int verdict_unused;
#endif
