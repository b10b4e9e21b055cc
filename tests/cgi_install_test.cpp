// install, reset, get-progress, stop-install through the real CGI, with a
// loopback image server, real extraction and a real container start.
#include <json-c/json.h>
#include <lxc/lxccontainer.h>
#include <openssl/evp.h>
#include <signal.h>
#include <unistd.h>

#include "fixtures_archive.h"
#include "harness.h"
#include "korvane_linux.h"

using namespace pt;

namespace {

const std::string kNas = "[Network]\nInterfaces = eth0\nDefault_Interface = eth0\n";
const std::string kOk = std::string(kHeader) + "{ \"success\": true }\n";

std::string Err(int code, const char *msg, bool header = true)
{
    return std::string(header ? kHeader : "") + "{ \"success\": false, \"error_code\": " + std::to_string(code) +
           ", \"error_msg\": \"" + msg + "\" }\n";
}


// Serves the busybox image (and its md5 file) at /files/<dir>/box.tar.xz.
void Publish_Image(const std::string &dir, const std::string &marker = "from-image")
{
    std::string folder = std::string(Http_Server::kRoot) + "/" + dir;
    Make_Dirs(folder);
    fx::Write_Archive(folder + "/box.tar.xz", fx::Busybox_Rootfs(marker));
    Write_File(folder + "/box.tar.xz.md5sum", fx::Md5_Hex(Read_File(folder + "/box.tar.xz")) + "  box.tar.xz\n");
}

class Install : public Sandboxed {
protected:
    void SetUp() override
    {
        Sandboxed::SetUp();
        Write_Nas_Conf(kNas);
        Make_Nas_Interface("eth0", false);
        server.reset(new Http_Server());
        Publish_Image("good");
        Write_Catalog({{"box", "Box", server->Url("/files/good/box.tar.xz"), "no"},
                       {"gone", "Gone", server->Url("/files/none/box.tar.xz"), "no"},
                       {"slow", "Slow", server->Url("/stall/good/box.tar.xz"), "no"},
                       {"bare", "Bare", server->Url("/files/good/box.tar.xz"), "no"}});
        for (const char *n : {"box", "gone", "slow"}) {
            Make_Container_Folder(n);
            Write_Settings(n, "eth0", 0, 0, 0, 0);
        }
        cookie = Login();
    }
    void TearDown() override { Stop_All_Container(); }

    // get-progress until its status is one of until (or a bound passes).
    std::string Wait_Status(const char *name, std::initializer_list<const char *> until, int seconds = 90)
    {
        std::string last;
        for (int i = 0; i < seconds * 10; ++i) {
            last = Cgi(std::string("act=get-progress&name=") + name, cookie).out;
            for (const char *u : until)
                if (last.find(std::string("\"status\": \"") + u + "\"") != std::string::npos) return last;
            usleep(100000);
        }
        return last;
    }

    std::unique_ptr<Http_Server> server;
    std::string cookie;
};

}  // namespace

TEST_F(Install, InstallsStartsAndFinishes)
{
    Cgi_Result r = Cgi("act=install&name=box", cookie, "POST");
    // The reply comes at once: the installer does not hold the response open.
    EXPECT_EQ(r.out, kOk);
    EXPECT_EQ(Cgi("act=get-progress&name=box", cookie).out.find("finish"), std::string::npos);
    std::string last = Wait_Status("box", {"finish", "error"});
    EXPECT_EQ(last, std::string(kHeader) + "{ \"success\": true, \"status\": \"finish\" }\n");

    EXPECT_EQ(Read_File(std::string(kApp) + "/containers/box/rootfs/etc/marker"), "from-image");
    EXPECT_TRUE(Exists(std::string(kApp) + "/box/box.tar.xz"));  // kept as the cache
    std::string list = Cgi("act=list-containers", cookie).out;
    EXPECT_NE(list.find("{ \"status\": \"running\", \"name\": \"box\""), std::string::npos) << list;
    EXPECT_EQ(Cgi("act=get-ip&name=box", cookie).out,
              std::string(kHeader) + "{ \"ip\": \"10.172.5.2\", \"success\": true }\n");
    _T_SETTINGS_ *s = nullptr;
    ASSERT_EQ(Read_Container_Conf("box", &s), 0);
    EXPECT_EQ(s->auto_start, 1);
    EXPECT_EQ(s->hdmi, 0);
    EXPECT_STREQ(s->net, "eth0");
    free(s);

    // reset with clear=0 keeps the settings; the cached image is used (no new transfer).
    _T_SETTINGS_ keep{};
    snprintf(keep.net, sizeof keep.net, "eth0");
    keep.vnc_remote = 1;
    keep.share_folder = 1;
    ASSERT_EQ(Set_Container_Conf("box", &keep), 0);
    Write_File(Http_Server::kLog, "");
    EXPECT_EQ(Cgi("act=reset&name=box&clear=0", cookie, "POST").out, kOk);
    EXPECT_NE(Wait_Status("box", {"finish", "error"}).find("finish"), std::string::npos);
    EXPECT_EQ(Read_File(Http_Server::kLog), "");
    s = nullptr;
    ASSERT_EQ(Read_Container_Conf("box", &s), 0);
    EXPECT_EQ(s->vnc_remote, 1);
    EXPECT_EQ(s->share_folder, 1);
    free(s);
}

