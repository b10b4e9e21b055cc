// Whole-file replacement that a crash or a concurrent reader never sees half done.
#pragma once

#include <stddef.h>

// Write data to path through a temporary file in the same folder, fsync, and
// rename over path; the mode and owner of an existing file are kept, a new
// file gets mode new_mode. 0 on success, negative errno on failure (path is
// then unchanged and no temporary file is left).
int Write_File_Atomic(const char *path, const void *data, size_t size, unsigned new_mode);
// Read a whole regular file (at most max_size bytes). 0 on success.
int Read_Whole_File(const char *path, size_t max_size, char **data, size_t *size);
