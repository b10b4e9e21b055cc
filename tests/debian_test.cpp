// The Debian image of tools/build-image, unprivileged: boots with systemd,
// gets its address and name server by DHCP, resolves names through the NAT
// network's name server, gives an attached shell a usable terminal and
// shares the NAS's shared folder with its root and its users. Building the image needs a Debian
// mirror and a minute, so the test runs only when it is given one:
//
//   tools/build-image debian /var/cache/pellucor debian
//   PELLUCOR_DEBIAN_IMAGE=/var/cache/pellucor/debian.tar.xz ctest -R Debian
#include <fcntl.h>
#include <lxc/lxccontainer.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness.h"
#include "korvane_linux.h"
#include "runtime/clean_stop.h"

using namespace pt;

namespace {

const std::string kContainers = std::string(kApp) + "/containers";
const std::string kFolder = kContainers + "/debian";

double Now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

int In_Container(const std::string &script, std::string *out = nullptr)
{
    return pt::In_Container("debian", script, out);
}

// Polls script until it succeeds, at most seconds.
bool Eventually(const std::string &script, int seconds, std::string *out = nullptr)
{
    for (double end = Now() + seconds; Now() < end; usleep(250000))
        if (In_Container(script, out) == 0) return true;
    return false;
}

class Debian : public Sandboxed {
protected:
    void SetUp() override
    {
        const char *image = getenv("PELLUCOR_DEBIAN_IMAGE");
        if (!image || !*image) GTEST_SKIP() << "PELLUCOR_DEBIAN_IMAGE names no image";
        image_ = image;
        Sandboxed::SetUp();
        // systemd needs a cgroup of its own that LXC gives the container's
        // root, in the unified hierarchy where the machine mounts it beside
        // the legacy ones.
        ASSERT_EQ(mount("cgroup2", "/sys/fs/cgroup", "cgroup2", 0, nullptr), 0);
        Write_Nas_Conf("[Network]\nInterfaces = eth0\nDefault_Interface = eth0\n");
        Make_Nas_Interface("eth0", false);
        // A name only the NAS knows: answered by the NAT network's name server.
        Write_File("/tmp/pellucor-test/hosts", "127.0.0.1 localhost\n10.9.8.7 nas-test-name\n");
        ASSERT_EQ(mount("/tmp/pellucor-test/hosts", "/etc/hosts", nullptr, MS_BIND, nullptr), 0);
        Write_Catalog({{"debian", "Debian", "path:" + image_, "no"}});
        Write_Settings("debian", "eth0", 0, 0, 0, 1);
        Write_Share_Templates();
        Write_File(kFolder + "/config",
                   "lxc.include = /usr/share/lxc/config/common.conf\n"
                   "lxc.uts.name = debian\nlxc.arch = x86_64\n"
                   "lxc.rootfs.path = dir:" +
                       kFolder +
                       "/rootfs\n"
                       "lxc.init.cmd = /sbin/init\nlxc.signal.halt = SIGRTMIN+3\n"
                       "lxc.autodev = 1\nlxc.apparmor.profile = unconfined\n"
                       "lxc.net.0.type = veth\nlxc.net.0.name = eth0\nlxc.net.0.flags = up\n"
                       "lxc.net.0.hwaddr = 00:16:3e:5e:00:02\n"
                       "lxc.include = " +
                       kFolder + "/net\nlxc.include = " + kFolder + "/share\n");
        Write_File(kFolder + "/net", "");
        Write_File(kFolder + "/share", "");
    }
    void TearDown() override { Stop_All_Container(); }
    std::string image_;
};

}  // namespace

