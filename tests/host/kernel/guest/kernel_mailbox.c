/* Guest program of the mailboxes: sends messages in arrival and in priority
   order, reads the ring of link words the kernel keeps in them, polls them
   back, and checks the PSP error codes for bad ids, attributes, addresses and
   an empty mailbox. It returns 0x600D when every check held, else 0xBAD00000
   + the number of the first check that failed. The native and qemu builds
   have no system to ask and return 0x600D. */
#include "harness.h"

typedef unsigned int u32;

#define PASSED 0x600Du
#define FAILED(n) (0xBAD00000u + (n))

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

static u32 run_checks(void) {
    u32 check = 0;
    void *got = 0;
#define CHECK(condition)                                                                                               \
    do {                                                                                                               \
        ++check;                                                                                                       \
        if (!(condition)) return FAILED(check);                                                                        \
    } while (0)
    const int fifo = CreateMbx("fifo", 0, 0);
    CHECK(fifo > 0);
    CHECK(SendMbx(fifo, &a) == 0);
    CHECK(a.next == &a); /* a single message links to itself */
    CHECK(SendMbx(fifo, &b) == 0);
    CHECK(SendMbx(fifo, &c) == 0);
    CHECK(a.next == &b && b.next == &c && c.next == &a);
    CHECK(PollMbx(fifo, &got) == 0);
    CHECK(got == &a);
    CHECK(c.next == &b);
    CHECK(PollMbx(fifo, &got) == 0 && got == &b);
    CHECK(PollMbx(fifo, &got) == 0 && got == &c);
    CHECK((u32)PollMbx(fifo, &got) == 0x800201B2u);

    const int ordered = CreateMbx("ordered", 0x400, 0);
    CHECK(ordered == fifo + 1);
    a.priority = 2;
    b.priority = 1;
    c.priority = 2;
    CHECK(SendMbx(ordered, &a) == 0);
    CHECK(SendMbx(ordered, &b) == 0);
    CHECK(SendMbx(ordered, &c) == 0);
    CHECK(b.next == &a && a.next == &c && c.next == &b);
    CHECK(PollMbx(ordered, &got) == 0 && got == &b);

    CHECK((u32)CreateMbx("bad", 0x200, 0) == 0x80020191u);
    CHECK((u32)SendMbx(ordered, (char *)&b + 2) == 0x80000103u);
    CHECK((u32)SendMbx(ordered, (void *)0x0C000000u) == 0x80000103u);
    CHECK((u32)PollMbx(ordered, (void **)0x0C000000u) == 0x80000103u);
    CHECK(DeleteMbx(ordered) == 0);
    CHECK((u32)DeleteMbx(ordered) == 0x8002019Bu);
    CHECK((u32)SendMbx(ordered, &a) == 0x8002019Bu);
    CHECK((u32)PollMbx(ordered, &got) == 0x8002019Bu);
    /* Messages of a deleted mailbox may be sent again. */
    CHECK(SendMbx(fifo, &a) == 0);
    CHECK(DeleteMbx(fifo) == 0);
#undef CHECK
    return PASSED;
}
#endif

int guest_main(void) {
#if defined(ENCORE_GUEST_PSP)
    return (int)run_checks();
#else
    return (int)PASSED;
#endif
}
