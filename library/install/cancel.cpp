// Cancelling an install: the installer is killed, and what it would have
// left (the partly built root filesystem, optionally the image) is removed.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "file_lock.h"
#include "install_internal.h"
#include "korvane_linux.h"
#include "nas_utils.h"
#include "own.h"
#include "paths.h"
#include "result_codes.h"
#include "retire.h"

namespace {

constexpr int kAttempts = 5;
constexpr unsigned kWaitMsec = 1000;
// How long a stop signal may take to hold the installer (it may be inside a
// write that the kernel finishes first).
constexpr int kHoldPolls = 500;
constexpr unsigned kHoldPollMsec = 10;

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

// The state letter of /proc/<pid>/stat; 0 when it can't be read.
char Process_State(int32_t pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return 0;
    buf[n] = '\0';
    // The command name may hold anything, ')' included: the state follows
    // the last one.
    const char *close_paren = strrchr(buf, ')');
    return close_paren && close_paren[1] == ' ' ? close_paren[2] : 0;
}

// Stops the installer where it is, so that what its entry says can't change
// while the cancel looks at it. 0 once it is held; -ESRCH when it is gone;
// -ETIMEDOUT when it could not be seen held (it is then let go again).
int Hold_Installer(const Installer_Id &id)
{
    int rc = Kill_Installer(id, SIGSTOP);
    if (rc != 0) return rc;
    for (int poll = 0; poll < kHoldPolls; ++poll) {
        if (Check_Installer(id) != 0) return -ESRCH;
        char state = Process_State(id.pid);
        if (state == 'T' || state == 't') return 0;
        Sleep_MSec(kHoldPollMsec);
    }
    Kill_Installer(id, SIGCONT);
    return -ETIMEDOUT;
}

// Each tree goes out of place in one step first (retire.h), so that a
// cancel cut short leaves a tree whole or gone; the deletion never follows a
// symbolic link and never enters a mounted file system, so nothing outside
// the container's folder can be removed through it.
void Remove_Until_Gone(const char *name)
{
    char rootfs[PATH_BUFFER_SIZE];
    char staging[PATH_BUFFER_SIZE];
    snprintf(rootfs, sizeof rootfs, ROOTFS_PATH_FMT, name);
    snprintf(staging, sizeof staging, STAGING_PATH_FMT, name);
    static const char *const kTrees[] = {"rootfs", STAGING_NAME};
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        Sleep_MSec(kWaitMsec);
        Retire_Trees(name, kTrees, 2);
        Clear_Retired_Trees(name, nullptr);
        if (Is_Folder(1, rootfs) == 0 && Is_Folder(1, staging) == 0) return;
    }
}

// What a download left to resume.
void Remove_Partial(const char *image)
{
    char partial[PATH_BUFFER_SIZE + 16];
    snprintf(partial, sizeof partial, "%s.partial", image);
    unlink(partial);
    snprintf(partial, sizeof partial, "%s.partial.resume", image);
    unlink(partial);
}

void Remove_Image(const char *name)
{
    char image[PATH_BUFFER_SIZE];
    char md5[PATH_BUFFER_SIZE + 8];
    snprintf(image, sizeof image, IMAGE_PATH_FMT, name, name);
    snprintf(md5, sizeof md5, "%s.md5sum", image);
    unlink(image);
    unlink(md5);
    Remove_Partial(image);
}

// After an install that ended on its own, asked to remove the image: only
// what a download left unfinished goes (a whole image is the cache, and the
// entry and the trees stay as the install left them).
void Remove_Unfinished_Image(const char *name)
{
    // Held by every install to its end: a new one that took it meanwhile
    // keeps what it downloads.
    RAIIful::Lock installs;
    if (installs.Get(PROGRESS_LOCK_NAME, 0) != 0) return;
    char image[PATH_BUFFER_SIZE];
    snprintf(image, sizeof image, IMAGE_PATH_FMT, name, name);
    Remove_Partial(image);
}

}  // namespace

extern "C" {

int Stop_Install_Progress(const char *name, bool remove_image)
{
    if (!name) return -EINVAL;
    return own::No_Throw([&] {
        _T_PROGRESS_DATA_ record{};
        if (Get_Install_Progress(name, &record) != 0) return -EINVAL;
        Installer_Id id;
        // The entry went away since, or the installer ended: nobody
        // installs any more.
        if (Read_Installer_Id(name, &id) != 0 || Check_Installer(id) != 0) {
            if (remove_image) Remove_Unfinished_Image(name);
            return 0;
        }
        if (Install_Past_Start(name)) return static_cast<int>(CANCEL_TOO_LATE);

        // The installer may mark its start between that look and the kill:
        // held still, it is looked at once more.
        int held = Hold_Installer(id);
        if (held == -ESRCH) {  // it ended on its own: what it left stays, but an unfinished image
            if (remove_image) Remove_Unfinished_Image(name);
            return 0;
        }
        if (held != 0) return -1;
        if (Install_Past_Start(name)) {
            Kill_Installer(id, SIGCONT);
            return static_cast<int>(CANCEL_TOO_LATE);
        }

        Kill_Until_Gone(id);
        Remove_Until_Gone(name);
        if (remove_image) Remove_Image(name);
        Clean_Install_Progress(name);
        return 0;
    });
}

}  // extern "C"
