// libkorvane_linux: container work for the app (catalog, settings, runtime,
// install, upkeep). Results: 0 success, negative failure, unless a line says
// otherwise. Out-parameters are written only on success; what the library
// hands out is the caller's to free with free() (handles: lxc_container_put).
#pragma once

#include <stdint.h>

struct lxc_container;

extern "C" {

typedef struct _T_SIMPLE_INFO_ {
    int32_t running;
    int32_t support_hdmi;
    char download_url[512];
    char display[64];
    char name[64];
    struct _T_SIMPLE_INFO_ *next;
} _T_SIMPLE_INFO_;

typedef struct _T_SETTINGS_ {
    int32_t vnc_remote;
    int32_t share_folder;
    int32_t hdmi;
    int32_t auto_start;
    char net[64];
} _T_SETTINGS_;

typedef struct _T_PROGRESS_DATA_ {
    int32_t status;
    int32_t pid;
    int32_t error_code;
    int64_t last_time;
    int64_t start_time;
    int64_t estimated_time;
    double download_speed;
    double download_now;
    double download_total;
} _T_PROGRESS_DATA_;

// Catalog and handles.
// 1 when the catalog has a section named exactly name, else 0.
int Is_Name_Correct(const char *name);
// Non-zero when the container may drive the HDMI output (NAS gate and catalog).
int Is_Support_HDMI(const char *name);
// The whole catalog with running state; *list null for an empty catalog.
int Get_Containers_List(_T_SIMPLE_INFO_ **list);
// A new handle of a defined container; -1 when none.
int Get_Container(const char *name, struct lxc_container **container);

// Settings.
// A new malloc'd record from the container's settings file.
int Read_Container_Conf(const char *name, _T_SETTINGS_ **settings);
// Writes the record into the settings file; the record is only read.
int Set_Container_Conf(const char *name, _T_SETTINGS_ *settings);
// Clears every start-at-boot mark that equals 1.
void Disable_All_Container_Autostart();

// Lifecycle.
// Stops every running container, then starts name; at most retries + 1 attempts.
int Start_Container(const char *name, int retries);
// Halts name cleanly (its halt signal, up to 30 s, then a kill); also one whose folder is gone.
int Stop_Container(const char *name);
// 1 when root's LXC monitor of the container reports it running (*init_pid, if given, gets its init's pid), else 0.
int Is_Container_Running(struct lxc_container *container, int32_t *init_pid);
int Restart_Container(const char *name);
// Halts every running container side by side, within one wait of 30 s.
void Stop_All_Container();
// Starts the container marked to start at boot.
void Start_Auto_Container();
// Removes the container from the catalog; with remove also its container and files.
int Hide_Container(const char *name, bool remove);

// Networking and shared folder.
int Set_Network(const char *name, const char *net, const char *old_net);
int Set_Nas_Net_NAT(const char *net);
int Set_Nas_Net_Bridge(const char *net, const char *old_net);
int Set_Container_Bridge(const char *name, const char *net);
int Set_Default_Network(const char *name);
int Disable_All_Bridge();
int Disable_All_Nat();
int Set_Mount_Share_Folder(const char *name, int enable);

// Install progress.
int Get_Install_Progress(const char *name, _T_PROGRESS_DATA_ *record);
int Set_Install_Progress(const char *name, _T_PROGRESS_DATA_ *record);
int Clean_Install_Progress(const char *name);

// Download and cache (the library's own results: result_codes.h).
int Get_Download_Url(const char *name, char **url, char **md5_url);
// DOWNLOAD_NOT_FOUND, DOWNLOAD_BROKE_OFF, DOWNLOAD_BAD_CHECKSUM or a negative errno on failure.
int Download_Container(const char *name, const char *progress_name, char *image_path, unsigned long image_path_len);
// DOWNLOAD_NO_CHECKSUM or the MD5 check's result when no verified image is cached.
int Get_Container_Cache(const char *name, char *image_path, unsigned long image_path_len);

// Extraction and cancellation.
// -EINVAL without an image or container folder, UNPACK_NOT_AN_ARCHIVE, else -1 on failure.
int Install_Container(const char *image_path, const char *name);
// What this process's last Install_Container met: how many image entries it
// passed over (anything outside "rootfs/") and, after a failure, why (empty
// after a success; the text stays the library's). Always 0.
int Get_Unpack_Report(int *skipped, const char **reason);
// Of the same: how many of the passed-over entries were device nodes (an
// image never brings one), and 1 in no_space when it failed because the
// volume or a quota was full (ENOSPC, EDQUOT), else 0. Always 0.
int Get_Unpack_Findings(int *device_nodes, int *no_space);
// Of the same, for an image from an image server: what of its meta was left
// out and why (refused settings, templates, excluded entries), one line
// each, "" when nothing. Always 0.
int Get_Image_Notes(const char **notes);
// CANCEL_TOO_LATE once the installer starts the container.
int Stop_Install_Progress(const char *name, bool remove_image);

// Upkeep. Non-negative on success.
int Merge_Cotainer_Config();
int Preprocess_Configs();
}
