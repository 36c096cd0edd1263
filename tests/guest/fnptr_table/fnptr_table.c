/* Guest test program: calls through a table of function pointers held in
   data, a direct call, a tail call, and a callback whose pointer is stored in
   data and replaced while the program runs. */
#include "harness.h"

typedef unsigned int u32;
typedef u32 (*step_fn)(u32 acc, u32 i);

#define NOINLINE __attribute__((noinline))

#if defined(ENCORE_GUEST_PSP)
void sceKernelDcacheWritebackAll(void);
#endif

static NOINLINE u32 mix(u32 x) {
    x ^= x >> 15;
    x *= 0x2C1B3C6Du;
    x ^= x >> 12;
    return x;
}

/* Tail call: the compiler ends this with a jump to mix. */
static NOINLINE u32 mix_offset(u32 x, u32 offset) { return mix(x + offset); }

static NOINLINE u32 step_add(u32 acc, u32 i) { return acc + i * 7u + 3u; }
static NOINLINE u32 step_xor(u32 acc, u32 i) { return acc ^ (i << (i & 15u)); }
static NOINLINE u32 step_rot(u32 acc, u32 i) {
    u32 n = (i & 7u) + 1u;
    return (acc << n) | (acc >> (32u - n));
}
static NOINLINE u32 step_mix(u32 acc, u32 i) { return mix_offset(acc, i); }

step_fn step_table[] = {step_add, step_xor, step_rot, step_mix, step_add, step_mix};
#define STEP_COUNT (sizeof step_table / sizeof step_table[0])

static NOINLINE u32 callback_double(u32 value) { return value * 2u + 1u; }
static NOINLINE u32 callback_fold(u32 value) { return (value >> 16) ^ (value & 0xFFFFu); }

/* The callback held in data; the program changes it halfway. */
u32 (*volatile callback)(u32) = callback_double;

static NOINLINE u32 run_steps(u32 seed, u32 rounds) {
    u32 acc = seed;
    for (u32 i = 0; i < rounds; ++i) {
        acc = step_table[i % STEP_COUNT](acc, i);
        if (i == rounds / 2) callback = callback_fold;
        acc += callback(acc & 0xFFFFFu);
    }
    return acc;
}

int guest_main(void) {
#if defined(ENCORE_GUEST_PSP)
    sceKernelDcacheWritebackAll(); /* one system call; its result is not used */
#endif
    u32 result = run_steps(0x12345678u, 100);
    result ^= mix(result);
    return (int)result;
}
