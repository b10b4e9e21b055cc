// Whether a container runs, as far as root's word goes. LXC's monitor takes
// commands on an abstract unix socket whose name anyone may bind while the
// container is stopped, and liblxc believes whatever answers there: a local
// user could make a stopped container read as running, and hand us the pid
// of any process to signal as its init. We trust the monitor's answers only
// when the socket they come through belongs to root.
#include "monitor.h"

#include <errno.h>
#include <inttypes.h>
#include <lxc/lxccontainer.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "korvane_linux.h"

namespace {

// FNV-1a, 64 bits: what liblxc hashes a too long socket name with.
uint64_t Fnv1a(uint64_t hash, const char *text)
{
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
        hash ^= *p;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

}  // namespace

int Make_Monitor_Address(const char *lxcpath, const char *name, sockaddr_un *addr, socklen_t *len)
{
    if (!lxcpath || !name || !addr || !len) return -EINVAL;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // liblxc keeps a leading and a trailing NUL inside sun_path; a name that
    // does not fit beside them becomes "lxc/<hash of lxcpath/name>/command".
    char *text = a.sun_path + 1;
    const size_t room = sizeof a.sun_path - 2;
    int n = snprintf(text, room, "%s/%s/command", lxcpath, name);
    if (n < 0) return -EINVAL;
    if (static_cast<size_t>(n) >= room) {
        uint64_t hash = Fnv1a(Fnv1a(Fnv1a(0xcbf29ce484222325ULL, lxcpath), "/"), name);
        n = snprintf(text, room, "lxc/%016" PRIx64 "/command", hash);
        if (n < 0 || static_cast<size_t>(n) >= room) return -EINVAL;
    }
    *addr = a;
    *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
    return 0;
}

int Is_Monitor_Root(const char *lxcpath, const char *name)
{
    sockaddr_un addr;
    socklen_t len = 0;
    if (Make_Monitor_Address(lxcpath, name, &addr, &len) != 0) return 0;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return 0;
    // The listener's credentials come with the connection itself: no request
    // is sent, nothing waits on the listener, and a full backlog (EAGAIN)
    // counts as no answer rather than a wait.
    ucred peer{};
    socklen_t size = sizeof peer;
    bool root = connect(fd, reinterpret_cast<sockaddr *>(&addr), len) == 0 &&
                getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof peer && peer.uid == 0;
    close(fd);
    return root ? 1 : 0;
}

extern "C" int Is_Container_Running(lxc_container *container, int32_t *init_pid)
{
    if (!container || !container->name || !container->config_path) return 0;
    const char *path = container->config_path, *name = container->name;
    if (Is_Monitor_Root(path, name) != 1) return 0;
    if (!container->is_running(container)) return 0;
    pid_t pid = init_pid ? container->init_pid(container) : 0;
    // Looked at again once liblxc has its answers: had the monitor ended in
    // between, someone else could have taken the name and answered instead.
    if (Is_Monitor_Root(path, name) != 1) return 0;
    if (init_pid) *init_pid = pid;
    return 1;
}
