// remove-container and get-usage through the real CGI, with a loopback image
// server, real installs and real busybox containers.
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "fixtures_archive.h"
#include "harness.h"
#include "korvane_linux.h"
#include "session_store.h"

using namespace pt;

namespace {

const std::string kNas = "[Network]\nInterfaces = eth0\nDefault_Interface = eth0\n";
const std::string kContainers = std::string(kApp) + "/containers/";
// Beside the containers on the same file system, as another container's files would be.
const std::string kOutside = std::string(kApp) + "/outside";
// The files of a container that are its settings, not its installed system.
const char *const kKept[] = {"container.conf", "config", "net", "share", "idmap"};

// Bytes allocated to a tree as du counts them: each inode once, links not
// followed, one file system.
uint64_t Du(const std::string &path) { return std::stoull(Capture({"du", "-s", "-x", "-B1", path})); }

uint64_t Allocated(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512u : 0;
}

uint64_t Free_Bytes()
{
    struct statvfs vfs;
    EXPECT_EQ(statvfs(kApp, &vfs), 0);
    return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

// Everything under the app folder with its kind, size and content digest:
// what a refused request must leave as it found it.
std::string Snapshot()
{
    return Capture({"find", kApp, "-printf", "%p %y %s %l\\n"}) +
           Capture({"sh", "-c", std::string("find ") + kApp + " -type f -print0 | sort -z | xargs -0r md5sum"});
}

std::string Body(const std::string &json) { return std::string(kHeader) + json + "\n"; }

std::string Sized(const std::string &name, uint64_t bytes)
{
    return "{ \"name\": \"" + name + "\", \"size\": " + std::to_string(bytes) + " }";
}

class Usage : public Sandboxed {
protected:
    void SetUp() override
    {
        Sandboxed::SetUp();
        Write_Nas_Conf(kNas);
        Make_Nas_Interface("eth0", false);
        server.reset(new Http_Server());
        fx::Publish_Image("good", "box.tar.xz", fx::Busybox_Rootfs("from-image"));
        Make_Dirs(kOutside);
        Write_Catalog({{"box", "Box", server->Url("/files/good/box.tar.xz"), "no"},
                       {"bare", "Bare", server->Url("/files/good/box.tar.xz"), "no"}});
        for (const char *n : {"box", "bare"}) {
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

    void Install_Box()
    {
        ASSERT_EQ(Cgi("act=install&name=box", cookie, "POST").out, kOk);
        ASSERT_NE(Wait_Status("box", {"finish", "error"}).find("finish"), std::string::npos);
    }

    std::unique_ptr<Http_Server> server;
    std::string cookie;
};

}  // namespace

TEST_F(Usage, RemoveFreesTheSpaceAndInstallPutsItBack)
{
    Install_Box();
    const std::string dir = kContainers + "box", rootfs = dir + "/rootfs";
    const std::string image = std::string(kApp) + "/box/box.tar.xz", md5 = image + ".md5sum";
    ASSERT_TRUE(Running("box"));
    // The installer kept the size of what it installed.
    EXPECT_EQ(Read_File(dir + "/usage"), std::to_string(Du(rootfs)) + " " + std::to_string(Inode(rootfs)) + "\n");
    std::map<std::string, std::string> kept;
    for (const char *f : kKept) kept[f] = Read_File(dir + "/" + f);
    const std::string catalog = Read_File(std::string(kApp) + "/etc/containers.conf");
    // What a broken-off download of an earlier try left to resume goes too.
    const std::string partial = image + ".partial", resume = partial + ".resume";
    Write_File(partial, std::string(100000, 'p'));
    Write_File(resume, "http://127.0.0.1/box.tar.xz\n\"v1\"\n");
    const uint64_t freed = Du(rootfs) + Allocated(image) + Allocated(md5) + Allocated(partial) + Allocated(resume);
    ASSERT_GT(Allocated(image), 0u);

    EXPECT_EQ(Cgi("act=remove-container&name=box", cookie, "POST").out,
              Body("{ \"success\": true, \"freed\": " + std::to_string(freed) + " }"));
    EXPECT_FALSE(Running("box"));
    for (const std::string &gone : {rootfs, dir + "/.unpack", dir + "/usage", image, md5, partial, resume})
        EXPECT_FALSE(Exists(gone)) << gone;
    // The start-at-boot mark goes with the installed system; nothing else changes.
    ASSERT_NE(kept["container.conf"].find("AUTO_START=1\n"), std::string::npos);
    kept["container.conf"].replace(kept["container.conf"].find("AUTO_START=1\n"), 13, "AUTO_START=0\n");
    for (const char *f : kKept) EXPECT_EQ(Read_File(dir + "/" + f), kept[f]) << f;
    EXPECT_EQ(Read_File(std::string(kApp) + "/etc/containers.conf"), catalog);
    EXPECT_NE(Cgi("act=list-containers", cookie).out.find("{ \"status\": \"uninstall\", \"name\": \"box\""),
              std::string::npos);
    // Nothing left to remove.
    EXPECT_EQ(Cgi("act=remove-container&name=box", cookie).out, Err(5005, "container not exist"));

    // Install works again: the image is fetched anew and the container runs.
    Write_File(Http_Server::kLog, "");
    Install_Box();
    EXPECT_NE(Read_File(Http_Server::kLog).find("/files/good/box.tar.xz"), std::string::npos);
    EXPECT_EQ(Read_File(rootfs + "/etc/marker"), "from-image");
    EXPECT_TRUE(Running("box"));
    EXPECT_EQ(Read_File(dir + "/usage"), std::to_string(Du(rootfs)) + " " + std::to_string(Inode(rootfs)) + "\n");

    // A reset measures what it put in place.
    Write_File(dir + "/usage", "1 " + std::to_string(Inode(rootfs)) + "\n");
    ASSERT_EQ(Cgi("act=reset&name=box", cookie, "POST").out, kOk);
    ASSERT_NE(Wait_Status("box", {"finish", "error"}).find("finish"), std::string::npos);
    EXPECT_EQ(Read_File(dir + "/usage"), std::to_string(Du(rootfs)) + " " + std::to_string(Inode(rootfs)) + "\n");
}

TEST_F(Usage, RefusalsLeaveEverythingAsItWas)
{
    Make_Busybox_Container("box");
    Write_Settings("box", "eth0", 0, 0, 0, 0);
    Make_Dirs(std::string(kApp) + "/box");
    Write_File(std::string(kApp) + "/box/box.tar.xz", "image");
    Write_File(std::string(kApp) + "/box/box.tar.xz.md5sum", "sum");
    ASSERT_EQ(Start_Container("box", 2), 0);

    struct Case {
        const char *what;
        std::string query, session, reply;
        bool installer;  // a live installer recorded for box
    } cases[] = {
        {"no session", "act=remove-container&name=box", "", "{ \"success\": false, \"error_code\": 5000 }\n", false},
        {"no name", "act=remove-container", cookie, Err(5303, "name"), false},
        {"outside the catalog", "act=remove-container&name=nope", cookie, Err(3202, "name"), false},
        {"a path for a name", "act=remove-container&name=../containers/box", cookie, Err(3202, "name"), false},
        {"not installed", "act=remove-container&name=bare", cookie, Err(5005, "container not exist"), false},
        {"installer running", "act=remove-container&name=box", cookie, Err(5008, "is downloading"), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.installer) {
            _T_PROGRESS_DATA_ rec{};
            ASSERT_EQ(Set_Install_Progress("box", &rec), 0);  // records this (live) process
        }
        const std::string before = Snapshot();
        EXPECT_EQ(Cgi(c.query, c.session, "POST").out, c.reply);
        EXPECT_EQ(Snapshot(), before);
        EXPECT_TRUE(Running("box"));
        if (c.installer) {
            ASSERT_EQ(Clean_Install_Progress("box"), 0);
        }
    }
}

TEST_F(Usage, RemovesARootFilesystemLxcDoesNotKnow)
{
    const std::string dir = kContainers + "bare";
    Make_Dirs(dir + "/rootfs/etc");
    Write_File(dir + "/rootfs/etc/data", std::string(100000, 'd'));
    ASSERT_EQ(unlink((dir + "/config").c_str()), 0);
    const uint64_t freed = Du(dir + "/rootfs");
    EXPECT_EQ(Cgi("act=remove-container&name=bare", cookie).out,
              Body("{ \"success\": true, \"freed\": " + std::to_string(freed) + " }"));
    EXPECT_FALSE(Exists(dir + "/rootfs"));
    EXPECT_TRUE(Exists(dir + "/container.conf"));
}

TEST_F(Usage, RemoveWaitsForAnInstallInProgress)
{
    Make_Busybox_Container("box");
    Write_Settings("box", "eth0", 0, 0, 0, 0);
    char token[33], csrf[33];
    ASSERT_EQ(Session_Create_With_Csrf("admin", "pellucor", 3600, token, csrf), 0);
    pid_t holder = Hold_Lock_Elsewhere(std::string(kApp).append("/etc/download.json").c_str());
    ASSERT_GT(holder, 0);
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    pid_t request =
        Start_Cgi("act=remove-container&name=box", std::string(SESSION_COOKIE_NAME "=") + token, csrf, out[1], -1);
    close(out[1]);
    // Blocked on the install's lock: the kernel lists it as a waiter.
    auto waiting_for_lock = [&] {
        std::istringstream locks(Read_File("/proc/locks"));
        std::string id, arrow, kind, mode, access, pid;
        for (std::string line; std::getline(locks, line);) {
            std::istringstream fields(line);
            if (fields >> id >> arrow >> kind >> mode >> access >> pid && arrow == "->" && kind == "FLOCK" &&
                pid == std::to_string(request))
                return true;
        }
        return false;
    };
    bool waiting = false;
    for (int i = 0; i < 600 && !waiting; ++i) {
        waiting = waiting_for_lock();
        if (!waiting) usleep(10000);
    }
    EXPECT_TRUE(waiting);
    EXPECT_TRUE(Exists(kContainers + "box/rootfs/bin/busybox"));
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    std::string reply = Read_To_End(out[0]);
    waitpid(request, nullptr, 0);
    EXPECT_NE(reply.find("{ \"success\": true, \"freed\": "), std::string::npos) << reply;
    EXPECT_FALSE(Exists(kContainers + "box/rootfs"));
}

TEST_F(Usage, SizesAreMeasuredOnceAndKept)
{
    // A tree with a hard link (counted once) and a link to a big file
    // outside it (not followed).
    Make_Container_Folder("tree");
    Write_Settings("tree", "eth0", 0, 0, 0, 0);
    const std::string rootfs = kContainers + "tree/rootfs";
    Make_Dirs(rootfs + "/etc/deep/er");
    Write_File(rootfs + "/etc/deep/er/data", std::string(1 << 20, 'd'));
    ASSERT_EQ(link((rootfs + "/etc/deep/er/data").c_str(), (rootfs + "/etc/again").c_str()), 0);
    Write_File(kOutside + "/big", std::string(8 << 20, 'b'));
    ASSERT_EQ(symlink((kOutside + "/big").c_str(), (rootfs + "/big").c_str()), 0);
    ASSERT_EQ(symlink("/", (rootfs + "/root-of-nas").c_str()), 0);
    // Another file system mounted inside is not counted.
    Make_Dirs(rootfs + "/mnt");
    ASSERT_EQ(mount("tmpfs", (rootfs + "/mnt").c_str(), "tmpfs", 0, "size=16m"), 0);
    Write_File(rootfs + "/mnt/other", std::string(4 << 20, 'm'));
    const uint64_t size = Du(rootfs);
    ASSERT_GE(size, 1u << 20);
    ASSERT_LT(size, 2u << 20);

    // Not installed, with an image of known size: a cached one, and a local
    // one the catalog names by path.
    Make_Dirs(std::string(kApp) + "/cached");
    Write_File(std::string(kApp) + "/cached/cached.tar.xz", std::string(1000003, 'x'));
    Write_File(kOutside + "/local.tar.xz", std::string(2500, 'l'));
    Write_File(kOutside + "/local.tar.xz.md5sum", "x  local.tar.xz\n");
    Write_Catalog({{"box", "Box", server->Url("/files/good/box.tar.xz"), "no"},
                   {"tree", "Tree", server->Url("/files/good/box.tar.xz"), "no"},
                   {"cached", "Cached", server->Url("/files/good/box.tar.xz"), "no"},
                   {"local", "Local", "path:" + kOutside + "/local.tar.xz", "no"}});

    const std::string usage = kContainers + "tree/usage";
    auto expect = [&](uint64_t tree_size) {
        return "{ \"success\": true, \"free\": " + std::to_string(Free_Bytes()) + ", \"containers\": [ " +
               Sized("tree", tree_size) + " ], \"needed\": [ " + Sized("cached", 4090012) + ", " +
               Sized("local", 10225) + " ] }";
    };
    // Installed before sizes were kept: measured on first asking, and kept.
    std::string first = Cgi("act=get-usage", cookie).out;
    EXPECT_EQ(first, Body(expect(size)));
    EXPECT_EQ(Read_File(usage), std::to_string(size) + " " + std::to_string(Inode(rootfs)) + "\n");

    // Later askings take the kept figure, not the tree as it is now.
    Write_File(rootfs + "/etc/grown", std::string(3 << 20, 'g'));
    ASSERT_NE(Du(rootfs), size);
    std::string kept = Cgi("act=get-usage", cookie).out;
    EXPECT_EQ(kept, Body(expect(size)));

    // A root filesystem put in place since is measured anew.
    ASSERT_EQ(umount((rootfs + "/mnt").c_str()), 0);
    ASSERT_EQ(rename(rootfs.c_str(), (kContainers + "tree/old").c_str()), 0);
    Make_Dirs(rootfs + "/etc");
    std::string anew = Cgi("act=get-usage", cookie).out;
    EXPECT_EQ(anew, Body(expect(Du(rootfs))));

    EXPECT_EQ(Cgi("act=get-usage", "").out, "{ \"success\": false, \"error_code\": 5000 }\n");
}

// A container that is not installed but keeps what an install or a removal
// left (a partial download, a tree a cut-short removal moved out): removing
// it frees them, instead of answering that there is nothing.
TEST_F(Usage, RemoveFreesWhatAnUninstalledContainerLeft)
{
    const std::string dir = kContainers + "bare", partial = std::string(kApp) + "/bare/bare.tar.xz.partial";
    Make_Dirs(std::string(kApp) + "/bare");
    Write_File(partial, std::string(300000, 'p'));
    Make_Dirs(dir + "/.removing-42/etc");
    Write_File(dir + "/.removing-42/etc/data", std::string(100000, 'd'));
    const uint64_t freed = Allocated(partial) + Du(dir + "/.removing-42");
    EXPECT_EQ(Cgi("act=remove-container&name=bare", cookie, "POST").out,
              Body("{ \"success\": true, \"freed\": " + std::to_string(freed) + " }"));
    EXPECT_FALSE(Exists(partial));
    EXPECT_FALSE(Exists(dir + "/.removing-42"));
    EXPECT_TRUE(Exists(dir + "/container.conf"));
    EXPECT_EQ(Cgi("act=remove-container&name=bare", cookie).out, Err(5005, "container not exist"));
}

TEST_F(Usage, SizesAreMeasuredAgainWhenOldOrAskedAndLocalImagesMustBeThere)
{
    Make_Container_Folder("tree");
    Write_Settings("tree", "eth0", 0, 0, 0, 0);
    const std::string rootfs = kContainers + "tree/rootfs";
    Make_Dirs(rootfs + "/etc");
    Write_File(rootfs + "/etc/data", std::string(1 << 20, 'd'));
    // Local images: one with its md5 file, one without, one not there at all.
    Write_File(kOutside + "/local.tar.xz", std::string(2500, 'l'));
    Write_File(kOutside + "/local.tar.xz.md5sum", "x  local.tar.xz\n");
    Write_File(kOutside + "/nosum.tar.xz", std::string(2500, 'n'));
    Write_Catalog({{"tree", "Tree", "path:" + kOutside + "/gone.tar.xz", "no"},
                   {"local", "Local", "path:" + kOutside + "/local.tar.xz", "no"},
                   {"nosum", "No sum", "path:" + kOutside + "/nosum.tar.xz", "no"},
                   {"gone", "Gone", "path:" + kOutside + "/gone.tar.xz", "no"},
                   {"remote", "Remote", server->Url("/files/good/box.tar.xz"), "no"}});
    auto expect = [&](uint64_t tree_size) {
        return Body("{ \"success\": true, \"free\": " + std::to_string(Free_Bytes()) + ", \"containers\": [ " +
                    Sized("tree", tree_size) + " ], \"needed\": [ " + Sized("local", 10225) +
                    " ], \"missing\": [ { \"name\": \"nosum\" }, { \"name\": \"gone\" } ] }");
    };
    // The free figure is read after the reply: the kept figure takes room.
    auto ask = [&](const char *query) { return Cgi(query, cookie).out; };
    const uint64_t first = Du(rootfs);
    {
        std::string got = ask("act=get-usage");
        EXPECT_EQ(got, expect(first));
    }

    // Grown inside, as packages installed in it grow it: the kept figure
    // holds for a while, is measured anew when asked for by name or once it
    // is old.
    Write_File(rootfs + "/etc/grown", std::string(3 << 20, 'g'));
    const uint64_t grown = Du(rootfs);
    ASSERT_NE(grown, first);
    {
        std::string got = ask("act=get-usage");
        EXPECT_EQ(got, expect(first));
    }
    {
        std::string got = ask("act=get-usage&measure=tree");
        EXPECT_EQ(got, expect(grown));
    }

    Write_File(rootfs + "/etc/more", std::string(2 << 20, 'm'));
    const uint64_t more = Du(rootfs);
    struct timeval old[2] = {{time(nullptr) - 301, 0}, {time(nullptr) - 301, 0}};
    ASSERT_EQ(utimes((kContainers + "tree/usage").c_str(), old), 0);
    {
        std::string got = ask("act=get-usage");
        EXPECT_EQ(got, expect(more));
    }
    {
        std::string got = ask("act=get-usage");
        EXPECT_EQ(got, expect(more));
    }
}
