/* The results block of the guest test programs. Every check records the
   value it saw beside the value it expected; the verdict is 0x600D when all
   agree, else 0xBAD00000 + the number (from 1) of the first check that did
   not. A program links checks.c once; its phases, in files of their own,
   share the block. Only the PSP form has a system to check.

   The verdict reaches the test as the exit status of a thread of its own
   (verdict.c): the host logs every thread's return, so the log shows the
   verdict and, after a failure, what the first differing check saw and what
   it expected. */
#ifndef ENCORE_GUEST_CHECKS_H
#define ENCORE_GUEST_CHECKS_H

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

/* verdict.c: creates the verdict thread (dormant) at `priority`; its uid. */
int verdict_thread_create(int priority);
/* verdict.c: runs the verdict thread once with the verdict, and after a
   failure twice more with the first differing check's observed and expected
   values, waiting for each run to end. */
void verdict_report(int verdict_uid);
#endif

#endif
