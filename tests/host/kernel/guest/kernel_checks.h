/* The results block of the kernel's guest programs. Every check records the
   value it saw beside the value it expected; the verdict is 0x600D when all
   agree, else 0xBAD00000 + the number (from 1) of the first check that did
   not. Phases of several programs share it: each program links one
   kernel_checks.c and defines start_phase_worker for the worker threads of
   the phases that block. Only the PSP form has a system to check. */
#ifndef KERNEL_CHECKS_H
#define KERNEL_CHECKS_H

typedef unsigned int u32;

#define PASSED 0x600Du
#define FAILED(n) (0xBAD00000u + (n))

#if defined(ENCORE_GUEST_PSP)
void check(u32 observed, u32 expected);
void check_words(const volatile u32 *words, const u32 *expected, u32 count);
#define EXPECT(value, expected) check((u32)(value), (u32)(expected))

/* 0x600D, or FAILED(number of the first differing check). */
u32 checks_verdict(void);
/* The first differing check: what it saw and what it expected (0 and 0 when
   every check agreed, or when it lies past the block). */
u32 checks_first_observed(void);
u32 checks_first_expected(void);

/* Starts a thread that runs entry(argument) at `priority` and then ends; a
   better priority than the caller's runs at once, until it waits. */
int start_phase_worker(void (*entry)(u32), u32 argument, u32 priority);
#endif

#endif
