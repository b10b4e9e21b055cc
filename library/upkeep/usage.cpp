// Disk use of the containers: measuring a tree, keeping the figure of each
// root filesystem, and estimating what an install would take.
#include "usage.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <unordered_set>

#include "atomic_file.h"
#include "holders.h"
#include "own.h"
#include "paths.h"
#include "tree_walk.h"

namespace {

constexpr char kLocalPrefix[] = "path:";

struct Tally {
    dev_t dev;
    uint64_t bytes = 0;
    // Inodes with more than one name, counted at their first name.
    std::unordered_set<ino_t> linked;
};

uint64_t Allocated(const struct stat &st) { return static_cast<uint64_t>(st.st_blocks) * 512u; }

// Counts what the folder open at dfd holds (not the folder itself), at any
// depth; takes dfd. Entries that vanish meanwhile (a running container's
// files) are passed over, and so is what is mounted inside.
int Count_Below(int dfd, Tally &tally)
{
    Tree_Walk walk;
    walk.entry = [&tally](int, const char *, const struct stat &st) {
        if (st.st_dev != tally.dev) return 0;
        if (st.st_nlink > 1 && !tally.linked.insert(st.st_ino).second) return 0;
        tally.bytes += Allocated(st);
        return 0;
    };
    walk.left = [&tally](int, const char *, const struct stat &st) {
        tally.bytes += Allocated(st);
        return 0;
    };
    return Walk_Tree(dfd, walk);
}

int Format_Path(char (&out)[PATH_BUFFER_SIZE], const char *fmt, const char *name)
{
    int n = snprintf(out, sizeof out, fmt, name);
    return n < 0 || static_cast<size_t>(n) >= sizeof out ? -ENAMETOOLONG : 0;
}

// The inode of name's root filesystem folder (not followed); -ENOENT when
// there is none.
int Rootfs_Inode(const char *rootfs, ino_t *ino)
{
    struct stat st;
    if (lstat(rootfs, &st) != 0) return -errno;
    if (!S_ISDIR(st.st_mode)) return -ENOENT;
    *ino = st.st_ino;
    return 0;
}

int Keep(const char *name, uint64_t bytes, ino_t ino)
{
    char path[PATH_BUFFER_SIZE];
    if (int rc = Format_Path(path, USAGE_PATH_FMT, name); rc != 0) return rc;
    char text[64];
    int n = snprintf(text, sizeof text, "%" PRIu64 " %" PRIu64 "\n", bytes, static_cast<uint64_t>(ino));
    return Write_File_Atomic(path, text, static_cast<size_t>(n), 0644);
}

// The kept figure when it was measured on the tree of inode ino.
bool Kept(const char *name, ino_t ino, uint64_t *bytes)
{
    char path[PATH_BUFFER_SIZE];
    if (Format_Path(path, USAGE_PATH_FMT, name) != 0) return false;
    char *data = nullptr;
    size_t size = 0;
    if (Read_Whole_File(path, 64, &data, &size) != 0) return false;
    own::Mem<char> held(data);
    unsigned long long kept = 0, kept_ino = 0;
    char end = 0;
    if (sscanf(data, "%llu %llu%c", &kept, &kept_ino, &end) != 3 || end != '\n') return false;
    if (kept_ino != static_cast<unsigned long long>(ino)) return false;
    *bytes = kept;
    return true;
}

int Measure_Rootfs(const char *name, uint64_t *bytes, ino_t *ino)
{
    char rootfs[PATH_BUFFER_SIZE];
    if (int rc = Format_Path(rootfs, ROOTFS_PATH_FMT, name); rc != 0) return rc;
    if (int rc = Rootfs_Inode(rootfs, ino); rc != 0) return rc;
    return Measure_Tree(rootfs, bytes);
}

// The size of a regular file (following a final link: a local image may be
// one); -ENOENT otherwise.
int File_Size(const char *path, uint64_t *bytes)
{
    struct stat st;
    if (stat(path, &st) != 0) return -errno;
    if (!S_ISREG(st.st_mode)) return -ENOENT;
    *bytes = static_cast<uint64_t>(st.st_size);
    return 0;
}

}  // namespace

int Measure_Tree(const char *path, uint64_t *bytes)
{
    if (!path || !bytes) return -EINVAL;
    return own::No_Throw([&] {
        int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return -errno;
        struct stat st;
        if (fstat(fd, &st) != 0) {
            int rc = -errno;
            close(fd);
            return rc;
        }
        Tally tally;
        tally.dev = st.st_dev;
        tally.bytes = Allocated(st);
        if (int rc = Count_Below(fd, tally); rc != 0) return rc;
        *bytes = tally.bytes;
        return 0;
    });
}

int Record_Container_Usage(const char *name)
{
    if (!name) return -EINVAL;
    uint64_t bytes = 0;
    ino_t ino = 0;
    if (int rc = Measure_Rootfs(name, &bytes, &ino); rc != 0) return rc;
    return Keep(name, bytes, ino);
}

int Get_Container_Usage(const char *name, uint64_t *bytes)
{
    if (!name || !bytes) return -EINVAL;
    char rootfs[PATH_BUFFER_SIZE];
    if (int rc = Format_Path(rootfs, ROOTFS_PATH_FMT, name); rc != 0) return rc;
    ino_t ino = 0;
    if (int rc = Rootfs_Inode(rootfs, &ino); rc != 0) return rc;
    if (Kept(name, ino, bytes)) return 0;
    // Installed before sizes were kept, or put in place without a measure.
    uint64_t measured = 0;
    if (int rc = Measure_Rootfs(name, &measured, &ino); rc != 0) return rc;
    Keep(name, measured, ino);
    *bytes = measured;
    return 0;
}

int Get_Fresh_Container_Usage(const char *name, long max_age, uint64_t *bytes)
{
    if (!name || !bytes) return -EINVAL;
    char path[PATH_BUFFER_SIZE];
    if (int rc = Format_Path(path, USAGE_PATH_FMT, name); rc != 0) return rc;
    struct stat st;
    // A figure from the last max_age seconds (by the kept file's own time) is
    // taken as it is; any other is measured again. A clock set back counts
    // the figure as new.
    if (max_age > 0 && stat(path, &st) == 0 && time(nullptr) - st.st_mtime < max_age)
        return Get_Container_Usage(name, bytes);
    uint64_t measured = 0;
    ino_t ino = 0;
    if (int rc = Measure_Rootfs(name, &measured, &ino); rc != 0) return rc;
    Keep(name, measured, ino);
    *bytes = measured;
    return 0;
}

int Estimate_Container_Usage(const char *name, const char *download_url, uint64_t *bytes)
{
    if (!name || !bytes) return -EINVAL;
    char image[PATH_BUFFER_SIZE];
    int n = snprintf(image, sizeof image, IMAGE_PATH_FMT, name, name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof image) return -ENAMETOOLONG;
    uint64_t size = 0;
    int rc = File_Size(image, &size);
    if (rc != 0 && download_url && strncmp(download_url, kLocalPrefix, sizeof kLocalPrefix - 1) == 0)
        rc = File_Size(download_url + sizeof kLocalPrefix - 1, &size);
    if (rc != 0) return -ENOENT;
    *bytes = size / UNPACKED_PER_IMAGE_DEN * UNPACKED_PER_IMAGE_NUM +
             size % UNPACKED_PER_IMAGE_DEN * UNPACKED_PER_IMAGE_NUM / UNPACKED_PER_IMAGE_DEN;
    return 0;
}
