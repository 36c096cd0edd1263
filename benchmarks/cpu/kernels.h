/* The kernels of the CPU benchmark, in index order, with their default
   iteration counts. Shared by the guest program (C) and the recompiled host
   (C++), so both agree on what index k and "--scale" mean.
   X(name, default_iterations, is_float) */
#ifndef ENCORE_CPU_BENCH_KERNELS_H
#define ENCORE_CPU_BENCH_KERNELS_H

#define CPU_BENCH_KERNELS(X)                                                                                           \
    X(sort, 1400, 0)                                                                                                   \
    X(crc32, 2400, 0)                                                                                                  \
    X(strscan, 2400, 0)                                                                                                \
    X(switch_fsm, 2400, 0)                                                                                             \
    X(fnptr, 16000, 0)                                                                                                 \
    X(matmul, 10000, 1)                                                                                                \
    X(filter, 4000, 1)

#endif
