/* The kernel program: every phase of the kernel through the system calls the
   game uses, in one module. module_start creates the verdict thread (first,
   so that its uid is 2 whatever the phases create), checks a callback of the
   boot context, creates and starts the main thread and returns 0x600D; the
   main thread runs the phases in order: threads, sleep and suspension,
   callbacks (this file), the synchronisation objects from one thread and then
   with worker threads (kernel_sync.c), mailboxes (kernel_mailbox.c), the
   guest arena (kernel_arena.c) and the miscellaneous calls (kernel_misc.c).
   Every check goes to the results block (checks.h); at the end the
   verdict thread runs once with the verdict as its exit status (logged
   "ThreadReturned uid=2 status=..."): 0x600D, or 0xBAD00000 + the number of
   the first differing check, then twice more returning what that check saw
   and what it expected. Then the main thread asks for the exit of the game.
   No check depends on how fast the machine runs a thread: where a thread of
   worse priority must get to its wait, the main thread steps behind it.
   The native and qemu builds have no system and return 0x600D. */
#include "harness.h"
#include "kernel_phases.h"

#if defined(ENCORE_GUEST_PSP)
typedef int (*ThreadEntry)(u32 length, void *arguments);
typedef int (*CallbackEntry)(int count, int argument, void *common);

int sceKernelCreateThread(const char *name, ThreadEntry entry, int priority, int stack_size, u32 attr, void *option);
int sceKernelStartThread(int uid, u32 length, void *arguments);
int sceKernelExitThread(int status);
int sceKernelExitDeleteThread(int status);
int sceKernelTerminateThread(int uid);
int sceKernelTerminateDeleteThread(int uid);
int sceKernelDeleteThread(int uid);
int sceKernelDelayThread(u32 microseconds);
int sceKernelDelayThreadCB(u32 microseconds);
int sceKernelSleepThread(void);
int sceKernelSleepThreadCB(void);
int sceKernelWakeupThread(int uid);
int sceKernelWaitThreadEnd(int uid, u32 *timeout);
int sceKernelWaitThreadEndCB(int uid, u32 *timeout);
int sceKernelSuspendThread(int uid);
int sceKernelResumeThread(int uid);
int sceKernelChangeThreadPriority(int uid, int priority);
int sceKernelGetThreadCurrentPriority(void);
int sceKernelChangeCurrentThreadAttr(u32 clear, u32 set);
int sceKernelGetThreadId(void);
int sceKernelReferThreadStatus(int uid, void *record);
int sceKernelGetThreadExitStatus(int uid);
int sceKernelCreateCallback(const char *name, CallbackEntry entry, void *common);
int sceKernelDeleteCallback(int uid);
int sceKernelNotifyCallback(int uid, int argument);
int sceKernelCheckCallback(void);
u32 sceKernelGetSystemTimeLow(void);
int sceKernelRegisterExitCallback(int uid);
void sceKernelExitGame(void);

/* ---- PSP codes and shapes --------------------------------------------- */

#define ERROR_NOT_OTHER 0x80020197u
#define ERROR_NO_THREAD 0x80020198u
#define ERROR_DORMANT 0x800201A2u
#define ERROR_SUSPENDED 0x800201A3u
#define ERROR_NOT_DORMANT 0x800201A4u
#define ERROR_NOT_SUSPENDED 0x800201A5u
#define ERROR_TIMEOUT 0x800201A8u
#define ERROR_TERMINATED 0x800201ACu
#define ERROR_BAD_PRIORITY 0x80020193u
#define ERROR_BAD_ATTR 0x80020191u
#define ERROR_NO_CALLBACK 0x800201A1u
#define ERROR_BAD_CALLBACK_ENTRY 0x80020192u
#define ERROR_IN_CALLBACK 0x80020064u

#define MAIN_PRIORITY 0x20
#define LOW_PRIORITY 0x30
#define HIGH_PRIORITY 0x18
#define BEHIND_PRIORITY 0x6F
#define STACK 0x1000

