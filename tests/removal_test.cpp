// Taking a root filesystem away, cut short or raced: a removal killed in the
// middle of its deletion, remove-container against start-container released
// at the same moment, an install over a running container. Afterwards a
// container's tree is whole or gone, the list and the boot service say so,
// and no container runs without its tree.
#include <errno.h>
#include <fcntl.h>
#include <lxc/lxccontainer.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures_archive.h"
#include "harness.h"
#include "korvane_linux.h"
#include "own.h"
#include "session_store.h"

using namespace pt;

namespace {

const std::string kFolder = std::string(kApp) + "/containers/box";
const std::string kRootfs = kFolder + "/rootfs";
const std::string kImage = std::string(kApp) + "/box/box.tar.xz";

// Entries of the tree at path (the folder itself included); 0 when none.
size_t Entries(const std::string &path)
{
    if (!Exists(path)) return 0;
    const std::string all = Capture({"find", path});
    return static_cast<size_t>(std::count(all.begin(), all.end(), '\n'));
}

std::vector<std::string> Split_Lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The names in the container folder that an interrupted removal left.
std::vector<std::string> Leftovers()
{
    std::vector<std::string> left;
    for (const std::string &entry : List_Dir(kFolder))
        if (entry.rfind(".removing", 0) == 0) left.push_back(entry);
    return left;
}

// The "status" list-containers gives box.
std::string Listed(const std::string &cookie)
{
    const std::string out = Cgi("act=list-containers", cookie).out;
    for (const char *status : {"running", "shutdown", "uninstall"})
        if (out.find(std::string("{ \"status\": \"") + status + "\", \"name\": \"box\"") != std::string::npos)
            return status;
    return out;
}

// The root of box's init, as that process sees it; "" when it does not run.
std::string Init_Root()
{
    lxc_container *c = lxc_container_new("box", (std::string(kApp) + "/containers").c_str());
    if (!c) return "";
    pid_t pid = c->is_running(c) ? c->init_pid(c) : -1;
    lxc_container_put(c);
    return pid > 0 ? "/proc/" + std::to_string(pid) + "/root" : "";
}

class Removal : public Sandboxed {
protected:
    void SetUp() override
    {
        Sandboxed::SetUp();
        // Installers outlive their requests: adopted here, they are reaped.
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        Write_Nas_Conf("[Network]\nInterfaces = eth0\nDefault_Interface = eth0\n");
        Make_Nas_Interface("eth0", true);
        Write_Catalog({{"box", "Box", "http://127.0.0.1:9/unused.tar.xz", "no"}});
        Install_Tree();
        // Marked to start at boot, as the owner left it.
        Write_Settings("box", "eth0", 0, 0, 1, 0);
        // The cached image: an install or reset unpacks it without a transfer.
        Make_Dirs(std::string(kApp) + "/box");
        fx::Write_Archive(kImage, fx::Busybox_Rootfs("fresh"));
        Write_File(kImage + ".md5sum", fx::Md5_Hex(Read_File(kImage)) + "  box.tar.xz\n");
        cookie = Login();
        // A session of its own for the request started by hand.
        char token[33];
        ASSERT_EQ(Session_Create_With_Csrf("admin", "pellucor", 3600, token, csrf), 0);
        own_cookie = std::string(SESSION_COOKIE_NAME "=") + token;
    }
    void TearDown() override
    {
        Stop_All_Container();
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }

    // A bootable busybox tree with 8,000 files besides: a deletion that
    // takes a while.
    void Install_Tree()
    {
        Make_Busybox_Container("box");
        for (int d = 0; d < 40; ++d) {
            const std::string dir = kRootfs + "/pad/" + std::to_string(d);
            Make_Dirs(dir);
            for (int f = 0; f < 200; ++f) Write_File(dir + "/" + std::to_string(f), "x");
        }
        whole = Entries(kRootfs);
    }

    // Starts the request query and returns once it (or its installer) has
    // deleted a first entry of the tree, wherever the tree was moved to.
    void Start_Until_First_Deletion(const std::string &query, pid_t *request)
    {
        own::Fd watch(inotify_init1(IN_CLOEXEC));
        ASSERT_TRUE(watch.valid());
        // On every folder, so that the first deletion anywhere is seen.
        for (const std::string &dir : Split_Lines(Capture({"find", kRootfs, "-type", "d"})))
            ASSERT_GE(inotify_add_watch(watch.get(), dir.c_str(), IN_DELETE), 0) << dir;
        *request = Start_Cgi(query, own_cookie, csrf, -1, -1);
        ASSERT_GT(*request, 0);
        pollfd p{watch.get(), POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 120000), 1) << "nothing of the tree was deleted";
    }

