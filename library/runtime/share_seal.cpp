// The NAS folders a container mounts are nosuid,nodev on the NAS itself.
//
// Whatever a container writes there must give no NAS user a right: a set-id
// file or a device node made inside must not work outside either. LXC also
// takes the flags over into the container's own bind (a bind mount copies the
// flags of its source, and LXC 5 does not apply nosuid/nodev of a bind entry
// by itself), where the container can't clear them.
#include "runtime/share_seal.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <string>
#include <utility>
#include <vector>

#include "line_reader.h"
#include "paths.h"

namespace {

// Flags of the source's mount that a remount must keep.
unsigned long Kept_Flags(unsigned long f)
{
    unsigned long m = 0;
    if (f & ST_RDONLY) m |= MS_RDONLY;
    if (f & ST_NOEXEC) m |= MS_NOEXEC;
    if (f & ST_NOATIME) m |= MS_NOATIME;
    if (f & ST_NODIRATIME) m |= MS_NODIRATIME;
    if (f & ST_RELATIME) m |= MS_RELATIME;
    return m;
}

int Seal(const char *source)
{
    struct statvfs vfs;
    if (statvfs(source, &vfs) != 0) return -errno;
    if ((vfs.f_flag & ST_NOSUID) && (vfs.f_flag & ST_NODEV)) return 0;
    // A mount of its own, so that only this folder changes on the NAS.
    if (mount(source, source, nullptr, MS_BIND, nullptr) != 0) return -errno;
    unsigned long flags = MS_REMOUNT | MS_BIND | MS_NOSUID | MS_NODEV | Kept_Flags(vfs.f_flag);
    if (mount(nullptr, source, nullptr, flags, nullptr) != 0) {
        int rc = -errno;
        umount2(source, MNT_DETACH);
        return rc;
    }
    return 0;
}

}  // namespace

int Read_Shared_Folders(const char *share_file, std::vector<Shared_Folder> &folders)
{
    std::vector<Shared_Folder> found;
    int rc = For_Each_Line(share_file, [&](char *line) {
        // key = source target type options ...: the first six words.
        const char *word[6] = {};
        char *rest = nullptr;
        int n = 0;
        for (char *w = strtok_r(line, " \t\r", &rest); w && n < 6; w = strtok_r(nullptr, " \t\r", &rest)) word[n++] = w;
        if (n < 6 || strcmp(word[0], "lxc.mount.entry") != 0 || strcmp(word[1], "=") != 0 || word[2][0] != '/')
            return 0;
        if (strstr(word[5], "bind")) found.push_back({word[2], word[3]});
        return 0;
    });
    if (rc != 0) return rc;
    folders = std::move(found);
    return 0;
}

int Shared_Folders(const char *name, std::vector<Shared_Folder> &folders)
{
    char path[PATH_BUFFER_SIZE];
    snprintf(path, sizeof path, SHARE_PATH_FMT, name);
    return Read_Shared_Folders(path, folders);
}

int Seal_Shared_Folders(const char *name)
{
    return own::No_Throw([&] {
        std::vector<Shared_Folder> folders;
        if (int rc = Shared_Folders(name, folders); rc != 0) return rc;
        for (const Shared_Folder &f : folders)
            if (int rc = Seal(f.source.c_str()); rc != 0) return rc;
        return 0;
    });
}
