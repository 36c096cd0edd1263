/* Phases of the kernel's synchronisation objects. The single-context phases
   (sync_phases): interrupt state, vblank sub-interrupts, kernel memset and
   memcpy, event flags, semaphores, mutexes and lightweight mutexes, with every
   refusal code for bad ids, counts, modes and patterns, the status records and
   the work area bytes. The blocking phases (sync_blocking_phases), on worker
   threads of better priority than the caller: waiters woken in FIFO and in
   priority order, time-outs, cancels, deletes with waiters, recursive locks
   handed on, lightweight mutex waiters. Checks go to the results block
   (checks.h). */
#include "kernel_phases.h"

#if defined(ENCORE_GUEST_PSP)
int sceKernelCpuSuspendIntr(void);
void sceKernelCpuResumeIntr(u32 state);
void *KernelMemset(void *destination, int fill, u32 size);
void *KernelMemcpy(void *destination, const void *source, u32 size);
int RegisterSubIntr(int interrupt, int sub, void *handler, void *argument);
int EnableSubIntr(int interrupt, int sub);
int ReleaseSubIntr(int interrupt, int sub);
void sceKernelDcacheWritebackRange(const void *address, u32 size);
int sceKernelGetThreadId(void);
int sceKernelCreateEventFlag(const char *name, u32 attr, u32 pattern, void *options);
int sceKernelDeleteEventFlag(int uid);
int sceKernelSetEventFlag(int uid, u32 bits);
int sceKernelClearEventFlag(int uid, u32 bits);
int sceKernelWaitEventFlag(int uid, u32 bits, u32 mode, u32 *pattern, u32 *timeout);
int sceKernelPollEventFlag(int uid, u32 bits, u32 mode, u32 *pattern);
int ReferEventFlagStatus(int uid, void *record);
int sceKernelCreateSema(const char *name, u32 attr, int initial, int maximum, void *options);
int sceKernelDeleteSema(int uid);
int sceKernelSignalSema(int uid, int count);
int sceKernelWaitSema(int uid, int count, u32 *timeout);
int sceKernelPollSema(int uid, int count);
int sceKernelReferSemaStatus(int uid, void *record);
int sceKernelCancelSema(int uid, int count, int *waiters);
int sceKernelCreateMutex(const char *name, u32 attr, int count, void *options);
int DeleteMutex(int uid);
int LockMutex(int uid, int count, u32 *timeout);
int UnlockMutex(int uid, int count);
int sceKernelCreateLwMutex(u32 *area, const char *name, u32 attr, int count, void *options);
int DeleteLwMutex(u32 *area);
int LockLwMutex(u32 *area, int count, u32 *timeout);
int UnlockLwMutex(u32 *area, int count);

static u32 word_of(const char *text) {
    return (u32)(unsigned char)text[0] | (u32)(unsigned char)text[1] << 8 | (u32)(unsigned char)text[2] << 16 |
           (u32)(unsigned char)text[3] << 24;
}

static void vblank_handler(void) {}

static volatile u32 record[64];
static volatile u32 lw_area[8] __attribute__((aligned(16)));
static volatile u32 lw_plain[8] __attribute__((aligned(16)));
static volatile u32 lw_misaligned_room[10] __attribute__((aligned(16)));

