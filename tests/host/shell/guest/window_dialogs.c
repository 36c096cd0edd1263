/* The game window and the utility dialogs, driven by a guest program in
   encore_boot under an X server its test (window_dialogs_x11.py) starts.
   module_start creates and starts the main thread, which
   1. shows a test pattern in each frame-buffer format (5-6-5, 5-5-5-1,
      4-4-4-4, 8-8-8-8), each drawn into the buffer that is not on screen,
      and after each waits until the test has compared the window with it:
      the test creates ms0:/SYNC/FORMATn then (its first "IoGetstat
      path=ms0:/SYNC/FORMATn" line tells the test the guest is waiting);
   2. takes two screenshots through the screenshot dialog;
   3. opens the on-screen keyboard, which the test types into, checks the
      accepted text and writes it as UTF-16 to ms0:/OSK.TXT;
   4. saves a savedata slot and loads it back into other buffers.
   Every observed result goes into the results block (checks.h) beside the
   value expected of it; the verdict is the exit status of the thread
   "verdict": 0x600D, or 0xBAD00000 + the number of the first differing
   check, then two more runs of it returning the observed and the expected
   value. Then the
   main thread asks for the exit of the game. The native and qemu builds
   have no system and return 0x600D. */
#include "checks.h"
#include "harness.h"

typedef unsigned short u16;
typedef unsigned char u8;

#if defined(ENCORE_GUEST_PSP)
typedef int (*ThreadEntry)(u32 length, void *arguments);

int sceKernelCreateThread(const char *name, ThreadEntry entry, int priority, int stack_size, u32 attr, void *option);
int sceKernelStartThread(int uid, u32 length, void *arguments);
int sceKernelWaitThreadEnd(int uid, u32 *timeout);
int sceKernelDelayThread(u32 microseconds);
void sceKernelExitGame(void);
int sceDisplaySetMode(int mode, int width, int height);
int sceDisplaySetFrameBuf(void *address, int stride, int format, int sync);
int sceDisplayWaitVblankStart(void);
int sceIoOpen(const char *path, u32 flags, u32 mode);
int sceIoWrite(int fd, const void *data, u32 size);
int sceIoClose(int fd);
int sceIoGetstat(const char *path, void *status);
int sceUtilitySavedataInitStart(void *block);
int sceUtilitySavedataGetStatus(void);
int sceUtilitySavedataUpdate(int unused);
int sceUtilitySavedataShutdownStart(void);
int sceUtilityScreenshotInitStart(void *block);
int sceUtilityScreenshotGetStatus(void);
int sceUtilityScreenshotUpdate(u32 unused);
int sceUtilityScreenshotShutdownStart(void);
int sceUtilityOskInitStart(void *block);
int sceUtilityOskGetStatus(void);
int sceUtilityOskUpdate(int unused);
int sceUtilityOskShutdownStart(void);

/* The test pattern of every format: 16 x 16 blocks, block (bx, by) holding
   one value, never black (the test's expected pixels use the same rule). */
static u32 pattern_value(u32 bx, u32 by, u32 format) {
    const u32 h = (bx * 2654435761u) ^ (by * 40503u * 65537u);
    switch (format) {
    case 0: return (h & 0xFFFFu) | 0x0400u;
    case 1: return (h & 0x7FFFu) | 0x0200u | ((bx & 1u) << 15);
    case 2: return (h & 0xFFFFu) | 0x0080u;
    default: return h | 0x8000u;
    }
}

static u32 load32(const u8 *at) { return (u32)at[0] | (u32)at[1] << 8 | (u32)at[2] << 16 | (u32)at[3] << 24; }

static void store32(u8 *at, u32 value) {
    at[0] = (u8)value;
    at[1] = (u8)(value >> 8);
    at[2] = (u8)(value >> 16);
    at[3] = (u8)(value >> 24);
}

static void copy_text(u8 *to, const char *text) {
    while (*text) *to++ = (u8)*text++;
}

/* Waits (in guest time) up to `limit` vertical blanks while `status` keeps
   returning `while_status`; the status it returned last. */
static u32 poll_status(int (*status)(void), u32 while_status, u32 limit) {
    u32 found = (u32)status();
    for (u32 n = 0; found == while_status && n < limit; ++n) {
        sceDisplayWaitVblankStart();
        found = (u32)status();
    }
    return found;
}

/* ---- phase: the frame-buffer formats ------------------------------------ */

#define VRAM 0x04000000u
#define STRIDE 512u
#define SECOND_BUFFER (VRAM + STRIDE * 272u * 4u)

static u32 stat_record[22];

