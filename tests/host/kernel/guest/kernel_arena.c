/* Phase of the guest arena: allocates blocks of the user partition of every
   type, reads their head addresses, writes and reads them back, frees them and
   checks the PSP error codes, through the system calls the game uses. Block
   ids are handed out in sequence; with a fresh arena (nothing allocated
   before, not even a thread stack) the first id, the top block's place and
   the merge of all free space back into one block are known too. */
#include "kernel_phases.h"

#if defined(ENCORE_GUEST_PSP)
#define ARENA_END 0x09FF0000u

int sceKernelAllocPartitionMemory(int partition, const char *name, int type, u32 size, u32 x);
u32 sceKernelGetBlockHeadAddr(int id);
int sceKernelFreePartitionMemory(int id);
int sceKernelSetCompilerVersion(u32 version);

static int alloc(const char *name, int type, u32 size, u32 x) {
    return sceKernelAllocPartitionMemory(2, name, type, size, x);
}

void arena_phase(u32 fresh) {
    check((u32)sceKernelSetCompilerVersion(0x00040306u), 0);

    const int low = alloc("low", 0, 1, 0);
    if (fresh) check((u32)low, 4096);
    const u32 low_at = sceKernelGetBlockHeadAddr(low);
    check((low_at & 0xFFu) == 0 && low_at > 0x08804000u && low_at < ARENA_END, 1);

    const int high = alloc("high", 1, 0x4000, 0);
    check((u32)high, (u32)low + 1u);
    const u32 high_at = sceKernelGetBlockHeadAddr(high);
    if (fresh)
        check(high_at, ARENA_END - 0x4000u);
    else
        check((high_at & 0xFFu) == 0 && high_at > low_at && high_at <= ARENA_END - 0x4000u, 1);

    const int aligned = alloc("aligned", 3, 0x100, 0x10000);
    check((u32)aligned, (u32)low + 2u);
    const u32 aligned_at = sceKernelGetBlockHeadAddr(aligned);
    check((aligned_at & 0xFFFFu) == 0 && aligned_at > low_at, 1);

    /* A block is memory of the guest's own. */
    volatile u32 *words = (volatile u32 *)high_at;
    for (u32 i = 0; i < 0x1000u; ++i) words[i] = i * 2654435761u;
    u32 sum = 0;
    for (u32 i = 0; i < 0x1000u; ++i) sum += words[i] ^ i;
    u32 expected = 0;
    for (u32 i = 0; i < 0x1000u; ++i) expected += (i * 2654435761u) ^ i;
    check(sum, expected);

    check((u32)alloc("bad type", 5, 0x100, 0), 0x800200D8u);
    check((u32)alloc("bad alignment", 3, 0x100, 0x30), 0x800200E4u);
    check((u32)alloc("empty", 0, 0, 0), 0x800200D9u);
    check((u32)alloc("inside a block", 2, 0x100, low_at + 0x80u), 0x800200D9u);
    check((u32)alloc("too large", 0, ARENA_END, 0), 0x800200D9u);

    check((u32)sceKernelFreePartitionMemory(low), 0);
    check((u32)sceKernelFreePartitionMemory(low), 0x800200CBu);
    /* The freed space is handed out again at the same place, under a new id. */
    const int again = alloc("again", 2, 0x100, low_at + 0x80u);
    check((u32)again, (u32)low + 3u);
    check(sceKernelGetBlockHeadAddr(again), low_at);

    check((u32)sceKernelFreePartitionMemory(aligned), 0);
    check((u32)sceKernelFreePartitionMemory(high), 0);
    check((u32)sceKernelFreePartitionMemory(again), 0);
    if (fresh) {
        /* Everything merged back: the whole arena fits one block again. */
        const int whole = alloc("whole", 0, ARENA_END - low_at, 0);
        check((u32)whole, (u32)low + 4u);
        check(sceKernelGetBlockHeadAddr(whole), low_at);
        check((u32)sceKernelFreePartitionMemory(whole), 0);
    }
}
#else
typedef int kernel_arena_unused;
#endif
