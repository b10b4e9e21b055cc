// Disk use of the containers: the size of each root filesystem, measured
// once when an install or reset completes and kept in the container's
// folder, so that asking for it never walks a whole tree; an estimate of the
// room an install would take; and the removal of an installed container's
// files. The library's own; not exported to the app's other callers.
#pragma once

#include <stdint.h>

#include "paths.h"

// File in the container folder that keeps the measured size of its root
// filesystem: "<bytes> <inode of rootfs>\n". The inode ties the figure to the
// tree it was measured on: a root filesystem put in place since (by a path
// that did not measure it) is measured anew.
#define USAGE_PATH_FMT LXC_PATH "/%s/usage"

// Unpacked size per byte of compressed image, as a fraction: a Debian 12
// image (debootstrap, 42531204 bytes of .tar.xz) unpacks to 173961216 bytes
// allocated on ext4 with 4 KiB blocks (8491 entries), counted as
// Measure_Tree counts: 4.09 times its size.
#define UNPACKED_PER_IMAGE_NUM 409
#define UNPACKED_PER_IMAGE_DEN 100

// Bytes allocated to the tree at path (st_blocks * 512 of every entry, the
// top folder included), each inode counted once however many hard links it
// has. Symbolic links are counted as themselves and never followed, and
// nothing on another file system is counted or entered; path itself must be
// a folder, not a link. 0 with *bytes set; negative errno otherwise.
int Measure_Tree(const char *path, uint64_t *bytes);

// Measures name's root filesystem and keeps the figure in its folder,
// replacing the file atomically. 0 when kept; -ENOENT when the container has
// no root filesystem; the measure's or write's negative errno otherwise.
int Record_Container_Usage(const char *name);

// The kept size of name's root filesystem. When none is kept for the tree
// that is there now, it is measured and kept (a figure that can't be kept is
// still given). 0 with *bytes set; -ENOENT when the container has no root
// filesystem folder; the measure's negative errno otherwise.
int Get_Container_Usage(const char *name, uint64_t *bytes);

// As Get_Container_Usage, but a kept figure older than max_age seconds (or
// any, for 0) is measured and kept anew: what runs inside changes the tree.
int Get_Fresh_Container_Usage(const char *name, long max_age, uint64_t *bytes);

// What installing name would take on the app's volume, from the size of its
// image when that is known without a transfer (the cached image, or a local
// image the catalog names by "path:"): that size times the unpacked ratio.
// 0 with *bytes set; -ENOENT when the image's size is unknown.
int Estimate_Container_Usage(const char *name, const char *download_url, uint64_t *bytes);

// True when LXC knows a container of that name and it runs; false when it
// doesn't run, or LXC has no such container.
bool Is_Container_Name_Running(const char *name);

// Takes an installed container's files away and keeps what Install needs to
// put it back: clears its start-at-boot mark, moves its root filesystem (and
// an unpacking folder left behind) out of place in one durable step, the
// container stopped first when it runs (retire.h), then deletes them, what an
// earlier removal left, its cached image and md5 file (and a partial
// download kept to resume), its kept size and its install progress entry;
// the catalog entry, other settings, LXC configuration, net, share and id
// map stay. A container that is not installed but holds such leftovers has
// them freed. The caller holds the global container lock and the
// progress-file lock and has made sure no installer runs for name. *freed
// gets the bytes allocated to what was removed, measured right before
// removing it. 0 on success; -ENOENT when there is nothing to remove; the
// stop's failure or the removal's negative errno otherwise (a root
// filesystem is either still whole in place or out of place).
int Remove_Container_Files(const char *name, uint64_t *freed);