typedef struct {
    u32 size;
    char name[32];
    u32 attr, status, entry, stack, stack_size, gp, initial_priority, priority, wait_type, wait_id, wakeup_count,
        exit_status, run_low, run_high, zero, preempt_count, wake_count;
} ThreadStatus;

static ThreadStatus status_of(int uid) {
    ThreadStatus record;
    record.size = sizeof record;
    record.status = 0xFFFFFFFFu;
    check((u32)sceKernelReferThreadStatus(uid, &record), 0);
    return record;
}

static int spawn(const char *name, ThreadEntry entry, int priority) {
    return sceKernelCreateThread(name, entry, priority, STACK, 0, 0);
}

static int main_uid;
static volatile u32 order;

/* Lets the ready threads of a better priority than BEHIND_PRIORITY run until
   each of them waits or ends: the main thread steps behind them and back. */
static void let_others_run(void) {
    check((u32)sceKernelChangeThreadPriority(0, BEHIND_PRIORITY), 0);
    check((u32)sceKernelChangeThreadPriority(0, MAIN_PRIORITY), 0);
}

/* ---- phase: thread life ------------------------------------------------ */

static volatile u32 seen_length, seen_first, seen_second, seen_aligned;

static int worker_entry(u32 length, void *arguments) {
    seen_length = length;
    seen_aligned = ((u32)arguments & 15u) == 0;
    if (length >= 8) {
        seen_first = ((const u32 *)arguments)[0];
        seen_second = ((const u32 *)arguments)[1];
    }
    return (int)(0x1234u + length);
}

static volatile u32 high_ran_at;

static int high_entry(u32 length, void *arguments) {
    (void)length;
    (void)arguments;
    high_ran_at = ++order;
    return 0;
}

static int sleeper_entry(u32 length, void *arguments) {
    (void)length;
    (void)arguments;
    sceKernelSleepThread();
    return 0;
}

