// Where a container's backups lie and what they are called. The backup
// folder is a setting of the NAS (default: a folder of the app's data); each
// container has its own folder in it, and each backup is one file there
// named by the moment it began (UTC) and who made it.
#pragma once

#include <stdint.h>
#include <time.h>

#include <string>
#include <vector>

#include "own.h"

#define BACKUP_SETTING_PATH APP_DIR "/etc/backups.conf"
#define DEFAULT_BACKUP_FOLDER APP_DIR "/backups"
#define BACKUP_FILE_SUFFIX ".tar.zst"

struct Backup_File {
    std::string file;  // the name in the container's backup folder
    time_t date = 0;
    uint64_t size = 0;
    bool scheduled = false;
};

// The backup folder as set (the default when unset or unreadable).
std::string Get_Backup_Folder();
// Sets the folder: an absolute path of an existing folder (no link, no "..",
// not in the app's containers or the system's own trees); "" for the
// default. 0, or -EINVAL/-ENOENT/-ENOTDIR with the reason recorded.
int Set_Backup_Folder(const char *folder);

// "20270102-190000-owner.tar.zst" for a backup begun at when.
std::string Backup_File_Name(time_t when, bool scheduled);
// True for a name of that form; when and scheduled read from it.
bool Parse_Backup_File_Name(const char *file, time_t *when, bool *scheduled);

// Opens the container's backup folder (made root-only when create and it is
// missing), never through a link. 0 or a negative errno.
int Open_Backup_Dir(const char *name, bool create, own::Fd &dir);
// The container's backups, newest first. 0 (an empty list when the folder
// is missing) or a negative errno.
int List_Backups(const char *name, std::vector<Backup_File> &out);
// The full path of a backup of the list; "" when file is not a backup's name.
std::string Backup_Path(const char *name, const char *file);
