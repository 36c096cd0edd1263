/* The sample's kernel phase (sample_kernel.c) and the checksum its jobs
   compute (encore_sample.c). */
#ifndef ENCORE_SAMPLE_KERNEL_H
#define ENCORE_SAMPLE_KERNEL_H

unsigned int sample_checksum(unsigned int seed);
void sample_kernel_start(void);

#endif
