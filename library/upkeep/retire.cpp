/*
 * Takes a container's trees away in two phases. Retire_Trees renames them within the container
 * folder to names starting with RETIRED_PREFIX, with the container stopped and the start lock
 * held; Clear_Retired_Trees later deletes whatever carries that prefix. The names on disk are the
 * only state the phases share, so a deletion cut short is taken up by a later call, for one
 * container or through Clear_All_Retired_Trees for those under LXC_PATH.
 */
#include "retire.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "failure_reason.h"
#include "file_lock.h"
#include "holders.h"
#include "korvane_linux.h"
#include "nas_utils.h"
#include "own.h"
#include "usage.h"

namespace {

// The container folder is the app's own (it may be a link to where the
// containers are kept); only what lies in it is never followed.
constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Moves entry of the container folder open at folder out of place under a
// name no other tree there has (its inode number: unique while that tree
// exists), written to disk.
int Retire_One(int folder, const char *entry)
{
    struct stat st;
    if (fstatat(folder, entry, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : -errno;
    char target[64];
    // A rename keeps the inode number: a tree with inode 8123 becomes the prefix followed by 8123,
    // and still has that inode there.
    snprintf(target, sizeof target, RETIRED_PREFIX "%" PRIuMAX, static_cast<uintmax_t>(st.st_ino));
    if (renameat(folder, entry, folder, target) != 0) return -errno;
    // Until the folder itself is synced, a power cut could bring the old name back.
    return fsync(folder) == 0 ? 0 : -errno;
}

int Path_Of(std::string &out, const char *fmt, const char *name)
{
    char path[PATH_BUFFER_SIZE];
    int n = snprintf(path, sizeof path, fmt, name);
    if (n < 0 || n >= PATH_BUFFER_SIZE) return -ENAMETOOLONG;
    out = path;
    return 0;
}

}  // namespace

int Retire_Trees(const char *name, const char *const *entries, int count)
{
    if (!name || (!entries && count > 0)) return -EINVAL;
    return own::No_Throw([&] {
        std::string folder_path;
        if (int rc = Path_Of(folder_path, CONTAINER_PATH_FMT, name); rc != 0) return rc;
        own::Fd folder(open(folder_path.c_str(), kOpenFolder));
        if (!folder.valid()) return errno == ENOENT ? 0 : -errno;
        // Held until the lambda returns, so no start that takes this lock comes between the
        // running check and the renames.
        RAIIful::Lock turn;
        if (turn.Get(START_LOCK_NAME, START_LOCK_WAIT_MS) != 0) {
            Set_Failure_Reason("can't take %s's files away: other starts held the start lock too long", name);
            return -ENOLCK;
        }
        if (Is_Container_Name_Running(name)) {
            int stopped = Stop_Container(name);
            // -EALREADY counts as stopped. On other failures a reason already set is kept, as it
            // may say more than the general one.
            if (stopped != 0 && stopped != -EALREADY) {
                if (!Get_Failure_Reason()[0]) Set_Failure_Reason("can't take %s's files away: it did not stop", name);
                return stopped;
            }
        }
        // Goes in the caller's order and ends at the first failure; entries already renamed stay
        // retired.
        for (int i = 0; i < count; ++i) {
            if (int rc = Retire_One(folder.get(), entries[i]); rc != 0) {
                Set_Failure_Reason("can't move %s's %s out of place: %s", name, entries[i], strerror(-rc));
                return rc;
            }
        }
        return 0;
    });
}

int Clear_Retired_Trees(const char *name, uint64_t *freed)
{
    if (!name) return -EINVAL;
    return own::No_Throw([&] {
        std::string folder;
        if (int rc = Path_Of(folder, CONTAINER_PATH_FMT, name); rc != 0) return rc;
        // Names are gathered first, so that nothing is deleted from the folder while readdir is
        // still going through it.
        std::vector<std::string> trees;
        {
            own::Fd fd(open(folder.c_str(), kOpenFolder));
            if (!fd.valid()) return errno == ENOENT || errno == ENOTDIR ? 0 : -errno;
            Dir_Ptr dir(fdopendir(fd.get()));
            if (!dir) return -errno;
            // The stream owns the descriptor once fdopendir succeeds; keeping it here too would
            // close it twice.
            fd.release();
            for (;;) {
                // readdir returns null both at the end and on error; only a cleared errno tells
                // them apart.
                errno = 0;
                dirent *e = readdir(dir.get());
                if (!e) {
                    if (errno != 0) return -errno;
                    break;
                }
                if (strncmp(e->d_name, RETIRED_PREFIX, sizeof RETIRED_PREFIX - 1) == 0) trees.emplace_back(e->d_name);
            }
        }
        int first = 0;
        for (const std::string &tree : trees) {
            const std::string path = folder + "/" + tree;
            struct stat st;
            if (lstat(path.c_str(), &st) != 0) continue;
            uint64_t bytes = static_cast<uint64_t>(st.st_blocks) * 512u;
            // Measured before deletion. A tree that can't be measured adds 0 but is still deleted.
            if (S_ISDIR(st.st_mode) && Measure_Tree(path.c_str(), &bytes) != 0) bytes = 0;
            int rc = Remove_Folder_Tree(path.c_str(), 0, nullptr);
            if (rc < 0 && rc != -ENOENT) {
                // The first error is the one returned; the remaining trees are still tried.
                if (first == 0) first = rc;
                continue;
            }
            // Added to, not set: the caller starts the total.
            if (freed) *freed += bytes;
        }
        if (first != 0) Set_Failure_Reason("can't delete what was taken out of %s: %s", name, strerror(-first));
        return first;
    });
}

int Clear_All_Retired_Trees()
{
    return own::No_Throw(
        [&] {
            std::vector<std::string> names;
            {
                Dir_Ptr dir(opendir(LXC_PATH));
                if (!dir) return errno == ENOENT ? 0 : 1;
                while (dirent *e = readdir(dir.get()))
                    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
            }
            // Counts containers, not trees: two failing out of five give 2.
            int failed = 0;
            for (const std::string &name : names)
                if (Clear_Retired_Trees(name.c_str(), nullptr) != 0) ++failed;
            return failed;
        },
        1);
}