    // After a removal cut short: no tree in place, and the list and the boot
    // service say so; the boot clears what the removal left.
    void Expect_Gone_Whole()
    {
        EXPECT_TRUE(!Exists(kRootfs) || Entries(kRootfs) == whole) << Entries(kRootfs) << " of " << whole;
        EXPECT_FALSE(Exists(kRootfs)) << "the deletion began in place";
        EXPECT_EQ(Listed(cookie), "uninstall");
        // Failures of the boot go to its standard error: a mark the cut kept
        // (a reset keeps the owner's) is told as the truth, never as a start.
        Program_Result boot = Run_Program("service/pellucor-service", {"start"});
        const size_t told = boot.err.find("did not start");
        if (told != std::string::npos) {
            EXPECT_EQ(boot.err.compare(told, 35, "did not start (it is not installed)"), 0) << boot.err;
        }
        EXPECT_FALSE(Running("box"));
        EXPECT_EQ(Leftovers(), std::vector<std::string>{});
    }

    std::string cookie, own_cookie;
    char csrf[33] = {};
    size_t whole = 0;
};

// What kills the removal: the remove-container request itself, or the
// installer of a reset (the request has answered by then).
struct Kill_Case {
    const char *what;
    const char *query;
    bool installer;
};

void PrintTo(const Kill_Case &c, std::ostream *os) { *os << c.what; }

class Killed_Removal : public Removal, public ::testing::WithParamInterface<Kill_Case> {};

}  // namespace

// Killed once its first entry is deleted: the tree was moved out of place
// whole before, so the container reads as not installed, the boot service
// starts nothing, and the next boot clears what the removal left.
TEST_P(Killed_Removal, LeavesTheWholeTreeOrNone)
{
    const Kill_Case &c = GetParam();
    pid_t request = -1;
    ASSERT_NO_FATAL_FAILURE(Start_Until_First_Deletion(c.query, &request));
    pid_t victim = request;
    if (c.installer) victim = static_cast<pid_t>(std::stol(Progress_Member("box", "pid")));
    ASSERT_EQ(kill(victim, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(request, &status, 0), request);
    if (c.installer) {
        while (waitpid(victim, nullptr, 0) < 0 && errno == EINTR) {
        }
    }

    Expect_Gone_Whole();
    // And it installs again.
    ASSERT_EQ(Cgi("act=install&name=box", cookie, "POST").out, kOk);
    EXPECT_NE(Wait_Progress(cookie, "box", {"finish", "error"}).find("\"finish\""), std::string::npos);
    EXPECT_EQ(Read_File(kRootfs + "/etc/marker"), "fresh");
}

INSTANTIATE_TEST_SUITE_P(Table, Killed_Removal,
                         ::testing::Values(Kill_Case{"RemoveContainer", "act=remove-container&name=box", false},
                                           Kill_Case{"Reset", "act=reset&name=box", true}),
                         [](const ::testing::TestParamInfo<Kill_Case> &info) { return std::string(info.param.what); });

// A removal that ran to its end takes the boot mark with it: the next boot
// has nothing to start and says nothing failed.
TEST_F(Removal, RemovedContainerIsNoLongerMarkedForBoot)
{
    ASSERT_NE(Cgi("act=remove-container&name=box", cookie, "POST").out.find("\"success\": true"), std::string::npos);
    EXPECT_NE(Read_File(kFolder + "/container.conf").find("AUTO_START=0\n"), std::string::npos);
    Program_Result boot = Run_Program("service/pellucor-service", {"start"});
    EXPECT_EQ(boot.err.find("did not start"), std::string::npos) << boot.err;
}

// remove-container and start-container released at the same moment, the
// removal a little later each round: whoever wins, no container runs
// without its tree, and a removal answered as done leaves none running.
TEST_F(Removal, RemoveRacedAgainstStartNeverLeavesAContainerWithoutItsTree)
{
    const std::string start_log = "/tmp/pellucor-test/race-start", remove_log = "/tmp/pellucor-test/race-remove";
    Make_Dirs("/tmp/pellucor-test");
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Stop_All_Container();
        if (!Exists(kRootfs)) Install_Tree();
        Write_Settings("box", "eth0", 0, 0, 1, 0);
        int go[2];
        ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
        std::vector<pid_t> clients;
        for (const auto &request : {std::make_pair(std::string("act=start-container&name=box"), start_log),
                                    std::make_pair(std::string("act=remove-container&name=box"), remove_log)}) {
            const bool remove = request.second == remove_log;
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                close(go[1]);
                char byte;
                ssize_t n = read(go[0], &byte, 1);
                (void)n;
                if (remove) usleep(static_cast<useconds_t>(round) * 30000);
                Cgi_Result r = Cgi(request.first, cookie, "POST");
                FILE *f = fopen(request.second.c_str(), "w");
                _exit(f && fwrite(r.out.data(), 1, r.out.size(), f) == r.out.size() && fclose(f) == 0 ? 0 : 1);
            }
            clients.push_back(pid);
        }
        close(go[0]);
        close(go[1]);  // released
        for (pid_t pid : clients) {
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        const std::string removed = Read_File(remove_log);
        const bool remove_ok = removed.find("\"success\": true") != std::string::npos;
        // The start either ran from a whole tree or was refused as a start is.
        const std::string started = Read_File(start_log);
        EXPECT_TRUE(started == kOk || started == Err(5401, "Failed to start the container")) << started;
        if (Running("box")) {
            EXPECT_EQ(Entries(kRootfs), whole) << "runs without its tree";
            EXPECT_TRUE(Exists(Init_Root() + "/init")) << "its init runs from a tree that is gone";
        }
        if (remove_ok) {
            EXPECT_FALSE(Running("box")) << "removed, yet it runs";
            EXPECT_FALSE(Exists(kRootfs));
        }
        EXPECT_EQ(Listed(cookie), Running("box") ? "running" : Exists(kRootfs) ? "shutdown" : "uninstall");
    }
}

