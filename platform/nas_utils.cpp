#include "nas_utils.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "atomic_file.h"
#include "own.h"
#include "tree_walk.h"

namespace {

int Stat_Mode(int follow, const char *path, mode_t *mode)
{
    struct stat st;
    if (!path) return -1;
    if ((follow ? stat(path, &st) : lstat(path, &st)) != 0) return -1;
    *mode = st.st_mode;
    return 0;
}

// Marks under which even root cannot unlink a file, nor unlink anything from
// a folder that carries them.
constexpr int kLockFlags = FS_IMMUTABLE_FL | FS_APPEND_FL;

// Drops the lock marks of the file open at fd. False when it had none or
// they could not be changed, so that trying again would be pointless.
bool Clear_Lock_Flags(int fd)
{
    int flags = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 || (flags & kLockFlags) == 0) return false;
    flags &= ~kLockFlags;
    return ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
}

// Drops the lock marks of name in the folder dfd, which was seen as st. Only
// regular files and folders carry them, and only those are opened: opening a
// device can do more than open it. Never through a link, never waiting (a
// lease), and only the very file that was seen.
bool Clear_Entry_Flags(int dfd, const char *name, const struct stat &seen)
{
    if (!S_ISREG(seen.st_mode) && !S_ISDIR(seen.st_mode)) return false;
    own::Fd fd(openat(dfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    return fd.valid() && fstat(fd.get(), &st) == 0 && st.st_dev == seen.st_dev && st.st_ino == seen.st_ino &&
           (st.st_mode & S_IFMT) == (seen.st_mode & S_IFMT) && Clear_Lock_Flags(fd.get());
}

// unlinkat of name (seen as st) in dfd. Refused with EPERM, it drops the lock
// marks of the entry and, when clear_parent, of the folder that holds it, and
// tries once more. 0 when the entry is gone, else negative errno.
int Unlink_Entry(int dfd, const char *name, const struct stat &st, int flag, bool clear_parent)
{
    if (unlinkat(dfd, name, flag) == 0 || errno == ENOENT) return 0;
    if (errno != EPERM) return -errno;
    bool cleared = clear_parent && Clear_Lock_Flags(dfd);
    if (Clear_Entry_Flags(dfd, name, st)) cleared = true;
    if (!cleared) return -EPERM;
    if (unlinkat(dfd, name, flag) == 0 || errno == ENOENT) return 0;
    return -errno;
}

// Empties the folder open at dfd (takes it), then the caller removes it.
// Any depth; a mount point inside stays, and the removal says -EBUSY.
int Remove_Below(int dfd)
{
    Tree_Walk walk;
    walk.keep_going = true;
    walk.entry = [](int fd, const char *name, const struct stat &st) {
        if (S_ISDIR(st.st_mode)) return -EBUSY;  // a mount point: leave what is mounted there alone
        return Unlink_Entry(fd, name, st, 0, true);
    };
    walk.left = [](int fd, const char *name, const struct stat &st) {
        return Unlink_Entry(fd, name, st, AT_REMOVEDIR, true);
    };
    return own::No_Throw([&] { return Walk_Tree(dfd, walk); });
}

}  // namespace

extern "C" {

int Is_Folder(int follow, const char *path)
{
    mode_t m;
    return Stat_Mode(follow, path, &m) == 0 && S_ISDIR(m) ? 1 : 0;
}

int Is_Regular_File(int follow, const char *path)
{
    mode_t m;
    return Stat_Mode(follow, path, &m) == 0 && S_ISREG(m) ? 1 : 0;
}

int Copy_File(const char *src, const char *dst, int *mode_out, unsigned long *size_out)
{
    if (!src || !dst) return -EINVAL;
    char *data = nullptr;
    size_t size = 0;
    int rc = Read_Whole_File(src, 64u << 20, &data, &size);
    if (rc < 0) return rc;
    own::Mem<char> held(data);
    struct stat st;
    unsigned mode = stat(src, &st) == 0 ? (st.st_mode & 0777) : 0644;
    rc = Write_File_Atomic(dst, data, size, mode);
    if (rc == 0 && mode_out) *mode_out = static_cast<int>(mode);
    if (rc == 0 && size_out) *size_out = size;
    return rc;
}

int Remove_Folder_Tree(const char *path, int, int *)
{
    if (!path || !*path) return -EINVAL;
    struct stat st;
    if (lstat(path, &st) != 0) return -errno;
    // The folder that holds path is not the tree's: its marks stay as they are.
    if (!S_ISDIR(st.st_mode)) return Unlink_Entry(AT_FDCWD, path, st, 0, false);
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -errno;
    int rc = Remove_Below(fd);
    if (rc != 0) return rc;
    return Unlink_Entry(AT_FDCWD, path, st, AT_REMOVEDIR, false);
}

int Execute_Command(const char *const argv[])
{
    if (!argv || !argv[0] || argv[0][0] != '/') return -EINVAL;
    if (access(argv[0], X_OK) != 0) return -errno;
    pid_t pid = fork();
    if (pid < 0) return -errno;
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            if (null > 2) close(null);
        }
        execv(argv[0], const_cast<char *const *>(argv));
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -errno;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return -ECHILD;
}

void Sleep_MSec(unsigned int msec)
{
    timespec ts{static_cast<time_t>(msec / 1000), static_cast<long>(msec % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

char *String_To_Case(char *text, int upper)
{
    if (!text) return text;
    for (char *p = text; *p; ++p) {
        if (upper && *p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
        if (!upper && *p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
    }
    return text;
}

int Get_Volume_Size_Information(int volume, long *total, long *free_bytes)
{
    if (volume != 1) return -ENODEV;
    struct statvfs vfs;
    if (statvfs("/usr/local/Vantmere/pellucor", &vfs) != 0) return -errno;
    if (total) *total = static_cast<long>(vfs.f_blocks * vfs.f_frsize);
    if (free_bytes) *free_bytes = static_cast<long>(vfs.f_bavail * vfs.f_frsize);
    return 0;
}

}  // extern "C"
