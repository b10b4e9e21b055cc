// Removing an installed container's files while keeping what makes it a
// container of the app: its catalog entry, settings and LXC configuration,
// so that an install puts it back.
#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "holders.h"
#include "korvane_linux.h"
#include "monitor.h"
#include "nas_utils.h"
#include "paths.h"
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

// Measures the tree at path, then removes it (never following a link nor
// entering another file system). 0 when nothing is there any more.
int Take_Tree(const char *path, uint64_t *freed)
{
    struct stat st;
    if (lstat(path, &st) != 0) return errno == ENOENT ? 0 : -errno;
    uint64_t bytes = 0;
    if (S_ISDIR(st.st_mode)) {
        if (int rc = Measure_Tree(path, &bytes); rc != 0) return rc;
    } else {
        bytes = static_cast<uint64_t>(st.st_blocks) * 512u;
    }
    int rc = Remove_Folder_Tree(path, 0, nullptr);
    if (rc < 0 && rc != -ENOENT) return rc;
    *freed += bytes;
    return 0;
}

int Take_File(const char *path, uint64_t *freed)
{
    uint64_t bytes = File_Allocated(path);
    if (unlink(path) != 0) return errno == ENOENT ? 0 : -errno;
    *freed += bytes;
    return 0;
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
    char rootfs[PATH_BUFFER_SIZE], staging[PATH_BUFFER_SIZE], usage[PATH_BUFFER_SIZE];
    char image[PATH_BUFFER_SIZE], md5[PATH_BUFFER_SIZE], folder[PATH_BUFFER_SIZE];
    char partial[PATH_BUFFER_SIZE], resume[PATH_BUFFER_SIZE];
    const int lengths[] = {
        snprintf(rootfs, sizeof rootfs, ROOTFS_PATH_FMT, name),
        snprintf(staging, sizeof staging, STAGING_PATH_FMT, name),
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
    if (Is_Folder(1, rootfs) != 1) return -ENOENT;  // installed as list-containers sees it

    // One that is not defined to LXC can't be running: its files go all the same.
    if (Is_Container_Name_Running(name)) {
        int stopped = Stop_Container(name);
        if (stopped != 0 && stopped != -EALREADY) return stopped;
    }

    uint64_t total = 0;
    int rc = Take_Tree(rootfs, &total);
    if (rc == 0) rc = Take_Tree(staging, &total);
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
