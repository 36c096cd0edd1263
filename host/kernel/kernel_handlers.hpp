#pragma once
// Handler bodies of the kernel's own libraries, as the registration table
// names them. Arguments come from gpr 4..11 of the context, the result goes to
// gpr 2; `value` is what the registration carries (unused by most).

#include <cstdint>

#include "strata/runtime"

namespace orv {

class BootstrapServices;

using KernelHandler = void(BootstrapServices &, strata::Runtime &, strata::AllegrexContext &, std::uint32_t value);

// SysMemUserForUser: partition memory and version records.
KernelHandler sysmem_alloc_partition_memory;
KernelHandler sysmem_get_block_head_addr;
KernelHandler sysmem_free_partition_memory;
KernelHandler sysmem_set_compiled_sdk_500_505;
KernelHandler sysmem_set_compiled_sdk_600_602;
KernelHandler sysmem_set_compiler_version;

// ThreadManForUser and Kernel_Library 0x293B45B8: the running thread's uid.
KernelHandler current_thread_id;

// Guest clock, module identity, standard streams, cache and exit.
KernelHandler system_time_low;
KernelHandler system_time_wide;
KernelHandler guest_clock;
KernelHandler dcache_writeback_all;
KernelHandler standard_stream; // value: the stream number
KernelHandler module_id_query;
KernelHandler module_id_by_address;
KernelHandler exit_game;

// sceCtrl: sampling cycle and mode, the blocking read and the peek.
KernelHandler ctrl_set_sampling_cycle;
KernelHandler ctrl_set_sampling_mode;
KernelHandler ctrl_read_buffer_positive;
KernelHandler ctrl_peek_buffer_positive;

} // namespace orv