static void interrupt_phase(void) {
    EXPECT(sceKernelCpuSuspendIntr(), 1);
    EXPECT(sceKernelCpuSuspendIntr(), 0); /* already disabled */
    sceKernelCpuResumeIntr(0);            /* the value the second call returned */
    sceKernelCpuResumeIntr(1);            /* the value the first call returned */
    EXPECT(sceKernelCpuSuspendIntr(), 1);
    sceKernelCpuResumeIntr(1);

    EXPECT(EnableSubIntr(30, 3), 0x80020068u);
    EXPECT(RegisterSubIntr(30, 3, (void *)vblank_handler, (void *)7), 0);
    EXPECT(RegisterSubIntr(30, 3, (void *)vblank_handler, (void *)7), 0x80020067u);
    EXPECT(EnableSubIntr(30, 4), 0x80020068u);
    EXPECT(EnableSubIntr(30, 3), 0);
    EXPECT(ReleaseSubIntr(30, 3), 0);
    EXPECT(ReleaseSubIntr(30, 3), 0x80020068u);

    static unsigned char bytes[16];
    for (u32 i = 0; i < 16; ++i) bytes[i] = (unsigned char)i;
    EXPECT(KernelMemset(0, 0x11, 0), 0); /* size 0 touches nothing */
    EXPECT(KernelMemcpy(bytes + 2, bytes, 8), bytes + 2);
    static const unsigned char moved[12] = {0, 1, 0, 1, 2, 3, 4, 5, 6, 7, 10, 11};
    for (u32 i = 0; i < 12; ++i) EXPECT(bytes[i], moved[i]);
    EXPECT(KernelMemset(bytes, 0x1A7, 3), bytes);
    EXPECT(bytes[0] | bytes[2] << 8 | bytes[3] << 16, 0x01A7A7u);
    sceKernelDcacheWritebackRange(bytes, sizeof bytes);
}

static void event_flag_phase(void) {
    EXPECT(sceKernelCreateEventFlag("bad", 0x100, 0, 0), 0x80020191u);
    EXPECT(sceKernelCreateEventFlag("bad", 0x300, 0, 0), 0x80020191u);
    const int flag = sceKernelCreateEventFlag("sync flag", 0, 0x6, 0);
    EXPECT(flag > 0, 1);
    u32 pattern = 0xAAAAAAAAu;
    EXPECT(sceKernelPollEventFlag(flag, 0x3, 0x00, &pattern), 0x800201AFu);
    EXPECT(pattern, 0x6);
    EXPECT(sceKernelPollEventFlag(flag, 0x3, 0x21, &pattern), 0); /* or, clear the requested bits */
    EXPECT(pattern, 0x6);
    pattern = 0xAAAAAAAAu;
    EXPECT(sceKernelPollEventFlag(flag, 0x3, 0x02, &pattern), 0x80020195u);
    EXPECT(sceKernelPollEventFlag(flag, 0, 0, &pattern), 0x800201B1u);
    EXPECT(sceKernelPollEventFlag(flag + 1000, 1, 0, &pattern), 0x8002019Au);
    EXPECT(pattern, 0xAAAAAAAAu); /* the early refusals write nothing */
    EXPECT(sceKernelSetEventFlag(flag, 0x9), 0);
    EXPECT(sceKernelClearEventFlag(flag, 0xFFFFFFFFu), 0);
    /* The scheduler's audio completion event is not the guest's. */
    EXPECT(sceKernelSetEventFlag(0x7F000001, 1), 0x8002019Au);
    EXPECT(sceKernelClearEventFlag(0x7F000001, 0), 0x8002019Au);
    EXPECT(sceKernelPollEventFlag(0x7F000001, 1, 1, 0), 0x8002019Au);
    EXPECT(sceKernelWaitEventFlag(0x7F000001, 1, 1, 0, 0), 0x8002019Au);
    EXPECT(sceKernelDeleteEventFlag(0x7F000001), 0x8002019Au);
    EXPECT(ReferEventFlagStatus(0x7F000001, (void *)record), 0x8002019Au);

    for (u32 i = 0; i < 64; ++i) record[i] = 0xCCCCCCCCu;
    record[0] = 52;
    EXPECT(ReferEventFlagStatus(flag, (void *)record), 0);
    const u32 full[14] = {52, word_of("sync"), word_of(" fla"), 'g', 0, 0, 0, 0, 0, 0, 0x6, 0xD, 0, 0xCCCCCCCCu};
    check_words(record, full, 14);
    for (u32 i = 0; i < 64; ++i) record[i] = 0xCCCCCCCCu;
    record[0] = 8;
    EXPECT(ReferEventFlagStatus(flag, (void *)record), 0);
    const u32 short_copy[3] = {52, word_of("sync"), 0xCCCCCCCCu};
    check_words(record, short_copy, 3);
    record[0] = 3;
    EXPECT(ReferEventFlagStatus(flag, (void *)record), 0x80000104u);

    pattern = 0;
    EXPECT(sceKernelWaitEventFlag(flag, 0x3, 0x31, &pattern, 0), 0); /* 0x10 wins over 0x20 */
    EXPECT(pattern, 0xD);
    EXPECT(sceKernelPollEventFlag(flag, 0xFFFFFFFFu, 1, &pattern), 0x800201AFu);
    EXPECT(pattern, 0);
    pattern = 0xAAAAAAAAu;
    EXPECT(sceKernelWaitEventFlag(flag, 1, 0x40, &pattern, 0), 0x80020195u);
    EXPECT(pattern, 0); /* an illegal mode still stores 0 */
    EXPECT(sceKernelWaitEventFlag(flag, 0, 0, 0, 0), 0x800201B1u);
    EXPECT(sceKernelDeleteEventFlag(flag), 0);
    EXPECT(sceKernelDeleteEventFlag(flag), 0x8002019Au);
    EXPECT(sceKernelSetEventFlag(flag, 1), 0x8002019Au);
}

