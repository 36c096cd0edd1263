/* Phase of the mailboxes: sends messages in arrival and in priority order,
   reads the ring of link words the kernel keeps in them, polls them back,
   and checks the PSP error codes for bad ids, attributes, addresses and an
   empty mailbox. */
#include "kernel_phases.h"

#if defined(ENCORE_GUEST_PSP)
int CreateMbx(const char *name, u32 attr, void *options);
int DeleteMbx(int uid);
int SendMbx(int uid, void *message);
int PollMbx(int uid, void **message);

/* The kernel's part of a message: the link word and the priority byte. */
typedef struct Message {
    struct Message *next;
    unsigned char priority;
    unsigned char unused[3];
    u32 payload;
} Message;

static Message a, b, c;

static u32 at(const void *message) { return (u32)message; }

void mailbox_phase(void) {
    void *got = 0;
    const int fifo = CreateMbx("fifo", 0, 0);
    check(fifo > 0, 1);
    check((u32)SendMbx(fifo, &a), 0);
    check(at(a.next), at(&a)); /* a single message links to itself */
    check((u32)SendMbx(fifo, &b), 0);
    check((u32)SendMbx(fifo, &c), 0);
    const u32 ring[3] = {at(&b), at(&c), at(&a)};
    const u32 links[3] = {at(a.next), at(b.next), at(c.next)};
    check_words(links, ring, 3);
    check((u32)PollMbx(fifo, &got), 0);
    check(at(got), at(&a));
    check(at(c.next), at(&b));
    check((u32)PollMbx(fifo, &got), 0);
    check(at(got), at(&b));
    check((u32)PollMbx(fifo, &got), 0);
    check(at(got), at(&c));
    check((u32)PollMbx(fifo, &got), 0x800201B2u);

    const int ordered = CreateMbx("ordered", 0x400, 0);
    check((u32)ordered, (u32)fifo + 1u);
    a.priority = 2;
    b.priority = 1;
    c.priority = 2;
    check((u32)SendMbx(ordered, &a), 0);
    check((u32)SendMbx(ordered, &b), 0);
    check((u32)SendMbx(ordered, &c), 0);
    const u32 by_priority[3] = {at(&a), at(&c), at(&b)}; /* b, a, c */
    const u32 priority_links[3] = {at(b.next), at(a.next), at(c.next)};
    check_words(priority_links, by_priority, 3);
    check((u32)PollMbx(ordered, &got), 0);
    check(at(got), at(&b));

    check((u32)CreateMbx("bad", 0x200, 0), 0x80020191u);
    check((u32)SendMbx(ordered, (char *)&b + 2), 0x80000103u);
    check((u32)SendMbx(ordered, (void *)0x0C000000u), 0x80000103u);
    check((u32)PollMbx(ordered, (void **)0x0C000000u), 0x80000103u);
    check((u32)DeleteMbx(ordered), 0);
    check((u32)DeleteMbx(ordered), 0x8002019Bu);
    check((u32)SendMbx(ordered, &a), 0x8002019Bu);
    check((u32)PollMbx(ordered, &got), 0x8002019Bu);
    /* Messages of a deleted mailbox may be sent again. */
    check((u32)SendMbx(fifo, &a), 0);
    check((u32)DeleteMbx(fifo), 0);
}
#else
typedef int kernel_mailbox_unused;
#endif
