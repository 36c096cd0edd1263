// Mailboxes through the runtime's import binding: the ring of link words, the
// priority order, the stops and the error codes.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/kernel/kernel_mailboxes.hpp"
#include "tests/host/kernel/kernel_fixture.hpp"

namespace {

using orv::test::SampleRuntime;
using orv::test::ScriptedClock;

// The import numbers that call() passes on together with the library name.
constexpr std::uint32_t kCreate = 0x8125221D;
constexpr std::uint32_t kDelete = 0x86255ADA;
constexpr std::uint32_t kSend = 0xE9B3061E;
constexpr std::uint32_t kPoll = 0x0D81716A;

// Guest addresses. The messages lie 0x100 bytes apart, each with its link word at offset 0 and its
// priority byte at offset 4.
constexpr std::uint32_t kName = 0x09000000;
constexpr std::uint32_t kOut = 0x09000100;
constexpr std::uint32_t kA = 0x09001000;
constexpr std::uint32_t kB = 0x09001100;
constexpr std::uint32_t kC = 0x09001200;
// Outside the fixture's 32 MB of guest RAM, for the address errors.
constexpr std::uint32_t kUnmapped = 0x0C000000;
// Written in advance so that a test can tell a word the calls left alone from one they wrote.
constexpr std::uint32_t kUntouched = 0x5A5A5A5A;

// Tests call the mailbox functions as a guest would and then compare three views that must agree:
// the result register, the link words in guest memory and the queue in the service object.
class Mailboxes : public ::testing::Test {
protected:
    void SetUp() override {
        services = sample.make_services(&clock);
        services->install();
        const std::string name = "mbx";
        // The loop runs one past the last character to write the terminating zero.
        for (std::uint32_t i = 0; i <= name.size(); ++i) {
            memory().store8(kName + i, i < name.size() ? static_cast<std::uint8_t>(name[i]) : 0);
        }
        // kOut is marked as well, because it receives polled addresses and one test also sends it
        // as a message.
        for (const std::uint32_t message : {kA, kB, kC, kOut}) {
            memory().store32(message, kUntouched);
        }
    }
    strata::GuestMemory &memory() { return sample.runtime.memory(); }
    std::uint32_t call(std::uint32_t nid, std::uint32_t a0 = 0, std::uint32_t a1 = 0, std::uint32_t a2 = 0) {
        sample.runtime.run(0, 0); // clears the last stop
        strata::AllegrexContext ctx{};
        // Register 2 carries the result. If this value comes back, the handler ended without
        // setting one, which is how a call that stops the run shows itself.
        ctx.gpr[2] = 0xDEADBEEF;
        // Registers 4 to 6 carry the first three arguments under the MIPS calling convention.
        ctx.gpr[4] = a0;
        ctx.gpr[5] = a1;
        ctx.gpr[6] = a2;
        sample.runtime.invoke_import("ThreadManForUser", nid, ctx);
        return ctx.gpr[2];
    }
    // The third argument, the options pointer, stays 0; any test of options has to use call()
    // itself.
    std::uint32_t create(std::uint32_t attr) { return call(kCreate, kName, attr); }
    void message(std::uint32_t address, std::uint8_t priority) { memory().store8(address + 4, priority); }
    std::uint32_t link(std::uint32_t address) { return memory().load32(address); }

