// pellucor-service stop while an install runs: the install is cancelled as
// stop-install does, or (once its installer is starting the container)
// waited for; either way no container runs after the stop.
#include <fcntl.h>
#include <limits.h>
#include <lxc/lxccontainer.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fixtures_archive.h"
#include "harness.h"
#include "korvane_linux.h"
#include "process_check.h"

using namespace pt;

namespace {

const std::string kNas = "[Network]\nInterfaces = eth0\nDefault_Interface = eth0\n";
// The display app's stop command signals kHeld, then holds on until kGo.
const std::string kHeld = "/tmp/pellucor-test/display-held";
const std::string kGo = "/tmp/pellucor-test/display-go";

// The service's whole output, stdout and stderr together.
Program_Result Service(const char *arg)
{
    Program_Result r = Run_Program("service/pellucor-service", {arg});
    r.out += r.err;
    return r;
}

struct Phase {
    const char *what;
    const char *name;   // the container installed: "box" completes, "stalled" never downloads
    bool hold_display;  // caught in the start window
};

void PrintTo(const Phase &p, std::ostream *os) { *os << p.what; }

class Stop_During_Install : public Sandboxed, public ::testing::WithParamInterface<Phase> {
protected:
    void SetUp() override
    {
        Sandboxed::SetUp();
        Write_Nas_Conf(kNas);
        Make_Nas_Interface("eth0", false);
        server.reset(new Http_Server());
        fx::Publish_Image("img", "box.tar.xz", fx::Busybox_Rootfs());
        Write_Catalog({{"box", "Box", server->Url("/files/img/box.tar.xz"), "no"},
                       {"stalled", "Stalled", server->Url("/stall/img/box.tar.xz"), "no"}});
        for (const char *n : {"box", "stalled"}) {
            Make_Container_Folder(n);
            Write_Settings(n);
        }
        cookie = Login();
    }
    void TearDown() override { Stop_All_Container(); }

    std::unique_ptr<Http_Server> server;
    std::string cookie;
};

TEST_P(Stop_During_Install, NoContainerRunsAfterTheStop)
{
    const Phase &p = GetParam();
    const std::string name = p.name;
    if (p.hold_display) {
        const std::string stop = "/tmp/pellucor-test/xorg-stop";
        Write_File(stop, "#!/bin/sh\n: > " + kHeld + "\nwhile [ ! -e " + kGo + " ]; do sleep 0.05; done\n", 0755);
        Write_Nas_Conf(kNas + "[App:xorg]\nStop = " + stop + "\nEnabled = yes\n");
    }
    ASSERT_EQ(Cgi("act=install&name=" + name, cookie, "POST").out, kOk);
    _T_PROGRESS_DATA_ rec{};
    for (int i = 0; Get_Install_Progress(name.c_str(), &rec) != 0; ++i) {
        ASSERT_LT(i, 100) << "the installer never recorded itself";
        usleep(100000);
    }
    const int32_t installer = rec.pid;
    ASSERT_GT(installer, 0);
    for (int i = 0; p.hold_display && !Exists(kHeld); ++i) {
        ASSERT_LT(i, 900) << "the installer never began its start";
        usleep(100000);
    }

    // The display stop is let go only after the stop returns: a stop that
    // waits for the installer sees it go on once the app manager gives up
    // on that command.
    Program_Result stop = Service("stop");
    Write_File(kGo, "");
    for (int i = 0; Check_Process(installer) == 0; ++i) {
        ASSERT_LT(i, 1200) << "the installer still runs";
        usleep(100000);
    }

    EXPECT_EQ(stop.status, 0) << stop.out;
    EXPECT_NE(stop.out.find("no container is running"), std::string::npos) << stop.out;
    EXPECT_FALSE(Running("box"));
    EXPECT_FALSE(Running("stalled"));
    if (!p.hold_display) {
        // Cancelled as stop-install does.
        EXPECT_NE(stop.out.find("cancelled the install of \"" + name + "\""), std::string::npos) << stop.out;
        EXPECT_EQ(Get_Install_Progress(name.c_str(), &rec), -61);
        EXPECT_FALSE(Exists(std::string(kApp) + "/containers/" + name + "/rootfs"));
    }
}

INSTANTIATE_TEST_SUITE_P(Phases, Stop_During_Install,
                         ::testing::Values(Phase{"Download", "stalled", false}, Phase{"StartWindow", "box", true}),
                         [](const ::testing::TestParamInfo<Phase> &info) { return std::string(info.param.what); });

}  // namespace
