/* The sample's file phase: reads a disc file, a file that a mod replaces and a
   member of the disc's archive std.cpk, writes what it read to the memory
   stick, reads that back and, when it matches, appends "readback=ok". Every
   step goes through the file handlers; a step that fails leaves its part out,
   and nothing here changes the sample's result. Only the PSP form has files. */
#include "sample_files.h"

#if defined(ENCORE_GUEST_PSP)

typedef unsigned int u32;

int sceIoOpen(const char *path, int flags, int mode);
int sceIoRead(int fd, void *buffer, u32 size);
int sceIoWrite(int fd, const void *buffer, u32 size);
long long sceIoLseek(int fd, long long offset, int whence);
int sceIoClose(int fd);
int sceIoDevctl(const char *device, u32 command, void *input, int input_length, void *output, int output_length);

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
}

#else

void sample_files(void) {}

#endif
