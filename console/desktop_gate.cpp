#include "desktop_gate.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "gate.h"
#include "korvane_linux.h"
#include "own.h"
#include "runtime/desktop_folder.h"

namespace console {

namespace {

// The socket's file is the container's: it is opened without following a
// link and connected to by that very file (/proc/self/fd), so neither a link
// nor a swap after the check sends the browser to a socket of the NAS.
// The socket, or -ENOENT when nothing listens there, -EAGAIN when its
// backlog is full (a server that accepts nothing).
int Connect_Socket_File(int folder)
{
    own::Fd file(openat(folder, kDesktopSocketName, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!file.valid() || fstat(file.get(), &st) != 0 || !S_ISSOCK(st.st_mode)) return -ENOENT;
    own::Fd sock(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!sock.valid()) return -errno;
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "/proc/self/fd/%d", file.get());
    if (connect(sock.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        return errno == EAGAIN ? -EAGAIN : -ENOENT;
    return sock.release();
}

}  // namespace

int Connect_Desktop(const std::string &name, std::string &reason, bool &passing)
{
    passing = false;
    if (!Check_Container(name, reason)) return -1;
    _T_SETTINGS_ *raw = nullptr;
    if (Read_Container_Conf(name.c_str(), &raw) != 0 || !raw) {
        reason = "The settings of " + name + " can't be read.";
        return -1;
    }
    own::Mem<_T_SETTINGS_> settings(raw);
    if (!settings->vnc_remote) {
        reason = "VNC remote access is off for " + name + ": turn it on in its settings, then restart it.";
        return -1;
    }
    char path[PATH_BUFFER_SIZE];
    snprintf(path, sizeof path, DESKTOP_FOLDER_FMT, name.c_str());
    own::Fd folder(open(path, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) {
        reason = name + " was started before VNC remote access was turned on: restart it to open its desktop.";
        return -1;
    }
    int fd = Connect_Socket_File(folder.get());
    if (fd >= 0) return fd;
    passing = true;
    if (fd == -EAGAIN)
        reason = name + "'s VNC server does not answer.";
    else if (settings->hdmi)
        reason = name + " shows its desktop on the NAS's HDMI output and shares no view of it over VNC.";
    else
        reason = name + " offers no desktop: no VNC server listens in its desktop folder.";
    return -1;
}

}  // namespace console
