// Taking a tree away in two steps, so that an interrupted removal (a kill, a
// power cut) leaves the whole tree or none of it in place: one durable rename
// moves it out of place, beside it in the container folder, and only then is
// it deleted. Whatever a removal left is deleted by the next removal, install
// or boot. The library's own; not exported to the app's other callers.
#pragma once

#include <stdint.h>

#include "paths.h"

// Beside rootfs in the container folder, on its file system: a tree on its
// way out, named by this prefix and its inode number. The rename takes no
// new inode or block, so even a full volume lets a tree out.
#define RETIRED_PREFIX ".removing-"

// Moves the named entries of name's container folder ("rootfs", STAGING_NAME)
// that are there out of place, one rename each, written to disk.
// Taken under the start lock, after the container is stopped when it runs:
// no start sees a tree on its way out, and none runs from one. 0 when none
// of them is in place any more; -ENOLCK when the start lock was not had; the
// stop's failure or a negative errno otherwise (a tree not moved stays whole
// in place).
int Retire_Trees(const char *name, const char *const *entries, int count);

// Deletes the trees on their way out of name's container folder. *freed
// (when not null) grows by the bytes allocated to what was deleted, measured
// right before. 0 when nothing is left; the first negative errno otherwise.
int Clear_Retired_Trees(const char *name, uint64_t *freed);

// Clear_Retired_Trees for every container folder under the lxc path (at
// boot). The number of folders that could not be cleared.
int Clear_All_Retired_Trees();
