/* The sample's file phase: reads a disc file, a file that a mod replaces and a
   member of the disc's archive std.cpk, writes what it read to the memory
   stick, reads that back and, when it matches, appends "readback=ok". Then it
   saves a slot through the savedata dialog, loads it into a cleared buffer and,
   when the bytes came back, appends "savedata=ok". Every step goes through the
   system's handlers; a step that fails leaves its part out, and nothing here
   changes the sample's result. Only the PSP form has files. */
#include "sample_files.h"

#if defined(ENCORE_GUEST_PSP)

typedef unsigned int u32;

int sceIoOpen(const char *path, int flags, int mode);
int sceIoRead(int fd, void *buffer, u32 size);
int sceIoWrite(int fd, const void *buffer, u32 size);
long long sceIoLseek(int fd, long long offset, int whence);
int sceIoClose(int fd);
int sceIoDevctl(const char *device, u32 command, void *input, int input_length, void *output, int output_length);
u32 sceKernelGetSystemTimeLow(void);
int sceUtilitySavedataGetStatus(void);
int sceUtility_50C4CD57(void *block); /* savedata InitStart */
int sceUtility_D4B95FFB(void);        /* savedata Update */
int sceUtility_9790B33C(void);        /* savedata ShutdownStart */

enum { kRead = 0x0001, kWrite = 0x0002, kAppend = 0x0100, kCreate = 0x0200, kTruncate = 0x0400 };

/* Where the archive builder puts the member (sample/member.txt) in std.cpk. */
#define SAMPLE_MEMBER_OFFSET 0x1100
#define SAMPLE_MEMBER_SIZE 22

static const char kNote[] = "ms0:/encore_sample.txt";

static u32 append_text(char *to, u32 at, const char *text) {
    while (*text) to[at++] = *text++;
    return at;
}

/* Appends up to `size` bytes read at `offset` of `path`; the new length. */
static u32 append_file(char *to, u32 at, const char *path, u32 offset, u32 size) {
    const int fd = sceIoOpen(path, kRead, 0);
    if (fd < 0) return at;
    if (offset == 0 || sceIoLseek(fd, offset, 0) == (long long)offset) {
        const int got = sceIoRead(fd, to + at, size);
        if (got > 0 && (u32)got <= size) at += (u32)got; /* a count past the request is not believed */
    }
    sceIoClose(fd);
    return at;
}

static int write_note(const char *bytes, u32 size, int flags) {
    const int fd = sceIoOpen(kNote, flags, 0777);
    if (fd < 0) return 0;
    const int wrote = sceIoWrite(fd, bytes, size);
    sceIoClose(fd);
    return wrote == (int)size;
}

/* Bounded in calls too, for a host whose clock does not move. */
static void wait_us(u32 microseconds) {
    const u32 start = sceKernelGetSystemTimeLow();
    for (u32 calls = 0; calls < 10000000u && sceKernelGetSystemTimeLow() - start < microseconds; ++calls) {
    }
}

static void put_text(unsigned char *to, const char *text) {
    while (*text) *to++ = (unsigned char)*text++;
}

/* One savedata request from InitStart to idle; its result field, or 1. */
static u32 savedata_request(u32 *block, u32 mode) {
    block[12] = mode;
    if (sceUtility_50C4CD57(block) != 0) return 1;
    wait_us(210000); /* the dialog's start-up time */
    if (sceUtilitySavedataGetStatus() != 2 || sceUtility_D4B95FFB() != 0) return 1;
    if (sceUtilitySavedataGetStatus() != 3 || sceUtility_9790B33C() != 0) return 1;
    wait_us(3000);
    if (sceUtilitySavedataGetStatus() != 0) return 1;
    return block[7];
}

static int savedata_round_trip(void) {
    static u32 block[384]; /* 1536 bytes */
    static char data[64];
    static const char kSaved[] = "Partida de muestra";
    for (u32 i = 0; i < 384; ++i) block[i] = 0;
    block[0] = 1536;
    put_text((unsigned char *)block + 60, "ULJM05000");
    put_text((unsigned char *)block + 76, "SAMPLE");
    put_text((unsigned char *)block + 100, "DATA.BIN");
    block[29] = (u32)data;
    block[30] = sizeof data;
    block[31] = sizeof kSaved;
    for (u32 i = 0; i < sizeof kSaved; ++i) data[i] = kSaved[i];
    block[14] = 1; /* overwrite the slot of an earlier run */
    if (savedata_request(block, 1) != 0) return 0;
    for (u32 i = 0; i < sizeof data; ++i) data[i] = 0;
    if (savedata_request(block, 0) != 0) return 0;
    for (u32 i = 0; i < sizeof kSaved; ++i)
        if (data[i] != kSaved[i]) return 0;
    return 1;
}

void sample_files(void) {
    static char note[256];
    static char back[256];
    u32 length = 0;
    length = append_text(note, length, "disc=");
    length = append_file(note, length, "disc0:/PSP_GAME/USRDIR/sample/disc.txt", 0, 64);
    length = append_text(note, length, "overlay=");
    length = append_file(note, length, "sample/overlay.txt", 0, 64); /* relative to disc0:/PSP_GAME/USRDIR/ */
    length = append_text(note, length, "member=");
    length = append_file(note, length, "umd0:/PSP_GAME/USRDIR/std.cpk", SAMPLE_MEMBER_OFFSET, SAMPLE_MEMBER_SIZE);

    u32 mounted = 0;
    sceIoDevctl("fatms0:", 0x02425823u, 0, 0, &mounted, 4);
    if (!mounted || !write_note(note, length, kWrite | kCreate | kTruncate)) return;
    const u32 got = append_file(back, 0, kNote, 0, sizeof back);
    if (got != length) return;
    for (u32 i = 0; i < length; ++i)
        if (back[i] != note[i]) return;
    write_note("readback=ok\n", 12, kWrite | kAppend);
    if (savedata_round_trip()) write_note("savedata=ok\n", 12, kWrite | kAppend);
}

int sample_note_append(const char *text, u32 size) { return write_note(text, size, kWrite | kAppend); }

#else

void sample_files(void) {}

#endif
