// DHCP on the NAT network: the real dnsmasq, started and stopped with the NAT
// setting and the bridge, seen from the kernel of the test's own network
// namespace; and a real busybox container that gets its address from it.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <lxc/lxccontainer.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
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

_T_NAT_INFO_ Nat(bool on, const char *interface)
{
    _T_NAT_INFO_ n;
    memset(&n, 0, sizeof n);
    n.enable = on ? 1 : 0;
    snprintf(n.interface, sizeof n.interface, "%s", interface);
    snprintf(n.address, sizeof n.address, "10.172.5.1");
    snprintf(n.netmask, sizeof n.netmask, "255.255.255.0");
    return n;
}

struct Server {
    pid_t pid;
    std::vector<std::string> argv;
    bool Has(const std::string &arg) const { return std::find(argv.begin(), argv.end(), arg) != argv.end(); }
    std::string Interface() const
    {
        for (const auto &a : argv)
            if (a.rfind("--interface=", 0) == 0) return a.substr(12);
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

// stdout of argv (no shell).
std::string Capture(const std::vector<std::string> &argv)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return "";
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> args;
        for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        dup2(out[1], 1);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    waitpid(pid, nullptr, 0);
    return text;
}

// Local addresses of the UDP sockets that dnsmasq listens on, as ss shows
// them ("addr%device:port" for a socket bound to a device).
std::vector<std::string> Dhcp_Sockets()
{
    std::vector<std::string> out;
    std::string text = Capture({"ss", "-H", "-l", "-u", "-n", "-p"});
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
    // NAT before the bridge: nothing to serve yet.
    _T_NAT_INFO_ on = Nat(true, "eth0");
    ASSERT_EQ(Set_Nat(&on), 0);
    EXPECT_TRUE(Servers().empty());

    ASSERT_EQ(Set_Lan_Bridge("eth0", 1), 0);
    std::vector<Server> s = Servers();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].Interface(), "eth0-br");
    EXPECT_TRUE(s[0].Has("--port=0"));
    EXPECT_TRUE(s[0].Has("--dhcp-range=10.172.5.100,10.172.5.199,255.255.255.0,12h"));
    EXPECT_TRUE(s[0].Has("--dhcp-option=option:router,10.172.5.1"));
    EXPECT_EQ(Dhcp_Sockets(), (std::vector<std::string>{"0.0.0.0%eth0-br:67"}));  // that bridge only, no DNS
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
    EXPECT_EQ(s[0].Interface(), "eth1-br");
    EXPECT_EQ(Dhcp_Sockets(), (std::vector<std::string>{"0.0.0.0%eth1-br:67"}));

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
    ASSERT_TRUE(Eventually([] { return Servers().empty(); }));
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

TEST_F(Dhcp, ContainerOnTheNatNetworkGetsAnAddress)
{
    Write_Catalog({{"dyn", "Dyn", "u", "no"}});
    Write_Settings("dyn", "eth0");
    Make_Busybox_Container("dyn");
    std::string dir = std::string(kApp) + "/containers/dyn";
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
               "  echo \"$ip router=$router\" > /tmp/lease ;;\n"
               "esac\n"
               "exit 0\n",
               0755);
    Write_File(rootfs + "/init",
               "#!/bin/sh\ntrap 'exit 0' TERM\n"
               "udhcpc -i eth0 -s /usr/share/udhcpc/default.script -f -q -t 60 -T 1 >/tmp/udhcpc.log 2>&1 &\n"
               "while true; do sleep 1; done\n",
               0755);

    // Started as the web page does: the reply comes back, so the server
    // started on the way holds no pipe of the request open.
    std::string cookie = Login();
    ASSERT_EQ(Cgi("act=start-container&name=dyn", cookie).out, std::string(kHeader) + "{ \"success\": true }\n");
    ASSERT_EQ(Servers().size(), 1u);

    lxc_container *c = nullptr;
    ASSERT_EQ(Get_Container("dyn", &c), 0);
    std::string ip;
    EXPECT_TRUE(Eventually([&] {
        char **ips = c->get_ips(c, "eth0", "inet", 0);
        if (ips && ips[0]) ip = ips[0];
        for (char **p = ips; p && *p; ++p) free(*p);
        free(ips);
        return !ip.empty();
    })) << Read_File(rootfs + "/tmp/udhcpc.log");
    lxc_container_put(c);
    ASSERT_EQ(ip.rfind("10.172.5.", 0), 0u) << ip;
    int host = atoi(ip.c_str() + strlen("10.172.5."));
    EXPECT_GE(host, 100) << ip;
    EXPECT_LE(host, 199) << ip;

    EXPECT_EQ(Cgi("act=get-ip&name=dyn", cookie).out,
              std::string(kHeader) + "{ \"ip\": \"" + ip + "\", \"success\": true }\n");
    EXPECT_EQ(Read_File(rootfs + "/tmp/lease"), ip + " router=10.172.5.1\n");
    EXPECT_NE(Read_File("/var/lib/nas/dnsmasq-eth0-br.leases").find(" " + ip + " "), std::string::npos);
}
