// Mailbox handlers: the queue of message addresses and the ring of link words.
#include "host/kernel/kernel_mailboxes.hpp"

#include <algorithm>
#include <string>

#include "host/kernel/bootstrap_services.hpp"

namespace orv {

namespace {

// Byte offset of the priority within a message, right after the 4-byte link word; a header of 8
// bytes covers both.
constexpr std::uint32_t kPriorityOffset = 4;
constexpr std::uint32_t kHeaderSize = 8;

// Each queued message links to the next, the last one back to the front.
void relink(strata::GuestMemory &memory, const std::deque<std::uint32_t> &messages) {
    // The modulo closes the ring. With messages A, B, C the words become A to B, B to C, C to A,
    // and a lone message links to itself. An empty queue writes nothing.
    for (std::size_t i = 0; i < messages.size(); ++i) {
        memory.store32(messages[i], messages[(i + 1) % messages.size()]);
    }
}

} // namespace

void mailbox_create(BootstrapServices &services, strata::Runtime &runtime, strata::AllegrexContext &ctx,
                    std::uint32_t) {
    const std::uint32_t attr = ctx.gpr[5];
    // Passes 0, 0x100, 0x400 and 0x500; one bit outside 0x500 refuses the request before a uid is
    // used up.
    if ((attr & ~kMailboxAcceptedBits) != 0) {
        ctx.gpr[2] = kErrorMailboxAttr;
        return;
    }
    if (ctx.gpr[6] != 0) {
        runtime.stop("ENCORE mailbox options require implementation");
        return;
    }
    const std::uint32_t uid = services.next_object_uid++;
    services.mailboxes.try_emplace(uid, BootstrapServices::EncoreMailbox{attr, {}});
    const std::string name = services.guest_name(ctx.gpr[4]);
    services.log("EncoreCreateMbx uid=" + std::to_string(uid) + " name=" + name);
    ctx.gpr[2] = uid;
}

void mailbox_delete(BootstrapServices &services, strata::Runtime &, strata::AllegrexContext &ctx, std::uint32_t) {
    // Queued messages belong to the game: they are dropped, not touched.
    ctx.gpr[2] = services.mailboxes.erase(ctx.gpr[4]) != 0 ? 0 : kErrorUnknownMailbox;
}

// Checks the mailbox, then the address, then duplicates, and only then changes the queue, so a
// refused send leaves both the queue and guest memory as they were.
void mailbox_send(BootstrapServices &services, strata::Runtime &runtime, strata::AllegrexContext &ctx, std::uint32_t) {
    const auto found = services.mailboxes.find(ctx.gpr[4]);
    if (found == services.mailboxes.end()) {
        ctx.gpr[2] = kErrorUnknownMailbox;
        return;
    }
    strata::GuestMemory &memory = runtime.memory();
    const std::uint32_t message = ctx.gpr[5];
    if (message % 4 != 0 || !memory.contains(message, kHeaderSize)) {
        ctx.gpr[2] = kErrorMailboxAddress;
        return;
    }
    std::deque<std::uint32_t> &messages = found->second.messages;
    if (std::find(messages.begin(), messages.end(), message) != messages.end()) {
        // Queuing it twice would tie its link word into the ring twice.
        runtime.stop("ENCORE mailbox duplicate message");
        return;
    }
    // Without the priority attribute the message goes to the back, in arrival order.
    auto at = messages.end();
    if ((found->second.attr & kMailboxPriorityOrder) != 0) {
        const std::uint8_t priority = memory.load8(message + kPriorityOffset);
        // Stops at the first queued message with a strictly greater priority byte, so smaller
        // values leave first and equal ones keep arrival order. Sending priority 20 into 10, 20,
        // 30 puts it between 20 and 30. The bytes are read from guest memory on each send.
        at = std::find_if(messages.begin(), messages.end(),
                          [&](std::uint32_t queued) { return memory.load8(queued + kPriorityOffset) > priority; });
    }
    messages.insert(at, message);
    relink(memory, messages);
    ctx.gpr[2] = 0;
}

void mailbox_poll(BootstrapServices &services, strata::Runtime &runtime, strata::AllegrexContext &ctx, std::uint32_t) {
    const auto found = services.mailboxes.find(ctx.gpr[4]);
    if (found == services.mailboxes.end()) {
        ctx.gpr[2] = kErrorUnknownMailbox;
        return;
    }
    strata::GuestMemory &memory = runtime.memory();
    const std::uint32_t out = ctx.gpr[5];
    // Tested before the queue is touched: a bad output address loses no message, and it is
    // reported even when the mailbox is empty.
    if (!memory.contains(out, 4)) {
        ctx.gpr[2] = kErrorMailboxAddress;
        return;
    }
    std::deque<std::uint32_t> &messages = found->second.messages;
    if (messages.empty()) {
        ctx.gpr[2] = kErrorMailboxEmpty;
        return;
    }
    const std::uint32_t message = messages.front();
    messages.pop_front();
    // Only the back message pointed at the removed front, so one store closes the ring again; the
    // other links still hold.
    if (!messages.empty()) {
        // The removed message keeps its own link word.
        memory.store32(messages.back(), messages.front());
    }
    memory.store32(out, message);
    ctx.gpr[2] = 0;
}

} // namespace orv
