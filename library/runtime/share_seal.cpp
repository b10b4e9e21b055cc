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

#include <fstream>
#include <sstream>
#include <string>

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

int Seal(const std::string &source)
{
    struct statvfs vfs;
    if (statvfs(source.c_str(), &vfs) != 0) return -errno;
    if ((vfs.f_flag & ST_NOSUID) && (vfs.f_flag & ST_NODEV)) return 0;
    // A mount of its own, so that only this folder changes on the NAS.
    if (mount(source.c_str(), source.c_str(), nullptr, MS_BIND, nullptr) != 0) return -errno;
    unsigned long flags = MS_REMOUNT | MS_BIND | MS_NOSUID | MS_NODEV | Kept_Flags(vfs.f_flag);
    if (mount(nullptr, source.c_str(), nullptr, flags, nullptr) != 0) {
        int rc = -errno;
        umount2(source.c_str(), MNT_DETACH);
        return rc;
    }
    return 0;
}

}  // namespace

int Seal_Shared_Folders(const char *name)
{
    char path[PATH_BUFFER_SIZE];
    snprintf(path, sizeof path, SHARE_PATH_FMT, name);
    std::ifstream in(path);
    if (!in) return -errno;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string key, eq, source, target, type, options;
        if (!(words >> key >> eq >> source >> target >> type >> options)) continue;
        if (key != "lxc.mount.entry" || eq != "=" || source.empty() || source[0] != '/') continue;
        if (options.find("bind") == std::string::npos) continue;
        int rc = Seal(source);
        if (rc != 0) return rc;
    }
    return 0;
}
