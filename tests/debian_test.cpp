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
#include <poll.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "harness.h"
#include "korvane_linux.h"
#include "own.h"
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

// The desktop image of tools/build-image (kind "desktop") with remote access
// on: at boot its X server serves the desktop folder's socket to the NAS,
// as its user, with the size the viewer asks for. Given an image only:
//
//   tools/build-image desktop /var/cache/pellucor debian-desktop
//   PELLUCOR_DESKTOP_IMAGE=/var/cache/pellucor/debian-desktop.tar.xz ctest -R DebianDesktop
namespace {

const std::string kDesktopFolder = kContainers + "/debian-desktop";

// The NAS's end of an RFB connection: every read waits at most until the
// connection's deadline.
class Rfb_Peer {
public:
    explicit Rfb_Peer(const std::string &path, int seconds) : deadline_(Now() + seconds)
    {
        fd_ = own::Fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        connected_ = fd_.valid() && connect(fd_.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    }
    bool Connected() const { return connected_; }
    bool Send(const std::string &bytes)
    {
        return write(fd_.get(), bytes.data(), bytes.size()) == ssize_t(bytes.size());
    }
    // Exactly n bytes, or fewer when the server closed or the deadline passed.
    std::string Read(size_t n)
    {
        std::string out;
        char buf[65536];
        while (out.size() < n) {
            pollfd p{fd_.get(), POLLIN, 0};
            int wait_ms = int((deadline_ - Now()) * 1000);
            if (wait_ms <= 0 || poll(&p, 1, wait_ms) != 1) break;
            ssize_t got = read(fd_.get(), buf, std::min(sizeof buf, n - out.size()));
            if (got <= 0) break;
            out.append(buf, got);
        }
        return out;
    }
    uint32_t Read_U32()
    {
        std::string b = Read(4);
        return b.size() == 4 ? uint32_t(uint8_t(b[0])) << 24 | uint8_t(b[1]) << 16 | uint8_t(b[2]) << 8 | uint8_t(b[3])
                             : 0;
    }
    uint16_t Read_U16()
    {
        std::string b = Read(2);
        return b.size() == 2 ? uint16_t(uint8_t(b[0]) << 8 | uint8_t(b[1])) : 0;
    }

private:
    double deadline_;
    own::Fd fd_;
    bool connected_ = false;
};

std::string U16(unsigned v) { return {char(v >> 8), char(v)}; }
std::string U32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// One rectangle of a framebuffer update.
struct Rect {
    unsigned x, y, w, h;
    int32_t encoding;
};

// The rectangles of the next framebuffer update (other messages passed
// over); empty when none came. Raw pixels (4 bytes each) and extended
// desktop sizes are the encodings asked for.
std::vector<Rect> Next_Update(Rfb_Peer &rfb)
{
    for (;;) {
        std::string type = rfb.Read(1);
        if (type.size() != 1) return {};
        if (type[0] == 3 || type[0] == 2) {  // server cut text, bell
            if (type[0] == 3 && rfb.Read(3).size() == 3) rfb.Read(rfb.Read_U32());
            continue;
        }
        if (type[0] != 0 || rfb.Read(1).size() != 1) return {};
        std::vector<Rect> rects(rfb.Read_U16());
        for (Rect &r : rects) {
            r.x = rfb.Read_U16(), r.y = rfb.Read_U16(), r.w = rfb.Read_U16(), r.h = rfb.Read_U16();
            r.encoding = int32_t(rfb.Read_U32());
            size_t body = r.encoding == 0 ? size_t(r.w) * r.h * 4 : 0;
            if (r.encoding == -308) {  // number of screens, padding, 16 bytes a screen
                std::string screens = rfb.Read(1);
                if (screens.size() != 1) return {};
                body = 3 + 16 * size_t(uint8_t(screens[0]));
            }
            if (rfb.Read(body).size() != body) return {};
        }
        return rects;
    }
}

class DebianDesktop : public Sandboxed {
protected:
    void SetUp() override
    {
        const char *image = getenv("PELLUCOR_DESKTOP_IMAGE");
        if (!image || !*image) GTEST_SKIP() << "PELLUCOR_DESKTOP_IMAGE names no image";
        image_ = image;
        Sandboxed::SetUp();
        ASSERT_EQ(mount("cgroup2", "/sys/fs/cgroup", "cgroup2", 0, nullptr), 0);
        Write_Nas_Conf("[Network]\nInterfaces = eth0\nDefault_Interface = eth0\n");
        Make_Nas_Interface("eth0", false);
        Write_Catalog({{"debian-desktop", "Debian desktop", "path:" + image_, "yes"}});
        Write_Settings("debian-desktop", "eth0", 0, 1, 0, 0);
        Write_Share_Templates();
        Write_File(kDesktopFolder + "/config",
                   "lxc.include = /usr/share/lxc/config/common.conf\n"
                   "lxc.uts.name = debian-desktop\nlxc.arch = x86_64\n"
                   "lxc.rootfs.path = dir:" +
                       kDesktopFolder +
                       "/rootfs\n"
                       "lxc.init.cmd = /sbin/init\nlxc.signal.halt = SIGRTMIN+3\n"
                       "lxc.autodev = 1\nlxc.apparmor.profile = unconfined\n"
                       "lxc.net.0.type = veth\nlxc.net.0.name = eth0\nlxc.net.0.flags = up\n"
                       "lxc.net.0.hwaddr = 00:16:3e:5e:00:03\n"
                       "lxc.include = " +
                       kDesktopFolder + "/net\nlxc.include = " + kDesktopFolder + "/share\n");
        Write_File(kDesktopFolder + "/net", "");
        Write_File(kDesktopFolder + "/share", "");
    }
    void TearDown() override { Stop_All_Container(); }
    std::string image_;
};

}  // namespace

TEST_F(DebianDesktop, ServesItsDesktopOnTheFoldersSocketAtBoot)
{
    ASSERT_EQ(Install_Container(image_.c_str(), "debian-desktop"), 0);
    double t0 = Now();
    ASSERT_EQ(Start_Container("debian-desktop", 0), 0);
    const std::string sock = kDesktopFolder + "/desktop/vnc.sock";
    double until = Now() + 120;
    struct stat st {};
    while (lstat(sock.c_str(), &st) != 0 && Now() < until) usleep(100000);
    ASSERT_TRUE(S_ISSOCK(st.st_mode)) << "no socket at " << sock;
    double t1 = Now();
    // The image's user serves it; only it (and the NAS's root) may connect.
    EXPECT_EQ(st.st_uid, kIdBase + 1000);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((kDesktopFolder + "/desktop").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kIdBase + 1000) << "the folder is handed to the user";

    Rfb_Peer rfb(sock, 60);
    ASSERT_TRUE(rfb.Connected());
    ASSERT_EQ(rfb.Read(12), "RFB 003.008\n");
    ASSERT_TRUE(rfb.Send("RFB 003.008\n"));
    std::string types = rfb.Read(uint8_t(rfb.Read(1)[0]));
    EXPECT_EQ(types, std::string(1, '\1')) << "security type None alone";
    ASSERT_TRUE(rfb.Send(std::string(1, '\1')));
    ASSERT_EQ(rfb.Read_U32(), 0u) << "security result";
    ASSERT_TRUE(rfb.Send(std::string(1, '\1')));  // shared
    EXPECT_EQ(rfb.Read_U16(), 1280);
    EXPECT_EQ(rfb.Read_U16(), 800);
    std::string format = rfb.Read(16);
    ASSERT_EQ(format.size(), 16u);
    EXPECT_EQ(format[0], 32) << "bits per pixel";
    EXPECT_EQ(rfb.Read(rfb.Read_U32()), "debian-desktop") << "the desktop's name";

    // Raw pixels and the extended desktop size; the whole screen.
    ASSERT_TRUE(rfb.Send(std::string{2, 0} + U16(2) + U32(0) + U32(uint32_t(-308))));
    // The server answers the first request with the screen's size, the
    // next (incremental, as viewers ask) with its pixels.
    const std::string screen = U16(0) + U16(0) + U16(1280) + U16(800);
    ASSERT_TRUE(rfb.Send(std::string{3, 0} + screen));
    bool pixels = false;
    for (int i = 0; i < 4 && !pixels; ++i) {
        std::vector<Rect> update = Next_Update(rfb);
        ASSERT_FALSE(update.empty()) << "no framebuffer update";
        for (const Rect &r : update) pixels = pixels || (r.encoding == 0 && r.w > 0 && r.h > 0);
        if (!pixels) {
            ASSERT_TRUE(rfb.Send(std::string{3, 1} + screen));
        }
    }
    EXPECT_TRUE(pixels) << "no pixels came";

    // The viewer's size: one screen of 1024x768, granted (status 0).
    ASSERT_TRUE(rfb.Send(std::string{char(251), 0} + U16(1024) + U16(768) + std::string{1, 0} + U32(0) + U16(0) +
                         U16(0) + U16(1024) + U16(768) + U32(0)));
    // The answer comes with an update, which only a request brings.
    bool resized = false;
    for (int i = 0; i < 8 && !resized; ++i) {
        ASSERT_TRUE(rfb.Send(std::string{3, 1} + screen));
        std::vector<Rect> update = Next_Update(rfb);
        ASSERT_FALSE(update.empty()) << "no answer to the size asked for";
        for (const Rect &r : update)
            resized = resized || (r.encoding == -308 && r.x == 1 && r.y == 0 && r.w == 1024 && r.h == 768);
    }
    EXPECT_TRUE(resized);
    printf("start to desktop socket %.2f s\n", t1 - t0);
}
