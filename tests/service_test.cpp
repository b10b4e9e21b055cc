// pellucor-service against the data the app ships: the shipped catalog and
// container folders as the build lays them out, a real container booted from
// the shipped LXC configuration, and the failures a service manager sees.
#include <fcntl.h>
#include <limits.h>
#include <lxc/lxccontainer.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <sstream>

#include "harness.h"
#include "korvane_linux.h"
#include "session_store.h"

using namespace pt;

namespace {

using Outcome = Program_Result;

Outcome Service(const std::string &arg)
{
    return Run_Program("service/pellucor-service",
                       arg.empty() ? std::vector<std::string>{} : std::vector<std::string>{arg});
}

class Service_Command : public Sandboxed {
public:
    void Mark_For_Boot(const std::string &name) { Write_Settings(name, "eth0", 0, 0, 1, 0); }

protected:
    void SetUp() override
    {
        Sandboxed::SetUp();
        Write_Nas_Conf("[Network]\nInterfaces = eth0\nDefault_Interface = eth0\n");
        Make_Nas_Interface("eth0", false);
        std::string shipped = Build_Dir() + "/data";
        pt::Run({"cp", shipped + "/etc/containers.conf_orig", std::string(kApp) + "/etc/"});
        pt::Run({"cp", "-r", shipped + "/etc/default/.", std::string(kApp) + "/etc/default/"});
        pt::Run({"cp", "-r", shipped + "/containers/.", std::string(kApp) + "/containers/"});
        Make_Dirs(std::string(kApp) + "/share");
    }
    void TearDown() override { Stop_All_Container(); }

