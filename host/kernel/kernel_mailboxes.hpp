#pragma once
// PSP mailboxes: messages passed between threads by address. A message is a
// record in guest memory whose first word links it to the next queued message
// and whose fifth byte is its priority; the kernel keeps only the addresses,
// in queue order, and rewrites the link words so the queued messages form a
// ring. No thread ever waits on a mailbox (there is no blocking receive), so
// none of this touches the scheduler.
//
// Handlers of ThreadManForUser (arguments a0-a2, result v0):
//   create  a0 name, a1 attr (0x400 priority order, 0x100 accepted), a2 options
//   delete  a0 uid
//   send    a0 uid, a1 message address (4-aligned, 8 bytes mapped)
//   poll    a0 uid, a1 address that receives the message address

#include "host/kernel/kernel_handlers.hpp"

namespace orv {

inline constexpr std::uint32_t kMailboxPriorityOrder = 0x400;
inline constexpr std::uint32_t kMailboxAcceptedBits = 0x500;
inline constexpr std::uint32_t kErrorMailboxAttr = 0x80020191;
inline constexpr std::uint32_t kErrorUnknownMailbox = 0x8002019B;
inline constexpr std::uint32_t kErrorMailboxAddress = 0x80000103;
inline constexpr std::uint32_t kErrorMailboxEmpty = 0x800201B2;

KernelHandler mailbox_create;
KernelHandler mailbox_delete;
KernelHandler mailbox_send;
KernelHandler mailbox_poll;

} // namespace orv