static void semaphore_phase(void) {
    const int refused = sceKernelCreateSema("bad", 0, 0, 0, 0);
    EXPECT(refused, 0x800201BDu);
    EXPECT(sceKernelCreateSema("bad", 0x200, 0, 1, 0), 0x80020191u);
    EXPECT(sceKernelCreateSema("bad", 0, 2, 1, 0), 0x800201BDu);
    EXPECT(sceKernelCreateSema("bad", 0, -1, 1, 0), 0x800201BDu);
    const int sema = sceKernelCreateSema("sync sema", 0x100, 1, 3, 0);
    EXPECT(sema > 0, 1);
    EXPECT(sceKernelSignalSema(sema, 0), 0x800201BDu);
    EXPECT(sceKernelSignalSema(sema, 3), 0x800201AEu);
    EXPECT(sceKernelSignalSema(sema + 1000, 1), 0x80020199u);
    EXPECT(sceKernelSignalSema(sema, 1), 0);
    EXPECT(sceKernelPollSema(sema, 3), 0x800201ADu);
    EXPECT(sceKernelPollSema(sema, 0), 0x800201BDu);
    EXPECT(sceKernelPollSema(sema + 1000, 0), 0x800201BDu); /* the count is tested first */
    EXPECT(sceKernelPollSema(sema + 1000, 1), 0x80020199u);
    EXPECT(sceKernelPollSema(sema, 4), 0x800201BDu);
    EXPECT(sceKernelWaitSema(sema, 4, 0), 0x800201BDu);
    EXPECT(sceKernelWaitSema(sema, 0, 0), 0x800201BDu);
    EXPECT(sceKernelWaitSema(sema + 1000, 1, 0), 0x80020199u);
    EXPECT(sceKernelWaitSema(sema, 1, 0), 0);
    EXPECT(sceKernelPollSema(sema, 1), 0);

    for (u32 i = 0; i < 64; ++i) record[i] = 0xCCCCCCCCu;
    record[0] = 0;
    EXPECT(sceKernelReferSemaStatus(sema, (void *)record), 0);
    EXPECT(record[1], 0xCCCCCCCCu); /* size 0: nothing written */
    record[0] = 56;
    EXPECT(sceKernelReferSemaStatus(sema, (void *)record), 0);
    const u32 full[15] = {56, word_of("sync"), word_of(" sem"), 'a', 0, 0, 0, 0, 0, 0x100, 1, 0, 3, 0, 0xCCCCCCCCu};
    check_words(record, full, 15);
    EXPECT(sceKernelReferSemaStatus(sema + 1000, (void *)record), 0x80020199u);

    int waiters = -5;
    EXPECT(sceKernelCancelSema(sema, 4, &waiters), 0x800201BDu);
    EXPECT(waiters, -5);
    EXPECT(sceKernelCancelSema(sema, -1, &waiters), 0); /* back to the initial count */
    EXPECT(waiters, 0);
    EXPECT(sceKernelPollSema(sema, 2), 0x800201ADu);
    EXPECT(sceKernelCancelSema(sema, 3, 0), 0);
    EXPECT(sceKernelPollSema(sema, 3), 0);
    EXPECT(sceKernelCancelSema(sema + 1000, 0, 0), 0x80020199u);

    const int big = sceKernelCreateSema("big", 0, 1, 0x7FFFFFFF, 0);
    EXPECT(big, sema + 1);
    EXPECT(sceKernelSignalSema(big, 0x7FFFFFFF), 0x800201AEu);
    EXPECT(sceKernelPollSema(big, 1), 0);
    EXPECT(sceKernelDeleteSema(big), 0);
    EXPECT(sceKernelDeleteSema(sema), 0);
    EXPECT(sceKernelDeleteSema(sema), 0x80020199u);
}