static void phase_threads(void) {
    check((u32)sceKernelGetThreadId(), (u32)main_uid);
    check((u32)sceKernelGetThreadCurrentPriority(), MAIN_PRIORITY);

    const int worker = spawn("worker", worker_entry, LOW_PRIORITY);
    check((u32)worker, (u32)main_uid + 1u);
    check((u32)sceKernelGetThreadExitStatus(worker), ERROR_DORMANT);
    check((u32)sceKernelWaitThreadEnd(worker, 0), ERROR_DORMANT);
    ThreadStatus dormant = status_of(worker);
    check(dormant.size, 104);
    check(dormant.status, 16);
    check(dormant.stack_size, STACK);
    check(dormant.priority, LOW_PRIORITY);
    check(dormant.exit_status, ERROR_DORMANT);
    check((u32)dormant.name[0] << 8 | (u32)dormant.name[5] << 16 | (u32)dormant.name[6], 'w' << 8 | 'r' << 16);

    u32 arguments[2] = {0x11111111u, 0x22222222u};
    check((u32)sceKernelStartThread(worker, sizeof arguments, arguments), 0);
    check((u32)sceKernelStartThread(worker, 0, 0), ERROR_NOT_DORMANT);
    check((u32)sceKernelGetThreadExitStatus(worker), ERROR_NOT_DORMANT);
    check((u32)sceKernelDeleteThread(worker), ERROR_NOT_DORMANT);
    check(status_of(worker).status, 2); /* ready, waiting for the CPU */
    check(seen_length, 0);              /* lower priority: not run yet */
    check((u32)sceKernelWaitThreadEnd(worker, 0), 0x1234u + 8u);
    check(seen_length, 8);
    check(seen_first, 0x11111111u);
    check(seen_second, 0x22222222u);
    check(seen_aligned, 1);
    check((u32)sceKernelGetThreadExitStatus(worker), 0x1234u + 8u);

    /* A thread that ended starts again from its entry. */
    check((u32)sceKernelStartThread(worker, 0, 0), 0);
    check((u32)sceKernelDelayThread(1000), 0);
    /* The delay lets the worker run; on a loaded machine it may not have
       finished when the delay ends, so its end is awaited before looking. */
    check((u32)sceKernelWaitThreadEnd(worker, 0), 0x1234u);
    check(seen_length, 0);
    check((u32)sceKernelGetThreadExitStatus(worker), 0x1234u);
    check((u32)sceKernelDeleteThread(worker), 0);
    check((u32)sceKernelDeleteThread(worker), ERROR_NO_THREAD);
    check((u32)sceKernelGetThreadExitStatus(worker), ERROR_NO_THREAD);

    /* A better priority takes the CPU as soon as it is started. */
    const int high = spawn("high", high_entry, HIGH_PRIORITY);
    order = 0;
    check((u32)sceKernelStartThread(high, 0, 0), 0);
    const u32 after_start = ++order;
    check(high_ran_at, 1);
    check(after_start, 2);
    check((u32)sceKernelDeleteThread(high), 0);

    /* Delays last at least 200 us. */
    const u32 before = sceKernelGetSystemTimeLow();
    check((u32)sceKernelDelayThread(0), 0);
    check(sceKernelGetSystemTimeLow() - before >= 200u, 1);

    check((u32)sceKernelChangeThreadPriority(0, 0x28), 0);
    check((u32)sceKernelGetThreadCurrentPriority(), 0x28);
    check((u32)sceKernelChangeThreadPriority(0, 7), ERROR_BAD_PRIORITY);
    check((u32)sceKernelChangeThreadPriority(0, 120), ERROR_BAD_PRIORITY);
    check((u32)sceKernelChangeThreadPriority(0x7777, 0x20), ERROR_NO_THREAD);
    check((u32)sceKernelChangeThreadPriority(main_uid, MAIN_PRIORITY), 0);
    check((u32)sceKernelChangeCurrentThreadAttr(0, 0x4000), 0);
    check(status_of(0).attr & 0x4000u, 0x4000u);
    check((u32)sceKernelChangeCurrentThreadAttr(0x4000, 0), 0);
    check((u32)sceKernelChangeCurrentThreadAttr(0, 1), ERROR_BAD_ATTR);

    ThreadStatus self = status_of(0);
    check(self.status, 1); /* running */
    check(self.priority, MAIN_PRIORITY);
    check(self.initial_priority, MAIN_PRIORITY);
    check(self.wait_type, 0);
    check(self.name[0] == 'm' && self.name[3] == 'n' && self.name[4] == 0, 1);

    /* Terminate a waiting thread, then delete it. */
    const int sleeper = spawn("sleeper", sleeper_entry, LOW_PRIORITY);
    check((u32)sceKernelStartThread(sleeper, 0, 0), 0);
    let_others_run();
    ThreadStatus sleeping = status_of(sleeper);
    check(sleeping.status, 4);
    check(sleeping.wait_type, 1);
    check((u32)sceKernelTerminateThread(sleeper), 0);
    check((u32)sceKernelGetThreadExitStatus(sleeper), ERROR_TERMINATED);
    check((u32)sceKernelTerminateThread(sleeper), ERROR_DORMANT);
    check((u32)sceKernelTerminateDeleteThread(sleeper), 0);
    check((u32)sceKernelGetThreadExitStatus(sleeper), ERROR_NO_THREAD);

    /* Ids that do not name another thread. */
    check((u32)sceKernelTerminateThread(0), ERROR_NOT_OTHER);
    check((u32)sceKernelTerminateThread(main_uid), ERROR_NOT_OTHER);
    check((u32)sceKernelTerminateDeleteThread(main_uid), ERROR_NOT_OTHER);
    check((u32)sceKernelWakeupThread(0), ERROR_NOT_OTHER);
    check((u32)sceKernelWaitThreadEnd(main_uid, 0), ERROR_NOT_OTHER);
    check((u32)sceKernelDeleteThread(0), ERROR_NOT_DORMANT);
    check((u32)sceKernelDeleteThread(main_uid), ERROR_NOT_DORMANT);
    check((u32)sceKernelWakeupThread(0x7777), ERROR_NO_THREAD);
    check((u32)sceKernelSuspendThread(0x7777), ERROR_NO_THREAD);
    check((u32)sceKernelResumeThread(0), ERROR_NOT_SUSPENDED);
    check((u32)sceKernelGetThreadExitStatus(0), ERROR_NO_THREAD);
    check((u32)sceKernelReferThreadStatus(0x7777, &self), ERROR_NO_THREAD);
}

