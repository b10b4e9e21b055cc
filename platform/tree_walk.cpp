#include "tree_walk.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "own.h"

namespace {

constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A folder on the way down: who it is, and the folders in it still to walk.
struct Level {
    struct stat st {};
    std::string name;  // in the folder above; empty for the top
    std::vector<std::string> pending;
};

bool Same(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

class Walker {
public:
    explicit Walker(const Tree_Walk &walk) : walk_(walk) {}

    // Keeps the first failure; true when the walk is to stop.
    bool Fail(int rc)
    {
        if (rc >= 0) return false;
        if (rc_ == 0) rc_ = rc;
        return !walk_.keep_going;
    }
    int Result() const { return rc_; }

    // Reads the folder open at fd whole: hands every entry that is not walked
    // into to the callback and puts the others in level's pending list.
    bool Read(int fd, Level &level)
    {
        own::Fd scan(openat(fd, ".", kOpenFolder));
        if (!scan.valid()) return Fail(-errno);
        own::Ptr<DIR, closedir> dir(fdopendir(scan.get()));
        if (!dir) return Fail(-errno);
        scan.release();
        for (;;) {
            errno = 0;
            dirent *e = readdir(dir.get());
            if (!e) return errno != 0 && Fail(-errno);
            if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
            struct stat st;
            if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) continue;
                if (Fail(-errno)) return true;
                continue;
            }
            if (S_ISDIR(st.st_mode) && st.st_dev == level.st.st_dev) {
                level.pending.emplace_back(e->d_name);
                continue;
            }
            if (walk_.entry && Fail(walk_.entry(fd, e->d_name, st))) return true;
        }
    }

    int Run(int top_fd)
    {
        own::Fd cur(top_fd);
        std::vector<Level> path(1);
        if (fstat(cur.get(), &path[0].st) != 0) return -errno;
        if (Read(cur.get(), path[0])) return rc_;
        for (;;) {
            Level &here = path.back();
            if (!here.pending.empty()) {
                std::string name = std::move(here.pending.back());
                here.pending.pop_back();
                own::Fd sub(openat(cur.get(), name.c_str(), kOpenFolder));
                Level next;
                if (!sub.valid()) {
                    if (errno != ENOENT && Fail(-errno)) return rc_;
                    continue;
                }
                if (fstat(sub.get(), &next.st) != 0) {
                    if (Fail(-errno)) return rc_;
                    continue;
                }
                if (next.st.st_dev != here.st.st_dev) {  // mounted since it was read
                    if (walk_.entry && Fail(walk_.entry(cur.get(), name.c_str(), next.st))) return rc_;
                    continue;
                }
                next.name = std::move(name);
                cur = std::move(sub);
                path.push_back(std::move(next));
                if (Read(cur.get(), path.back())) return rc_;
                continue;
            }
            if (path.size() == 1) return rc_;
            // Back up, to the very folder that was left.
            own::Fd up(openat(cur.get(), "..", kOpenFolder));
            struct stat st;
            if (!up.valid() || fstat(up.get(), &st) != 0) {
                Fail(-errno);
                return rc_;
            }
            Level done = std::move(path.back());
            path.pop_back();
            if (!Same(st, path.back().st)) {
                Fail(-ESTALE);
                return rc_;
            }
            cur = std::move(up);
            if (walk_.left && Fail(walk_.left(cur.get(), done.name.c_str(), done.st))) return rc_;
        }
    }

private:
    const Tree_Walk &walk_;
    int rc_ = 0;
};

}  // namespace

int Walk_Tree(int top_fd, const Tree_Walk &walk)
{
    if (top_fd < 0) return -EBADF;
    return Walker(walk).Run(top_fd);
}
