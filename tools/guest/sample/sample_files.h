/* The sample's file phase (sample_files.c). */
#ifndef ENCORE_SAMPLE_FILES_H
#define ENCORE_SAMPLE_FILES_H

void sample_files(void);

#endif
