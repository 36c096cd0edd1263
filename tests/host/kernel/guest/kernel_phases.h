/* The phases of the kernel's guest programs, each a file of its own, run in
   order by the program that links them; their checks go to the results block
   (checks.h). */
#ifndef KERNEL_PHASES_H
#define KERNEL_PHASES_H

#include "checks.h"

#if defined(ENCORE_GUEST_PSP)
/* Starts a thread that runs entry(argument) at `priority` and then ends; a
   better priority than the caller's runs at once, until it waits. Defined by
   the program that links the phases. */
int start_phase_worker(void (*entry)(u32), u32 argument, u32 priority);

/* kernel_sync.c: synchronisation objects from one context, then with worker
   threads (after sync_phases, whose lightweight mutex they reuse). */
void sync_phases(void);
void sync_blocking_phases(void);
/* kernel_mailbox.c: mailboxes. */
void mailbox_phase(void);
/* kernel_arena.c: the guest arena; `fresh` when nothing took arena memory
   before, so block ids and places are known exactly. */
void arena_phase(u32 fresh);
/* kernel_misc.c: clocks, standard streams, memory copy, power tick, volatile
   memory, module ids. */
void misc_phase(void);
#endif

#endif