static void mutex_phase(void) {
    EXPECT(sceKernelCreateMutex("bad", 0, 2, 0), 0x800201BDu);
    EXPECT(sceKernelCreateMutex("bad", 0x200, -1, 0), 0x800201BDu);
    const int recursive = sceKernelCreateMutex("recursive", 0x200, 2, 0);
    EXPECT(recursive > 0, 1);
    EXPECT(LockMutex(recursive, 1, 0), 0);
    EXPECT(LockMutex(recursive, 0x7FFFFFFF, 0), 0x800201C6u);
    EXPECT(UnlockMutex(recursive, 2), 0);
    EXPECT(UnlockMutex(recursive, 2), 0x800201C7u);
    EXPECT(UnlockMutex(recursive, 0), 0x800201BDu);
    EXPECT(UnlockMutex(recursive, 1), 0);
    EXPECT(UnlockMutex(recursive, 1), 0x800201C5u); /* free */
    EXPECT(LockMutex(recursive, 3, 0), 0);
    EXPECT(UnlockMutex(recursive, 3), 0);

    const int plain = sceKernelCreateMutex("plain", 0, 1, 0);
    EXPECT(plain > 0, 1);
    EXPECT(LockMutex(plain, 1, 0), 0x800201C8u);
    EXPECT(LockMutex(plain, 2, 0), 0x800201BDu);
    EXPECT(LockMutex(plain, 0, 0), 0x800201BDu);
    EXPECT(UnlockMutex(plain, 2), 0x800201BDu);
    EXPECT(UnlockMutex(plain, 1), 0);
    EXPECT(LockMutex(plain + 1000, 1, 0), 0x800201C3u);
    EXPECT(UnlockMutex(plain + 1000, 1), 0x800201C3u);
    EXPECT(DeleteMutex(plain), 0);
    EXPECT(DeleteMutex(plain), 0x800201C3u);
    EXPECT(LockMutex(plain, 1, 0), 0x800201C3u);
    EXPECT(DeleteMutex(recursive), 0);
}