// An install over a running container stops it before its tree goes, and
// the container then runs from the new tree.
TEST_F(Removal, InstallOfARunningContainerStopsItFirst)
{
    ASSERT_EQ(Start_Container("box", 2), 0);
    ASSERT_TRUE(Running("box"));
    ASSERT_EQ(Cgi("act=install&name=box", cookie, "POST").out, kOk);
    EXPECT_EQ(Wait_Progress(cookie, "box", {"finish", "error"}),
              std::string(kHeader) + "{ \"success\": true, \"status\": \"finish\" }\n");
    EXPECT_EQ(Progress_Member("box", "reason"), "");
    ASSERT_TRUE(Running("box"));
    // Its init sees the new tree as its root.
    EXPECT_EQ(Read_File(Init_Root() + "/etc/marker"), "fresh");
    EXPECT_EQ(Listed(cookie), "running");
}

// A loop device on a file, writable, let go at the end (a device the kernel
// still holds goes once it is free).
struct Loop {
    explicit Loop(const std::string &file)
    {
        std::istringstream out(Capture({"losetup", "-f", "--show", file}));
        std::getline(out, device);
        pt::Run({"blockdev", "--setrw", device});
    }
    ~Loop()
    {
        pt::Run({"umount", device}, false);
        pt::Run({"blockdev", "--setrw", device}, false);
        pt::Run({"losetup", "-d", device}, false);
    }
    Loop(const Loop &) = delete;
    Loop &operator=(const Loop &) = delete;
    std::string device;
};

// A power cut during remove-container, on a real ext4 file system on a loop
// device: the request is held once its first entry is deleted, the file
// system written out (the worst point: part of the deletion on disk), the
// device made read-only (the cut) and the request killed. The disk's copy,
// mounted anew (its journal replayed), holds the tree whole or not at all,
// and the list and the boot service say so.
TEST_F(Removal, PowerCutDuringRemovalLeavesTheWholeTreeOrNone)
{
    const std::string work = "/tmp/pellucor-test/cut", disk = work + "/disk.img", copy = work + "/copy.img";
    Make_Dirs(work);
    pt::Run({"cp", "-a", kFolder, work + "/box"});
    pt::Run({"truncate", "-s", "160M", disk});
    pt::Run({"mkfs.ext4", "-q", "-F", disk});
    const Loop loop(disk);
    pt::Run({"mount", loop.device, kFolder});
    pt::Run({"cp", "-a", work + "/box/.", kFolder + "/"});
    int fs = open(kFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fs, 0);
    ASSERT_EQ(syncfs(fs), 0);
    ASSERT_EQ(Entries(kRootfs), whole);

    pid_t request = -1;
    ASSERT_NO_FATAL_FAILURE(Start_Until_First_Deletion("act=remove-container&name=box", &request));
    ASSERT_EQ(kill(request, SIGSTOP), 0);
    EXPECT_EQ(syncfs(fs), 0);
    close(fs);
    pt::Run({"blockdev", "--setro", loop.device});  // the cut: nothing more reaches the disk
    pt::Run({"cp", disk, copy});
    ASSERT_EQ(kill(request, SIGKILL), 0);
    ASSERT_EQ(waitpid(request, nullptr, 0), request);
    // The machine back on: what the disk held, on a device of its own.
    const Loop after(copy);
    if (pt::Run({"umount", kFolder}, false) != 0) pt::Run({"umount", "-l", kFolder});
    pt::Run({"mount", after.device, kFolder});
    ASSERT_TRUE(Exists(kFolder + "/lost+found"));
    Expect_Gone_Whole();
    pt::Run({"umount", kFolder}, false);
}

// stop-install of an install whose container runs (started from the page
// meanwhile): the container is stopped before its tree goes.
TEST_F(Removal, CancelledInstallStopsTheContainerBeforeTakingItsTree)
{
    ASSERT_EQ(Start_Container("box", 2), 0);
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    pid_t installer = fork();
    ASSERT_GE(installer, 0);
    if (installer == 0) {
        _T_PROGRESS_DATA_ rec{};
        rec.status = 1;  // unpacking
        char byte = Set_Install_Progress("box", &rec) == 0 ? 'k' : 'x';
        ssize_t n = write(ready[1], &byte, 1);
        (void)n;
        for (;;) pause();
    }
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    ASSERT_EQ(byte, 'k');

    EXPECT_EQ(Cgi("act=stop-install&name=box&remove=1", cookie, "POST").out, kOk);
    ASSERT_EQ(waitpid(installer, nullptr, 0), installer);
    EXPECT_FALSE(Running("box")) << "runs without its tree";
    EXPECT_FALSE(Exists(kRootfs));
    EXPECT_EQ(Listed(cookie), "uninstall");
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}
