/* The sample's file phase (sample_files.c). */
#ifndef ENCORE_SAMPLE_FILES_H
#define ENCORE_SAMPLE_FILES_H

void sample_files(void);
/* Appends `size` bytes to the note the file phase wrote on the memory stick;
   1 when they were written. PSP form only. */
int sample_note_append(const char *text, unsigned int size);

#endif