static void lw_mutex_phase(void) {
    const u32 self = (u32)sceKernelGetThreadId();
    for (u32 i = 0; i < 8; ++i) lw_area[i] = 0x55555555u;
    EXPECT(sceKernelCreateLwMutex((u32 *)lw_area, "lightweight", 0x200, 1, 0), 0); /* 0, not the uid */
    const u32 uid = lw_area[4];
    EXPECT(uid > 1, 1);
    const u32 created[8] = {1, self, 0x200, 0, uid, 0, 0, 0};
    check_words(lw_area, created, 8);
    /* The uncached alias names the same work area. */
    EXPECT(LockLwMutex((u32 *)((u32)lw_area + 0x40000000u), 1, 0), 0);
    EXPECT(lw_area[0], 2);
    EXPECT(UnlockLwMutex((u32 *)lw_area, 3), 0x800201CEu);
    EXPECT(UnlockLwMutex((u32 *)lw_area, 2), 0);
    EXPECT(lw_area[0], 0);
    EXPECT(lw_area[1], 0);
    EXPECT(UnlockLwMutex((u32 *)lw_area, 1), 0x800201CCu);
    /* The game owns the area: a count it writes is what the next lock sees. */
    lw_area[0] = 0x7FFFFFFF;
    lw_area[1] = self;
    EXPECT(LockLwMutex((u32 *)lw_area, 1, 0), 0x800201CDu);
    lw_area[0] = 0;
    lw_area[1] = 0;

    EXPECT(sceKernelCreateLwMutex((u32 *)((u32)lw_misaligned_room + 2), "bad", 0, 0, 0), 0x800200D3u);
    EXPECT(sceKernelCreateLwMutex((u32 *)lw_misaligned_room, 0, 0, 0, 0), 0x80020001u);
    EXPECT(sceKernelCreateLwMutex((u32 *)lw_misaligned_room, "bad", 0, 2, 0), 0x800201BDu);
    EXPECT(sceKernelCreateLwMutex((u32 *)lw_plain, "plain lightweight", 0, 0, 0), 0);
    EXPECT(LockLwMutex((u32 *)lw_plain, 1, 0), 0);
    EXPECT(LockLwMutex((u32 *)lw_plain, 1, 0), 0x800201CFu);
    EXPECT(LockLwMutex((u32 *)lw_plain, 2, 0), 0x800201BDu);
    EXPECT(LockLwMutex((u32 *)lw_plain, 0, 0), 0x800201BDu);
    EXPECT(UnlockLwMutex((u32 *)lw_plain, 2), 0x800201BDu);
    EXPECT(UnlockLwMutex((u32 *)lw_plain, 1), 0);
    EXPECT(LockLwMutex((u32 *)((u32)lw_plain + 2), 1, 0), 0x8000020Du);
    EXPECT(LockLwMutex((u32 *)lw_misaligned_room, 1, 0), 0x800201CAu);
    EXPECT(DeleteLwMutex((u32 *)lw_plain), 0);
    const u32 deleted[5] = {0, 0xFFFFFFFFu, 0, 0, 0xFFFFFFFFu};
    check_words(lw_plain, deleted, 5);
    EXPECT(LockLwMutex((u32 *)lw_plain, 1, 0), 0x800201CAu);
    EXPECT(DeleteLwMutex((u32 *)lw_plain), 0x800201CAu);
}

void sync_phases(void) {
    interrupt_phase();
    event_flag_phase();
    semaphore_phase();
    mutex_phase();
    lw_mutex_phase();
}

/* ---- blocking phases, on threads -------------------------------------------- */

enum { WAIT_FLAG, WAIT_SEMA, LOCK_MUTEX, LOCK_LW };

struct job {
    u32 kind;
    int uid;
    u32 value; /* bits or count */
    u32 mode;
    u32 *timeout;
    u32 id;
    volatile u32 result;
    volatile u32 pattern;
    volatile u32 done;
};

static struct job jobs[8];
static volatile u32 order[16];
static volatile u32 order_count;
static int ended; /* event flag: bit i is set once job i has its result */

static void worker(u32 index) {
    struct job *job = &jobs[index];
    u32 result = 0;
    u32 pattern = 0xAAAAAAAAu;
    switch (job->kind) {
    case WAIT_FLAG:
        result = (u32)sceKernelWaitEventFlag(job->uid, job->value, job->mode, &pattern, job->timeout);
        break;
    case WAIT_SEMA: result = (u32)sceKernelWaitSema(job->uid, (int)job->value, job->timeout); break;
    case LOCK_MUTEX: result = (u32)LockMutex(job->uid, (int)job->value, job->timeout); break;
    default: result = (u32)LockLwMutex((u32 *)lw_area, (int)job->value, job->timeout); break;
    }
    job->result = result;
    job->pattern = pattern;
    job->done = 1;
    order[order_count++] = job->id;
    if (job->kind == LOCK_MUTEX && result == 0) UnlockMutex(job->uid, (int)job->value);
    if (job->kind == LOCK_LW && result == 0) UnlockLwMutex((u32 *)lw_area, (int)job->value);
    sceKernelSetEventFlag(ended, 1u << index);
}

