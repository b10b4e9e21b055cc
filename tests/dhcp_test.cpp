// DHCP and DNS on the NAT network: the real dnsmasq, started and stopped with
// the NAT setting and the bridge, seen from the kernel of the test's own
// network namespace; real busybox containers that get their address and
// names from it; and machines of their own (further network namespaces) on
// the LAN behind the NAS's device, on a far network, and on stray bridge
// ports, that must get nothing of the NAT network.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <lxc/lxccontainer.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "harness.h"
#include "korvane_linux.h"
#include "nas_dhcp.h"
#include "nas_net.h"

using namespace pt;

namespace {

const std::string kPidFile = "/run/pellucor/dnsmasq-eth0-br.pid";

struct Server {
    pid_t pid;
    std::vector<std::string> argv;
    bool Has(const std::string &arg) const { return std::find(argv.begin(), argv.end(), arg) != argv.end(); }
    // The bridge it serves, as its pid file names it.
    std::string Bridge() const
    {
        const std::string pre = "--pid-file=/run/pellucor/dnsmasq-", suf = ".pid";
        for (const auto &a : argv)
            if (a.rfind(pre, 0) == 0 && a.size() > pre.size() + suf.size())
                return a.substr(pre.size(), a.size() - pre.size() - suf.size());
        return "";
    }
};

// Live dnsmasq processes in this test's network namespace, whoever started
// them.
std::vector<Server> Servers()
{
    struct stat own;
    std::vector<Server> out;
    if (stat("/proc/self/ns/net", &own) != 0) return out;
    DIR *d = opendir("/proc");
    while (dirent *e = d ? readdir(d) : nullptr) {
        char *end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        if (*end || pid <= 0) continue;
        std::string dir = std::string("/proc/") + e->d_name;
        struct stat ns;
        char exe[256];
        ssize_t n = readlink((dir + "/exe").c_str(), exe, sizeof exe - 1);
        if (n < 0 || std::string(exe, static_cast<size_t>(n)) != "/usr/sbin/dnsmasq") continue;
        if (stat((dir + "/ns/net").c_str(), &ns) != 0 || ns.st_ino != own.st_ino || ns.st_dev != own.st_dev) continue;
        Server s{static_cast<pid_t>(pid), {}};
        std::string cmd = Read_File(dir + "/cmdline");
        for (size_t i = 0; i < cmd.size();) {
            size_t j = cmd.find('\0', i);
            if (j == std::string::npos) j = cmd.size();
            s.argv.push_back(cmd.substr(i, j - i));
            i = j + 1;
        }
        out.push_back(s);
    }
    if (d) closedir(d);
    return out;
}

// Local addresses of the sockets that dnsmasq listens on (proto "-u" or
// "-t"), sorted, as ss shows them ("addr%device:port" for a socket bound to
// a device).
std::vector<std::string> Dnsmasq_Sockets(const char *proto)
{
    std::vector<std::string> out;
    std::string text = Capture({"ss", "-H", "-l", proto, "-n", "-p"});
    size_t i = 0;
    while (i < text.size()) {
        size_t j = text.find('\n', i);
        if (j == std::string::npos) j = text.size();
        std::string line = text.substr(i, j - i);
        i = j + 1;
        if (line.find("\"dnsmasq\"") == std::string::npos) continue;
        std::vector<std::string> words;
        size_t k = 0;
        while (k < line.size()) {
            size_t s = line.find_first_not_of(' ', k);
            if (s == std::string::npos) break;
            size_t e = line.find(' ', s);
            if (e == std::string::npos) e = line.size();
            words.push_back(line.substr(s, e - s));
            k = e;
        }
        if (words.size() > 3) out.push_back(words[3]);  // State Recv-Q Send-Q Local Peer Process
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Polls cond up to about 30 s; a hang is a failure, not a speed measure.
template <class F>
bool Eventually(F cond)
{
    for (int i = 0; i < 300; ++i) {
        if (cond()) return true;
        usleep(100 * 1000);
    }
    return cond();
}

bool Alive(pid_t pid) { return kill(pid, 0) == 0; }

// True once pid has ended whole: gone, or a zombie. A dying process loses
// its exe link before it closes its files, so its listening sockets may
// still be open while Servers() no longer finds it.
bool Ended(pid_t pid)
{
    std::string stat = Read_File("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z' || stat[paren + 2] == 'X';
}

pid_t Start_Sleeper()
{
    pid_t pid = fork();
    if (pid == 0) {
        execlp("sleep", "sleep", "1000", (char *)nullptr);
        _exit(127);
    }
    return pid;
}

void End_Sleeper(pid_t pid)
{
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// Another machine beside the NAS: a network namespace of its own, held by a
// descriptor, into which NAS-side veth ends are moved.
class Machine {
public:
    Machine()
    {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) return;
        pid_t pid = fork();
        if (pid == 0) {
            char c = unshare(CLONE_NEWNET) == 0 ? 1 : 0;
            if (write(ready[1], &c, 1) != 1) _exit(1);
            pause();
            _exit(0);
        }
        close(ready[1]);
        char c = 0;
        if (read(ready[0], &c, 1) == 1 && c == 1)
            ns_ = open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
        close(ready[0]);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        EXPECT_GE(ns_, 0);
        Run({"ip", "link", "set", "lo", "up"});
    }
    ~Machine()
    {
        if (ns_ >= 0) close(ns_);
    }
    Machine(const Machine &) = delete;
    Machine &operator=(const Machine &) = delete;

    // Moves dev from the NAS into this machine and brings it up.
    void Take(const std::string &dev)
    {
        std::string ns = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(ns_);
        pt::Run({"ip", "link", "set", dev, "netns", ns});
        Run({"ip", "link", "set", dev, "up"});
    }
    // Exit status of argv (no shell) run in this machine; must_succeed as pt::Run.
    int Run(const std::vector<std::string> &argv, bool must_succeed = true) const
    {
        int rc = In([&] {
            std::vector<char *> args;
            for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execvp(args[0], args.data());
            return 127;
        });
        if (must_succeed) {
            EXPECT_EQ(rc, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "");
        }
        return rc;
    }
    // f's result, f run in a child process inside this machine.
    template <class F>
    int In(F f) const
    {
        pid_t pid = fork();
        if (pid == 0) _exit(setns(ns_, CLONE_NEWNET) == 0 ? f() : 126);
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    }
    bool Pings(const std::string &address) const
    {
        for (int attempt = 0; attempt < 3; ++attempt)
            if (Run({"busybox", "ping", "-c", "1", "-W", "1", address}, false) == 0) return true;
        return false;
    }

private:
    int ns_ = -1;
};

// Whether a DHCP client on dev gets a lease (busybox udhcpc, asking once a
// second). The server checks an address by ping before it offers it, which
// takes it a few seconds: a client that should get a lease is given plenty
// of asks, one that should not is given enough that a server answering it
// would be seen.
bool Leased(const Machine &m, const char *dev, bool expected = false)
{
    const char *asks = expected ? "30" : "6";
    return m.Run({"busybox", "udhcpc", "-i", dev, "-n", "-q", "-t", asks, "-T", "1", "-s", "/bin/true"}, false) == 0;
}

// Whether server answers name with address over DNS (UDP, one query; a
// silent server is given two seconds).
bool Dns_Answers(const Machine &m, const std::string &server, const std::string &name, const std::string &address)
{
    return m.In([&] {
        unsigned char q[512] = {0x51, 0x7e, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
        size_t n = 12;
        for (size_t i = 0; i <= name.size();) {
            size_t j = std::min(name.find('.', i), name.size());
            q[n++] = static_cast<unsigned char>(j - i);
            memcpy(q + n, name.data() + i, j - i);
            n += j - i;
            i = j + 1;
        }
        const unsigned char tail[] = {0, 0, 1, 0, 1};  // root, type A, class IN
        memcpy(q + n, tail, sizeof tail);
        n += sizeof tail;
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        timeval tv{2, 0};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(53);
        inet_pton(AF_INET, server.c_str(), &to.sin_addr);
        unsigned char r[512];
        if (sendto(s, q, n, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) != static_cast<ssize_t>(n)) return 2;
        ssize_t got = recv(s, r, sizeof r, 0);
        if (got < static_cast<ssize_t>(n) || memcmp(r, q, 2) != 0) return 3;
        // Answers follow the question, each named by a pointer (2 bytes).
        in_addr want{};
        inet_pton(AF_INET, address.c_str(), &want);
        for (ssize_t i = static_cast<ssize_t>(n); i + 16 <= got;) {
            int type = r[i + 2] << 8 | r[i + 3], len = r[i + 10] << 8 | r[i + 11];
            if (type == 1 && len == 4 && memcmp(r + i + 12, &want, 4) == 0) return 0;
            i += 12 + len;
        }
        return 4;
    }) == 0;
}

// A busybox container on eth0 that asks DHCP for its address at start, and
// takes the router and name servers it is given.
void Make_Dhcp_Container(const std::string &name)
{
    Write_Catalog({{name, "Dyn", "u", "no"}});
    Write_Settings(name, "eth0");
    Make_Busybox_Container(name);
    std::string dir = std::string(kApp) + "/containers/" + name;
    std::string config = Read_File(dir + "/config");
    size_t at = config.find("lxc.net.0.ipv4.address");
    ASSERT_NE(at, std::string::npos);
    config.erase(at, config.find('\n', at) + 1 - at);
    Write_File(dir + "/config", config);
    std::string rootfs = dir + "/rootfs";
    Make_Dirs(rootfs + "/usr/share/udhcpc");
    // busybox udhcpc leaves the address to this script.
    Write_File(rootfs + "/usr/share/udhcpc/default.script",
               "#!/bin/sh\n"
               "case \"$1\" in\n"
               "deconfig) ip -4 addr flush dev \"$interface\" ;;\n"
               "bound|renew)\n"
               "  ip -4 addr flush dev \"$interface\"\n"
               "  ip addr add \"$ip/$mask\" dev \"$interface\"\n"
               "  for r in $router; do ip route add default via \"$r\" dev \"$interface\"; break; done\n"
               "  for d in $dns; do echo \"nameserver $d\"; done > /etc/resolv.conf\n"
               "  echo \"$ip router=$router dns=$dns\" > /tmp/lease ;;\n"
               "esac\n"
               "exit 0\n",
               0755);
    Write_File(rootfs + "/init",
               "#!/bin/sh\ntrap 'exit 0' TERM PWR\n"
               "udhcpc -i eth0 -s /usr/share/udhcpc/default.script -f -q -t 60 -T 1 >/tmp/udhcpc.log 2>&1 &\n"
               "while true; do sleep 1 & wait $!; done\n",
               0755);
}

// The address the running container got from DHCP; empty when none came.
std::string Leased_Ip(const std::string &name)
{
    lxc_container *c = nullptr;
    if (Get_Container(name.c_str(), &c) != 0) return "";
    std::string ip;
    Eventually([&] {
        char **ips = c->get_ips(c, "eth0", "inet", 0);
        if (ips && ips[0]) ip = ips[0];
        for (char **p = ips; p && *p; ++p) free(*p);
        free(ips);
        return !ip.empty();
    });
    lxc_container_put(c);
    return ip;
}

// Exit status of argv run inside the running container; its output in *out.
int In_Container(const std::string &name, std::vector<const char *> argv, std::string *out = nullptr)
{
    lxc_container *c = nullptr;
    if (Get_Container(name.c_str(), &c) != 0) return -1;
    std::string file = "/tmp/pellucor-test/attach.out";
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    lxc_attach_options_t opts = LXC_ATTACH_OPTIONS_DEFAULT;
    opts.stdout_fd = fd;
    argv.push_back(nullptr);
    int status = c->attach_run_wait(c, &opts, argv[0], const_cast<char **>(argv.data()));
    close(fd);
    lxc_container_put(c);
    if (out) *out = Read_File(file);
    return status;
}

bool Container_Pings(const std::string &name, const char *address)
{
    for (int attempt = 0; attempt < 3; ++attempt)
        if (In_Container(name, {"/bin/busybox", "ping", "-c", "1", "-W", "1", address}) == 0) return true;
    return false;
}

}  // namespace

class Dhcp : public Sandboxed {
protected:
    void SetUp() override
    {
        Sandboxed::SetUp();
        Write_Nas_Conf("[Network]\nInterfaces = eth0 eth1\nDefault_Interface = eth0\n");
        Make_Nas_Interface("eth0", false);
        Make_Nas_Interface("eth1", false);
    }
    // NAT off ends the server that outlives its caller; nothing is left for
    // the harness's watcher to kill.
    void TearDown() override
    {
        Stop_All_Container();
        _T_NAT_INFO_ off = Nat(false, "eth0");
        EXPECT_EQ(Set_Nat(&off), 0);
        EXPECT_TRUE(Servers().empty());
    }
};

TEST(Dhcp_Range, HandsOutHostsAwayFromTheNatAddress)
{
    struct {
        const char *address;
        int prefix;
        int rc;
        const char *first, *last;
    } cases[] = {
        {"10.172.5.1", 24, 0, "10.172.5.100", "10.172.5.199"},
        {"10.172.5.150", 24, 0, "10.172.5.100", "10.172.5.149"},  // the longer side of the NAT address
        {"10.172.5.120", 24, 0, "10.172.5.121", "10.172.5.199"},
        {"10.172.5.199", 24, 0, "10.172.5.100", "10.172.5.198"},
        {"10.0.7.1", 16, 0, "10.0.0.100", "10.0.0.199"},
        {"192.168.1.129", 25, 0, "192.168.1.192", "192.168.1.254"},  // upper half, no broadcast
        {"192.168.1.1", 29, 0, "192.168.1.4", "192.168.1.6"},
        {"10.0.0.1", 30, 0, "10.0.0.2", "10.0.0.2"},
        {"10.0.0.2", 30, 0, "10.0.0.1", "10.0.0.1"},
        {"10.0.0.1", 31, -EINVAL, "", ""},
        {"10.0.0.1", 0, -EINVAL, "", ""},
    };
    for (const auto &c : cases) {
        Dhcp_Net net{};
        inet_pton(AF_INET, c.address, &net.address);
        net.prefix = c.prefix;
        in_addr first{}, last{};
        ASSERT_EQ(Dhcp_Range(net, first, last), c.rc) << c.address << "/" << c.prefix;
        if (c.rc != 0) continue;
        char a[INET_ADDRSTRLEN], b[INET_ADDRSTRLEN];
        EXPECT_STREQ(inet_ntop(AF_INET, &first, a, sizeof a), c.first) << c.address << "/" << c.prefix;
        EXPECT_STREQ(inet_ntop(AF_INET, &last, b, sizeof b), c.last) << c.address << "/" << c.prefix;
    }
}

TEST_F(Dhcp, ServedOnTheNatBridgeOnlyWhileNatIsOnThere)
{
    // The NAS's LAN address moves onto the bridge beside the NAT address.
    pt::Run({"ip", "addr", "add", "192.168.77.10/24", "dev", "eth0"});
    // NAT before the bridge: nothing to serve yet.
    _T_NAT_INFO_ on = Nat(true, "eth0");
    ASSERT_EQ(Set_Nat(&on), 0);
    EXPECT_TRUE(Servers().empty());

    ASSERT_EQ(Set_Lan_Bridge("eth0", 1), 0);
    std::vector<Server> s = Servers();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].Bridge(), "eth0-br");
    for (const char *arg : {"--listen-address=10.172.5.1", "--bind-interfaces",
                            "--dhcp-range=10.172.5.100,10.172.5.199,255.255.255.0,12h",
                            "--dhcp-option=option:router,10.172.5.1", "--dhcp-option=option:dns-server,10.172.5.1",
                            "--dhcp-hostsdir=/var/lib/nas/dnsmasq-hosts", "--dhcp-ignore=tag:!known"})
        EXPECT_TRUE(s[0].Has(arg)) << arg;
    EXPECT_FALSE(s[0].Has("--dhcp-authoritative"));
    // DHCP, and DNS on the NAT address only: not on the NAS's LAN address.
    EXPECT_EQ(Dnsmasq_Sockets("-u"), (std::vector<std::string>{"0.0.0.0:67", "10.172.5.1:53"}));
    EXPECT_EQ(Dnsmasq_Sockets("-t"), (std::vector<std::string>{"10.172.5.1:53"}));
    EXPECT_EQ(atoi(Read_File(kPidFile).c_str()), s[0].pid);
    _T_NAT_INFO_ got;
    ASSERT_EQ(Get_Nat(&got), 0);
    EXPECT_EQ(got.enable, 1);

    // Applying what is in force keeps the very same server.
    ASSERT_EQ(Set_Nat(&on), 0);
    ASSERT_EQ(Set_Lan_Bridge("eth0", 1), 0);
    ASSERT_EQ(Set_Nas_Net_NAT("eth0"), 0);
    ASSERT_EQ(Servers().size(), 1u);
    EXPECT_EQ(Servers()[0].pid, s[0].pid);

    // NAT moves to an interface without a bridge: no server anywhere.
    _T_NAT_INFO_ on1 = Nat(true, "eth1");
    ASSERT_EQ(Set_Nat(&on1), 0);
    EXPECT_TRUE(Servers().empty());
    EXPECT_FALSE(Exists(kPidFile));
    ASSERT_EQ(Set_Lan_Bridge("eth1", 1), 0);
    s = Servers();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].Bridge(), "eth1-br");

