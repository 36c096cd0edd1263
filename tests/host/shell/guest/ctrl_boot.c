/* Guest program of the controller library in the game host. module_start
   starts the thread "reader" and returns. The reader sets the display mode
   (which opens the game window of a windowed run), sets analog sampling with
   the default cycle and drains what was sampled before (the cycle restarts
   the sampling's time grid). Then it reads with blocking reads of up to 63
   records and keeps every record whose state (the twelve bytes after the time
   stamp) differs from the record before it, from the first record that shows
   a button or a deflected stick on, until a kept record shows start. Every
   time stamp must follow the one before it by a whole number of sampling
   periods (16683 us, one vblank at the original logic rate). The reader
   writes the kept records to ms0:/ctrl_records.bin and asks for the exit of
   the game; when a check failed it writes them all the same and returns
   0xBAD00000 + the number of the check instead. The native and qemu builds
   have no controller and return 0x600D. */
#include "harness.h"

typedef unsigned int u32;
typedef unsigned char u8;

#define PASSED 0x600Du
#define FAILED(n) (0xBAD00000u + (n))

#if defined(ENCORE_GUEST_PSP)
#define PERIOD 16683u
#define BUTTON_START 0x0008u
#define BATCH 63
#define MAX_KEPT 16
#define MAX_READS 600

#define IO_WRITE 0x0002
#define IO_CREATE 0x0200
#define IO_TRUNCATE 0x0400

typedef struct {
    u32 time;
    u32 buttons;
    u8 lx;
    u8 ly;
    u8 reserved[6];
} Record;

typedef int (*ThreadEntry)(u32 length, void *arguments);

int sceKernelCreateThread(const char *name, ThreadEntry entry, int priority, int stack_size, u32 attr, void *option);
int sceKernelStartThread(int uid, u32 length, void *arguments);
void sceKernelExitGame(void);
int sceDisplaySetMode(int mode, int width, int height);
int sceCtrlSetSamplingCycle(int cycle);
int sceCtrlSetSamplingMode(int mode);
int sceCtrlReadBufferPositive(Record *records, int count);
int sceIoOpen(const char *path, int flags, int mode);
int sceIoWrite(int fd, const void *data, u32 size);
int sceIoClose(int fd);

static Record batch[BATCH];
static Record kept[MAX_KEPT];
static u32 kept_count;

static void copy_record(Record *to, const Record *from) {
    const u32 *source = (const u32 *)from;
    u32 *target = (u32 *)to;
    for (int i = 0; i < 4; ++i) target[i] = source[i];
}

/* Buttons, sticks and the reserved bytes: words 1 to 3. */
static int same_state(const Record *a, const Record *b) {
    const u32 *x = (const u32 *)a;
    const u32 *y = (const u32 *)b;
    return x[1] == y[1] && x[2] == y[2] && x[3] == y[3];
}

static int neutral(const Record *record) {
    const u32 *words = (const u32 *)record;
    return words[1] == 0 && words[2] == 0x8080u && words[3] == 0;
}

static u32 read_states(void) {
    if (sceDisplaySetMode(0, 480, 272) != 0) return FAILED(1);
    if (sceCtrlSetSamplingCycle(0) != 0) return FAILED(2);
    if (sceCtrlSetSamplingMode(1) != 0) return FAILED(3);
    const int drained = sceCtrlReadBufferPositive(batch, BATCH);
    if (drained < 1 || drained > BATCH) return FAILED(4);
    Record last;
    int have_last = 0;
    for (int read = 0; read < MAX_READS; ++read) {
        const int n = sceCtrlReadBufferPositive(batch, BATCH);
        if (n < 1 || n > BATCH) return FAILED(5);
        for (int i = 0; i < n; ++i) {
            const Record *record = &batch[i];
            if (have_last) {
                const u32 step = record->time - last.time;
                if (step == 0 || step % PERIOD != 0) return FAILED(6);
            }
            const int keep = kept_count == 0 ? !neutral(record) : !same_state(record, &last);
            if (keep) {
                if (kept_count == MAX_KEPT) return FAILED(7);
                copy_record(&kept[kept_count++], record);
                if (record->buttons & BUTTON_START) return PASSED;
            }
            copy_record(&last, record);
            have_last = 1;
        }
    }
    return FAILED(8);
}

static int reader(u32 length, void *arguments) {
    (void)length;
    (void)arguments;
    const u32 verdict = read_states();
    const int fd = sceIoOpen("ms0:/ctrl_records.bin", IO_WRITE | IO_CREATE | IO_TRUNCATE, 0777);
    if (fd < 0) return (int)FAILED(9);
    const u32 size = kept_count * 16u;
    if ((u32)sceIoWrite(fd, kept, size) != size) return (int)FAILED(10);
    if (sceIoClose(fd) != 0) return (int)FAILED(11);
    if (verdict != PASSED) return (int)verdict;
    sceKernelExitGame();
    return (int)PASSED;
}
#endif

int guest_main(void) {
#if defined(ENCORE_GUEST_PSP)
    const int uid = sceKernelCreateThread("reader", reader, 0x20, 0x4000, 0, 0);
    if (uid < 0) return (int)FAILED(12);
    if (sceKernelStartThread(uid, 0, 0) < 0) return (int)FAILED(13);
#endif
    return (int)PASSED;
}
