// Whether a container runs, as far as root's word goes. LXC's monitor takes
// commands on an abstract unix socket whose name anyone may bind while the
// container is stopped, and liblxc believes whatever answers there: a local
// user could make a stopped container read as running, and hand us the pid
// of any process to signal as its init. We trust the monitor's answers only
// when the socket they come through belongs to root.
#include "monitor.h"

#include <dirent.h>
#include <errno.h>
#include <inttypes.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <lxc/lxccontainer.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "holders.h"
#include "korvane_linux.h"
#include "own.h"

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

namespace {

struct Bound_Socket {
    unsigned ino;
    uid_t uid;
};

// The inode and owner of every stream socket bound to the address, from the
// kernel's socket table of this network namespace: a socket bound but never
// listened on holds the name as well, and only the table shows it.
int Find_Bound_Sockets(const sockaddr_un &addr, socklen_t len, std::vector<Bound_Socket> &found)
{
    const size_t name_len = len - offsetof(sockaddr_un, sun_path);
    own::Fd nl(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!nl.valid()) return -errno;
    struct {
        nlmsghdr head;
        unix_diag_req req;
    } ask{};
    ask.head.nlmsg_len = sizeof ask;
    ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.req.sdiag_family = AF_UNIX;
    ask.req.udiag_states = ~0u;
    ask.req.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_UID;
    if (send(nl.get(), &ask, sizeof ask, 0) != static_cast<ssize_t>(sizeof ask)) return -errno;
    alignas(nlmsghdr) char buf[32768];
    for (;;) {
        ssize_t n = recv(nl.get(), buf, sizeof buf, MSG_TRUNC);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -errno;
        if (n == 0 || static_cast<size_t>(n) > sizeof buf) return -EIO;
        for (auto *h = reinterpret_cast<nlmsghdr *>(buf); NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_type == NLMSG_DONE) return 0;
            if (h->nlmsg_type == NLMSG_ERROR) {
                auto *e = static_cast<nlmsgerr *>(NLMSG_DATA(h));
                return h->nlmsg_len >= NLMSG_LENGTH(sizeof *e) && e->error < 0 ? e->error : -EIO;
            }
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) continue;
            auto *msg = static_cast<unix_diag_msg *>(NLMSG_DATA(h));
            if (msg->udiag_type != SOCK_STREAM) continue;
            bool named = false;
            bool has_uid = false;
            uid_t uid = 0;
            int left = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *msg));
            for (auto *a = reinterpret_cast<rtattr *>(msg + 1); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
                if (a->rta_type == UNIX_DIAG_NAME)
                    named = RTA_PAYLOAD(a) == name_len && memcmp(RTA_DATA(a), addr.sun_path, name_len) == 0;
                if (a->rta_type == UNIX_DIAG_UID && RTA_PAYLOAD(a) >= sizeof uid) {
                    memcpy(&uid, RTA_DATA(a), sizeof uid);
                    has_uid = true;
                }
            }
            if (named && has_uid) found.push_back({msg->udiag_ino, uid});
        }
    }
}

// The first processes (at most max) that hold the socket of inode ino open.
std::vector<pid_t> Holders_Of(unsigned ino, size_t max)
{
    std::vector<pid_t> pids;
    char target[64];
    snprintf(target, sizeof target, "socket:[%u]", ino);
    Dir_Ptr proc(opendir("/proc"));
    if (!proc) return pids;
    while (dirent *p = readdir(proc.get())) {
        char *end = nullptr;
        long pid = strtol(p->d_name, &end, 10);
        if (pid <= 0 || *end) continue;
        char fds[64];
        snprintf(fds, sizeof fds, "/proc/%ld/fd", pid);
        Dir_Ptr dir(opendir(fds));
        if (!dir) continue;  // gone, or not ours to look at
        while (dirent *f = readdir(dir.get())) {
            char link[64];
            ssize_t n = readlinkat(dirfd(dir.get()), f->d_name, link, sizeof link - 1);
            if (n <= 0) continue;
            link[n] = '\0';
            if (strcmp(link, target) != 0) continue;
            pids.push_back(static_cast<pid_t>(pid));
            break;
        }
        if (pids.size() >= max) break;
    }
    return pids;
}

}  // namespace

int Describe_Foreign_Command_Socket(const char *lxcpath, const char *name, char *words, size_t size)
{
    return own::No_Throw([&] {
        sockaddr_un addr;
        socklen_t len = 0;
        if (!words || size == 0) return -EINVAL;
        if (int rc = Make_Monitor_Address(lxcpath, name, &addr, &len); rc != 0) return rc;
        std::vector<Bound_Socket> bound;
        if (int rc = Find_Bound_Sockets(addr, len, bound); rc != 0) return rc;
        for (const Bound_Socket &b : bound) {
            if (b.uid == 0) continue;
            std::string who;
            for (pid_t pid : Holders_Of(b.ino, 3)) who += (who.empty() ? "pid " : ", ") + std::to_string(pid);
            if (who.empty()) who = "a process out of sight";
            // The name as /proc/net/unix shows it: '@' for the leading NUL.
            const int text = static_cast<int>(len - offsetof(sockaddr_un, sun_path) - 1);
            snprintf(words, size, "@%.*s is held by %s (uid %u)", text, addr.sun_path + 1, who.c_str(),
                     static_cast<unsigned>(b.uid));
            return 1;
        }
        return 0;
    });
}