    // The bridge goes, and comes back.
    ASSERT_EQ(Set_Lan_Bridge("eth1", 0), 0);
    EXPECT_TRUE(Servers().empty());
    ASSERT_EQ(Set_Lan_Bridge("eth1", 1), 0);
    ASSERT_EQ(Servers().size(), 1u);

    _T_NAT_INFO_ off = Nat(false, "eth1");
    ASSERT_EQ(Set_Nat(&off), 0);
    EXPECT_TRUE(Servers().empty());
    EXPECT_FALSE(Exists("/run/pellucor/dnsmasq-eth1-br.pid"));
}

TEST_F(Dhcp, DeadServerIsRestartedAndAForeignPidIsNeverSignalled)
{
    ASSERT_EQ(Set_Lan_Bridge("eth0", 1), 0);
    ASSERT_EQ(Set_Nas_Net_NAT("eth0"), 0);
    ASSERT_EQ(Servers().size(), 1u);
    pid_t first = Servers()[0].pid;

    // A server that died leaves NAT not in force, so the next attach mends it.
    kill(first, SIGKILL);
    ASSERT_TRUE(Eventually([&] { return Servers().empty() && Ended(first); }));
    _T_NAT_INFO_ got;
    ASSERT_EQ(Get_Nat(&got), 0);
    EXPECT_EQ(got.enable, 0);
    ASSERT_EQ(Set_Nas_Net_NAT("eth0"), 0);
    ASSERT_EQ(Servers().size(), 1u);
    EXPECT_NE(Servers()[0].pid, first);
    ASSERT_EQ(Get_Nat(&got), 0);
    EXPECT_EQ(got.enable, 1);

    // A pid file naming some other process: that process is left alone, on
    // stop and on start alike.
    pid_t sleeper = Start_Sleeper();
    _T_NAT_INFO_ off = Nat(false, "eth0"), on = Nat(true, "eth0");
    ASSERT_EQ(Set_Nat(&off), 0);
    Write_File(kPidFile, std::to_string(sleeper) + "\n");
    ASSERT_EQ(Set_Nat(&on), 0);
    ASSERT_EQ(Servers().size(), 1u);
    EXPECT_TRUE(Alive(sleeper));
    Write_File(kPidFile, std::to_string(sleeper) + "\n");  // the running server is lost track of
    pid_t orphan = Servers()[0].pid;
    ASSERT_EQ(Set_Lan_Bridge("eth0", 0), 0);
    EXPECT_TRUE(Alive(sleeper));
    EXPECT_FALSE(Exists(kPidFile));
    End_Sleeper(sleeper);
    kill(orphan, SIGKILL);  // ours to end: the test orphaned it
    EXPECT_TRUE(Eventually([] { return Servers().empty(); }));
}


