// What each way of taking a running container at one point in time costs, on
// the Debian image booted by the library (unprivileged, systemd), with a
// writer inside that appends numbered lines as fast as it can, one write()
// each:
//   freeze   the payload cgroup's cgroup.freeze until cgroup.events says
//            frozen, and back; and liblxc's freeze()/unfreeze()
//   frozen   tar | zstd -T0 -3 of the frozen tree, and Write_Backup_Archive
//            of it (the pause when the whole backup runs frozen), and
//            whether their copy of the writer's file ends at a whole line;
//            the same tar of a running writer as the control
//   copy     cp -a of the frozen tree (the pause if a copy is made first),
//            its time and size
//   stop     Stop_Container, Start_Container and the time until systemd
//            says the system runs again
// Medians [min-max] of ROUNDS (default 5; 3 for the stop/start).
//
//   PELLUCOR_DEBIAN_IMAGE=/var/cache/pellucor-test/debian.tar.xz
//     [ROUNDS=5] build/bench/backup/bench-backup-consistency   (both on one line)
//
// Needs root; runs in the test harness's sandbox (the container folder is on
// its tmpfs).
#include <fcntl.h>
#include <lxc/lxccontainer.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "backup/backup_archive.h"
#include "failure_reason.h"
#include "harness.h"
#include "korvane_linux.h"

using namespace pt;