static void fill(u32 address, u32 format) {
    for (u32 y = 0; y < 272; ++y) {
        for (u32 x = 0; x < 480; ++x) {
            const u32 value = pattern_value(x >> 4, y >> 4, format);
            if (format == 3) {
                ((volatile u32 *)address)[y * STRIDE + x] = value;
            } else {
                ((volatile u16 *)address)[y * STRIDE + x] = (u16)value;
            }
        }
    }
}

/* The test creates the file once the window showed the format's pattern. */
static void wait_for_test(u32 format) {
    char path[] = "ms0:/SYNC/FORMAT0";
    path[sizeof path - 2] = (char)('0' + format);
    while (sceIoGetstat(path, stat_record) != 0) sceKernelDelayThread(50000);
}

static void formats(void) {
    check((u32)sceDisplaySetMode(0, 480, 272), 0);
    for (u32 format = 0; format < 4; ++format) {
        const u32 buffer = (format & 1u) ? SECOND_BUFFER : VRAM;
        fill(buffer, format);
        check((u32)sceDisplaySetFrameBuf((void *)buffer, STRIDE, (int)format, 1), 0);
        sceDisplayWaitVblankStart();
        sceDisplayWaitVblankStart();
        wait_for_test(format);
    }
}

/* ---- phase: the screenshot dialog --------------------------------------- */

static u8 screenshot_block[48];

static void screenshot(void) {
    store32(screenshot_block, sizeof screenshot_block);
    store32(screenshot_block + 28, 0xFFFFFFFFu);
    check((u32)sceUtilityScreenshotInitStart(screenshot_block), 0);
    check((u32)sceUtilityScreenshotGetStatus(), 1);
    check((u32)sceUtilityScreenshotGetStatus(), 2);
    check((u32)sceUtilityScreenshotUpdate(0), 0);
    check((u32)sceUtilityScreenshotGetStatus(), 3);
    check(load32(screenshot_block + 28), 0);
    check((u32)sceUtilityScreenshotShutdownStart(), 0);
    check((u32)sceUtilityScreenshotGetStatus(), 4);
    check((u32)sceUtilityScreenshotGetStatus(), 0);
}

static void screenshots(void) {
    screenshot();
    screenshot();
}

/* ---- phase: the on-screen keyboard -------------------------------------- */

#define OSK_UNITS 64u

static const u16 osk_description[] = {'N', 'o', 'm', 'b', 'r', 'e', ':', 0};
static const u16 osk_initial[] = {'J', 'u', 'g', 'a', 'd', 'o', 'r', 0};
/* What the test types: "A\u00f1o \u00f1and\u00fa \u30cb\u30c3\u30af". */
static const u16 osk_expected[] = {'A', 0xF1, 'o', ' ', 0xF1, 'a', 'n', 'd', 0xFA, ' ', 0x30CB, 0x30C3, 0x30AF};
#define OSK_EXPECTED_UNITS (sizeof osk_expected / sizeof osk_expected[0])

static u8 osk_block[64];
static u8 osk_field[52];
static u16 osk_output[OSK_UNITS];

static void keyboard(void) {
    for (u32 i = 0; i < OSK_UNITS; ++i) osk_output[i] = 0xFFFF;
    store32(osk_block, sizeof osk_block);
    store32(osk_block + 28, 0xFFFFFFFFu);
    store32(osk_block + 48, 1);
    store32(osk_block + 52, (u32)osk_field);
    store32(osk_field + 16, 0);
    store32(osk_field + 28, (u32)osk_description);
    store32(osk_field + 32, (u32)osk_initial);
    store32(osk_field + 36, OSK_UNITS);
    store32(osk_field + 40, (u32)osk_output);
    store32(osk_field + 48, 32);
    check((u32)sceUtilityOskInitStart(osk_block), 0);
    check((u32)sceUtilityOskGetStatus(), 1);
    /* Running until the player (the test) accepts; the test bounds the wait. */
    u32 status = (u32)sceUtilityOskGetStatus();
    while (status == 2) {
        sceUtilityOskUpdate(1);
        sceDisplayWaitVblankStart();
        status = (u32)sceUtilityOskGetStatus();
    }
    check(status, 3);
    check(load32(osk_block + 28), 0);
    check(load32(osk_field + 44), 2);
    u32 units = 0;
    while (units < OSK_UNITS && osk_output[units] != 0) ++units;
    check(units, OSK_EXPECTED_UNITS);
    for (u32 i = 0; i < OSK_EXPECTED_UNITS; ++i) check(osk_output[i], osk_expected[i]);
    const int fd = sceIoOpen("ms0:/OSK.TXT", 0x0602u, 0666u);
    check((u32)(fd < 0), 0);
    check((u32)sceIoWrite(fd, osk_output, units * 2), units * 2);
    check((u32)sceIoClose(fd), 0);
    check((u32)sceUtilityOskShutdownStart(), 0);
    check((u32)sceUtilityOskGetStatus(), 4);
    check((u32)sceUtilityOskGetStatus(), 0);
}

