/* A game executable of the tests' own for the encore_boot_host flow: the
   game's module name and import table, and an entry that makes no system
   call and returns a known value through the thread-return sentinel. */
#include "harness.h"

int guest_main(void) { return 0x1234; }
