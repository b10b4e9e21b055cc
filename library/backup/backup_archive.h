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

// Called now and then (at most every 100 ms or so, and once at the end)
// with the bytes of content done and the whole to do; a nonzero return
// stops the work, which then fails with -ECANCELED and leaves nothing.
typedef int (*Backup_Progress_Fn)(uint64_t done, uint64_t total, void *arg);

typedef struct _T_BACKUP_OPTIONS_ {
    int threads;                  // compressor threads; 0: one per online core
    int level;                    // compression level; 0: the compressor's default
    int scheduled;                // 1: made by the container's schedule (kept in the manifest)
    Backup_Progress_Fn progress;  // may be null
    void *progress_arg;
} _T_BACKUP_OPTIONS_;

typedef struct _T_BACKUP_MANIFEST_ {
    char app_version[32];
    char name[64];
    char display[256];
    int64_t date;  // seconds since the epoch, when the backup began
    char architecture[32];
    uint64_t entries;  // entries of the root filesystem, "rootfs" itself included
    uint64_t size;     // bytes of its regular files (each hard-linked file once)
    int scheduled;     // 1: made by the schedule, 0: by the owner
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

// Reads only the manifest, the archive's first member (for a list or a
// question before a restore; checks nothing else). 0, -EBADMSG when the
// archive does not begin with one, -ENOENT/-EIO.
int Read_Backup_Manifest(const char *path, _T_BACKUP_MANIFEST_ *manifest);

typedef struct _T_RESTORE_OPTIONS_ {
    // Null or empty: the archive replaces the container it was made from
    // (which must be stopped; its catalog section and id block stay).
    // Else a container of this name is made from it: a new catalog section
    // (the archive's, under the new name), a new id block, a new MAC
    // address, the archive's settings, not started at boot.
    const char *new_name;
    const char *new_display;      // the new section's display name; null: the archive's
    Backup_Progress_Fn progress;  // may be null; also polled for a cancel
    void *progress_arg;
} _T_RESTORE_OPTIONS_;

// Restores the archive at path: checks it whole while unpacking it (by the
// install's confined unpack) into a staging folder beside the target, and
// only then puts the tree and settings in place. Any failure, cancel, kill
// or power cut before that leaves the container exactly as it was (and no
// new one). 0; -EBADMSG when the archive is refused, -EEXIST when new_name
// exists, -EBUSY when the container to replace runs, -ENOSPC, -ECANCELED,
// -EINVAL; the reason via Get_Failure_Reason.
int Restore_Backup_Archive(const char *path, const char *name, const _T_RESTORE_OPTIONS_ *options);

}  // extern "C"
