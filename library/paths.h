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

#define GLOBAL_LOCK_NAME "korvane_linux_lxc"
#define PROGRESS_LOCK_NAME PROGRESS_PATH

#define PATH_BUFFER_SIZE 4096
