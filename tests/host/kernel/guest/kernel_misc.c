/* Phase of the miscellaneous kernel calls: the guest clock and the wall clock
   (read in an order that bounds each reading by its neighbours, never by how
   long the machine took), the standard stream descriptors, the data-cache
   write-back, the DMA memory copy, the power tick, the volatile memory lock
   and the module ids. */
#include "kernel_phases.h"

#if defined(ENCORE_GUEST_PSP)
typedef unsigned long long u64;

u32 sceKernelGetSystemTimeLow(void);
u64 sceKernelGetSystemTimeWide(void);
u32 GuestClock(void);
u32 WallClockSeconds(u32 *seconds);
int TimeOfDay(u32 *time, u32 *zone);
int sceKernelDcacheWritebackAll(void);
int StdinDescriptor(void);
int StdoutDescriptor(void);
int StderrDescriptor(void);
int DmacMemcpy(void *destination, const void *source, u32 size);
int sceKernelPowerTick(int type);
int sceKernelVolatileMemLock(int type, u32 *address, u32 *size);
int sceKernelVolatileMemUnlock(int type);
int sceKernelGetModuleIdByAddress(u32 address);
int sceKernelGetModuleId(void);

#define UNMAPPED ((u32 *)0x0C000000u)
#define MODULE_ID 0x00100000u

/* `later` was read after `earlier`: not before it, modulo 2^32. */
static u32 in_order(u32 earlier, u32 later) { return later - earlier < 0x80000000u; }

static void clock_checks(void) {
    const u32 first = sceKernelGetSystemTimeLow();
    const u64 wide = sceKernelGetSystemTimeWide();
    const u32 clock = GuestClock();
    const u32 last = sceKernelGetSystemTimeLow();
    check(in_order(first, (u32)wide) && in_order((u32)wide, clock) && in_order(clock, last), 1);
    check(sceKernelGetSystemTimeWide() >= wide, 1);

    u32 seconds = 0xAAAAAAAAu;
    const u32 before = WallClockSeconds(0);
    const u32 returned = WallClockSeconds(&seconds);
    check(returned, seconds);
    check(in_order(before, seconds), 1);
    check(WallClockSeconds(UNMAPPED), 0x80000103u);

    u32 time[2] = {0xAAAAAAAAu, 0xAAAAAAAAu};
    u32 zone[2] = {0xAAAAAAAAu, 0xAAAAAAAAu};
    check((u32)TimeOfDay(time, zone), 0);
    const u32 after = WallClockSeconds(0);
    check(in_order(seconds, time[0]) && in_order(time[0], after), 1);
    check(time[1] < 1000000u, 1);
    check((u32)((int)zone[0] + 14 * 60) <= 26u * 60u, 1); /* minutes west: a zone of this planet */
    check(zone[1] <= 1u, 1);
    /* A bad zone address still leaves the time written. */
    time[1] = 0xAAAAAAAAu;
    check((u32)TimeOfDay(time, UNMAPPED), 0x80000103u);
    check(time[1] < 1000000u, 1);
    check((u32)TimeOfDay(UNMAPPED, zone), 0x80000103u);
    check((u32)TimeOfDay(0, 0), 0);
}

static void memory_checks(void) {
    check((u32)sceKernelDcacheWritebackAll(), 0);
    const u32 descriptors[3] = {(u32)StdinDescriptor(), (u32)StdoutDescriptor(), (u32)StderrDescriptor()};
    const u32 standard[3] = {0, 1, 2};
    check_words(descriptors, standard, 3);

    /* The copy reads every byte before it writes one: no smearing forwards. */
    static u32 words[8];
    for (u32 i = 0; i < 8; ++i) words[i] = 0x11111111u * (i + 1u);
    check((u32)DmacMemcpy(words + 1, words, 16), 0);
    const u32 moved[8] = {0x11111111u, 0x11111111u, 0x22222222u, 0x33333333u,
                          0x44444444u, 0x66666666u, 0x77777777u, 0x88888888u};
    check_words(words, moved, 8);
    check((u32)DmacMemcpy(words, words + 4, 0), 0);
    check((u32)DmacMemcpy(UNMAPPED, words, 4), 0x80000103u);
    check((u32)DmacMemcpy(words, UNMAPPED, 4), 0x80000103u);
    check(words[0], 0x11111111u);

    check((u32)sceKernelPowerTick(0), 0);

    u32 address = 0, size = 0;
    check((u32)sceKernelVolatileMemLock(1, &address, &size), 0x80000107u);
    check((u32)sceKernelVolatileMemUnlock(0), 0x802B0200u);
    check((u32)sceKernelVolatileMemLock(0, UNMAPPED, &size), 0x80000103u);
    check(size, 0);
    check((u32)sceKernelVolatileMemLock(0, &address, &size), 0);
    check(address, 0x08400000u);
    check(size, 0x00400000u);
    check((u32)sceKernelVolatileMemLock(0, 0, 0), 0x802B0200u);
    check((u32)sceKernelVolatileMemUnlock(1), 0x80000107u);
    check((u32)sceKernelVolatileMemUnlock(0), 0);
    check((u32)sceKernelVolatileMemLock(0, 0, 0), 0);
    check((u32)sceKernelVolatileMemUnlock(0), 0);
}

static void module_checks(void) {
    check((u32)sceKernelGetModuleId(), MODULE_ID);
    check((u32)sceKernelGetModuleIdByAddress(0x08804000u), MODULE_ID);
    check((u32)sceKernelGetModuleIdByAddress(0x48804000u), MODULE_ID); /* the uncached alias */
    check((u32)sceKernelGetModuleIdByAddress((u32)module_checks), MODULE_ID);
    check((u32)sceKernelGetModuleIdByAddress(0x08000000u), 0x8002012Eu);
}

void misc_phase(void) {
    clock_checks();
    memory_checks();
    module_checks();
}
#else
typedef int kernel_misc_unused;
#endif