TEST_F(Dhcp, OnlyTheAppsContainersGetLeases)
{
    Make_Dhcp_Container("dyn");
    // Started as the web page does: the reply comes back, so the server
    // started on the way holds no pipe of the request open.
    std::string cookie = Login();
    ASSERT_EQ(Cgi("act=start-container&name=dyn", cookie).out, std::string(kHeader) + "{ \"success\": true }\n");
    ASSERT_EQ(Servers().size(), 1u);
    std::string rootfs = std::string(kApp) + "/containers/dyn/rootfs";
    std::string ip = Leased_Ip("dyn");
    ASSERT_EQ(ip.rfind("10.172.5.", 0), 0u) << ip << Read_File(rootfs + "/tmp/udhcpc.log");
    int host = atoi(ip.c_str() + strlen("10.172.5."));
    EXPECT_GE(host, 100) << ip;
    EXPECT_LE(host, 199) << ip;
    EXPECT_EQ(Cgi("act=get-ip&name=dyn", cookie).out,
              std::string(kHeader) + "{ \"ip\": \"" + ip + "\", \"success\": true }\n");
    EXPECT_EQ(Read_File(rootfs + "/tmp/lease"), ip + " router=10.172.5.1 dns=10.172.5.1\n");
    std::string leases = Read_File("/var/lib/nas/dnsmasq-eth0-br.leases");
    size_t at = leases.find(" " + ip + " ");
    ASSERT_NE(at, std::string::npos) << leases;
    std::string mac = leases.substr(at - 17, 17);  // "<expiry> <mac> <ip> ..."
    ASSERT_EQ(Stop_Container("dyn"), 0);

    // Everyone else on that bridge asks in vain: the LAN behind the NAS's
    // device (even with the container's MAC, once it is gone) and a port
    // that no container of the app registered.
    Make_Nas_Interface("stray", false);
    pt::Run({"ip", "link", "set", "stray", "master", "eth0-br"});
    Machine lan, stray;
    lan.Take("eth0-peer");
    stray.Take("stray-peer");
    struct {
        const char *who;
        const Machine &machine;
        const char *dev;
        std::string mac;  // empty: its own
    } clients[] = {
        {"LAN host", lan, "eth0-peer", ""},
        {"LAN host posing as the container", lan, "eth0-peer", mac},
        {"unregistered port", stray, "stray-peer", ""},
    };
    for (const auto &c : clients) {
        if (!c.mac.empty()) {
            c.machine.Run({"ip", "link", "set", c.dev, "down"});
            c.machine.Run({"ip", "link", "set", c.dev, "address", c.mac});
            c.machine.Run({"ip", "link", "set", c.dev, "up"});
        }
        EXPECT_FALSE(Leased(c.machine, c.dev)) << c.who << " got a lease";
    }
}

