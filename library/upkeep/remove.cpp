// Removing an installed container's files while keeping what makes it a
// container of the app: its catalog entry, settings and LXC configuration,
// so that an install puts it back.
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "holders.h"
#include "korvane_linux.h"
#include "monitor.h"
#include "nas_utils.h"
#include "own.h"
#include "paths.h"
#include "retire.h"
#include "usage.h"

namespace {

constexpr char kMd5Suffix[] = ".md5sum";
// What a broken-off download keeps to resume from (install/download.cpp).
constexpr char kPartialSuffix[] = ".partial";
constexpr char kResumeSuffix[] = ".partial.resume";

// Bytes allocated to a file that is there (not followed); 0 when none.
uint64_t File_Allocated(const char *path)
{
    struct stat st;
    if (lstat(path, &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_blocks) * 512u;
}

int Take_File(const char *path, uint64_t *freed)
{
    uint64_t bytes = File_Allocated(path);
    if (unlink(path) != 0) return errno == ENOENT ? 0 : -errno;
    *freed += bytes;
    return 0;
}

// True when the container folder holds a tree an earlier removal left.
bool Has_Retired(const char *folder)
{
    Dir_Ptr dir(opendir(folder));
    if (!dir) return false;
    while (dirent *e = readdir(dir.get()))
        if (strncmp(e->d_name, RETIRED_PREFIX, sizeof RETIRED_PREFIX - 1) == 0) return true;
    return false;
}

// The owner's start-at-boot mark goes with the installed system: a boot
// would only fail to start it.
void Clear_Boot_Mark(const char *name)
{
    _T_SETTINGS_ *raw = nullptr;
    if (Read_Container_Conf(name, &raw) != 0) return;
    own::Mem<_T_SETTINGS_> settings(raw);
    if (settings->auto_start == 0) return;
    settings->auto_start = 0;
    Set_Container_Conf(name, settings.get());
}

}  // namespace

bool Is_Container_Name_Running(const char *name)
{
    // Without a monitor of root's it doesn't run: no need to load liblxc.
    if (!name || Is_Monitor_Root(LXC_PATH, name) != 1) return false;
    lxc_container *c = nullptr;
    if (Get_Container(name, &c) != 0) return false;
    Lxc_Ptr handle(c);
    return Is_Container_Running(handle.get(), nullptr) == 1;
}

int Remove_Container_Files(const char *name, uint64_t *freed)
{
    if (!name || !freed) return -EINVAL;
    char rootfs[PATH_BUFFER_SIZE], container[PATH_BUFFER_SIZE], usage[PATH_BUFFER_SIZE];
    char image[PATH_BUFFER_SIZE], md5[PATH_BUFFER_SIZE], folder[PATH_BUFFER_SIZE];
    char partial[PATH_BUFFER_SIZE], resume[PATH_BUFFER_SIZE];
    const int lengths[] = {
        snprintf(rootfs, sizeof rootfs, ROOTFS_PATH_FMT, name),
        snprintf(container, sizeof container, CONTAINER_PATH_FMT, name),
        snprintf(usage, sizeof usage, USAGE_PATH_FMT, name),
        snprintf(image, sizeof image, IMAGE_PATH_FMT, name, name),
        snprintf(md5, sizeof md5, IMAGE_PATH_FMT "%s", name, name, kMd5Suffix),
        snprintf(folder, sizeof folder, IMAGE_FOLDER_FMT, name),
        snprintf(partial, sizeof partial, IMAGE_PATH_FMT "%s", name, name, kPartialSuffix),
        snprintf(resume, sizeof resume, IMAGE_PATH_FMT "%s", name, name, kResumeSuffix),
    };
    // A cut path names another file.
    for (int n : lengths)
        if (n < 0 || n >= PATH_BUFFER_SIZE) return -ENAMETOOLONG;
    // Installed as list-containers sees it, or with something of an earlier
    // removal or download left to free.
    struct stat st;
    const bool leftovers = Has_Retired(container) || lstat(image, &st) == 0 || lstat(partial, &st) == 0;
    if (Is_Folder(1, rootfs) != 1 && !leftovers) return -ENOENT;

    // Out of place in one step (the container stopped first when it runs):
    // from here the container is not installed, whatever stops the removal.
    static const char *const kTrees[] = {"rootfs", STAGING_NAME};
    if (int rc = Retire_Trees(name, kTrees, 2); rc != 0) return rc;
    // Not before: a removal that fails keeps the container as the owner set it.
    Clear_Boot_Mark(name);
    uint64_t total = 0;
    int rc = Clear_Retired_Trees(name, &total);
    if (rc == 0) rc = Take_File(image, &total);
    if (rc == 0) rc = Take_File(md5, &total);
    if (rc == 0) rc = Take_File(partial, &total);
    if (rc == 0) rc = Take_File(resume, &total);
    if (rc != 0) return rc;
    // The image folder goes once empty; anything else put there stays.
    rmdir(folder);
    // Clean-up: an old figure or entry left behind tells nothing wrong
    // about a container that is not installed.
    unlink(usage);
    Clean_Install_Progress(name);
    *freed = total;
    return 0;
}
