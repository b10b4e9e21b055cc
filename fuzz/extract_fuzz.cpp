// Unpacking arbitrary bytes as an image into a scratch container folder.
// Checks: nothing appears, changes or goes outside the container folder. The
// app folder's parent and /tmp are fresh tmpfs holding a sentinel tree (the
// app's own files, another container, files beside the app folder); after
// every run everything outside the container folder must stat as before.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <tuple>

#include "korvane_linux.h"
#include "nas_utils.h"
#include "paths.h"
#include "sandbox.h"

namespace {

constexpr const char *kTop = "/usr/local/Vantmere";
// Outside the checked trees, so its own rewrites go unseen.
constexpr const char *kImage = "/run/pellucor/fuzz-image";
constexpr const char *kName = "fz";
const std::string kFolder = std::string(LXC_PATH) + "/fz";

void Write_File(const char *path, const void *data, size_t size)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) abort();
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n <= 0) abort();
        p += n;
        size -= static_cast<size_t>(n);
    }
    close(fd);
}

// What may not change: type, mode, owner, and for non-folders also links,
// size and modification time.
using Shape = std::tuple<unsigned, unsigned, unsigned, unsigned long, long, long, long>;
using Tree = std::map<std::string, Shape>;

bool Skipped(const std::string &path)
{
    // The container folder is the extraction's own; the progress file (and a
    // damaged copy of it) is rewritten on every run.
    return path == kFolder || path.compare(0, kFolder.size() + 1, kFolder + "/") == 0 || path == PROGRESS_PATH ||
           path == PROGRESS_PATH ".damaged";
}

void Walk(const std::string &path, Tree &tree)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) abort();
    if (Skipped(path)) return;
    bool dir = S_ISDIR(st.st_mode);
    tree[path] = Shape(st.st_mode, st.st_uid, st.st_gid, dir ? 0 : st.st_nlink, dir ? 0 : st.st_size,
                       dir ? 0 : st.st_mtim.tv_sec, dir ? 0 : st.st_mtim.tv_nsec);
    if (!dir) return;
    DIR *d = opendir(path.c_str());
    if (!d) abort();
    while (dirent *e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        Walk(path + "/" + e->d_name, tree);
    }
    closedir(d);
}

Tree Snapshot()
{
    Tree tree;
    Walk(kTop, tree);
    Walk("/tmp", tree);
    return tree;
}

Tree g_expected;

void Fresh_Container_Folder()
{
    int rc = Remove_Folder_Tree(kFolder.c_str(), 0, nullptr);
    if (rc != 0 && rc != -2) {
        fprintf(stderr, "can't clear the container folder: %d\n", rc);
        abort();
    }
    if (mkdir(kFolder.c_str(), 0755) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The network namespace too: a settings file in the image would make the
    // first configuration look at (and set up) interfaces.
    fuzz::Enter(CLONE_NEWNET);
    fuzz::Mount_Tmpfs(kTop);
    fuzz::Mount_Tmpfs("/tmp");
    fuzz::Mount_Tmpfs("/run/pellucor");
    fuzz::Mount_Tmpfs("/var/lib/nas");
    fuzz::Make_Dirs(APP_DIR "/etc/default");
    fuzz::Make_Dirs(LXC_PATH "/other/rootfs/etc");
    fuzz::Make_Dirs("/usr/local/Vantmere/sentinel/deep");
    fuzz::Make_Dirs("/tmp/sentinel");
    const char kText[] = "sentinel\n";
    for (const char *path :
         {CATALOG_PATH, SHARE_ENABLE_PATH, LXC_PATH "/other/container.conf", LXC_PATH "/other/rootfs/etc/passwd",
          "/usr/local/Vantmere/sentinel/file", "/usr/local/Vantmere/sentinel/deep/file", "/tmp/sentinel/file"})
        Write_File(path, kText, sizeof kText - 1);
    Fresh_Container_Folder();
    Write_File(kImage, "", 0);
    Install_Container(kImage, kName);  // lays down the progress entry
    Write_File(kImage, "", 0);
    g_expected = Snapshot();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Fresh_Container_Folder();
    Write_File(kImage, data, size);
    Install_Container(kImage, kName);
    Write_File(kImage, "", 0);
    Tree now = Snapshot();
    if (now != g_expected) {
        for (const auto &kv : now)
            if (!g_expected.count(kv.first) || g_expected[kv.first] != kv.second)
                fprintf(stderr, "outside the container folder, new or changed: %s\n", kv.first.c_str());
        for (const auto &kv : g_expected)
            if (!now.count(kv.first)) fprintf(stderr, "outside the container folder, gone: %s\n", kv.first.c_str());
        abort();
    }
    return 0;
}