TEST_F(Dhcp, NatNetworkServesItsContainersAndNotTheLan)
{
    // The NAS: its LAN address on eth0 (the bridge takes it over) and a far
    // network on another device of its own, whose host routes back through it.
    pt::Run({"ip", "addr", "add", "192.168.77.10/24", "dev", "eth0"});
    Make_Nas_Interface("far0", false);
    pt::Run({"ip", "addr", "add", "10.20.0.1/24", "dev", "far0"});
    Machine far, lan;
    far.Take("far0-peer");
    far.Run({"ip", "addr", "add", "10.20.0.2/24", "dev", "far0-peer"});
    far.Run({"ip", "addr", "add", "10.20.0.3/24", "dev", "far0-peer"});
    far.Run({"ip", "route", "add", "default", "via", "10.20.0.1"});
    // A LAN host that knows the NAT network and tries the NAS as its router,
    // by the NAT address and by the NAS's LAN address.
    lan.Take("eth0-peer");
    lan.Run({"ip", "addr", "add", "192.168.77.20/24", "dev", "eth0-peer"});
    lan.Run({"ip", "addr", "add", "10.172.5.50/24", "dev", "eth0-peer"});
    lan.Run({"ip", "route", "add", "10.20.0.2/32", "via", "10.172.5.1"});
    lan.Run({"ip", "route", "add", "10.20.0.3/32", "via", "192.168.77.10"});
    // A name only the NAS's own hosts file knows.
    Write_File("/tmp/pellucor-test/hosts", "127.0.0.1 localhost\n10.20.0.2 far.pellucor.test\n");
    ASSERT_EQ(mount("/tmp/pellucor-test/hosts", "/etc/hosts", nullptr, MS_BIND, nullptr), 0);

    Make_Dhcp_Container("dyn");
    ASSERT_EQ(Start_Container("dyn", 0), 0);
    std::string rootfs = std::string(kApp) + "/containers/dyn/rootfs";
    ASSERT_FALSE(Leased_Ip("dyn").empty()) << Read_File(rootfs + "/tmp/udhcpc.log");

    // The container: the NAT address, the far network and the LAN (behind
    // the masquerade), and names through the name server DHCP gave it.
    EXPECT_TRUE(Container_Pings("dyn", "10.172.5.1"));
    EXPECT_TRUE(Container_Pings("dyn", "10.20.0.2"));
    EXPECT_TRUE(Container_Pings("dyn", "192.168.77.20"));
    std::string answer;
    EXPECT_EQ(In_Container("dyn", {"/bin/busybox", "nslookup", "-type=a", "far.pellucor.test"}, &answer), 0) << answer;
    EXPECT_NE(answer.find("10.20.0.2"), std::string::npos) << answer;

    // The LAN host: the NAS itself, and nothing of the NAT network.
    EXPECT_TRUE(lan.Pings("192.168.77.10"));
    struct {
        const char *what;
        bool reached;
    } probes[] = {
        {"the NAT address", lan.Pings("10.172.5.1")},
        {"a far host through the NAT address", lan.Pings("10.20.0.2")},
        {"a far host through the NAS's LAN address", lan.Pings("10.20.0.3")},
        {"names at the NAT address", Dns_Answers(lan, "10.172.5.1", "far.pellucor.test", "10.20.0.2")},
        {"names at the NAS's LAN address", Dns_Answers(lan, "192.168.77.10", "far.pellucor.test", "10.20.0.2")},
    };
    for (const auto &p : probes) EXPECT_FALSE(p.reached) << "the LAN reached " << p.what;
}

