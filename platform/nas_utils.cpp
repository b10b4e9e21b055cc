#include "nas_utils.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "atomic_file.h"

namespace {

int Stat_Mode(int follow, const char *path, mode_t *mode)
{
    struct stat st;
    if (!path) return -1;
    if ((follow ? stat(path, &st) : lstat(path, &st)) != 0) return -1;
    *mode = st.st_mode;
    return 0;
}

// Empties the folder open at dfd (on device dev), then the caller removes it.
int Remove_Below(int dfd, dev_t dev, int depth)
{
    if (depth > 4096) return -ELOOP;
    DIR *dir = fdopendir(dfd);
    if (!dir) {
        int rc = -errno;
        close(dfd);
        return rc;
    }
    int rc = 0;
    for (;;) {
        errno = 0;
        dirent *e = readdir(dir);
        if (!e) {
            if (errno != 0 && rc == 0) rc = -errno;
            break;
        }
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        struct stat st;
        if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT && rc == 0) rc = -errno;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            if (st.st_dev != dev) {  // a mount point: leave what is mounted there alone
                if (rc == 0) rc = -EBUSY;
                continue;
            }
            int sub = openat(dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                if (rc == 0) rc = -errno;
                continue;
            }
            int r = Remove_Below(sub, dev, depth + 1);
            if (r != 0 && rc == 0) rc = r;
            if (unlinkat(dirfd(dir), e->d_name, AT_REMOVEDIR) != 0 && errno != ENOENT && rc == 0) rc = -errno;
        } else if (unlinkat(dirfd(dir), e->d_name, 0) != 0 && errno != ENOENT && rc == 0) {
            rc = -errno;
        }
    }
    closedir(dir);
    return rc;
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
    struct stat st;
    unsigned mode = stat(src, &st) == 0 ? (st.st_mode & 0777) : 0644;
    rc = Write_File_Atomic(dst, data, size, mode);
    free(data);
    if (rc == 0 && mode_out) *mode_out = static_cast<int>(mode);
    if (rc == 0 && size_out) *size_out = size;
    return rc;
}

int Remove_Folder_Tree(const char *path, int, int *)
{
    if (!path || !*path) return -EINVAL;
    struct stat st;
    if (lstat(path, &st) != 0) return -errno;
    if (!S_ISDIR(st.st_mode)) return unlink(path) == 0 ? 0 : -errno;
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -errno;
    int rc = Remove_Below(fd, st.st_dev, 0);
    if (rc != 0) return rc;
    if (rmdir(path) != 0 && errno != ENOENT) return -errno;
    return 0;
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
