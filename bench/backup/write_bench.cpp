// One backup of a tree by Write_Backup_Archive, as a whole process, to time
// against `tar -cf - TREE | zstd -T0 -3` (interleaved runs of both):
//
//   build/bench/backup/bench-backup-write TREE OUT [THREADS]     (as root)
//   build/bench/backup/bench-backup-write --verify ARCHIVE
//
// The tree is bind-mounted as the root filesystem of a container "bench" in
// a private mount namespace whose app folder is a tmpfs (a catalog section,
// an id map), so the library reads it as it reads a container's. The
// archive goes to OUT (put it on the disk the backups would go to). Prints
// the backup's own seconds and the progress calls on stderr. --verify runs
// Verify_Backup_Archive on an archive (one read, every member checked).
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "backup/backup_archive.h"
#include "failure_reason.h"
#include "paths.h"

namespace {

bool Write(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "w");
    if (!f) return false;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

int Count_Progress(uint64_t, uint64_t, void *arg)
{
    ++*static_cast<int *>(arg);
    return 0;
}

double Now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "--verify") == 0) {
        _T_BACKUP_MANIFEST_ manifest{};
        int rc = Verify_Backup_Archive(argv[2], &manifest);
        if (rc != 0) fprintf(stderr, "refused: %d %s\n", rc, Get_Failure_Reason());
        return rc == 0 ? 0 : 1;
    }
    if (argc < 3 || argc > 4) {
        fprintf(stderr, "usage: %s TREE OUT [THREADS]\n", argv[0]);
        return 2;
    }
    const std::string app = APP_DIR, folder = std::string(LXC_PATH) + "/bench";
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        (mkdir(app.c_str(), 0755) != 0 && errno != EEXIST) ||
        mount("tmpfs", app.c_str(), "tmpfs", 0, "mode=0755") != 0) {
        perror("sandbox");
        return 1;
    }
    mkdir((app + "/etc").c_str(), 0755);
    mkdir(LXC_PATH, 0755);
    mkdir(folder.c_str(), 0755);
    mkdir((folder + "/rootfs").c_str(), 0755);
    if (!Write(CATALOG_PATH, "[bench]\nDisplay = Bench\nDownload_Url = http://127.0.0.1/none.tar.xz\n") ||
        !Write(folder + "/idmap", "lxc.idmap = u 0 100000 65536\nlxc.idmap = g 0 100000 65536\n") ||
        !Write(folder + "/config", "lxc.uts.name = bench\n") ||
        mount(argv[1], (folder + "/rootfs").c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        perror("container");
        return 1;
    }
    int calls = 0;
    _T_BACKUP_OPTIONS_ options{};
    options.threads = argc > 3 ? atoi(argv[3]) : 0;
    options.progress = Count_Progress;
    options.progress_arg = &calls;
    double start = Now();
    int rc = Write_Backup_Archive("bench", argv[2], &options);
    double took = Now() - start;
    if (rc != 0) {
        fprintf(stderr, "backup failed: %d %s\n", rc, Get_Failure_Reason());
        return 1;
    }
    fprintf(stderr, "backup %.3f s, %d progress calls\n", took, calls);
    return 0;
}