TEST_F(Dhcp, KnownHostsAreCheckedRecordedAndForgottenLive)
{
    const std::string dir = "/var/lib/nas/dnsmasq-hosts/";
    const std::string longest(63, 'a'), too_long(64, 'a');
    struct {
        const char *id, *mac;
        int rc;
        const char *file;  // what the host's file then holds; null: none
    } cases[] = {
        {"box", "02:00:00:00:00:01", 0, "02:00:00:00:00:01\n"},
        {"Box_1.x-y", "02:AB:cd:EF:00:01", 0, "02:ab:cd:ef:00:01\n"},
        {longest.c_str(), "00:16:3e:5e:00:02", 0, "00:16:3e:5e:00:02\n"},
        {"box", "02:00:00:00:00:02", 0, "02:00:00:00:00:02\n"},
        {"box", nullptr, 0, nullptr},
        {"box", nullptr, 0, nullptr},
        {"a", "01:00:5e:00:00:01", -EINVAL, nullptr},  // multicast
        {"a", "00:00:00:00:00:00", -EINVAL, nullptr},
        {"a", "02:00:00:00:00", -EINVAL, nullptr},
        {"a", "02:00:00:00:00:001", -EINVAL, nullptr},
        {"a", "02:00:00:00:00:01\n", -EINVAL, nullptr},
        {"a", " 02:00:00:00:00:01", -EINVAL, nullptr},
        {"a", "02-00-00-00-00-01", -EINVAL, nullptr},
        {"a", "02:00:00:00:00:0g", -EINVAL, nullptr},
        {"a", "02:00:00:00:00:01,ignore", -EINVAL, nullptr},
        {"a", "", -EINVAL, nullptr},
        {"", "02:00:00:00:00:01", -EINVAL, nullptr},
        {".a", "02:00:00:00:00:01", -EINVAL, nullptr},
        {"..", "02:00:00:00:00:01", -EINVAL, nullptr},
        {"a/b", "02:00:00:00:00:01", -EINVAL, nullptr},
        {"a b", "02:00:00:00:00:01", -EINVAL, nullptr},
        {"a\n", "02:00:00:00:00:01", -EINVAL, nullptr},
        {too_long.c_str(), "02:00:00:00:00:01", -EINVAL, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.id) + " " + (c.mac ? c.mac : "(none)"));
        EXPECT_EQ(Set_Nat_Dhcp_Host(c.id, c.mac), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(Exists(dir + c.id), c.file != nullptr);
            if (c.file) {
                EXPECT_EQ(Read_File(dir + c.id), c.file);
            }
        }
    }
    EXPECT_EQ(Set_Nat_Dhcp_Host(nullptr, "02:00:00:00:00:01"), -EINVAL);
    EXPECT_EQ(List_Dir(dir), (std::vector<std::string>{"Box_1.x-y", longest}));
    // The same host again leaves its file as it was.
    struct stat before, after;
    ASSERT_EQ(stat((dir + "Box_1.x-y").c_str(), &before), 0);
    EXPECT_EQ(Set_Nat_Dhcp_Host("Box_1.x-y", "02:ab:cd:ef:00:01"), 0);
    ASSERT_EQ(stat((dir + "Box_1.x-y").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);

    // A running server follows: a host it knows gets a lease, under its new
    // MAC only once that changes, and none once it is forgotten.
    ASSERT_EQ(Set_Lan_Bridge("eth0", 1), 0);
    ASSERT_EQ(Set_Nas_Net_NAT("eth0"), 0);
    ASSERT_EQ(Servers().size(), 1u);
    pid_t server = Servers()[0].pid;
    Make_Nas_Interface("port", false);
    pt::Run({"ip", "link", "set", "port", "master", "eth0-br"});
    Machine m;
    m.Take("port-peer");
    struct {
        const char *registered;  // the host's MAC as recorded; null: forgotten
        const char *asking;      // the MAC that asks
        bool leased;
    } steps[] = {
        {"02:00:00:00:00:a1", "02:00:00:00:00:a1", true},
        {"02:00:00:00:00:a2", "02:00:00:00:00:a1", false},
        {"02:00:00:00:00:a2", "02:00:00:00:00:a2", true},
        {nullptr, "02:00:00:00:00:a2", false},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(std::string(s.registered ? s.registered : "(forgotten)") + " asked by " + s.asking);
        ASSERT_EQ(Set_Nat_Dhcp_Host("stand-in", s.registered), 0);
        m.Run({"ip", "link", "set", "port-peer", "down"});
        m.Run({"ip", "link", "set", "port-peer", "address", s.asking});
        m.Run({"ip", "link", "set", "port-peer", "up"});
        EXPECT_EQ(Leased(m, "port-peer", s.leased), s.leased);
    }
    ASSERT_EQ(Servers().size(), 1u);
    EXPECT_EQ(Servers()[0].pid, server);  // told, never restarted
}