/* Read from data, where the recompiler finds it as a code address: the
   worker runs only through a pointer handed to another file. */
static void (*volatile const job_entry)(u32) = worker;

/* Starts a worker of better priority than the director: it runs at once and
   comes back here when it blocks. */
static void start(u32 index, u32 kind, int uid, u32 value, u32 mode, u32 *timeout, u32 priority) {
    jobs[index].kind = kind;
    jobs[index].uid = uid;
    jobs[index].value = value;
    jobs[index].mode = mode;
    jobs[index].timeout = timeout;
    jobs[index].id = index;
    jobs[index].result = 0xEEEEEEEEu;
    jobs[index].done = 0;
    sceKernelClearEventFlag(ended, ~(1u << index));
    start_phase_worker(job_entry, index, priority);
}

/* Waits until job `index` has its result, however long its thread takes. */
static void await_job(u32 index) { EXPECT(sceKernelWaitEventFlag(ended, 1u << index, 0, 0, 0), 0); }

static void reset_order(void) {
    order_count = 0;
    for (u32 i = 0; i < 16; ++i) order[i] = 0xFF;
}

void sync_blocking_phases(void) {
    ended = sceKernelCreateEventFlag("jobs ended", 0, 0, 0);
    /* Several waiters on one flag are woken in the order they began to wait,
       and a clearing waiter takes the bits from the ones after it. */
    const int flag = sceKernelCreateEventFlag("waited flag", 0x200, 0, 0);
    reset_order();
    start(0, WAIT_FLAG, flag, 0x1, 0x00, 0, 0x19);
    start(1, WAIT_FLAG, flag, 0x1, 0x20, 0, 0x18);
    start(2, WAIT_FLAG, flag, 0x3, 0x01, 0, 0x18);
    start(3, WAIT_FLAG, flag, 0x1, 0x00, 0, 0x18);
    EXPECT(jobs[0].done + jobs[1].done + jobs[2].done + jobs[3].done, 0);
    EXPECT(sceKernelSetEventFlag(flag, 0x1), 0);
    EXPECT(order_count, 2);
    EXPECT(order[0], 1); /* woken in one pass, in FIFO order; the better priority runs first */
    EXPECT(order[1], 0);
    EXPECT(jobs[0].result | jobs[1].result, 0);
    EXPECT(jobs[1].pattern, 0x1);
    EXPECT(jobs[2].done, 0); /* the clearing waiter took bit 1 before it */
    EXPECT(jobs[3].done, 0);
    /* Delete with waiters: both remaining waiters get the delete's code. */
    EXPECT(sceKernelDeleteEventFlag(flag), 0);
    EXPECT(jobs[2].result, 0x800201B5u);
    EXPECT(jobs[2].pattern, 0xAAAAAAAAu);
    EXPECT(jobs[3].result, 0x800201B5u);

    /* A second waiter on a single-waiter flag is refused at once. */
    const int single = sceKernelCreateEventFlag("single", 0, 0, 0);
    start(0, WAIT_FLAG, single, 0x1, 0, 0, 0x18);
    EXPECT(sceKernelWaitEventFlag(single, 0x1, 0, 0, 0), 0x800201B0u);
    EXPECT(sceKernelSetEventFlag(single, 0x1), 0);
    EXPECT(jobs[0].result, 0);
    EXPECT(sceKernelDeleteEventFlag(single), 0);

    /* Semaphore waiters: FIFO without attr 0x100, priority order with it; a
       later waiter asking for less is served first. */
    for (u32 attr = 0; attr <= 0x100; attr += 0x100) {
        const int sema = sceKernelCreateSema("order", attr, 0, 5, 0);
        reset_order();
        start(0, WAIT_SEMA, sema, 1, 0, 0, 0x19);
        start(1, WAIT_SEMA, sema, 1, 0, 0, 0x18);
        start(2, WAIT_SEMA, sema, 3, 0, 0, 0x17);
        EXPECT(sceKernelSignalSema(sema, 1), 0);
        EXPECT(sceKernelSignalSema(sema, 1), 0);
        EXPECT(order_count, 2);
        EXPECT(order[0], attr == 0 ? 0 : 1);
        EXPECT(order[1], attr == 0 ? 1 : 0);
        EXPECT(jobs[2].done, 0);
        int cancelled = -1;
        EXPECT(sceKernelCancelSema(sema, 2, &cancelled), 0);
        EXPECT(cancelled, 1);
        EXPECT(jobs[2].result, 0x800201A9u);
        EXPECT(sceKernelPollSema(sema, 2), 0); /* the waiter was not given the count */
        EXPECT(sceKernelDeleteSema(sema), 0);
    }

    /* Time-outs: the wait ends with 0x800201A8 and the word reads 0. Nothing
       signals the semaphore, so both waits end by their time-outs, in
       whichever order a loaded machine gets to them. */
    static u32 timeout;
    const int idle = sceKernelCreateSema("idle", 0, 0, 1, 0);
    timeout = 2000;
    start(0, WAIT_SEMA, idle, 1, 0, &timeout, 0x18);
    u32 mine = 500;
    EXPECT(sceKernelWaitSema(idle, 1, &mine), 0x800201A8u);
    EXPECT(mine, 0);
    await_job(0);
    EXPECT(jobs[0].result, 0x800201A8u);
    EXPECT(timeout, 0);
    start(1, WAIT_SEMA, idle, 1, 0, 0, 0x18);
    EXPECT(sceKernelDeleteSema(idle), 0);
    EXPECT(jobs[1].result, 0x800201B5u);

    /* A recursive mutex held three times: two unlocks leave it held, the
       third hands it to the first waiter in priority order. */
    const int mutex = sceKernelCreateMutex("handed", 0x300, 0, 0);
    EXPECT(LockMutex(mutex, 3, 0), 0);
    reset_order();
    start(0, LOCK_MUTEX, mutex, 1, 0, 0, 0x19);
    start(1, LOCK_MUTEX, mutex, 2, 0, 0, 0x18);
    EXPECT(UnlockMutex(mutex, 2), 0);
    EXPECT(order_count, 0);
    EXPECT(UnlockMutex(mutex, 1), 0);
    EXPECT(order_count, 2);
    EXPECT(order[0], 1);
    EXPECT(order[1], 0);
    EXPECT(jobs[0].result | jobs[1].result, 0);
    EXPECT(LockMutex(mutex, 1, 0), 0);
    start(2, LOCK_MUTEX, mutex, 1, 0, 0, 0x18);
    EXPECT(DeleteMutex(mutex), 0);
    EXPECT(jobs[2].result, 0x800201B5u);

    /* A lightweight mutex waiter is counted in the work area and given the
       lock by the unlock. */
    const u32 self = (u32)sceKernelGetThreadId();
    EXPECT(LockLwMutex((u32 *)lw_area, 1, 0), 0);
    EXPECT(lw_area[1], self);
    start(3, LOCK_LW, 0, 1, 0, 0, 0x18);
    EXPECT(lw_area[3], 1);
    EXPECT(UnlockLwMutex((u32 *)lw_area, 1), 0);
    EXPECT(jobs[3].result, 0);
    EXPECT(lw_area[3], 0);
    EXPECT(lw_area[0], 0); /* the worker took it and gave it back */
    EXPECT(LockLwMutex((u32 *)lw_area, 1, 0), 0);
    start(4, LOCK_LW, 0, 1, 0, 0, 0x18);
    EXPECT(DeleteLwMutex((u32 *)lw_area), 0);
    EXPECT(jobs[4].result, 0x800201B5u);
}

#else
typedef int kernel_sync_unused;
#endif
