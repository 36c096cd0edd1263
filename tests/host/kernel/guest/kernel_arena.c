/* Guest program of the guest arena: allocates blocks of the user partition of
   every type, reads their head addresses, writes and reads them back, frees
   them and checks the PSP error codes, through the system calls the game uses.
   It returns 0x600D when every check held, else 0xBAD00000 + the number of the
   first check that failed (so the run says which). The native and qemu builds
   have no system to ask and return 0x600D. */
#include "harness.h"

typedef unsigned int u32;

#define ARENA_END 0x09FF0000u
#define PASSED 0x600Du
#define FAILED(n) (0xBAD00000u + (n))

#if defined(ENCORE_GUEST_PSP)
int sceKernelAllocPartitionMemory(int partition, const char *name, int type, u32 size, u32 x);
u32 sceKernelGetBlockHeadAddr(int id);
int sceKernelFreePartitionMemory(int id);
int sceKernelSetCompilerVersion(u32 version);

static int alloc(const char *name, int type, u32 size, u32 x) {
    return sceKernelAllocPartitionMemory(2, name, type, size, x);
}

static u32 run_checks(void) {
    u32 check = 0;
#define CHECK(condition)                                                                                               \
    do {                                                                                                               \
        ++check;                                                                                                       \
        if (!(condition)) return FAILED(check);                                                                        \
    } while (0)

    CHECK(sceKernelSetCompilerVersion(0x00040306u) == 0);

    const int low = alloc("low", 0, 1, 0);
    CHECK(low == 4096);
    const u32 low_at = sceKernelGetBlockHeadAddr(low);
    CHECK((low_at & 0xFFu) == 0 && low_at > 0x08804000u && low_at < ARENA_END);

    const int high = alloc("high", 1, 0x4000, 0);
    CHECK(high == 4097);
    const u32 high_at = sceKernelGetBlockHeadAddr(high);
    CHECK(high_at == ARENA_END - 0x4000u);

    const int aligned = alloc("aligned", 3, 0x100, 0x10000);
    CHECK(aligned == 4098);
    const u32 aligned_at = sceKernelGetBlockHeadAddr(aligned);
    CHECK((aligned_at & 0xFFFFu) == 0 && aligned_at > low_at);

    /* A block is memory of the guest's own. */
    volatile u32 *words = (volatile u32 *)high_at;
    for (u32 i = 0; i < 0x1000u; ++i) words[i] = i * 2654435761u;
    u32 sum = 0;
    for (u32 i = 0; i < 0x1000u; ++i) sum += words[i] ^ i;
    u32 expected = 0;
    for (u32 i = 0; i < 0x1000u; ++i) expected += (i * 2654435761u) ^ i;
    CHECK(sum == expected);

    CHECK((u32)alloc("bad type", 5, 0x100, 0) == 0x800200D8u);
    CHECK((u32)alloc("bad alignment", 3, 0x100, 0x30) == 0x800200E4u);
    CHECK((u32)alloc("empty", 0, 0, 0) == 0x800200D9u);
    CHECK((u32)alloc("inside a block", 2, 0x100, low_at + 0x80u) == 0x800200D9u);
    CHECK((u32)alloc("too large", 0, ARENA_END, 0) == 0x800200D9u);

    CHECK(sceKernelFreePartitionMemory(low) == 0);
    CHECK((u32)sceKernelFreePartitionMemory(low) == 0x800200CBu);
    /* The freed space is handed out again at the same place, under a new id. */
    const int again = alloc("again", 2, 0x100, low_at + 0x80u);
    CHECK(again == 4099);
    CHECK(sceKernelGetBlockHeadAddr(again) == low_at);

    CHECK(sceKernelFreePartitionMemory(aligned) == 0);
    CHECK(sceKernelFreePartitionMemory(high) == 0);
    CHECK(sceKernelFreePartitionMemory(again) == 0);
    /* Everything merged back: the whole arena fits one block again. */
    const int whole = alloc("whole", 0, ARENA_END - low_at, 0);
    CHECK(whole == 4100);
    CHECK(sceKernelGetBlockHeadAddr(whole) == low_at);
    CHECK(sceKernelFreePartitionMemory(whole) == 0);
#undef CHECK
    return PASSED;
}
#endif

int guest_main(void) {
#if defined(ENCORE_GUEST_PSP)
    return (int)run_checks();
#else
    return (int)PASSED;
#endif
}
