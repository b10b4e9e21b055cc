// install, reset, get-progress, stop-install through the real CGI, with a
// loopback image server, real extraction and a real container start.
#include <errno.h>
#include <fcntl.h>
#include <json-c/json.h>
#include <lxc/lxccontainer.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "app_manager.h"
#include "file_lock.h"
#include "fixtures_archive.h"
#include "harness.h"
#include "korvane_linux.h"

using namespace pt;

namespace {

const std::string kNas = "[Network]\nInterfaces = eth0\nDefault_Interface = eth0\n";
const std::string kProgress = std::string(kApp) + "/etc/download.json";
// The display app's stop command signals kHeld, then holds on until kGo.
const std::string kHeld = "/tmp/pellucor-test/display-held";
const std::string kGo = "/tmp/pellucor-test/display-go";


// Serves the busybox image (and its md5 file) at /files/<dir>/box.tar.xz.
void Publish_Image(const std::string &dir, const std::string &marker = "from-image")
{
    fx::Publish_Image(dir, "box.tar.xz", fx::Busybox_Rootfs(marker));
}

// The NAS's display app, whose stop command keeps an installer in its start
// window (the display handover) until the test lets it go.
void Hold_Display_Stop()
{
    const std::string stop = "/tmp/pellucor-test/xorg-stop";
    Write_File(stop, "#!/bin/sh\n: > " + kHeld + "\nwhile [ ! -e " + kGo + " ]; do sleep 0.05; done\n", 0755);
    Write_Nas_Conf(kNas + "[App:xorg]\nStop = " + stop + "\nEnabled = yes\n");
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

    std::string Wait_Status(const char *name, std::initializer_list<const char *> until, int seconds = 90)
    {
        return Wait_Progress(cookie, name, until, seconds);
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

// A reset that keeps the settings keeps the latest ones: a set-settings
// saved while the reset ran (here while its image comes in) is not undone,
// and the owner's unticked boot mark stays unticked.
TEST_F(Install, ResetKeepsWhatASetSettingsSavedMeanwhile)
{
    Write_Catalog({{"held", "Held", server->Url("/x/gate/good/box.tar.xz"), "no"}});
    Make_Container_Folder("held");
    Write_Settings("held", "eth0", 0, 0, 0, 0);
    Write_File(Http_Server::kLog, "");
    EXPECT_EQ(Cgi("act=reset&name=held&clear=0", cookie, "POST").out, kOk);
    // The installer waits for the image now.
    for (int i = 0; Read_File(Http_Server::kLog).find("/x/gate/good/box.tar.xz\n") == std::string::npos; ++i) {
        ASSERT_LT(i, 600) << "the image was never asked for";
        usleep(50000);
    }
    EXPECT_EQ(Cgi("act=set-settings&name=held&remote=1&share_folder=1&autostart=0", cookie).out, kOk);
    Write_File(std::string(Http_Server::kRoot) + "/good/box.tar.xz.go", "");
    EXPECT_NE(Wait_Status("held", {"finish", "error"}).find("finish"), std::string::npos);
    _T_SETTINGS_ *s = nullptr;
    ASSERT_EQ(Read_Container_Conf("held", &s), 0);
    EXPECT_EQ(s->vnc_remote, 1);
    EXPECT_EQ(s->share_folder, 1);
    EXPECT_EQ(s->auto_start, 0);
    EXPECT_STREQ(s->net, "eth0");
    free(s);
    EXPECT_EQ(Read_File(std::string(kApp) + "/containers/held/rootfs/etc/marker"), "from-image");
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
        {{0, 0, 0, 0, 0, -1, 0, 0, 0},
         "{ \"success\": true, \"progress\": 0.0, \"estimated_time\": -1, \"status\": \"download\" }"},
        {{0, 0, 0, 0, 0, 30, 0, 250, 1000},
         "{ \"success\": true, \"progress\": 0.25, \"estimated_time\": 30, \"status\": \"download\" }"},
        {{1, 0, 0, 0, time(nullptr) - 500, 0, 0, 0, 0},
         "{ \"success\": true, \"progress\": 0.7, \"status\": \"install\" }"},
        // The clock set back since the unpacking began, and stored times at
        // either end of their range: the estimate stays within 0..0.7.
        {{1, 0, 0, 0, time(nullptr) + 500, 0, 0, 0, 0},
         "{ \"success\": true, \"progress\": 0.0, \"status\": \"install\" }"},
        {{1, 0, 0, 0, INT64_MAX, 0, 0, 0, 0}, "{ \"success\": true, \"progress\": 0.0, \"status\": \"install\" }"},
        {{1, 0, 0, 0, INT64_MIN, 0, 0, 0, 0}, "{ \"success\": true, \"progress\": 0.7, \"status\": \"install\" }"},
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

TEST_F(Install, StopInstallInTheStartWindowChangesNothing)
{
    Hold_Display_Stop();
    ASSERT_EQ(Cgi("act=install&name=box", cookie, "POST").out, kOk);
    for (int i = 0; !Exists(kHeld); ++i) {
        ASSERT_LT(i, 900) << "the installer never began its start";
        usleep(100000);
    }
    const std::string refusal = Err(5401, "can't stop install progress while lxc is starting!");
    const std::string reply = Cgi("act=stop-install&name=box&remove=1", cookie).out;
    Write_File(kGo, "");
    EXPECT_EQ(reply, refusal);
    if (reply == refusal) {
        EXPECT_EQ(Wait_Status("box", {"finish", "error"}),
                  std::string(kHeader) + "{ \"success\": true, \"status\": \"finish\" }\n");
    }
    // The installer went on: its container runs on its files, the image
    // stays and the display apps came back.
    EXPECT_EQ(Read_File(std::string(kApp) + "/containers/box/rootfs/etc/marker"), "from-image");
    EXPECT_NE(Cgi("act=list-containers", cookie).out.find("{ \"status\": \"running\", \"name\": \"box\""),
              std::string::npos);
    EXPECT_TRUE(Exists(std::string(kApp) + "/box/box.tar.xz"));
    EXPECT_EQ(App_Status_Get("xorg"), 1);
}

// With the progress file on a full disk, an install or reset that can't
// clear the last install's entry or record its own answers with an error,
// and no installer runs on.
TEST_F(Install, UnrecordableInstallIsAnErrorReply)
{
    const std::string etc = std::string(kApp) + "/etc";
    const std::string catalog = Read_File(etc + "/containers.conf");
    struct Case {
        const char *what;
        const char *act;
        int earlier_status;  // of the entry before the request; -2 for none
    } cases[] = {
        {"reset after a finished install", "reset", 3},
        {"install after a failed one", "install", -1},
        {"first install", "install", -2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(mount("tmpfs", etc.c_str(), "tmpfs", 0, "size=64k,mode=0755"), 0);
        Write_File(etc + "/containers.conf", catalog);
        if (c.earlier_status != -2) {
            pid_t writer = fork();
            if (writer == 0) {
                _T_PROGRESS_DATA_ rec{};
                rec.status = c.earlier_status;
                rec.error_code = c.earlier_status == -1 ? 5601 : 0;
                _exit(Set_Install_Progress("box", &rec) == 0 ? 0 : 1);
            }
            int status = 0;
            ASSERT_EQ(waitpid(writer, &status, 0), writer);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        const std::string before = Read_File(kProgress);
        int fd = open((etc + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        const std::string block(4096, 'f');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        EXPECT_EQ(errno, ENOSPC);
        close(fd);

        EXPECT_EQ(Cgi(std::string("act=") + c.act + "&name=box", cookie, "POST").out, Err(5401, "fork process fail!"));

        EXPECT_EQ(Read_File(kProgress), before);
        for (int i = 0; !Lock_Free(kProgress); ++i) {
            ASSERT_LT(i, 100) << "an installer still holds the progress file";
            usleep(100000);
        }
        ASSERT_EQ(umount(etc.c_str()), 0);
    }
}

// The request hands the progress-file lock to the installer: it stays held
// for as long as the installer works, not only until the reply.
TEST_F(Install, InstallerKeepsTheLockWhileItWorks)
{
    ASSERT_TRUE(Lock_Free(kProgress));
    ASSERT_EQ(Cgi("act=install&name=slow", cookie).out, kOk);
    ASSERT_NE(Wait_Status("slow", {"download"}).find("download"), std::string::npos);
    // The stalled transfer keeps the installer in its download.
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(Lock_Free(kProgress)) << "look " << i;
        usleep(200000);
    }
    EXPECT_EQ(Cgi("act=stop-install&name=slow&remove=1", cookie).out, kOk);
    for (int i = 0; !Lock_Free(kProgress); ++i) {
        ASSERT_LT(i, 100) << "the cancelled installer still holds the lock";
        usleep(100000);
    }
}

// Each way a download can fail, through the CGI, and the code get-progress
// then reports for it.
TEST_F(Install, DownloadFailuresAndTheirCodes)
{
    const std::string www = Http_Server::kRoot;
    Publish_Image("nosum");
    unlink((www + "/nosum/box.tar.xz.md5sum").c_str());
    Publish_Image("badsum");
    Write_File(www + "/badsum/box.tar.xz.md5sum", std::string(32, '0') + "  box.tar.xz\n");
    struct Case {
        const char *name;
        std::string url;
        int code;
    } cases[] = {
        {"missing", server->Url("/files/none/box.tar.xz"), 5601},
        {"nosum", server->Url("/files/nosum/box.tar.xz"), 5601},
        {"badsum", server->Url("/files/badsum/box.tar.xz"), 6202},
        {"localsum", "path:" + www + "/badsum/box.tar.xz", 6202},
        {"cut", server->Url("/truncated/good/box.tar.xz"), 5616},
        {"refused", "http://127.0.0.1:1/box.tar.xz", 5616},
        {"scheme", "ftp://127.0.0.1/box.tar.xz", 5616},
    };
    std::vector<Entry> catalog;
    for (const Case &c : cases) catalog.push_back({c.name, c.name, c.url, "no"});
    Write_Catalog(catalog);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Write_Settings(c.name, "eth0", 0, 0, 0, 0);
        ASSERT_EQ(Cgi(std::string("act=install&name=") + c.name, cookie).out, kOk);
        EXPECT_EQ(Wait_Status(c.name, {"error", "finish"}),
                  std::string(kHeader) +
                      "{ \"success\": true, \"status\": \"error\", \"error_code\": " + std::to_string(c.code) + " }\n");
        EXPECT_FALSE(Exists(std::string(kApp) + "/containers/" + c.name + "/rootfs"));
    }
}

// A failed install says why: get-progress keeps its code, get-install-detail
// gives the reason the installer kept, and the system log has one line that
// names the container, the step and the code.
TEST_F(Install, FailedInstallsSayWhy)
{
    const std::string www = Http_Server::kRoot;
    Publish_Image("badsum");
    Write_File(www + "/badsum/box.tar.xz.md5sum", std::string(32, '0') + "  box.tar.xz\n");
    // Cut short, with a checksum that matches the cut bytes: it gets as far as unpacking.
    Publish_Image("torn");
    const std::string whole = Read_File(www + "/torn/box.tar.xz");
    const std::string torn = whole.substr(0, whole.size() / 2);
    Write_File(www + "/torn/box.tar.xz", torn);
    Write_File(www + "/torn/box.tar.xz.md5sum", fx::Md5_Hex(torn) + "  box.tar.xz\n");
    struct Case {
        const char *name;
        std::string url;
        int code;
        const char *step, *cause;
    } cases[] = {
        {"missing", server->Url("/files/none/box.tar.xz"), 5601, "download", "did not offer"},
        {"badsum", server->Url("/files/badsum/box.tar.xz"), 6202, "download", "checksum"},
        {"cut", server->Url("/truncated/good/box.tar.xz"), 5616, "download", "broke off"},
        {"torn", server->Url("/files/torn/box.tar.xz"), 5401, "unpack", "unpacking"},
    };
    std::vector<Entry> catalog;
    for (const Case &c : cases) catalog.push_back({c.name, c.name, c.url, "no"});
    Write_Catalog(catalog);
    System_Log log;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Make_Container_Folder(c.name);
        Write_Settings(c.name, "eth0", 0, 0, 0, 0);
        ASSERT_EQ(Cgi(std::string("act=install&name=") + c.name, cookie).out, kOk);
        EXPECT_EQ(Wait_Status(c.name, {"error", "finish"}),
                  std::string(kHeader) +
                      "{ \"success\": true, \"status\": \"error\", \"error_code\": " + std::to_string(c.code) + " }\n");

        const std::string out = Cgi(std::string("act=get-install-detail&name=") + c.name, cookie).out;
        ASSERT_EQ(out.compare(0, strlen(kHeader), kHeader), 0) << out;
        json_object *reply = json_tokener_parse(out.c_str() + strlen(kHeader));
        ASSERT_NE(reply, nullptr) << out;
        json_object *reason_obj = nullptr;
        ASSERT_TRUE(json_object_object_get_ex(reply, "reason", &reason_obj)) << out;
        const std::string reason = json_object_get_string(reason_obj);
        json_object_put(reply);
        EXPECT_EQ(reason.rfind(std::string(c.step) + ": ", 0), 0u) << reason;
        EXPECT_NE(reason.find(c.cause), std::string::npos) << reason;

        // The lines about this container's install.
        std::vector<std::string> lines;
        const std::string taken = log.Take();
        for (size_t at = 0, end; at < taken.size(); at = end + 1) {
            end = taken.find('\n', at);
            if (end == std::string::npos) end = taken.size();
            std::string line = taken.substr(at, end - at);
            if (line.find(std::string("install ") + c.name + ": ") != std::string::npos) lines.push_back(line);
        }
        ASSERT_EQ(lines.size(), 1u) << taken;
        EXPECT_NE(lines[0].find(std::string(c.step) + " failed with code " + std::to_string(c.code)), std::string::npos)
            << lines[0];
        EXPECT_NE(lines[0].find(reason), std::string::npos) << lines[0];
        EXPECT_EQ(atoi(lines[0].c_str() + 1) & 7, LOG_ERR) << lines[0];  // "<PRI>..."
        EXPECT_FALSE(Exists(std::string(kApp) + "/containers/" + c.name + "/rootfs/bin"));
    }
}

// A failed unpack is put down to space only when it ran out of space: on a
// volume with little free, a torn image is 5401, a tree that does not fit 5043.
TEST_F(Install, UnpackFailsForSpaceOnlyWhenSpaceRanOut)
{
    const std::string www = Http_Server::kRoot;
    Publish_Image("torn");
    const std::string whole = Read_File(www + "/torn/box.tar.xz");
    const std::string torn = whole.substr(0, whole.size() / 2);
    Write_File(www + "/torn/box.tar.xz", torn);
    Write_File(www + "/torn/box.tar.xz.md5sum", fx::Md5_Hex(torn) + "  box.tar.xz\n");
    // Compresses to a few kilobytes, unpacks to more than the volume holds.
    std::vector<fx::Item> big = fx::Busybox_Rootfs();
    big.push_back({fx::Kind::File, "rootfs/zeros", std::string(48 << 20, '\0')});
    fx::Publish_Image("big", "box.tar.xz", big);

    ASSERT_EQ(mount("tmpfs", kApp, "tmpfs", 0, "size=40m,mode=0755"), 0);
    Make_Dirs(std::string(kApp) + "/etc/default");
    Make_Dirs(std::string(kApp) + "/containers");
    struct Case {
        const char *name, *dir;
        int code;
        const char *cause;
    } cases[] = {
        {"torn", "torn", 5401, "unpacking the image failed"},
        {"full", "big", 5043, "unpacking the image ran out of space"},
    };
    std::vector<Entry> catalog;
    for (const Case &c : cases)
        catalog.push_back({c.name, c.name, server->Url(std::string("/files/") + c.dir + "/box.tar.xz"), "no"});
    Write_Catalog(catalog);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Make_Container_Folder(c.name);
        Write_Settings(c.name, "eth0", 0, 0, 0, 0);
        ASSERT_EQ(Cgi(std::string("act=install&name=") + c.name, cookie).out, kOk);
        EXPECT_EQ(Wait_Status(c.name, {"error", "finish"}),
                  std::string(kHeader) +
                      "{ \"success\": true, \"status\": \"error\", \"error_code\": " + std::to_string(c.code) + " }\n");
        const std::string detail = Cgi(std::string("act=get-install-detail&name=") + c.name, cookie).out;
        EXPECT_NE(detail.find(std::string("\"unpack: ") + c.cause), std::string::npos) << detail;
        struct statvfs vfs {};
        ASSERT_EQ(statvfs(kApp, &vfs), 0);
        EXPECT_LE(static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize, 4294967295u) << "little free space";
    }
}

// get-install-detail refuses as the other actions do, and answers without a
// reason when the entry keeps none.
TEST_F(Install, InstallDetailRefusals)
{
    _T_PROGRESS_DATA_ rec{};
    rec.status = 3;
    ASSERT_EQ(Set_Install_Progress("box", &rec), 0);
    struct Case {
        const char *params;
        std::string cookie;
        std::string reply;
    } cases[] = {
        {"act=get-install-detail", cookie, Err(5303, "name")},
        {"act=get-install-detail&name=nope", cookie, Err(3202, "name")},
        {"act=get-install-detail&name=gone", cookie, Err(5006, "get status fail")},
        {"act=get-install-detail&name=box", "", "{ \"success\": false, \"error_code\": 5000 }\n"},
        {"act=get-install-detail&name=box", cookie,
         std::string(kHeader) + "{ \"success\": true, \"starting\": true }\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.params);
        EXPECT_EQ(Cgi(c.params, c.cookie).out, c.reply);
    }
}

// What get-install-detail tells of the unpack: the share of the image read,
// the time left at the measured rate, and the installer's move on to the
// start. Entries as the installer (this process, alive) leaves them; times
// ahead of the clock count as no time passed since the figures.
TEST_F(Install, InstallDetailFigures)
{
    const int64_t ahead = time(nullptr) + 1000;
    const std::string me = std::to_string(getpid());
    auto figures = [&](int64_t done, int64_t total, int64_t at) {
        return ", \"unpack_done\": " + std::to_string(done) + ", \"unpack_total\": " + std::to_string(total) +
               ", \"unpack_time\": " + std::to_string(at);
    };
    struct Case {
        const char *what;
        std::string entry;  // the members after "pid"
        std::string reply;
    } cases[] = {
        {"downloading: the bytes of the image come with its size",
         ", \"status\": 0, \"download_now\": 400.0, \"download_total\": 1000.0",
         "{ \"success\": true, \"downloaded\": 400, \"image_size\": 1000 }"},
        {"downloading, the size not said yet", ", \"status\": 0, \"download_now\": 400.0, \"download_total\": 0.0",
         "{ \"success\": true }"},
        {"unpacking, not measured yet", ", \"status\": 1, \"start_time\": " + std::to_string(ahead),
         "{ \"success\": true }"},
        {"measured: 250 of 1000 bytes in 10 s",
         ", \"status\": 1, \"start_time\": " + std::to_string(ahead) + figures(250, 1000, ahead + 10),
         "{ \"success\": true, \"unpacked\": 0.25, \"time_left\": 30 }"},
        {"figures of the unpack's first second: no rate",
         ", \"status\": 1, \"start_time\": " + std::to_string(ahead) + figures(250, 1000, ahead),
         "{ \"success\": true, \"unpacked\": 0.25 }"},
        {"nothing read yet: no rate",
         ", \"status\": 1, \"start_time\": " + std::to_string(ahead) + figures(0, 1000, ahead + 4),
         "{ \"success\": true, \"unpacked\": 0.0 }"},
        {"a count past the size",
         ", \"status\": 1, \"start_time\": " + std::to_string(ahead) + figures(2000, 1000, ahead + 4),
         "{ \"success\": true, \"unpacked\": 1.0, \"time_left\": 0 }"},
        {"starting mark", ", \"status\": 1, \"start_time\": 5, \"starting\": 1" + figures(900, 1000, 9),
         "{ \"success\": true, \"unpacked\": 1.0, \"starting\": true }"},
        {"started", ", \"status\": 2", "{ \"success\": true, \"starting\": true }"},
        {"finished", ", \"status\": 3" + figures(900, 1000, 9),
         "{ \"success\": true, \"unpacked\": 1.0, \"starting\": true }"},
        {"failed in the unpack", ", \"status\": -1, \"error_code\": 5043, \"start_time\": 5" + figures(400, 1000, 9),
         "{ \"success\": true, \"unpacked\": 0.4 }"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Write_File(kProgress, "{ \"box\": { \"pid\": " + me + c.entry + " } }");
        EXPECT_EQ(Cgi("act=get-install-detail&name=box", cookie).out, std::string(kHeader) + c.reply + "\n");
    }
}

namespace {

// A cpu cgroup (v1) that lets its processes have 5% of one CPU: an unpack
// in it takes seconds, long enough to be watched.
class Slow_Cpu {
public:
    Slow_Cpu()
    {
        Make_Dirs(kRoot);
        if (mount("cgroup", kRoot, "cgroup", 0, "cpu") != 0) return;
        Make_Dirs(group_);
        Write_File(group_ + "/cpu.cfs_period_us", "100000");
        Write_File(group_ + "/cpu.cfs_quota_us", "1000");
        ready_ = true;
    }
    ~Slow_Cpu()
    {
        if (!ready_) return;
        rmdir(group_.c_str());
        umount2(kRoot, MNT_DETACH);
    }
    bool Ready() const { return ready_; }
    void Enter(pid_t pid) { Write_File(group_ + "/cgroup.procs", std::to_string(pid)); }
    void Leave(pid_t pid) { Write_File(std::string(kRoot) + "/cgroup.procs", std::to_string(pid)); }

private:
    static constexpr const char *kRoot = "/tmp/pellucor-test/cpu";
    std::string group_ = std::string(kRoot) + "/slow-" + std::to_string(getpid());
    bool ready_ = false;
};


// Bytes no compressor can shrink.
std::string Noise(size_t size, uint64_t seed)
{
    std::string out(size, '\0');
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i + 8 <= size; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        memcpy(&out[i], &x, 8);
    }
    return out;
}

}  // namespace

// A real install of a 50 MB image, its unpack held to a slow pace: each
// rewrite of the progress file while it unpacks brings figures of its own,
// two whole seconds or more after the last, counting up to the image's size;
// get-install-detail tells a share between 0 and 1, then the start.
TEST_F(Install, UnpackProgressIsMeasured)
{
    Slow_Cpu slow;
    if (!slow.Ready()) GTEST_SKIP() << "no cpu cgroup to slow the unpack down";
    const std::string image = "/tmp/pellucor-test/big/box.tar.xz";
    Make_Dirs("/tmp/pellucor-test/big");
    std::vector<fx::Item> items = fx::Busybox_Rootfs("big");
    for (int i = 0; i < 5; ++i)
        items.push_back({fx::Kind::File, "rootfs/data/" + std::to_string(i), Noise(10 << 20, i + 1)});
    fx::Write_Archive(image, items, fx::Pack::Xz_Blocks);
    Write_File(image + ".md5sum", fx::Md5_Hex(Read_File(image)) + "  box.tar.xz\n");
    const int64_t size = static_cast<int64_t>(Lstat(image).st_size);
    Write_Catalog({{"big", "Big", "path:" + image, "no"}});
    Make_Container_Folder("big");
    Write_Settings("big", "eth0", 0, 0, 0, 0);

    int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, (std::string(kApp) + "/etc").c_str(), IN_MOVED_TO | IN_CLOSE_WRITE), 0);
    ASSERT_EQ(Cgi("act=install&name=big", cookie, "POST").out, kOk);
    const pid_t installer = atoi(Progress_Member("big", "pid").c_str());
    ASSERT_GT(installer, 0);
    slow.Enter(installer);

    std::vector<int64_t> times, done;  // of each rewrite during the unpack
    int rewrites = 0;                  // rewrites of the file during the unpack
    std::vector<double> shares;
    bool starting = false;
    // Each rewrite is read as it comes, and the request asked right after
    // it, in the two seconds before the next can come.
    for (int i = 0; i < 1800 && !starting; ++i) {
        pollfd ready{watch, POLLIN, 0};
        if (poll(&ready, 1, 100) <= 0) continue;
        char events[4096];
        bool rewritten = false;
        for (ssize_t n; (n = read(watch, events, sizeof events)) > 0;)
            for (char *p = events; p < events + n;
                 p += sizeof(inotify_event) + reinterpret_cast<inotify_event *>(p)->len) {
                auto *e = reinterpret_cast<inotify_event *>(p);
                if (e->len && strcmp(e->name, "download.json") == 0) rewritten = true;
            }
        if (!rewritten) continue;
        const std::string status = Progress_Member("big", "status");
        const std::string at = Progress_Member("big", "unpack_time");
        if (status == "1" && !at.empty() && Progress_Member("big", "starting").empty()) {
            ++rewrites;
            if (times.empty() || times.back() != atoll(at.c_str())) {
                times.push_back(atoll(at.c_str()));
                done.push_back(atoll(Progress_Member("big", "unpack_done").c_str()));
            }
            EXPECT_EQ(Progress_Member("big", "unpack_total"), std::to_string(size));
        }
        const std::string detail = Cgi("act=get-install-detail&name=big", cookie).out;
        if (detail.find("\"starting\": true") != std::string::npos) starting = true;
        size_t u = detail.find("\"unpacked\": ");
        if (!starting && u != std::string::npos) shares.push_back(atof(detail.c_str() + u + 12));
        if (status == "-1") break;
    }
    slow.Leave(installer);
    close(watch);
    EXPECT_TRUE(starting);
    EXPECT_NE(Wait_Status("big", {"finish", "error"}).find("finish"), std::string::npos);

    // Each rewrite during the unpack carried new figures, and the figures rose.
    EXPECT_EQ(rewrites, static_cast<int>(times.size()));
    ASSERT_GE(times.size(), 2u) << "the unpack was not watched long enough";
    const int64_t start = atoll(Progress_Member("big", "start_time").c_str());
    EXPECT_GE(times[0], start + 2);
    for (size_t i = 1; i < times.size(); ++i) {
        EXPECT_GE(times[i], times[i - 1] + 2) << i;
        EXPECT_GT(done[i], done[i - 1]) << i;
    }
    EXPECT_LE(done.back(), size);
    ASSERT_FALSE(shares.empty());
    for (double s : shares) {
        EXPECT_GE(s, 0.0);
        EXPECT_LE(s, 1.0);
    }
    EXPECT_LT(shares.front(), 1.0);
    EXPECT_EQ(Read_File(std::string(kApp) + "/containers/big/rootfs/etc/marker"), "big");
}
