// Line by line through a small text file with plain stdio: a stream library
// would be loaded into every request for a few short files.
#pragma once

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>

#include "own.h"

// Calls each(line) for every line of file, the newline cut off; the line may
// be changed in place. Stops at the first non-zero result of each and gives
// it; 0 after the last line; the negative errno when the file can't be
// opened.
template <typename Each>
int For_Each_Line(const char *file, Each each)
{
    own::Ptr<FILE, fclose> in(fopen(file, "re"));
    if (!in) return -errno;
    char *raw = nullptr;
    size_t room = 0;
    int rc = 0;
    ssize_t n;
    while (rc == 0 && (n = getline(&raw, &room, in.get())) >= 0) {
        if (n > 0 && raw[n - 1] == '\n') raw[n - 1] = '\0';
        rc = each(raw);
    }
    free(raw);
    return rc;
}