/* ---- phase: sleep, wake-up, suspension, ends ---------------------------- */

static volatile u32 steps;

static int napper_entry(u32 length, void *arguments) {
    (void)length;
    (void)arguments;
    /* Two wake-ups came before: two sleeps return at once, the third waits. */
    check((u32)sceKernelSleepThread(), 0);
    check((u32)sceKernelSleepThread(), 0);
    steps = 1;
    check((u32)sceKernelSleepThread(), 0);
    steps = 2;
    return 0x77;
}

static volatile u32 woken_done;

static int dreamer_entry(u32 length, void *arguments) {
    (void)length;
    (void)arguments;
    sceKernelSleepThread();
    woken_done = 1;
    return 0;
}

static int quitter_entry(u32 length, void *arguments) {
    (void)length;
    (void)arguments;
    sceKernelExitThread(0x55);
    return 0x99; /* never */
}

static int vanisher_entry(u32 length, void *arguments) {
    (void)length;
    (void)arguments;
    sceKernelExitDeleteThread(0x66);
    return 0x99; /* never */
}

static void phase_sleep(void) {
    const int napper = spawn("napper", napper_entry, LOW_PRIORITY);
    check((u32)sceKernelStartThread(napper, 0, 0), 0);
    check((u32)sceKernelWakeupThread(napper), 0);
    check((u32)sceKernelWakeupThread(napper), 0);
    check(status_of(napper).wakeup_count, 2);
    let_others_run();
    check(steps, 1);
    ThreadStatus napping = status_of(napper);
    check(napping.status, 4);
    check(napping.wait_type, 1);
    check(napping.wakeup_count, 0);
    check((u32)sceKernelWakeupThread(napper), 0);
    check((u32)sceKernelWaitThreadEnd(napper, 0), 0x77);
    check(steps, 2);
    check((u32)sceKernelWakeupThread(napper), ERROR_DORMANT);
    check((u32)sceKernelDeleteThread(napper), 0);

    /* A suspended thread keeps its wait and does not run after it ends. */
    const int dreamer = spawn("dreamer", dreamer_entry, LOW_PRIORITY);
    check((u32)sceKernelStartThread(dreamer, 0, 0), 0);
    let_others_run();
    check((u32)sceKernelSuspendThread(dreamer), 0);
    check((u32)sceKernelSuspendThread(dreamer), ERROR_SUSPENDED);
    ThreadStatus suspended = status_of(dreamer);
    check(suspended.status, 12);
    check(suspended.wait_type, 1);
    check((u32)sceKernelWakeupThread(dreamer), 0);
    check((u32)sceKernelDelayThread(1000), 0);
    check(woken_done, 0);
    check(status_of(dreamer).status, 8);
    check((u32)sceKernelResumeThread(dreamer), 0);
    check((u32)sceKernelResumeThread(dreamer), ERROR_NOT_SUSPENDED);
    check((u32)sceKernelWaitThreadEnd(dreamer, 0), 0);
    check(woken_done, 1);
    check((u32)sceKernelSuspendThread(dreamer), ERROR_DORMANT);
    check((u32)sceKernelDeleteThread(dreamer), 0);

    /* A wait for an end that times out leaves 0 in the timeout word. */
    const int sleeper = spawn("sleeper", sleeper_entry, LOW_PRIORITY);
    check((u32)sceKernelStartThread(sleeper, 0, 0), 0);
    u32 timeout = 500;
    check((u32)sceKernelWaitThreadEnd(sleeper, &timeout), ERROR_TIMEOUT);
    check(timeout, 0);
    check((u32)sceKernelTerminateDeleteThread(sleeper), 0);

    const int quitter = spawn("quitter", quitter_entry, LOW_PRIORITY);
    check((u32)sceKernelStartThread(quitter, 0, 0), 0);
    check((u32)sceKernelWaitThreadEnd(quitter, 0), 0x55);
    check((u32)sceKernelGetThreadExitStatus(quitter), 0x55);
    check((u32)sceKernelDeleteThread(quitter), 0);

    const int vanisher = spawn("vanisher", vanisher_entry, LOW_PRIORITY);
    check((u32)sceKernelStartThread(vanisher, 0, 0), 0);
    check((u32)sceKernelWaitThreadEnd(vanisher, 0), 0x66);
    check((u32)sceKernelGetThreadExitStatus(vanisher), ERROR_NO_THREAD);
}

