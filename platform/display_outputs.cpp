#include "display_outputs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "own.h"

namespace {

// card<digits>-HDMI-...: the kernel names a connector by its card and type
// (HDMI-A, HDMI-B); "card0" alone is the card itself.
bool Is_Hdmi_Connector(const char *name)
{
    if (strncmp(name, "card", 4) != 0) return false;
    const char *p = name + 4;
    if (*p < '0' || *p > '9') return false;
    while (*p >= '0' && *p <= '9') ++p;
    return strncmp(p, "-HDMI-", 6) == 0;
}

// A status that is not "disconnected" counts: "unknown" may have a display.
bool Has_Display(int dir_fd, const char *name)
{
    char path[300];
    if (snprintf(path, sizeof path, "%s/status", name) >= static_cast<int>(sizeof path)) return true;
    own::Fd fd(openat(dir_fd, path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return true;
    char text[32] = {};
    ssize_t n = read(fd.get(), text, sizeof text - 1);
    if (n <= 0) return true;
    return strncmp(text, "disconnected", 12) != 0;
}

}  // namespace

int Read_Hdmi_Outputs(const char *drm_dir, Hdmi_Outputs *out)
{
    Hdmi_Outputs found = {0, 0};
    own::Ptr<DIR, closedir> dir(opendir(drm_dir));
    if (!dir && errno != ENOENT) return -errno;
    errno = 0;
    while (dirent *e = dir ? readdir(dir.get()) : nullptr) {
        if (!Is_Hdmi_Connector(e->d_name)) continue;
        ++found.outputs;
        if (Has_Display(dirfd(dir.get()), e->d_name)) ++found.connected;
        errno = 0;
    }
    if (errno) return -errno;
    *out = found;
    return 0;
}
