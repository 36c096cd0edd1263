/* Guest test program: a small bytecode interpreter whose dispatch is a real
   switch jump table (built with JUMP_TABLES). It calls no system function. */
#include "harness.h"

typedef unsigned int u32;

#define NOINLINE __attribute__((noinline))

enum { OP_ADD, OP_SUB, OP_XOR, OP_SHL, OP_SHR, OP_MUL, OP_NOT, OP_SWAP, OP_DUP, OP_ROT, OP_COUNT };

static const unsigned char program[] = {
    OP_DUP, OP_ADD, OP_XOR, OP_SHL, OP_MUL, OP_SWAP, OP_SUB, OP_ROT, OP_NOT, OP_SHR,
    OP_ADD, OP_DUP, OP_MUL, OP_XOR, OP_ROT, OP_SWAP, OP_SHL, OP_SUB, OP_NOT, OP_ADD,
};

/* Kept out of line so that the opcode arrives as a run-time argument and the dispatch isn't folded
   into the caller. */
static NOINLINE u32 execute(u32 a, u32 b, unsigned char op) {
    u32 t;
    switch (op) {
    case OP_ADD: return a + b;
    case OP_SUB: return a - b;
    case OP_XOR: return a ^ b;
    /* The mask keeps the count in 0 to 31, since C leaves wider shifts of a 32-bit value
       undefined. */
    case OP_SHL: return a << (b & 31u);
    case OP_SHR: return a >> (b & 31u);
    /* An odd factor is never zero, so a multiply can't wipe out a non-zero accumulator. */
    case OP_MUL: return a * (b | 1u);
    case OP_NOT: return ~a;
    case OP_SWAP:
        t = a;
        a = b;
        b = t;
        return a ^ (b << 1);
    case OP_DUP: return a + a;
    case OP_ROT: return (a << 7) | (a >> 25);
    default: return a;
    }
}

int guest_main(void) {
    u32 acc = 0x9E3779B9u;
    u32 arg = 5u;
    for (u32 round = 0; round < 64; ++round) {
        for (u32 pc = 0; pc < sizeof program; ++pc) {
            acc = execute(acc, arg, program[pc]);
            arg = arg * 33u + pc;
        }
        /* The extra 1 lets round 10 pass the value OP_COUNT, which has no case, so the default
           branch runs too. */
        acc = execute(acc, round, (unsigned char)(round % (OP_COUNT + 1)));
    }
    return (int)acc;
}
