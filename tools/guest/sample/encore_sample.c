/* The bundled sample: a module named EncApp with the game's import table. Its
   entry makes a few system calls that the game host answers, goes through its
   files (sample_files.c), shows a frame (display_phase.c), starts its main
   thread, whose threads share jobs through kernel objects after the entry has
   returned (sample_kernel.c), computes a checksum (with Allegrex-only
   instructions in the PSP form) and returns it. */
#include "harness.h"
#include "sample_files.h"
#include "sample_kernel.h"

typedef unsigned int u32;

#define NOINLINE __attribute__((noinline))

#if defined(ENCORE_GUEST_PSP)
#include "allegrex.h"

int sceKernelSetCompiledSdkVersion500_505(u32 version);
int sceKernelSetCompilerVersion(u32 version);
int sceKernelGetThreadId(void);
u32 sceKernelGetSystemTimeLow(void);
void sceKernelDcacheWritebackAll(void);
void display_phase(void);

static u32 count_leading_zeros(u32 v) { return allegrex_clz(v); }
static int larger(int a, int b) { return allegrex_max(a, b); }
static int smaller(int a, int b) { return allegrex_min(a, b); }
static u32 swap_bytes(u32 v) { return allegrex_wsbw(v); }
static u32 reverse_bits(u32 v) { return allegrex_bitrev(v); }
#else
static u32 count_leading_zeros(u32 v) {
    u32 n = 0;
    for (u32 bit = 0x80000000u; bit && !(v & bit); bit >>= 1) ++n;
    return n;
}
static int larger(int a, int b) { return a > b ? a : b; }
static int smaller(int a, int b) { return a < b ? a : b; }
static u32 swap_bytes(u32 v) { return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24); }
static u32 reverse_bits(u32 v) {
    u32 r = 0;
    for (int i = 0; i < 32; ++i, v >>= 1) r = (r << 1) | (v & 1u);
    return r;
}
#endif

NOINLINE u32 sample_checksum(u32 seed) {
    u32 acc = seed;
    for (u32 i = 1; i <= 48; ++i) {
        u32 v = acc * 2654435761u + i;
        acc ^= count_leading_zeros(v >> (i & 31u));
        acc += (u32)larger((int)v, (int)(acc ^ 0x5A5A5A5Au));
        acc ^= (u32)smaller((int)(v >> 3), (int)i * 977);
        acc = swap_bytes(acc) + reverse_bits(v);
    }
    return acc;
}

int guest_main(void) {
#if defined(ENCORE_GUEST_PSP)
    /* Results are not used: the checksum must match the native and qemu builds. */
    sceKernelSetCompiledSdkVersion500_505(0x05050010u);
    sceKernelSetCompilerVersion(0x00040306u);
    sceKernelGetThreadId();
    sceKernelGetSystemTimeLow();
    sceKernelDcacheWritebackAll();
    sample_files();
    display_phase();
    sample_kernel_start();
#endif
    return (int)sample_checksum(0xC0FFEEu);
}
