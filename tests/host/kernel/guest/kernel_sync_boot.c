/* The single-context phases of the synchronisation program, for the game host
   itself, which has no test-only thread calls. */
#define KERNEL_SYNC_SINGLE_CONTEXT 1
#include "kernel_sync.c"
