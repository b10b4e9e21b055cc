// Fixed paths of the app; container paths take the name in place of %s.
#pragma once

#define APP_DIR "/usr/local/Vantmere/pellucor"
#define CATALOG_PATH APP_DIR "/etc/containers.conf"
#define SHIPPED_CATALOG_PATH APP_DIR "/etc/containers.conf_orig"
#define PROGRESS_PATH APP_DIR "/etc/download.json"
#define SHARE_ENABLE_PATH APP_DIR "/etc/default/share-enable"
#define SHARE_DISABLE_PATH APP_DIR "/etc/default/share-disable"
#define LXC_PATH APP_DIR "/containers"
#define CONTAINER_PATH_FMT LXC_PATH "/%s"
// Where an image unpacks before its root filesystem moves into place.
#define STAGING_NAME ".unpack"
#define STAGING_PATH_FMT LXC_PATH "/%s/" STAGING_NAME
#define SETTINGS_PATH_FMT LXC_PATH "/%s/container.conf"
#define LXC_CONFIG_PATH_FMT LXC_PATH "/%s/config"
#define NET_PATH_FMT LXC_PATH "/%s/net"
#define SHARE_PATH_FMT LXC_PATH "/%s/share"
#define ROOTFS_PATH_FMT LXC_PATH "/%s/rootfs"
#define IMAGE_FOLDER_FMT APP_DIR "/%s"
#define IMAGE_PATH_FMT IMAGE_FOLDER_FMT "/%s.tar.xz"
#define NAS_CONF_PATH "/etc/nas.conf"

// The app's named locks, always taken in this order (a holder of a later one
// never waits for an earlier one), so no two requests wait on each other:
//   1. GLOBAL_LOCK_NAME: settings and catalog writes (set-settings,
//      remove-container, the upkeep repairs, Hide_Container);
//   2. PROGRESS_LOCK_NAME: install and reset from before their "is
//      downloading" test until the installer ends; remove-container;
//      Hide_Container;
//   2a. "backup-job.NAME" (backup/job_record.h): a backup or restore job of
//      the container, for its whole life; taken without waiting, only under
//      the progress-file lock, which the job lets go at once. Install, reset
//      and remove-container test it under that lock and refuse.
//   3. START_LOCK_NAME: every start, across all its attempts (page, restart
//      after set-settings, installer, boot); taking a root filesystem out of
//      place (remove-container, install, reset, the cancel of an install),
//      with the stop of its container first. Under it a start finds a whole
//      tree or none, and none is taken from a container that runs.
// Two exceptions: the installer of a reset, holding the progress-file lock,
// takes the global lock for the moment it puts kept settings back, and for
// the moment it moves an image server's entry on to a newer build. Every
// wait is bounded, and a holder of the global lock waits for the
// progress-file lock only for seconds (remove-container: 15 s), so the two
// never wait on each other for longer than that.
// Besides, "frozen.NAME" (runtime/freeze_hold.h) is held while a backup
// holds a running container frozen; a clean stop waits for it (bounded)
// before it sends the halt signal, holding whatever locks its caller holds.
#define GLOBAL_LOCK_NAME "korvane_linux_lxc"
#define PROGRESS_LOCK_NAME PROGRESS_PATH
#define START_LOCK_NAME "korvane_linux_start"
// Long enough for a few other starts ahead of this one.
#define START_LOCK_WAIT_MS 120000

#define PATH_BUFFER_SIZE 4096
