// A private mount (and network) namespace for a fuzz process, so a target
// that works on the app's fixed paths never touches a real install.
#pragma once

#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <string>

namespace fuzz {

[[noreturn]] inline void Die(const char *what)
{
    fprintf(stderr, "fuzz sandbox: %s: %s\n", what, strerror(errno));
    exit(1);
}

inline void Make_Dirs(const std::string &path)
{
    for (size_t at = 1; at != std::string::npos; at = path.find('/', at + 1)) {
        std::string part = path.substr(0, at);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) Die(part.c_str());
    }
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) Die(path.c_str());
}

inline void Mount_Tmpfs(const char *path)
{
    Make_Dirs(path);
    if (mount("tmpfs", path, "tmpfs", 0, "size=256m,mode=0755") != 0) Die(path);
}

// flags: extra namespaces (CLONE_NEWNET) beside the mount namespace.
inline void Enter(int flags)
{
    if (unshare(CLONE_NEWNS | flags) != 0) Die("unshare");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) Die("make / private");
}

}  // namespace fuzz
