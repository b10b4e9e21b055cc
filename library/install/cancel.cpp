// Cancelling an install: the installer is killed, and what it would have
// left (the partly built root filesystem, optionally the image) is removed.
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include "install_internal.h"
#include "korvane_linux.h"
#include "nas_utils.h"
#include "paths.h"

namespace {

constexpr int kAttempts = 5;
constexpr unsigned kWaitMsec = 1000;

// The installer is known by its id and start stamp together, so a process
// that later got the same id is never signalled.
void Kill_Until_Gone(const Installer_Id &id)
{
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        Kill_Installer(id, SIGKILL);
        Sleep_MSec(kWaitMsec);
        if (Check_Installer(id) != 0) return;
    }
}

// Never follows a symbolic link and never enters a mounted file system, so
// nothing outside the root filesystem folder can be removed through it.
void Remove_Until_Gone(const char *name)
{
    char rootfs[PATH_BUFFER_SIZE];
    snprintf(rootfs, sizeof rootfs, ROOTFS_PATH_FMT, name);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        Sleep_MSec(kWaitMsec);
        Remove_Folder_Tree(rootfs, 0, nullptr);
        if (Is_Folder(1, rootfs) == 0) return;
    }
}

void Remove_Image(const char *name)
{
    char image[PATH_BUFFER_SIZE];
    char md5[PATH_BUFFER_SIZE + 8];
    snprintf(image, sizeof image, IMAGE_PATH_FMT, name, name);
    snprintf(md5, sizeof md5, "%s.md5sum", image);
    unlink(image);
    unlink(md5);
}

}  // namespace

extern "C" {

int Stop_Install_Progress(const char *name, bool remove_image)
{
    if (!name) return -22;
    try {
        _T_PROGRESS_DATA_ record{};
        if (Get_Install_Progress(name, &record) != 0) return -22;
        Installer_Id id;
        // The entry went away since: nobody installs any more.
        if (Read_Installer_Id(name, &id) != 0) return 0;
        if (Check_Installer(id) != 0) return 0;
        if (record.status == 2 || record.status == 3) return -5;

        Kill_Until_Gone(id);
        Remove_Until_Gone(name);
        if (remove_image) Remove_Image(name);
        Clean_Install_Progress(name);
        return 0;
    } catch (...) {
        return -12;
    }
}

}  // extern "C"