/* ---- phase: savedata ----------------------------------------------------- */

#define SAVE_BLOCK 1536u
#define SAVE_BYTES 300u
#define LOAD_BYTES 512u
#define ICON_BYTES 64u
#define SFO_OFFSET 128u
#define SFO_BYTES 1284u
#define ICON_ENTRY 1412u
#define GAME_KEY 1500u
/* Status polls: the dialog runs 200 ms of guest time, shuts down in 2 ms. */
#define SAVEDATA_POLLS 600u

static u8 save_block[SAVE_BLOCK];
static u8 load_block[SAVE_BLOCK];
static u8 save_data[SAVE_BYTES];
static u8 load_data[LOAD_BYTES];
static u8 save_icon[ICON_BYTES];
static u8 load_icon[ICON_BYTES];

static void request(u8 *block, u32 mode, u8 *data, u32 data_buffer, u32 data_size, u8 *icon) {
    for (u32 i = 0; i < SAVE_BLOCK; ++i) block[i] = 0;
    store32(block, SAVE_BLOCK);
    store32(block + 28, 0xFFFFFFFFu);
    store32(block + 48, mode);
    copy_text(block + 60, "ORVTEST00");
    copy_text(block + 76, "SLOT01");
    copy_text(block + 100, "DATA.BIN");
    store32(block + 116, (u32)data);
    store32(block + 120, data_buffer);
    store32(block + 124, data_size);
    store32(block + ICON_ENTRY, (u32)icon);
    store32(block + ICON_ENTRY + 4, ICON_BYTES);
    store32(block + ICON_ENTRY + 8, mode == 1 ? ICON_BYTES : 0);
    for (u32 i = 0; i < 16; ++i) block[GAME_KEY + i] = (u8)(0xC0u + i);
}

static void run_request(u8 *block) {
    check((u32)sceUtilitySavedataInitStart(block), 0);
    check(poll_status(sceUtilitySavedataGetStatus, 1, SAVEDATA_POLLS), 2);
    check((u32)sceUtilitySavedataUpdate(0), 0);
    check((u32)sceUtilitySavedataGetStatus(), 3);
    check(load32(block + 28), 0);
    check((u32)sceUtilitySavedataShutdownStart(), 0);
    check(poll_status(sceUtilitySavedataGetStatus, 4, SAVEDATA_POLLS), 0);
}

static void savedata(void) {
    for (u32 i = 0; i < SAVE_BYTES; ++i) save_data[i] = (u8)(i * 7u + 3u);
    for (u32 i = 0; i < ICON_BYTES; ++i) save_icon[i] = (u8)(0x80u ^ i);
    request(save_block, 1, save_data, SAVE_BYTES, SAVE_BYTES, save_icon);
    for (u32 i = 0; i < SFO_BYTES; ++i) save_block[SFO_OFFSET + i] = (u8)(i ^ 0x5Au);
    run_request(save_block);

    for (u32 i = 0; i < LOAD_BYTES; ++i) load_data[i] = 0xEE;
    for (u32 i = 0; i < ICON_BYTES; ++i) load_icon[i] = 0;
    request(load_block, 0, load_data, LOAD_BYTES, 0, load_icon);
    run_request(load_block);
    check(load32(load_block + 124), SAVE_BYTES);
    check(load32(load_block + ICON_ENTRY + 8), ICON_BYTES);
    u32 differing = 0;
    for (u32 i = 0; i < SAVE_BYTES; ++i) differing += load_data[i] != save_data[i];
    for (u32 i = SAVE_BYTES; i < LOAD_BYTES; ++i) differing += load_data[i] != 0xEE;
    for (u32 i = 0; i < SFO_BYTES; ++i) differing += load_block[SFO_OFFSET + i] != (u8)(i ^ 0x5Au);
    for (u32 i = 0; i < ICON_BYTES; ++i) differing += load_icon[i] != save_icon[i];
    check(differing, 0);
}

/* ---- verdict -------------------------------------------------------------- */

static int verdict_uid;

static int main_entry(u32 length, void *arguments) {
    (void)length;
    (void)arguments;
    formats();
    screenshots();
    keyboard();
    savedata();
    verdict_report(verdict_uid);
    sceKernelExitGame();
    return 0;
}
#endif

int guest_main(void) {
#if defined(ENCORE_GUEST_PSP)
    verdict_uid = verdict_thread_create(0x30);
    const int main_uid = sceKernelCreateThread("main", main_entry, 0x20, 0x4000, 0, 0);
    if (main_uid < 0 || sceKernelStartThread(main_uid, 0, 0) != 0) return (int)FAILED(0);
#endif
    return (int)PASSED;
}