namespace {

const std::string kContainers = std::string(kApp) + "/containers";
const std::string kFolder = kContainers + "/debian";

double Now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::string Figure(std::vector<double> v, const char *unit, double scale)
{
    std::sort(v.begin(), v.end());
    char text[128];
    snprintf(text, sizeof text, "%.2f %s [%.2f-%.2f] (%zu runs)", v[v.size() / 2] * scale, unit, v.front() * scale,
             v.back() * scale, v.size());
    return text;
}

bool Eventually(const std::string &script, int seconds)
{
    for (double end = Now() + seconds; Now() < end; usleep(100000))
        if (In_Container("debian", script) == 0) return true;
    return false;
}

std::string Payload_Cgroup()
{
    lxc_container *c = lxc_container_new("debian", kContainers.c_str());
    pid_t init = c->init_pid(c);
    lxc_container_put(c);
    // The unified hierarchy's line ("0::"), where the harness mounts it.
    std::istringstream lines(Read_File("/proc/" + std::to_string(init) + "/cgroup"));
    std::string line;
    while (std::getline(lines, line) && line.compare(0, 3, "0::") != 0) {
    }
    size_t at = line.find("lxc.payload.debian");
    if (at == std::string::npos || line.compare(0, 3, "0::") != 0) return "";
    return "/sys/fs/cgroup" + line.substr(3, at + strlen("lxc.payload.debian") - 3);
}

bool Events_Say(const std::string &cgroup, const char *state)
{
    return Read_File(cgroup + "/cgroup.events").find(state) != std::string::npos;
}

// Seconds from the write until the kernel says the state is reached.
double Set_Frozen(const std::string &cgroup, bool frozen)
{
    double t0 = Now();
    Write_File(cgroup + "/cgroup.freeze", frozen ? "1" : "0");
    const char *want = frozen ? "frozen 1" : "frozen 0";
    while (!Events_Say(cgroup, want)) usleep(50);
    return Now() - t0;
}

double Timed(const std::string &command)
{
    double t0 = Now();
    int status = system(command.c_str());
    EXPECT_EQ(status, 0) << command;
    return Now() - t0;
}

// Whether the writer's file in the archive ends at a whole line, and its lines
// count up from 1 with none missing.
bool Whole_Lines(const std::string &archive, long *lines, const std::string &member = "./root/lines")
{
    const std::string out = "/tmp/pellucor-test/lines";
    if (system(("zstd -q -dc " + archive + " | tar -xOf - " + member + " > " + out).c_str()) != 0) return false;
    std::string text = Read_File(out);
    std::istringstream in(text);
    std::string line;
    long n = 0;
    while (std::getline(in, line))
        if (line != "line " + std::to_string(++n)) return false;
    *lines = n;
    return !text.empty() && text.back() == '\n';
}

class Consistency : public Sandboxed {
protected:
    void SetUp() override
    {
        const char *image = getenv("PELLUCOR_DEBIAN_IMAGE");
        if (!image || !*image) GTEST_SKIP() << "PELLUCOR_DEBIAN_IMAGE names no image";
        const char *rounds = getenv("ROUNDS");
        rounds_ = rounds ? std::max(1, atoi(rounds)) : 5;
        image_ = image;
        Sandboxed::SetUp();
        ASSERT_EQ(mount("cgroup2", "/sys/fs/cgroup", "cgroup2", 0, nullptr), 0);
        Write_Nas_Conf("[Network]\nInterfaces = eth0\nDefault_Interface = eth0\n");
        Make_Nas_Interface("eth0", false);
        Write_Catalog({{"debian", "Debian", "path:" + image_, "no"}});
        Write_Settings("debian", "eth0", 0, 0, 0, 0);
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
    int rounds_ = 5;
};

}  // namespace

TEST_F(Consistency, FreezeStopAndCopy)
{
    ASSERT_EQ(Install_Container(image_.c_str(), "debian"), 0);
    ASSERT_EQ(Start_Container("debian", 0), 0);
    const std::string running = "systemctl is-system-running | grep -Eqx 'running|degraded'";
    ASSERT_TRUE(Eventually(running, 120));
    ASSERT_EQ(In_Container("debian",
                           "systemd-run --unit=writer /bin/sh -c "
                           "'exec 3>>/root/lines; i=0; while :; do i=$((i+1)); echo \"line $i\" >&3; done'"),
              0);
    ASSERT_TRUE(Eventually("test -s /root/lines", 30));
    const std::string cgroup = Payload_Cgroup();
    ASSERT_FALSE(cgroup.empty());
    printf("payload cgroup %s; tree %s\n", cgroup.c_str(), kFolder.c_str());
    fflush(stdout);

    std::vector<double> freeze, thaw, lxc_freeze, lxc_thaw;
    for (int i = 0; i < rounds_; ++i) {
        freeze.push_back(Set_Frozen(cgroup, true));
        thaw.push_back(Set_Frozen(cgroup, false));
        usleep(200000);
    }
    lxc_container *c = lxc_container_new("debian", kContainers.c_str());
    for (int i = 0; i < rounds_; ++i) {
        double t0 = Now();
        ASSERT_TRUE(c->freeze(c));
        lxc_freeze.push_back(Now() - t0);
        EXPECT_TRUE(Events_Say(cgroup, "frozen 1"));
        t0 = Now();
        ASSERT_TRUE(c->unfreeze(c));
        lxc_thaw.push_back(Now() - t0);
        usleep(200000);
    }
    lxc_container_put(c);
    printf("cgroup.freeze to frozen: %s\n", Figure(freeze, "ms", 1e3).c_str());
    printf("cgroup.freeze to thawed: %s\n", Figure(thaw, "ms", 1e3).c_str());
    printf("liblxc freeze():        %s\n", Figure(lxc_freeze, "ms", 1e3).c_str());
    printf("liblxc unfreeze():      %s\n", Figure(lxc_thaw, "ms", 1e3).c_str());

    const std::string tar = "tar -cf - --numeric-owner -C " + kFolder + "/rootfs . | zstd -q -T0 -3 > ";
    const std::string archive = "/tmp/pellucor-test/frozen.tar.zst";
    std::vector<double> frozen_backup;
    int whole = 0;
    long lines = 0;
    for (int i = 0; i < rounds_; ++i) {
        Set_Frozen(cgroup, true);
        frozen_backup.push_back(Timed(tar + archive));
        Set_Frozen(cgroup, false);
        whole += Whole_Lines(archive, &lines);
        usleep(300000);
    }
    printf("backup while frozen (tar | zstd -T0 -3): %s; whole lines in %d of %d, last %ld lines\n",
           Figure(frozen_backup, "s", 1).c_str(), whole, rounds_, lines);
    EXPECT_EQ(whole, rounds_);
    // The app's own backup of the frozen container: the pause it makes.
    std::vector<double> own_backup;
    whole = 0;
    for (int i = 0; i < rounds_; ++i) {
        Set_Frozen(cgroup, true);
        double t0 = Now();
        int rc = Write_Backup_Archive("debian", archive.c_str(), nullptr);
        own_backup.push_back(Now() - t0);
        Set_Frozen(cgroup, false);
        EXPECT_EQ(rc, 0) << Get_Failure_Reason();
        whole += Whole_Lines(archive, &lines, "rootfs/root/lines");
        usleep(300000);
    }
    printf("backup while frozen (Write_Backup_Archive): %s; whole lines in %d of %d, last %ld lines\n",
           Figure(own_backup, "s", 1).c_str(), whole, rounds_, lines);
    EXPECT_EQ(whole, rounds_);
    int control = 0;
    for (int i = 0; i < rounds_; ++i) {
        Timed("tar -cf - --numeric-owner -C " + kFolder + "/rootfs ./root/lines | zstd -q -T0 -1 > " + archive);
        control += Whole_Lines(archive, &lines);
    }
    printf("control, the writer running: whole lines (and none missing) in %d of %d tars of its file\n", control,
           rounds_);

    std::vector<double> copy;
    std::string size;
    for (int i = 0; i < rounds_; ++i) {
        Timed(std::string("rm -rf ") + kApp + "/copy");
        Set_Frozen(cgroup, true);
        copy.push_back(Timed("cp -a " + kFolder + "/rootfs " + kApp + std::string("/copy")));
        Set_Frozen(cgroup, false);
    }
    FILE *du = popen(("du -sb " + std::string(kApp) + "/copy").c_str(), "r");
    char text[256] = "";
    if (du && fgets(text, sizeof text, du)) size = text;
    if (du) pclose(du);
    Timed(std::string("rm -rf ") + kApp + "/copy");
    printf("copy first (cp -a of the frozen tree, on tmpfs): %s; its size %s", Figure(copy, "s", 1).c_str(),
           size.c_str());

    std::vector<double> stop, start, up;
    for (int i = 0; i < std::min(rounds_, 3); ++i) {
        double t0 = Now();
        ASSERT_EQ(Stop_Container("debian"), 0);
        stop.push_back(Now() - t0);
        t0 = Now();
        ASSERT_EQ(Start_Container("debian", 0), 0);
        start.push_back(Now() - t0);
        ASSERT_TRUE(Eventually(running, 120));
        up.push_back(Now() - t0);
    }
    printf("Stop_Container:                 %s\n", Figure(stop, "s", 1).c_str());
    printf("Start_Container:                %s\n", Figure(start, "s", 1).c_str());
    printf("Start_Container until running:  %s\n", Figure(up, "s", 1).c_str());
}
