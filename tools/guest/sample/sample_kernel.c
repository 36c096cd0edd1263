/* The sample's kernel phase, run the game's way: module_start creates and
   starts the sample's main thread and returns; once it has, the main thread
   hands eight jobs (seeds of the sample's checksum) to two worker threads,
   one at a time: it sends the job to a mailbox, counts it out with a
   semaphore and waits for the job's bit in an event flag. A worker takes the
   job from the mailbox, adds its checksum to a total under a mutex and sets
   the bit. Then the main thread sends each worker a stop message and waits
   for their ends (each returns the number of jobs it did), compares the total
   with the same checksums summed on its own, appends a line to the sample's
   note and asks for the exit of the game. Every wait is ended by another
   thread's call, never by a time, so the line is the same on any machine.
   Only the PSP form has threads; nothing here changes the sample's result. */
#include "sample_kernel.h"

#include "sample_files.h"

#if defined(ENCORE_GUEST_PSP)
typedef unsigned int u32;

typedef int (*ThreadEntry)(u32 length, void *arguments);

int sceKernelCreateThread(const char *name, ThreadEntry entry, int priority, int stack_size, u32 attr, void *option);
int sceKernelStartThread(int uid, u32 length, void *arguments);
int sceKernelWaitThreadEnd(int uid, u32 *timeout);
int sceKernelDeleteThread(int uid);
int sceKernelCreateSema(const char *name, u32 attr, int initial, int maximum, void *options);
int sceKernelSignalSema(int uid, int count);
int sceKernelWaitSema(int uid, int count, u32 *timeout);
int sceKernelDeleteSema(int uid);
int sceKernelCreateEventFlag(const char *name, u32 attr, u32 pattern, void *options);
int sceKernelSetEventFlag(int uid, u32 bits);
int sceKernelWaitEventFlag(int uid, u32 bits, u32 mode, u32 *pattern, u32 *timeout);
int sceKernelDeleteEventFlag(int uid);
int sceKernelCreateMutex(const char *name, u32 attr, int count, void *options);
int ThreadManForUser_B011B11F(int uid, int count, u32 *timeout);          /* lock mutex */
int ThreadManForUser_6B30100F(int uid, int count);                        /* unlock mutex */
int ThreadManForUser_F8170FBE(int uid);                                   /* delete mutex */
int ThreadManForUser_8125221D(const char *name, u32 attr, void *options); /* create mailbox */
int ThreadManForUser_86255ADA(int uid);                                   /* delete mailbox */
int ThreadManForUser_E9B3061E(int uid, void *message);                    /* send message */
int ThreadManForUser_0D81716A(int uid, void **message);                   /* poll for a message */
void LoadExecForUser_05572A5F(void);                                      /* exit game */

#define JOBS 8u
#define WORKERS 2u
#define STOP 0xFFu
#define MAIN_PRIORITY 0x20
#define WORKER_PRIORITY 0x30
#define WAIT_OR_CLEAR 0x21u /* any of the bits, then clear them */

/* A message: the kernel's link word and priority byte, then the job. */
typedef struct Job {
    struct Job *next;
    unsigned char priority;
    unsigned char index; /* STOP ends the worker */
    unsigned char unused[2];
    u32 seed;
} Job;

static Job jobs[JOBS + WORKERS];
static int work, done, total_lock, mailbox;
static volatile u32 total;

static u32 job_seed(u32 index) { return 0xC0FFEEu + index * 0x1001u; }

static int worker_entry(u32 length, void *arguments) {
    (void)length;
    (void)arguments;
    u32 count = 0;
    for (;;) {
        Job *job = 0;
        if (sceKernelWaitSema(work, 1, 0) != 0 || ThreadManForUser_0D81716A(mailbox, (void **)&job) != 0) break;
        if (job->index == STOP) break;
        const u32 sum = sample_checksum(job->seed);
        ThreadManForUser_B011B11F(total_lock, 1, 0);
        total += sum;
        ThreadManForUser_6B30100F(total_lock, 1);
        ++count;
        sceKernelSetEventFlag(done, 1u << job->index);
    }
    return (int)count;
}

