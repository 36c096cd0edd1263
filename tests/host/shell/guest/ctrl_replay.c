/* Guest program of the controller library: sets analog sampling, then six
   times peeks until a sample is due and reads the queued samples, keeping the
   newest record of each read. It returns the address of the six kept 16-byte
   records (the test host prints them), or 0xBAD00000 + the number of the
   first check that failed. The native and qemu builds have no controller and
   return 0. */
#include "harness.h"

typedef unsigned int u32;

#define READS 6

#if defined(ENCORE_GUEST_PSP)
typedef struct {
    u32 time;
    u32 buttons;
    unsigned char lx;
    unsigned char ly;
    unsigned char reserved[6];
} Record;

int sceCtrlSetSamplingCycle(int cycle);
int sceCtrlSetSamplingMode(int mode);
int sceCtrlReadBufferPositive(Record *records, int count);
int sceCtrlPeekBufferPositive(Record *records, int count);

static Record queued[8];
static Record peeked;
static Record kept[READS];

static u32 run(void) {
    if (sceCtrlSetSamplingCycle(0) != 0) return 0xBAD00001u;
    if (sceCtrlSetSamplingMode(1) != 0) return 0xBAD00002u;
    if (sceCtrlSetSamplingMode(1) != 1) return 0xBAD00003u;
    if ((u32)sceCtrlReadBufferPositive(queued, 64) != 0x80000104u) return 0xBAD00004u;
    for (int i = 0; i < READS; ++i) {
        /* Each call moves the host's scripted clock on; a few peeks make the
           next sample due, so the read does not have to wait. */
        for (int p = 0; p < 4; ++p) {
            if (sceCtrlPeekBufferPositive(&peeked, 1) != 1) return 0xBAD00010u + (u32)i;
        }
        const int n = sceCtrlReadBufferPositive(queued, 8);
        if (n < 1 || n > 8) return 0xBAD00020u + (u32)i;
        const unsigned char *from = (const unsigned char *)&queued[n - 1];
        unsigned char *to = (unsigned char *)&kept[i];
        for (int b = 0; b < 16; ++b) to[b] = from[b];
    }
    return (u32)kept;
}
#endif

int guest_main(void) {
#if defined(ENCORE_GUEST_PSP)
    return (int)run();
#else
    return 0;
#endif
}