/* ---- phase: callbacks --------------------------------------------------- */

static volatile u32 cb_runs, cb_count, cb_argument, cb_common, cb_thread, cb_check, cb_sleep;

static int counting_callback(int count, int argument, void *common) {
    ++cb_runs;
    cb_count = (u32)count;
    cb_argument = (u32)argument;
    cb_common = (u32)common;
    cb_thread = (u32)sceKernelGetThreadId();
    /* Inside a callback nothing may dispatch callbacks or sleep. */
    cb_check = (u32)sceKernelCheckCallback();
    cb_sleep = (u32)sceKernelSleepThread();
    return 0;
}

static volatile u32 once_runs;

static int once_callback(int count, int argument, void *common) {
    (void)count;
    (void)argument;
    (void)common;
    ++once_runs;
    return 1; /* deleted after this run */
}

static volatile int owner_callback;

static int owner_entry(u32 length, void *arguments) {
    (void)length;
    (void)arguments;
    owner_callback = sceKernelCreateCallback("owned", counting_callback, (void *)0x0E0E0E0Eu);
    check((u32)sceKernelSleepThreadCB(), 0);
    return 0x0E;
}

/* Filled by module_start: a callback of the boot context checked there. */
static volatile u32 boot_check, boot_runs, boot_thread;

static void phase_callbacks(void) {
    check(boot_check, 1);
    check(boot_runs, 1);
    check(boot_thread, 1);

    const int cb = sceKernelCreateCallback("counting", counting_callback, (void *)0xC0FFEEu);
    check((u32)cb > (u32)main_uid, 1);
    check((u32)sceKernelCheckCallback(), 0);
    check(cb_runs, 0);
    check((u32)sceKernelNotifyCallback(cb, 5), 0);
    check((u32)sceKernelNotifyCallback(cb, 7), 0);
    check((u32)sceKernelNotifyCallback(cb, 9), 0);
    check(cb_runs, 0); /* only at the owner's callback points */
    check((u32)sceKernelCheckCallback(), 1);
    check(cb_runs, 1);
    check(cb_count, 3);
    check(cb_argument, 9);
    check(cb_common, 0xC0FFEEu);
    check(cb_thread, (u32)main_uid);
    check(cb_check, ERROR_IN_CALLBACK);
    check(cb_sleep, ERROR_IN_CALLBACK);
    check((u32)sceKernelCheckCallback(), 0);

    /* The callback-enabled calls run the caller's callbacks first. */
    check((u32)sceKernelNotifyCallback(cb, 11), 0);
    check((u32)sceKernelDelayThreadCB(200), 0);
    check(cb_runs, 2);
    check(cb_count, 1);
    check(cb_argument, 11);
    check((u32)sceKernelNotifyCallback(cb, 12), 0);
    check((u32)sceKernelWaitThreadEndCB(0x7777, 0), ERROR_NO_THREAD);
    check(cb_runs, 2); /* refused before the callbacks */

    /* A callback that returns 1 is deleted. */
    const int once = sceKernelCreateCallback("once", once_callback, 0);
    check((u32)sceKernelNotifyCallback(once, 1), 0);
    check((u32)sceKernelCheckCallback(), 1);
    check(once_runs, 1);
    check(cb_runs, 3); /* the pending one of "counting" ran in the same check */
    check((u32)sceKernelNotifyCallback(once, 1), ERROR_NO_CALLBACK);
    check((u32)sceKernelDeleteCallback(once), ERROR_NO_CALLBACK);

    check((u32)sceKernelRegisterExitCallback(cb), 0);
    check((u32)sceKernelRegisterExitCallback(0x7777), ERROR_NO_CALLBACK);
    check((u32)sceKernelCreateCallback("odd", (CallbackEntry)((u32)counting_callback + 2u), 0),
          ERROR_BAD_CALLBACK_ENTRY);
    check((u32)sceKernelNotifyCallback(0x7777, 0), ERROR_NO_CALLBACK);

    /* A callback of a thread parked in a callback-enabled sleep runs on that
       thread as soon as it is notified, and the thread keeps sleeping. */
    const int owner = spawn("owner", owner_entry, HIGH_PRIORITY);
    check((u32)sceKernelStartThread(owner, 0, 0), 0); /* runs at once, sleeps */
    const u32 runs_before = cb_runs;
    check((u32)sceKernelNotifyCallback(owner_callback, 0x42), 0);
    check(cb_runs, runs_before + 1u);
    check(cb_argument, 0x42);
    check(cb_common, 0x0E0E0E0Eu);
    check(cb_thread, (u32)owner);
    ThreadStatus parked = status_of(owner);
    check(parked.status, 4);
    check(parked.wait_type, 1);
    check((u32)sceKernelWakeupThread(owner), 0);
    check((u32)sceKernelGetThreadExitStatus(owner), 0x0E);
    /* Deleting the thread deletes its callbacks. */
    check((u32)sceKernelDeleteThread(owner), 0);
    check((u32)sceKernelNotifyCallback(owner_callback, 0), ERROR_NO_CALLBACK);

    check((u32)sceKernelDeleteCallback(cb), 0);
    check((u32)sceKernelDeleteCallback(cb), ERROR_NO_CALLBACK);
    check((u32)sceKernelRegisterExitCallback(cb), ERROR_NO_CALLBACK);
}