/* Thread entries are read from data, where the recompiler finds them as code
   addresses wherever the compiler builds the pointer. */
static const volatile ThreadEntry worker_code = worker_entry;

static char *put_text(char *to, const char *text) {
    while (*text) *to++ = *text++;
    return to;
}

static char *put_decimal(char *to, u32 value) {
    char digits[10];
    u32 n = 0;
    do {
        digits[n++] = (char)('0' + value % 10u);
        value /= 10u;
    } while (value != 0);
    while (n > 0) *to++ = digits[--n];
    return to;
}

static char *put_hex(char *to, u32 value) {
    to = put_text(to, "0x");
    for (int shift = 28; shift >= 0; shift -= 4) *to++ = "0123456789ABCDEF"[(value >> shift) & 15u];
    return to;
}

static int main_entry(u32 length, void *arguments) {
    (void)length;
    (void)arguments;
    work = sceKernelCreateSema("sample work", 0, 0, (int)(JOBS + WORKERS), 0);
    done = sceKernelCreateEventFlag("sample done", 0, 0, 0);
    total_lock = sceKernelCreateMutex("sample total", 0, 0, 0);
    mailbox = ThreadManForUser_8125221D("sample jobs", 0, 0);
    int workers[WORKERS];
    for (u32 i = 0; i < WORKERS; ++i) {
        workers[i] = sceKernelCreateThread("sample worker", worker_code, WORKER_PRIORITY, 0x1000, 0, 0);
        sceKernelStartThread(workers[i], 0, 0);
    }
    u32 handed = 0;
    for (u32 i = 0; i < JOBS; ++i) {
        jobs[i].index = (unsigned char)i;
        jobs[i].seed = job_seed(i);
        if (ThreadManForUser_E9B3061E(mailbox, &jobs[i]) != 0 || sceKernelSignalSema(work, 1) != 0) break;
        u32 pattern = 0;
        if (sceKernelWaitEventFlag(done, 1u << i, WAIT_OR_CLEAR, &pattern, 0) != 0) break;
        ++handed;
    }
    for (u32 i = 0; i < WORKERS; ++i) {
        jobs[JOBS + i].index = STOP;
        ThreadManForUser_E9B3061E(mailbox, &jobs[JOBS + i]);
    }
    sceKernelSignalSema(work, (int)WORKERS);
    u32 split[WORKERS];
    for (u32 i = 0; i < WORKERS; ++i) {
        split[i] = (u32)sceKernelWaitThreadEnd(workers[i], 0);
        sceKernelDeleteThread(workers[i]);
    }
    ThreadManForUser_86255ADA(mailbox);
    ThreadManForUser_F8170FBE(total_lock);
    sceKernelDeleteEventFlag(done);
    sceKernelDeleteSema(work);

    u32 alone = 0;
    for (u32 i = 0; i < JOBS; ++i) alone += sample_checksum(job_seed(i));
    static char line[96];
    char *end = put_text(line, "kernel=");
    end = put_decimal(end, handed);
    end = put_text(end, " jobs on ");
    end = put_decimal(end, WORKERS);
    end = put_text(end, " threads (");
    end = put_decimal(end, split[0]);
    end = put_text(end, "+");
    end = put_decimal(end, split[1]);
    end = put_text(end, "), total ");
    end = put_hex(end, total);
    end = put_text(end, total == alone ? " as on one thread\n" : " unlike one thread\n");
    sample_note_append(line, (u32)(end - line));
    LoadExecForUser_05572A5F();
    return 0;
}

static const volatile ThreadEntry main_code = main_entry;

void sample_kernel_start(void) {
    const int main_thread = sceKernelCreateThread("sample main", main_code, MAIN_PRIORITY, 0x4000, 0, 0);
    sceKernelStartThread(main_thread, 0, 0);
}

#else

void sample_kernel_start(void) {}

#endif
