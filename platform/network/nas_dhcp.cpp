// DHCP and DNS for the NAT network through dnsmasq, started by exec (no
// shell) with arguments built only from a checked bridge name and parsed
// addresses; its known hosts are files named by checked ids holding checked
// MAC text.
#include "nas_dhcp.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "atomic_file.h"
#include "file_lock.h"
#include "nas_paths.h"
#include "own.h"

namespace {

constexpr const char *kDnsmasq = "/usr/sbin/dnsmasq";
constexpr const char *kRunDir = NAS_RUN_DIR;
constexpr const char *kLeaseDir = NAS_DHCP_LEASE_DIR;
constexpr const char *kHostsDir = NAS_DHCP_HOSTS_DIR;
constexpr size_t kMaxHostId = 63;
constexpr const char *kLockName = "pellucor_dhcp";
constexpr const char *kPidPrefix = "dnsmasq-";
constexpr const char *kPidSuffix = ".pid";
constexpr const char *kLeaseTime = "12h";
// dnsmasq ends at once on SIGTERM; the wait only covers a loaded machine.
constexpr int kStopWaitMs = 5000;

// Through syscall(2): this glibc's <sys/pidfd.h> declares them without C
// linkage.
int Pidfd_Open(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

int Pidfd_Signal(int pidfd, int sig)
{
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// A bridge name reaches file names and dnsmasq's arguments: a kernel device
// name of plain characters.
bool Valid_Bridge(const std::string &s)
{
    if (s.empty() || s.size() >= IFNAMSIZ || s[0] == '.' || s[0] == '-') return false;
    for (char c : s) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
                  c == '-';
        if (!ok) return false;
    }
    return true;
}

std::string Pid_Path(const std::string &bridge)
{
    return std::string(kRunDir) + "/" + kPidPrefix + bridge + kPidSuffix;
}

std::string Lease_Path(const std::string &bridge) { return std::string(kLeaseDir) + "/dnsmasq-" + bridge + ".leases"; }

std::string Dotted(in_addr a)
{
    char buf[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

in_addr Host(uint32_t host_order)
{
    in_addr a;
    a.s_addr = htonl(host_order);
    return a;
}

int Server_Argv(const std::string &bridge, const Dhcp_Net &net, std::vector<std::string> &argv)
{
    in_addr first, last;
    int rc = Dhcp_Range(net, first, last);
    if (rc < 0) return rc;
    in_addr mask = Host(0xffffffffu << (32 - net.prefix));
    std::string nat = Dotted(net.address);
    argv = {
        kDnsmasq,
        "--conf-file=/dev/null",  // no system-wide settings of another dnsmasq
        // Sockets on the NAT address alone: no DNS on the NAS's LAN address,
        // which shares the bridge, nor anywhere else; DHCP goes to the
        // interface that carries the address. Names come from the NAS's own
        // /etc/resolv.conf and /etc/hosts.
        "--listen-address=" + nat,
        "--bind-interfaces",
        "--dhcp-range=" + Dotted(first) + "," + Dotted(last) + "," + Dotted(mask) + "," + kLeaseTime,
        "--dhcp-option=option:router," + nat,
        "--dhcp-option=option:dns-server," + nat,
        // Leases for the app's containers only. Not authoritative: the
        // bridge also carries the LAN, which has a server of its own.
        "--dhcp-hostsdir=" + std::string(kHostsDir),
        "--dhcp-ignore=tag:!known",
        "--dhcp-leasefile=" + Lease_Path(bridge),
        "--pid-file=" + Pid_Path(bridge),
    };
    return 0;
}

int Read_Pid_File(const std::string &path, pid_t &pid)
{
    own::Fd f(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!f.valid()) return -errno;
    char buf[32];
    ssize_t n = read(f.get(), buf, sizeof buf - 1);
    if (n <= 0) return -EINVAL;
    buf[n] = '\0';
    char *end = nullptr;
    errno = 0;
    long v = strtol(buf, &end, 10);
    if (errno != 0 || end == buf || (*end != '\0' && *end != '\n') || v <= 0 || v > INT_MAX) return -EINVAL;
    pid = static_cast<pid_t>(v);
    return 0;
}

// Read with plain calls: the first stream of a process sets up the C++
// locale, which costs a start more than the whole check.
std::vector<std::string> Cmdline_Of(pid_t pid)
{
    std::vector<std::string> out;
    std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
    own::Fd f(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!f.valid()) return out;
    std::string text;
    char buf[4096];
    // A server's command line is a few hundred bytes; past a megabyte it is
    // not ours.
    while (text.size() < (1u << 20)) {
        ssize_t n = read(f.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        out.emplace_back(text, start, end - start);
        start = end + 1;
    }
    return out;
}

bool Runs_Dnsmasq(pid_t pid)
{
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    char buf[PATH_MAX];
    ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    if (n < 0) return false;
    std::string exe(buf, static_cast<size_t>(n));
    // A package upgrade replaces the file under a running server.
    return exe == kDnsmasq || exe == std::string(kDnsmasq) + " (deleted)";
}

// Our server on bridge, pinned by a pidfd so that a recycled id is never
// signalled, and its command line. -ESRCH when there is none (the pid file
// is missing, stale or names some other process).
int Find_Server(const std::string &bridge, own::Fd &pidfd, std::vector<std::string> &argv)
{
    pid_t pid = 0;
    if (Read_Pid_File(Pid_Path(bridge), pid) < 0) return -ESRCH;
    // Opened before the checks: if the id is recycled after this, the pidfd
    // still names the old process and any signal through it fails.
    own::Fd p(Pidfd_Open(pid));
    if (!p.valid()) return errno == ESRCH ? -ESRCH : -errno;
    if (!Runs_Dnsmasq(pid)) return -ESRCH;
    std::vector<std::string> args = Cmdline_Of(pid);
    bool ours = false;
    for (const auto &a : args) ours = ours || a == "--pid-file=" + Pid_Path(bridge);
    if (!ours) return -ESRCH;
    pidfd = std::move(p);
    argv = std::move(args);
    return 0;
}

// 1 once the process behind pidfd has ended, 0 when it still runs after
// timeout_ms.
int Wait_End(int pidfd, int timeout_ms)
{
    pollfd p{pidfd, POLLIN, 0};
    int rc;
    while ((rc = poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
    }
    if (rc < 0) return -errno;
    return rc > 0 ? 1 : 0;
}

int Stop_Server(const std::string &bridge)
{
    own::Fd pidfd;
    std::vector<std::string> argv;
    int rc = Find_Server(bridge, pidfd, argv);
    if (rc < 0 && rc != -ESRCH) return rc;
    if (rc == 0) {
        if (Pidfd_Signal(pidfd.get(), SIGTERM) != 0 && errno != ESRCH) return -errno;
        rc = Wait_End(pidfd.get(), kStopWaitMs);
        if (rc == 0) {
            if (Pidfd_Signal(pidfd.get(), SIGKILL) != 0 && errno != ESRCH) return -errno;
            rc = Wait_End(pidfd.get(), kStopWaitMs);
        }
        if (rc < 0) return rc;
        if (rc == 0) return -ETIMEDOUT;
    }
    if (unlink(Pid_Path(bridge).c_str()) != 0 && errno != ENOENT) return -errno;
    return 0;
}

// Bridges that have a pid file of ours.
int Served_Bridges(std::vector<std::string> &out)
{
    own::Ptr<DIR, closedir> d(opendir(kRunDir));
    if (!d) return errno == ENOENT ? 0 : -errno;
    const size_t pre = strlen(kPidPrefix), suf = strlen(kPidSuffix);
    while (dirent *e = readdir(d.get())) {
        std::string name = e->d_name;
        if (name.size() <= pre + suf || name.compare(0, pre, kPidPrefix) != 0 ||
            name.compare(name.size() - suf, suf, kPidSuffix) != 0)
            continue;
        std::string bridge = name.substr(pre, name.size() - pre - suf);
        if (Valid_Bridge(bridge)) out.push_back(bridge);
    }
    return 0;
}

// dnsmasq reads its host files after giving up root, as nobody: a folder
// made here is world-readable whatever the caller's umask.
int Make_Readable_Dir(const char *path)
{
    if (mkdir(path, 0755) == 0) return chmod(path, 0755) == 0 ? 0 : -errno;
    return errno == EEXIST ? 0 : -errno;
}

// A host id names a file that dnsmasq reads: a container name of plain
// characters, never a dot file (dnsmasq skips those).
bool Valid_Host_Id(const char *id)
{
    size_t n = strnlen(id, kMaxHostId + 1);
    if (n == 0 || n > kMaxHostId || id[0] == '.') return false;
    for (size_t i = 0; i < n; ++i)
        if (!Is_Plain_Name_Char(id[i])) return false;
    return true;
}

int Hex_Digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "xx:xx:xx:xx:xx:xx" of one station (unicast, not all zero), in lower
// case; false for anything else.
bool Canonical_Mac(const char *text, std::string &out)
{
    if (strnlen(text, 18) != 17) return false;
    unsigned char b[6];
    for (int i = 0; i < 6; ++i) {
        int hi = Hex_Digit(text[3 * i]), lo = Hex_Digit(text[3 * i + 1]);
        if (hi < 0 || lo < 0 || (i < 5 && text[3 * i + 2] != ':')) return false;
        b[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    if ((b[0] & 1) != 0 || (b[0] | b[1] | b[2] | b[3] | b[4] | b[5]) == 0) return false;
    char buf[18];
    snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
    out = buf;
    return true;
}

// Has every server of ours read its host files again.
int Reload_Servers()
{
    std::vector<std::string> served;
    int rc = Served_Bridges(served);
    for (const auto &b : served) {
        own::Fd pidfd;
        std::vector<std::string> argv;
        if (Find_Server(b, pidfd, argv) == 0 && Pidfd_Signal(pidfd.get(), SIGHUP) != 0 && errno != ESRCH && rc == 0)
            rc = -errno;
    }
    return rc;
}

struct Spawn_Actions {
    posix_spawn_file_actions_t a;
    Spawn_Actions() { posix_spawn_file_actions_init(&a); }
    ~Spawn_Actions() { posix_spawn_file_actions_destroy(&a); }
    Spawn_Actions(const Spawn_Actions &) = delete;
    Spawn_Actions &operator=(const Spawn_Actions &) = delete;
};

struct Spawn_Attr {
    posix_spawnattr_t a;
    Spawn_Attr() { posix_spawnattr_init(&a); }
    ~Spawn_Attr() { posix_spawnattr_destroy(&a); }
    Spawn_Attr(const Spawn_Attr &) = delete;
    Spawn_Attr &operator=(const Spawn_Attr &) = delete;
};

int Exit_Code_Errno(int code)
{
    switch (code) {
    case 1: return -EINVAL;         // refused an option
    case 2: return -EADDRNOTAVAIL;  // no such interface, or its socket
    case 4: return -ENOMEM;
    default: return -EIO;  // file system or anything else
    }
}

// dnsmasq forks its daemon and its first process ends once the daemon is
// ready or has failed, with the outcome as exit code; so this waits for that
// process only. The daemon takes nothing of the caller's: not its open files
// (a request's reply pipe, a held lock), not its signal settings and not its
// environment (a request's cookie).
int Start_Server(const std::string &bridge, const std::vector<std::string> &argv)
{
    if (mkdir(kRunDir, 0700) != 0 && errno != EEXIST) return -errno;
    int rc = Make_Readable_Dir(kLeaseDir);
    if (rc == 0) rc = Make_Readable_Dir(kHostsDir);
    if (rc < 0) return rc;
    if (unlink(Pid_Path(bridge).c_str()) != 0 && errno != ENOENT) return -errno;

    Spawn_Actions fa;
    Spawn_Attr at;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    if (posix_spawn_file_actions_addopen(&fa.a, 0, "/dev/null", O_RDWR, 0) != 0 ||
        posix_spawn_file_actions_adddup2(&fa.a, 0, 1) != 0 || posix_spawn_file_actions_adddup2(&fa.a, 0, 2) != 0 ||
        posix_spawn_file_actions_addclosefrom_np(&fa.a, 3) != 0 || posix_spawnattr_setsigmask(&at.a, &none) != 0 ||
        posix_spawnattr_setsigdefault(&at.a, &all) != 0 ||
        posix_spawnattr_setflags(&at.a, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID) != 0)
        return -ENOMEM;
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    char *env[] = {nullptr};
    pid_t pid = 0;
    rc = posix_spawn(&pid, kDnsmasq, &fa.a, &at.a, args.data(), env);
    if (rc != 0) return -rc;

    int status = 0;
    pid_t w;
    while ((w = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    // A caller that ignores SIGCHLD gets no status; the check below decides.
    if (w == pid && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
        return WIFEXITED(status) ? Exit_Code_Errno(WEXITSTATUS(status)) : -EIO;
    own::Fd pidfd;
    std::vector<std::string> running;
    rc = Find_Server(bridge, pidfd, running);
    return rc == 0 && running == argv ? 0 : -EIO;
}

}  // namespace

int Dhcp_Range(const Dhcp_Net &net, in_addr &first, in_addr &last)
{
    if (net.prefix < 1 || net.prefix > 30) return -EINVAL;
    uint32_t mask = 0xffffffffu << (32 - net.prefix);
    uint32_t base = ntohl(net.address.s_addr) & mask;
    uint32_t top = ~mask - 1;  // the last host
    uint32_t own = ntohl(net.address.s_addr) & ~mask;
    uint32_t lo = top >= 199 ? 100 : (~mask + 1) / 2, hi = top >= 199 ? 199 : top;
    if (own >= lo && own <= hi) {
        // Keep the longer side of the NAT address; a range that has no side
        // left (the smallest networks) falls back to all hosts but it.
        if (own == lo && own == hi) {
            lo = 1;
            hi = top;
        }
        if (own - lo >= hi - own) {
            hi = own - 1;
        } else {
            lo = own + 1;
        }
        if (lo > hi) return -EINVAL;
    }
    first = Host(base + lo);
    last = Host(base + hi);
    return 0;
}

int Serve_Dhcp(const std::string &bridge, const Dhcp_Net &net)
{
    if (!Valid_Bridge(bridge)) return -EINVAL;
    std::vector<std::string> argv;
    int rc = Server_Argv(bridge, net, argv);
    if (rc < 0) return rc;
    RAIIful::Lock lock;
    if ((rc = lock.Get(kLockName)) < 0) return rc;

    std::vector<std::string> served;
    if ((rc = Served_Bridges(served)) < 0) return rc;
    for (const auto &b : served)
        if (b != bridge && (rc = Stop_Server(b)) < 0) return rc;

    own::Fd pidfd;
    std::vector<std::string> running;
    rc = Find_Server(bridge, pidfd, running);
    if (rc < 0 && rc != -ESRCH) return rc;
    if (rc == 0 && running == argv) return 0;
    if (rc == 0 && (rc = Stop_Server(bridge)) < 0) return rc;
    return Start_Server(bridge, argv);
}

int Stop_Dhcp(const std::string &bridge)
{
    if (!bridge.empty() && !Valid_Bridge(bridge)) return -EINVAL;
    RAIIful::Lock lock;
    int rc = lock.Get(kLockName);
    if (rc < 0) return rc;
    std::vector<std::string> served;
    if (bridge.empty()) {
        if ((rc = Served_Bridges(served)) < 0) return rc;
    } else {
        served.push_back(bridge);
    }
    int first_failure = 0;
    for (const auto &b : served)
        if ((rc = Stop_Server(b)) < 0 && first_failure == 0) first_failure = rc;
    return first_failure;
}

bool Dhcp_In_Force(const std::string &bridge, const Dhcp_Net &net)
{
    std::vector<std::string> argv, running;
    own::Fd pidfd;
    return Valid_Bridge(bridge) && Server_Argv(bridge, net, argv) == 0 && Find_Server(bridge, pidfd, running) == 0 &&
           running == argv;
}

int Set_Dhcp_Host(const char *id, const char *mac)
{
    std::string line;
    if (!id || !Valid_Host_Id(id) || (mac && !Canonical_Mac(mac, line))) return -EINVAL;
    if (mac) line += "\n";
    RAIIful::Lock lock;
    int rc = lock.Get(kLockName);
    if (rc < 0) return rc;
    if ((rc = Make_Readable_Dir(kLeaseDir)) < 0 || (rc = Make_Readable_Dir(kHostsDir)) < 0) return rc;

    std::string path = std::string(kHostsDir) + "/" + id;
    char *data = nullptr;
    size_t size = 0;
    rc = Read_Whole_File(path.c_str(), 64, &data, &size);
    own::Mem<char> owner(data);
    if (rc < 0 && rc != -ENOENT && rc != -EFBIG) return rc;
    bool had = rc != -ENOENT;
    if (mac) {
        if (rc == 0 && line == std::string(data, size)) return 0;
        if ((rc = Write_File_Atomic(path.c_str(), line.data(), line.size(), 0644)) < 0) return rc;
    } else {
        if (!had) return 0;
        if (unlink(path.c_str()) != 0 && errno != ENOENT) return -errno;
    }
    // A running server reads a new file by itself, but forgets the record of
    // a changed or removed one only when told to reload.
    return had ? Reload_Servers() : 0;
}