TEST_F(Install, FailedDownloadIsReportedWithItsCode)
{
    EXPECT_EQ(Cgi("act=install&name=gone", cookie).out, kOk);
    EXPECT_EQ(Wait_Status("gone", {"error", "finish"}),
              std::string(kHeader) + "{ \"success\": true, \"status\": \"error\", \"error_code\": 5601 }\n");
    EXPECT_FALSE(Exists(std::string(kApp) + "/containers/gone/rootfs"));
}

TEST_F(Install, RefusalsBeforeTheFork)
{
    EXPECT_EQ(Cgi("act=install", cookie).out, Err(5303, "name"));
    EXPECT_EQ(Cgi("act=install&name=nope", cookie).out, Err(3202, "name"));
    // No LXC definition at all: reset can't stop it.
    EXPECT_EQ(Cgi("act=reset&name=bare", cookie).out, Err(5401, "Failed to stop the container"));
    // Defined but stopped: reset with clear=0 needs the settings it keeps.
    unlink((std::string(kApp) + "/containers/gone/container.conf").c_str());
    EXPECT_EQ(Cgi("act=reset&name=gone&clear=false", cookie).out, Err(5006, "read conf fail"));
    Write_Settings("gone", "eth0", 0, 0, 0, 0);
    // A live installer recorded for the name blocks a second install.
    _T_PROGRESS_DATA_ rec{};
    rec.status = 0;
    ASSERT_EQ(Set_Install_Progress("box", &rec), 0);  // records this (live) process
    EXPECT_EQ(Cgi("act=install&name=box", cookie).out, Err(5008, "is downloading"));
    // A dead one does not.
    pid_t child = fork();
    if (child == 0) {
        Set_Install_Progress("gone", &rec);
        _exit(0);
    }
    waitpid(child, nullptr, 0);
    EXPECT_EQ(Cgi("act=get-progress&name=gone", cookie).out,
              std::string(kHeader) + "{ \"success\": true, \"status\": \"error\", \"error_code\": 3201 }\n");
    EXPECT_EQ(Cgi("act=install&name=gone", cookie).out, kOk);
    Wait_Status("gone", {"error"});
}

TEST_F(Install, ProgressFigures)
{
    struct Case {
        _T_PROGRESS_DATA_ rec;
        std::string body;
    } cases[] = {
        {{0, 0, 0, 0, 0, -1, 0, 0, 0}, "{ \"success\": true, \"progress\": 0.0, \"estimated_time\": -1, \"status\": \"download\" }"},
        {{0, 0, 0, 0, 0, 30, 0, 250, 1000}, "{ \"success\": true, \"progress\": 0.25, \"estimated_time\": 30, \"status\": \"download\" }"},
        {{1, 0, 0, 0, time(nullptr) - 500, 0, 0, 0, 0}, "{ \"success\": true, \"progress\": 0.7, \"status\": \"install\" }"},
        {{2, 0, 0, 0, 0, 0, 0, 0, 0}, "{ \"success\": true, \"progress\": 1.0, \"status\": \"install\" }"},
        {{3, 0, 0, 0, 0, 0, 0, 0, 0}, "{ \"success\": true, \"status\": \"finish\" }"},
        {{-1, 0, 5043, 0, 0, 0, 0, 0, 0}, "{ \"success\": true, \"status\": \"error\", \"error_code\": 5043 }"},
    };
    for (auto &c : cases) {
        ASSERT_EQ(Set_Install_Progress("box", &c.rec), 0);
        EXPECT_EQ(Cgi("act=get-progress&name=box", cookie).out, std::string(kHeader) + c.body + "\n");
    }
    EXPECT_EQ(Cgi("act=get-progress&name=slow", cookie).out, Err(5006, "get status fail"));
}

TEST_F(Install, StopInstallCancelsARunningInstaller)
{
    EXPECT_EQ(Cgi("act=stop-install&name=slow", cookie).out, Err(3202, "remove"));
    EXPECT_EQ(Cgi("act=install&name=slow", cookie).out, kOk);
    Wait_Status("slow", {"download"});
    int32_t pid = 0;
    {
        _T_PROGRESS_DATA_ rec{};
        ASSERT_EQ(Get_Install_Progress("slow", &rec), 0);
        pid = rec.pid;
    }
    ASSERT_GT(pid, 0);
    EXPECT_EQ(Cgi("act=stop-install&name=slow&remove=1", cookie).out, kOk);
    for (int i = 0; i < 50 && kill(pid, 0) == 0; ++i) usleep(100000);
    EXPECT_NE(kill(pid, 0), 0);
    EXPECT_EQ(Cgi("act=get-progress&name=slow", cookie).out, Err(5006, "get status fail"));
    EXPECT_FALSE(Exists(std::string(kApp) + "/slow/slow.tar.xz"));
    // The lock died with the installer: a new install is taken at once.
    EXPECT_EQ(Cgi("act=install&name=box", cookie).out, kOk);
    Wait_Status("box", {"finish", "error"});
}