/* ---- main thread -------------------------------------------------------- */

/* Worker threads of the blocking phases end and delete themselves. */
static int phase_worker_entry(u32 length, void *arguments) {
    (void)length;
    const u32 *words = (const u32 *)arguments;
    ((void (*)(u32))words[0])(words[1]);
    sceKernelExitDeleteThread(0);
    return 0; /* never */
}

int start_phase_worker(void (*entry)(u32), u32 argument, u32 priority) {
    u32 words[2] = {(u32)entry, argument};
    const int uid = sceKernelCreateThread("phase worker", phase_worker_entry, (int)priority, STACK, 0, 0);
    check((u32)sceKernelStartThread(uid, sizeof words, words), 0);
    return uid;
}

static void phase_arena(void) { arena_phase(0); }

static void (*const phases[])(void) = {phase_threads,        phase_sleep,   phase_callbacks, sync_phases,
                                       sync_blocking_phases, mailbox_phase, phase_arena,     misc_phase};

static int verdict_uid;

static int main_entry(u32 length, void *arguments) {
    (void)length;
    (void)arguments;
    for (u32 i = 0; i < sizeof phases / sizeof phases[0]; ++i) {
        phases[i]();
    }
    verdict_report(verdict_uid);
    sceKernelExitGame();
    return 0;
}

static int boot_callback(int count, int argument, void *common) {
    (void)count;
    (void)argument;
    (void)common;
    ++boot_runs;
    boot_thread = (u32)sceKernelGetThreadId();
    return 1;
}
#endif

int guest_main(void) {
#if defined(ENCORE_GUEST_PSP)
    verdict_uid = verdict_thread_create(LOW_PRIORITY);
    /* The boot context's own callback runs on the boot stack. */
    const int boot = sceKernelCreateCallback("boot", boot_callback, 0);
    sceKernelNotifyCallback(boot, 0);
    boot_check = (u32)sceKernelCheckCallback();
    main_uid = sceKernelCreateThread("main", main_entry, MAIN_PRIORITY, 0x4000, 0, 0);
    if (main_uid < 0 || sceKernelStartThread(main_uid, 0, 0) != 0) return (int)FAILED(0);
#endif
    return (int)PASSED;
}
