// SysMemUserForUser: the user partition's blocks through the guest arena, and
// the version numbers the game records.
#include <string>

#include "host/kernel/bootstrap_services.hpp"
#include "host/kernel/kernel_handlers.hpp"
#include "strata/hex.hpp"

namespace orv {

namespace {

// The accepted range is half open: 0x0602FFFF passes and 0x06030000 does not.
constexpr std::uint32_t kUserPartition = 2;
constexpr std::uint32_t kSdk600Low = 0x06000000;
constexpr std::uint32_t kSdk600End = 0x06030000;

} // namespace

// Only the user partition is backed by the arena; any other number stops the run. The arena's
// answer goes to the guest unchanged, whether it is a block id or an error.
void sysmem_alloc_partition_memory(BootstrapServices &services, strata::Runtime &runtime, strata::AllegrexContext &ctx,
                                   std::uint32_t) {
    if (ctx.gpr[4] != kUserPartition) {
        runtime.stop("Memory partition other than user partition 2 unimplemented");
        return;
    }
    const std::string name = services.guest_name(ctx.gpr[5]);
    const std::uint32_t size = ctx.gpr[7];
    // The guest's argument order is kept apart from the name, which serves only the log line: gpr
    // 6, the size in gpr 7, then gpr 8.
    const std::uint32_t result = services.guest_arena.allocate(ctx.gpr[6], size, ctx.gpr[8]);
    services.log("AllocPartitionMemory name=" + name + " size=" + std::to_string(size) +
                 " result=" + strata::hex32(result));
    ctx.gpr[2] = result;
}

// Turns a block id into the guest address where the block begins. An unknown id stops the run
// before gpr 2 is written, so no false address reaches the guest.
void sysmem_get_block_head_addr(BootstrapServices &services, strata::Runtime &runtime, strata::AllegrexContext &ctx,
                                std::uint32_t) {
    const GuestArena::Block *block = services.guest_arena.find(ctx.gpr[4]);
    if (block == nullptr) {
        runtime.stop("GetBlockHeadAddr unknown memory UID");
        return;
    }
    services.log("GetBlockHeadAddr=" + strata::hex32(block->address));
    ctx.gpr[2] = block->address;
}

void sysmem_free_partition_memory(BootstrapServices &services, strata::Runtime &, strata::AllegrexContext &ctx,
                                  std::uint32_t) {
    // The release result is the guest's result, zero meaning success. delete_worker frees thread
    // stacks through the same arena call.
    ctx.gpr[2] = services.guest_arena.release(ctx.gpr[4]);
}

// Records the version without a range check, unlike the 600_602 call below; both write the same
// field, so the later call wins.
void sysmem_set_compiled_sdk_500_505(BootstrapServices &services, strata::Runtime &, strata::AllegrexContext &ctx,
                                     std::uint32_t) {
    services.compiled_sdk_version = ctx.gpr[4];
    services.log("EncoreSdk=" + strata::hex32(ctx.gpr[4]));
    ctx.gpr[2] = 0;
}

void sysmem_set_compiled_sdk_600_602(BootstrapServices &services, strata::Runtime &runtime,
                                     strata::AllegrexContext &ctx, std::uint32_t) {
    const std::uint32_t version = ctx.gpr[4];
    // Tested before the field is written, so a refused version leaves the recorded one in place.
    if (version < kSdk600Low || version >= kSdk600End) {
        runtime.stop("SDK600_602 version outside implemented range");
        return;
    }
    services.compiled_sdk_version = version;
    services.log("SetCompiledSdkVersion600_602=" + strata::hex32(version));
    ctx.gpr[2] = 0;
}

// Kept in a field of its own, so it does not disturb the SDK version. Any value is accepted and
// the call succeeds.
void sysmem_set_compiler_version(BootstrapServices &services, strata::Runtime &, strata::AllegrexContext &ctx,
                                 std::uint32_t) {
    services.compiler_version = ctx.gpr[4];
    services.log("SetCompilerVersion=" + strata::hex32(ctx.gpr[4]));
    ctx.gpr[2] = 0;
}

} // namespace orv