TEST_F(Debian, BootsUnprivilegedWithAddressNamesAndShare)
{
    double t0 = Now();
    ASSERT_EQ(Install_Container(image_.c_str(), "debian"), 0);
    double t1 = Now();
    ASSERT_EQ(Start_Container("debian", 0), 0);

    std::string state;
    EXPECT_TRUE(Eventually("systemctl is-system-running | grep -Eqx 'running|degraded'", 90, &state)) << state;
    double t2 = Now();
    EXPECT_EQ(In_Container("grep -Eq '^ *0 +1000000000 +65536' /proc/self/uid_map"), 0) << "root is nobody on the NAS";
    std::string addr;
    EXPECT_TRUE(Eventually("ip -4 -o addr show eth0 | grep -q 'inet 10\\.172\\.5\\.'", 60, &addr)) << addr;
    // The lease's name server is the one the system asks, not one written in.
    std::string names;
    EXPECT_TRUE(Eventually("grep -qx 'nameserver 10.172.5.1' /etc/resolv.conf", 30, &names)) << names;
    EXPECT_TRUE(Eventually("getent hosts nas-test-name | grep -q 10.9.8.7", 30, &names)) << names;
    // A console is a shell attached from outside with no environment of its own.
    std::string shell;
    EXPECT_EQ(In_Container("env -i HOME=/nonexistent bash -ic 'echo \"$TERM $LANG $HOME $PWD\"; locale charmap; "
                           "echo \"$PS1\"' 2>&1",
                           &shell),
              0);
    EXPECT_NE(shell.find("xterm-256color C.UTF-8 /root /root\nUTF-8\n"), std::string::npos) << shell;
    EXPECT_NE(shell.find("\\u@\\h:\\w\\$"), std::string::npos) << shell;
    // The shared folder: root and a member of the group users make, change
    // and delete files there, which the NAS sees as the app's account (or
    // the user's own id of the container's block) and its group.
    const std::string share = std::string(kApp) + "/share";
    std::string said;
    EXPECT_EQ(
        In_Container(
            "useradd -m -G users alice && echo hello > /mnt/share/from-root && "
            "runuser -u alice -- sh -c 'echo hi > /mnt/share/from-alice && "
            "echo more >> /mnt/share/from-root && mkdir /mnt/share/dir && mv /mnt/share/from-alice /mnt/share/dir/' && "
            "echo root >> /mnt/share/dir/from-alice 2>&1",
            &said),
        0)
        << said;
    passwd *account = getpwnam("pellucor-share");
    ASSERT_NE(account, nullptr);
    struct Made {
        const char *path;
        uid_t uid;
        const char *text;
    } made[] = {{"/from-root", account->pw_uid, "hello\nmore\n"},
                {"/dir", kIdBase + 1000, nullptr},
                {"/dir/from-alice", kIdBase + 1000, "hi\nroot\n"}};
    for (const Made &m : made) {
        SCOPED_TRACE(m.path);
        struct stat st {};
        ASSERT_EQ(stat((share + m.path).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, m.uid);
        EXPECT_EQ(st.st_gid, account->pw_gid);
        EXPECT_EQ(st.st_mode & 0060, 0060u) << "NAS users of the group change it";
        if (m.text) {
            EXPECT_EQ(Read_File(share + m.path), m.text);
        }
    }
    EXPECT_EQ(In_Container("runuser -u alice -- rm -r /mnt/share/dir && rm /mnt/share/from-root"), 0);
    EXPECT_EQ(List_Dir(share), std::vector<std::string>{});
    printf("unpack %.2f s, start to systemd up %.2f s\n", t1 - t0, t2 - t1);
}

// A container unpacked before id maps existed (owned by the NAS's root) is
// shifted once at its next start.
TEST_F(Debian, OldInstallIsShiftedAtItsNextStart)
{
    ASSERT_EQ(pt::Run({"tar", "-C", kFolder, "--numeric-owner", "-xJf", image_}), 0);
    double t0 = Now();
    ASSERT_EQ(Start_Container("debian", 0), 0);
    double t1 = Now();
    struct stat st {};
    ASSERT_EQ(stat((kFolder + "/rootfs/usr/bin/passwd").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kIdBase);
    EXPECT_NE(st.st_mode & S_ISUID, 0u);
    EXPECT_TRUE(Eventually("systemctl is-system-running | grep -Eqx 'running|degraded'", 90));
    printf("shift and start of the old install: %.2f s\n", t1 - t0);
}

// A stop is a clean shutdown: systemd takes its halt signal and goes
// through its shutdown, which that boot's journal shows. A force stop kills
// at once: its boot's journal ends without it.
TEST_F(Debian, StopHaltsCleanlyAndForceStopKills)
{
    ASSERT_EQ(Install_Container(image_.c_str(), "debian"), 0);
    const std::string running = "systemctl is-system-running | grep -Eqx 'running|degraded'";
    ASSERT_EQ(Start_Container("debian", 0), 0);
    ASSERT_TRUE(Eventually(running, 90));
    Clear_Stop_Notices();
    double t0 = Now();
    ASSERT_EQ(Stop_Container("debian"), 0);
    double t1 = Now();
    EXPECT_FALSE(Running("debian"));
    EXPECT_STREQ(Get_Stop_Notices(), "") << "killed, not halted";

    ASSERT_EQ(Start_Container("debian", 0), 0);
    ASSERT_TRUE(Eventually(running, 90));
    const std::string cookie = Login();
    double t2 = Now();
    EXPECT_EQ(Cgi("act=force-stop-container&name=debian", cookie).out, kOk);
    double t3 = Now();
    EXPECT_FALSE(Running("debian"));

    const std::string journal = kFolder + "/rootfs/var/log/journal";
    auto boot = [&](const char *which) {
        return Capture({"journalctl", "--directory", journal, "--boot", which, "--no-pager", "--output", "cat"});
    };
    const std::string halted = boot("-1"), killed = boot("0");
    auto tail = [](const std::string &text) { return text.substr(text.size() > 2000 ? text.size() - 2000 : 0); };
    for (const char *line : {"Reached target shutdown.target", "Shutting down."}) {
        SCOPED_TRACE(line);
        EXPECT_NE(halted.find(line), std::string::npos) << tail(halted);
        EXPECT_EQ(killed.find(line), std::string::npos) << tail(killed);
    }
    EXPECT_NE(killed.find("Startup finished"), std::string::npos) << "the killed boot's journal is there";
    printf("clean stop %.2f s, force stop %.2f s\n", t1 - t0, t3 - t2);
}
