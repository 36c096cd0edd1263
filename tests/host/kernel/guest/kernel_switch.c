/* Guest program of the context switch: worker threads of one priority fill
   every register they can (general registers, HI and LO, the 32 FPU and the
   128 VFPU registers) with values of their own, yield to each other through
   the scheduler, store every register back and compare. One slip in the
   switch shows in another thread's registers. A checker thread of lower
   priority runs when the workers are done and finishes the run with 0x600D,
   or with 0xBAD00000 + (worker << 16) + the index of the first wrong register
   (0-31 general, 32 HI, 33 LO, 34-65 FPU, 66-193 VFPU). The native and qemu
   builds have no threads and return 0x600D. */
#include "harness.h"

typedef unsigned int u32;

#define PASSED 0x600Du
#define WORKERS 3u
#define ROUNDS 40u
#define FRAME_WORDS 194u
#define HI_SLOT 32u
#define FPU_SLOT 34u
#define VFPU_SLOT 66u

#if defined(ENCORE_GUEST_PSP)
int KernelTest_yield(void);
int KernelTest_start(void (*entry)(u32), u32 argument, u32 priority);
void KernelTest_finish(u32 result);

/* switch_round(expected, actual): loads every register from `expected`,
   yields, and stores every register into `actual`. ra is the base register
   (jal overwrites it anyway); $8 carries the HI, LO and VFPU values before the
   general registers are loaded and after they are stored. */
void switch_round(const u32 *expected, u32 *actual);
__asm__(".set push\n\t.set noreorder\n\t.set noat\n\t"
        ".globl switch_round\n\t.type switch_round,@function\n"
        "switch_round:\n\t"
        "addiu $29, $29, -64\n\t"
        "sw $4, 0($29)\n\tsw $5, 4($29)\n\t"
        "sw $16, 8($29)\n\tsw $17, 12($29)\n\tsw $18, 16($29)\n\tsw $19, 20($29)\n\tsw $20, 24($29)\n\tsw $21, "
        "28($29)\n\tsw $22, 32($29)\n\tsw $23, 36($29)\n\tsw $28, 40($29)\n\tsw $30, 44($29)\n\tsw $31, 48($29)\n\t"
        "lw $31, 0($29)\n\t"
        "lw $8, 128($31)\n\tmthi $8\n\tlw $8, 132($31)\n\tmtlo $8\n\t"
        ".irp n,0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31\n\tlwc1 $f\\n, "
        "(136+4*\\n)($31)\n\t.endr\n\t"
        ".set vn, 0\n\t.rept 128\n\tlw $8, (264+4*vn)($31)\n\t.word 0x48E80000 | vn\n\t.set vn, vn+1\n\t.endr\n\t"
        ".irp r,1,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,30\n\tlw $\\r, "
        "(4*\\r)($31)\n\t.endr\n\t"
        "jal KernelTest_yield\n\tnop\n\t"
        "lw $31, 4($29)\n\t"
        ".irp r,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,30\n\tsw $\\r, "
        "(4*\\r)($31)\n\t.endr\n\t"
        "mfhi $8\n\tsw $8, 128($31)\n\tmflo $8\n\tsw $8, 132($31)\n\t"
        ".irp n,0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31\n\tswc1 $f\\n, "
        "(136+4*\\n)($31)\n\t.endr\n\t"
        ".set vn, 0\n\t.rept 128\n\t.word 0x48680000 | vn\n\tsw $8, (264+4*vn)($31)\n\t.set vn, vn+1\n\t.endr\n\t"
        "lw $16, 8($29)\n\tlw $17, 12($29)\n\tlw $18, 16($29)\n\tlw $19, 20($29)\n\tlw $20, 24($29)\n\tlw $21, "
        "28($29)\n\tlw $22, 32($29)\n\tlw $23, 36($29)\n\tlw $28, 40($29)\n\tlw $30, 44($29)\n\tlw $31, 48($29)\n\t"
        "jr $31\n\taddiu $29, $29, 64\n\t"
        ".size switch_round, .-switch_round\n\t"
        ".set pop\n");

static u32 failures[WORKERS];
static u32 rounds_done[WORKERS];

static u32 mix(u32 x) {
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    return x;
}

/* Float registers get normal float bit patterns, so no value is a NaN that
   a copy might quieten. */
static u32 pattern(u32 worker, u32 round, u32 slot) {
    const u32 v = mix((worker + 1u) * 0x9E3779B9u ^ (round << 8) ^ slot);
    return slot >= FPU_SLOT ? ((v & 0x807FFFFFu) | 0x3F000000u) : v;
}

static void worker(u32 index) {
    u32 expected[FRAME_WORDS];
    u32 actual[FRAME_WORDS];
    for (u32 round = 0; round < ROUNDS; ++round) {
        for (u32 slot = 0; slot < FRAME_WORDS; ++slot) {
            expected[slot] = pattern(index, round, slot);
            actual[slot] = 0;
        }
        switch_round(expected, actual);
        for (u32 slot = 1; slot < FRAME_WORDS; ++slot) {
            /* v0 holds the call's result, sp and ra are the call's own. */
            if (slot == 2 || slot == 29 || slot == 31) continue;
            if (actual[slot] != expected[slot]) {
                failures[index] = 0xBAD00000u + (index << 16) + slot;
                return;
            }
        }
        rounds_done[index] = round + 1;
    }
}

static void checker(u32 unused) {
    (void)unused;
    u32 result = PASSED;
    for (u32 i = 0; i < WORKERS && result == PASSED; ++i) {
        if (failures[i] != 0)
            result = failures[i];
        else if (rounds_done[i] != ROUNDS)
            result = 0xBAD0FF00u + i;
    }
    KernelTest_finish(result);
}
#endif

int guest_main(void) {
#if defined(ENCORE_GUEST_PSP)
    for (u32 i = 0; i < WORKERS; ++i) {
        KernelTest_start(worker, i, 0x20);
    }
    KernelTest_start(checker, 0, 0x60);
#endif
    return (int)PASSED;
}