    SampleRuntime sample;
    ScriptedClock clock;
    std::unique_ptr<orv::BootstrapServices> services;
};

TEST_F(Mailboxes, QueuedMessagesFormARingInSendingOrder) {
    const std::uint32_t uid = create(0);
    EXPECT_EQ(services->diagnostics.recent(1).at(0), "EncoreCreateMbx uid=" + std::to_string(uid) + " name=mbx");
    for (const std::uint32_t m : {kA, kB, kC}) {
        EXPECT_EQ(call(kSend, uid, m), 0u);
    }
    // Each message links to the next and the last one back to the first: A to B, B to C, C to A.
    EXPECT_EQ(std::vector<std::uint32_t>({link(kA), link(kB), link(kC)}), std::vector<std::uint32_t>({kB, kC, kA}));

    // A poll returns its status in the register and writes the address of the front message to
    // kOut.
    EXPECT_EQ(call(kPoll, uid, kOut), 0u);
    EXPECT_EQ(memory().load32(kOut), kA);
    EXPECT_EQ(link(kC), kB); // the ring closes again
    EXPECT_EQ(link(kA), kB); // the removed message keeps its link

    EXPECT_EQ(call(kPoll, uid, kOut), 0u);
    EXPECT_EQ(memory().load32(kOut), kB);
    // Marked before the last poll so that any write to its link word would show.
    memory().store32(kC, kUntouched);
    EXPECT_EQ(call(kPoll, uid, kOut), 0u); // the last one: no link word written
    EXPECT_EQ(memory().load32(kOut), kC);
    EXPECT_EQ(link(kC), kUntouched);
    // Polling an empty mailbox returns an error at once; it neither waits nor stops the run.
    EXPECT_EQ(call(kPoll, uid, kOut), orv::kErrorMailboxEmpty);
}

TEST_F(Mailboxes, PriorityOrderKeepsEqualPrioritiesInSendingOrder) {
    // Attribute 0x400 selects priority order, in which the lower number goes first.
    const std::uint32_t uid = create(0x400);
    message(kA, 2);
    message(kB, 1);
    message(kC, 2);
    for (const std::uint32_t m : {kA, kB, kC}) {
        EXPECT_EQ(call(kSend, uid, m), 0u);
    }
    const auto &queue = services->mailboxes.at(uid).messages;
    // B with priority 1 passes A, while C with 2 stays behind A, which has the same priority and
    // was sent earlier. The ring below follows this queue and not the order of sending.
    EXPECT_EQ(std::vector<std::uint32_t>(queue.begin(), queue.end()), std::vector<std::uint32_t>({kB, kA, kC}));
    EXPECT_EQ(std::vector<std::uint32_t>({link(kB), link(kA), link(kC)}), std::vector<std::uint32_t>({kA, kC, kB}));
    // Without the attribute the priority byte is not read.
    const std::uint32_t fifo = create(0x100);
    // B is still queued in the first mailbox, so the duplicate check looks only at the mailbox
    // being sent to. The send also rewrites B's one link word, so the first ring must not be
    // examined after this.
    EXPECT_EQ(call(kSend, fifo, kB), 0u);
    // Priority 0 would put this message ahead of B if the byte were read.
    message(kOut, 0);
    EXPECT_EQ(call(kSend, fifo, kOut), 0u);
    EXPECT_EQ(services->mailboxes.at(fifo).messages.front(), kB);
}

TEST_F(Mailboxes, ErrorCodesChangeNothing) {
    const std::uint32_t uid = create(0);
    const std::uint32_t missing = uid + 100;
    struct Case {
        std::uint32_t nid, a0, a1, a2, result;
    };
    // The mailbox stays empty through the whole table, since each send in it fails. The poll with
    // the unmapped result address therefore shows that the address is checked before emptiness.
    const Case cases[] = {
        {kCreate, kName, 0x200, 0, orv::kErrorMailboxAttr},     {kCreate, kName, 0x401, 0, orv::kErrorMailboxAttr},
        {kDelete, missing, 0, 0, orv::kErrorUnknownMailbox},    {kSend, missing, kA, 0, orv::kErrorUnknownMailbox},
        {kSend, uid, kA + 2, 0, orv::kErrorMailboxAddress},     {kSend, uid, kUnmapped, 0, orv::kErrorMailboxAddress},
        {kSend, uid, 0x09FFFFFC, 0, orv::kErrorMailboxAddress}, // the header's second word is unmapped
        {kPoll, missing, kOut, 0, orv::kErrorUnknownMailbox},   {kPoll, uid, kUnmapped, 0, orv::kErrorMailboxAddress},
        {kPoll, uid, kOut, 0, orv::kErrorMailboxEmpty},
    };
    const std::uint32_t next_uid = services->next_object_uid;
    for (const Case &c : cases) {
        EXPECT_EQ(call(c.nid, c.a0, c.a1, c.a2), c.result) << std::hex << c.nid << " " << c.a0 << " " << c.a1;
        // These errors only return a code, unlike the duplicate and the options in the next test,
        // which stop the run.
        EXPECT_FALSE(sample.runtime.stopped());
    }
    // The refused creates used up no uid.
    EXPECT_EQ(services->next_object_uid, next_uid);
    EXPECT_EQ(services->mailboxes.size(), 1u);
    EXPECT_TRUE(services->mailboxes.at(uid).messages.empty());
    EXPECT_EQ(memory().load32(kOut), kUntouched);
    EXPECT_EQ(memory().load32(kA), kUntouched);
    EXPECT_EQ(create(0x400), uid + 1); // uids come from the shared counter
}

TEST_F(Mailboxes, DuplicateMessagesAndOptionsStopTheRun) {
    const std::uint32_t uid = create(0);
    EXPECT_EQ(call(kSend, uid, kA), 0u);
    // The second send stops the run, leaves the result register alone and does not queue the
    // message again.
    EXPECT_EQ(call(kSend, uid, kA), 0xDEADBEEFu);
    EXPECT_EQ(sample.runtime.stop_reason(), "ENCORE mailbox duplicate message");
    EXPECT_EQ(services->mailboxes.at(uid).messages.size(), 1u);

    // A polled message may be sent again.
    EXPECT_EQ(call(kPoll, uid, kOut), 0u);
    EXPECT_EQ(call(kSend, uid, kA), 0u);
    EXPECT_EQ(link(kA), kA); // a single message links to itself

    const std::size_t count = services->mailboxes.size();
    // Name and attributes are valid here, so the nonzero options pointer alone causes the stop,
    // and it does so before a mailbox is inserted.
    EXPECT_EQ(call(kCreate, kName, 0, kOut), 0xDEADBEEFu);
    EXPECT_EQ(sample.runtime.stop_reason(), "ENCORE mailbox options require implementation");
    EXPECT_EQ(services->mailboxes.size(), count);
}

TEST_F(Mailboxes, DeleteDropsQueuedMessagesWithoutTouchingThem) {
    const std::uint32_t uid = create(0);
    EXPECT_EQ(call(kSend, uid, kA), 0u);
    EXPECT_EQ(call(kSend, uid, kB), 0u);
    EXPECT_EQ(call(kDelete, uid), 0u);
    // The ring of two is still in guest memory: deleting the mailbox does not unlink its messages.
    EXPECT_EQ(std::vector<std::uint32_t>({link(kA), link(kB)}), std::vector<std::uint32_t>({kB, kA}));
    EXPECT_EQ(call(kDelete, uid), orv::kErrorUnknownMailbox);
    const std::uint32_t again = create(0);
    EXPECT_EQ(call(kSend, again, kA), 0u); // a message of a deleted mailbox may be sent again
}

TEST_F(Mailboxes, AnUnterminatedNameEndsTheRunAfterTheMailboxIsInserted) {
    // 128 bytes without a zero are enough for reading the name to throw.
    for (std::uint32_t i = 0; i < 128; ++i) {
        memory().store8(kName + i, 'x');
    }
    // Noted beforehand because a call that throws returns no uid to look up.
    const std::uint32_t uid = services->next_object_uid;
    EXPECT_THROW(create(0), std::runtime_error);
    // The insertion is not undone by the exception, so the mailbox exists although the guest never
    // learned its uid.
    EXPECT_EQ(services->mailboxes.count(uid), 1u);
}

} // namespace
