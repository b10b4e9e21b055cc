// A container's backup: one pax archive, zstd-compressed, holding its
// catalog section, its folder's settings files and its root filesystem, with
// owners relative to the container's id block so it restores into any
// block. Internal to the library (not exported yet).
//
// Layout, in this order: "manifest.json"; "catalog.conf"; "settings/<file>"
// for each settings file the folder has; "rootfs" and the tree below it;
// last "entries.sha256", a line for every member before it (path, type,
// mode, owner, size, time, link target, kept xattrs, SHA-256 of the
// content), so a reader checks content and metadata of each.
#pragma once

#include <stdint.h>

extern "C" {

typedef struct _T_BACKUP_OPTIONS_ {
    int threads;  // compressor threads; 0: one per online core
    int level;    // compression level; 0: the compressor's default
} _T_BACKUP_OPTIONS_;

typedef struct _T_BACKUP_MANIFEST_ {
    char app_version[32];
    char name[64];
    char display[256];
    int64_t date;  // seconds since the epoch, when the backup began
    char architecture[32];
    uint64_t entries;  // entries of the root filesystem, "rootfs" itself included
    uint64_t size;     // bytes of its regular files (each hard-linked file once)
} _T_BACKUP_MANIFEST_;

// Backs the container name up into out_path (options may be null): written
// to an unnamed file in out_path's folder, synced, then put in place, so a
// failed or killed backup leaves nothing under out_path. 0; -EINVAL for a bad
// name or path, -ENOENT when the container, its catalog section, tree or id
// map is missing, -EAGAIN when the tree changed while it was read, or the
// negative errno of the failed read or write (-ENOSPC: the target is full).
int Write_Backup_Archive(const char *name, const char *out_path, const _T_BACKUP_OPTIONS_ *options);

// Reads the archive at path once and checks every member against its
// listing, and every name, type and link against what a restore may write.
// 0 with *manifest filled; -EBADMSG (-74) when the archive is refused
// (damaged, truncated, tampered, or holding what the app does not keep),
// -ENOENT/-EIO when it can't be read; the reason via Get_Failure_Reason.
int Verify_Backup_Archive(const char *path, _T_BACKUP_MANIFEST_ *manifest);

}  // extern "C"