    // A bootable busybox root filesystem for the shipped container.
    void Install_Rootfs(const std::string &name)
    {
        std::string rootfs = std::string(kApp) + "/containers/" + name + "/rootfs";
        for (const char *sub : {"/bin", "/sbin", "/proc", "/sys", "/dev", "/tmp", "/etc", "/run"})
            Make_Dirs(rootfs + sub);
        pt::Run({"cp", "/bin/busybox", rootfs + "/bin/busybox"});
        symlink("busybox", (rootfs + "/bin/sh").c_str());
        // Ends on the halt signal of the shipped configuration (SIGUSR1 for
        // busybox, SIGRTMIN+3 for debian), leaving a note that shows the
        // clean stop once the container is gone.
        Write_File(rootfs + "/sbin/init",
                   "#!/bin/sh\ntrap 'echo halted > /halted; exit 0' USR1 37\ntrap 'exit 0' TERM\n"
                   "while true; do sleep 1 & wait $!; done\n",
                   0755);
    }
};

TEST_F(Service_Command, StartMergesTheShippedCatalogAndBootsTheMarkedContainer)
{
    Install_Rootfs("busybox");
    Mark_For_Boot("busybox");

    Outcome start = Service("start");
    EXPECT_EQ(start.status, 0) << start.err;
    EXPECT_EQ(start.err, "");
    std::string catalog = Read_File(std::string(kApp) + "/etc/containers.conf");
    EXPECT_NE(catalog.find("[busybox]"), std::string::npos);
    EXPECT_NE(catalog.find("[debian]"), std::string::npos);
    EXPECT_FALSE(Exists(std::string(kApp) + "/etc/containers.conf_orig"));
    EXPECT_TRUE(Running("busybox"));
    EXPECT_FALSE(Running("debian"));

    Outcome stop = Service("stop");
    EXPECT_EQ(stop.status, 0) << stop.err;
    EXPECT_FALSE(Running("busybox"));

    // Nothing marked: a start that boots nothing is no failure.
    Write_Settings("busybox", "eth0", 0, 0, 0, 0);
    Outcome again = Service("start");
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_FALSE(Running("busybox"));
}

// The start-at-boot mark is the owner's: whatever power action came last,
// the NAS's shutdown and boot (a reboot) bring up the container only when
// the owner ticked "Start when the NAS starts". The shutdown halts a running
// container cleanly.
TEST_F(Service_Command, BootMarkIsTheOwnersThroughPowerActionsAndAReboot)
{
    Install_Rootfs("busybox");
    Write_Settings("busybox", "eth0", 0, 0, 0, 0);
    ASSERT_EQ(Service("start").status, 0);  // the catalog in place, nothing marked
    const std::string cookie = Login();
    const std::string note = std::string(kApp) + "/containers/busybox/rootfs/halted";
    struct Case {
        const char *autostart;
        const char *last;  // the power action after a start
        bool boots;
    } cases[] = {
        {"0", "stop-container", false}, {"0", "force-stop-container", false}, {"0", nullptr, false},
        {"1", "stop-container", true},  {"1", "force-stop-container", true},  {"1", nullptr, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("autostart ") + c.autostart + ", then " + (c.last ? c.last : "nothing"));
        EXPECT_EQ(Cgi(std::string("act=set-settings&name=busybox&autostart=") + c.autostart, cookie).out, kOk);
        EXPECT_EQ(Cgi("act=start-container&name=busybox", cookie).out, kOk);
        if (c.last) {
            EXPECT_EQ(Cgi(std::string("act=") + c.last + "&name=busybox", cookie).out, kOk);
        }
        const bool ran = Running("busybox");
        unlink(note.c_str());
        Outcome stop = Service("stop");
        EXPECT_EQ(stop.status, 0) << stop.err;
        EXPECT_FALSE(Running("busybox"));
        if (ran) {
            EXPECT_EQ(Read_File(note), "halted\n") << "the shutdown killed it";
        }
        Outcome start = Service("start");
        EXPECT_EQ(start.status, 0) << start.err;
        EXPECT_EQ(Running("busybox"), c.boots);
        Stop_All_Container();
    }
}

// Login sessions that ended while the NAS was off are gone after a boot,
// with no operator's command; live ones stay.
TEST_F(Service_Command, StartPurgesEndedSessions)
{
    char ended[33], live[33];
    ASSERT_EQ(Session_Create("admin", "*", 3600, ended), 0);
    std::vector<std::string> files = List_Dir(SESSION_STORE_DIR);
    ASSERT_EQ(files.size(), 1u);
    const std::string path = std::string(SESSION_STORE_DIR "/") + files[0];
    std::string text = Read_File(path);
    Write_File(path, text.substr(0, text.find("expires=")) + "expires=" + std::to_string(time(nullptr) - 1) + "\n",
               0600);
    ASSERT_EQ(Session_Create("admin", "*", 3600, live), 0);

    Outcome start = Service("start");
    EXPECT_EQ(start.status, 0) << start.err;
    EXPECT_FALSE(Exists(path));
    EXPECT_EQ(List_Dir(SESSION_STORE_DIR).size(), 1u);
    EXPECT_EQ(Session_Check(live, "pellucor"), 0);
}

TEST_F(Service_Command, StartBootsOneMarkedContainerAndNamesTheOthers)
{
    // Both installed and both marked (as two marks can be left by hand or by
    // an older release): the first in the catalog boots, the other is named.
    Install_Rootfs("busybox");
    Install_Rootfs("debian");
    Mark_For_Boot("busybox");
    Mark_For_Boot("debian");

    Outcome start = Service("start");
    EXPECT_EQ(start.status, 0) << start.err;
    EXPECT_EQ(start.err, "");
    EXPECT_TRUE(Running("busybox"));
    EXPECT_FALSE(Running("debian"));
    EXPECT_NE(start.out.find("container \"debian\" is also marked to start at boot but was not started"),
              std::string::npos)
        << start.out;
    EXPECT_NE(start.out.find("container \"busybox\" is running"), std::string::npos) << start.out;
}

struct Failure {
    const char *what;
    void (*prepare)(Service_Command *);
    const char *arg;
    int status;
    const char *message;
};

void PrintTo(const Failure &f, std::ostream *os) { *os << f.what; }

class Service_Failure : public Service_Command, public ::testing::WithParamInterface<Failure> {};

TEST_P(Service_Failure, IsNamedAndExitsNonZero)
{
    const Failure &c = GetParam();
    c.prepare(this);
    System_Log log;
    Outcome o = Service(c.arg);
    EXPECT_EQ(o.status, c.status);
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    // A failed step (not a usage error) is in the system log too.
    if (c.status == 1) {
        std::string logged = log.Take();
        EXPECT_NE(logged.find(c.message), std::string::npos) << logged;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Service_Failure,
    ::testing::Values(
        Failure{"NotInstalled", [](Service_Command *t) { t->Mark_For_Boot("debian"); }, "start", 1,
                "container \"debian\" is marked to start at boot but did not start (it is not installed)"},
        Failure{"NoRootfsMount",
                [](Service_Command *) {
                    Write_File(std::string(kApp) + "/containers/debian/config", "lxc.uts.name = debian\n");
                },
                "start", 1, "lxc.rootfs.mount"},
        Failure{"NoCommand", [](Service_Command *) {}, "", 2, "usage: pellucor-service start|stop"},
        Failure{"UnknownCommand", [](Service_Command *) {}, "restart", 2, "usage: pellucor-service start|stop"}),
    [](const ::testing::TestParamInfo<Failure> &info) { return std::string(info.param.what); });

}  // namespace
