// Stop_Install_Progress against real processes: a forked fake installer that
// records itself in the progress entry as the real one does.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ostream>
#include <string>

#include "harness.h"
#include "install/install_internal.h"
#include "korvane_linux.h"
#include "process_check.h"

namespace {

// The rootfs, the staging folder and the settings share one folder, while the image and its
// checksum lie in another, so each test can tell which of them a stop touched. Two tests spell the
// name out as "c1" in hand-written JSON, so a change here must be made there too.
const std::string kName = "c1";
const std::string kFolder = std::string(pt::kApp) + "/containers/" + kName;
const std::string kRootfs = kFolder + "/rootfs";
const std::string kStaging = kFolder + "/.unpack";
const std::string kImageDir = std::string(pt::kApp) + "/" + kName;
const std::string kImage = kImageDir + "/" + kName + ".tar.xz";
const std::string kMd5 = kImage + ".md5sum";
const std::string kProgress = std::string(pt::kApp) + "/etc/download.json";
const std::string kOutside = "/tmp/pellucor-test/outside";

// A process that writes the entry with status (and, with starting, the mark
// of an installer that has begun starting its container), then waits to be
// killed (or, with linger false, ends at once).
pid_t Fake_Installer(int status, bool linger = true, bool starting = false)
{
    // The pipe holds the parent back until the entry is written; otherwise a stop could run before
    // there is anything to find.
    int ready[2];
    EXPECT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        _T_PROGRESS_DATA_ rec{};
        rec.status = status;
        rec.error_code = status == -1 ? 5401 : 0;
        // Called in the child, so that the entry is recorded by the very process the tests expect
        // to be killed or spared.
        int rc = Set_Install_Progress(kName.c_str(), &rec);
        if (rc == 0 && starting) rc = Mark_Install_Starting(kName.c_str());
        // The outcome travels back as a byte because a failed expectation inside the forked child
        // would not be counted in the parent's test result.
        char byte = rc == 0 ? 'k' : 'x';
        ssize_t w = write(ready[1], &byte, 1);
        (void)w;
        // _exit skips the exit handlers and the stdio buffers copied from the parent, which would
        // otherwise be flushed twice.
        if (!linger) _exit(0);
        for (;;) pause();
    }
    // With the parent's write end closed, a child that dies early makes the read return 0 and fail
    // the test instead of blocking it.
    close(ready[1]);
    char byte = 0;
    EXPECT_EQ(read(ready[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'k');
    close(ready[0]);
    return pid;
}

// How the child ended: the signal that killed it, 0 for a normal end.
int Reap(pid_t pid)
{
    // A killed child gives its signal number; a child that exits gives 0 whatever its exit code.
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

// True while the process is held by a stop signal.
bool Held_Stopped(pid_t pid)
{
    // The command name stands in parentheses and may itself hold spaces or a ')', so the search is
    // for the last one. The state letter is two characters on: in "12 (a) b) T 1" that is the T. A
    // lower-case t means stopped by a tracer.
    std::string stat = pt::Read_File("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && (stat[paren + 2] == 'T' || stat[paren + 2] == 't');
}

// Only -61 counts as no entry, so an entry that is there but cannot be used still reads as
// present.
bool Entry_Present()
{
    _T_PROGRESS_DATA_ rec{};
    return Get_Install_Progress(kName.c_str(), &rec) != -61;
}

// Each test begins with an install caught halfway: a partial rootfs, a staging folder, an image
// with its checksum, and a file outside that no removal may reach.
class Cancel : public Sandboxed {
protected:
    void SetUp() override
    {
        Sandboxed::SetUp();
        pt::Write_Catalog({{kName, "C1", "http://127.0.0.1:1/c1.tar.xz", "0"}});
        pt::Write_Settings(kName);
        pt::Make_Dirs(kRootfs + "/bin");
        pt::Write_File(kRootfs + "/bin/partial", "p");
        pt::Make_Dirs(kStaging + "/rootfs/bin");
        pt::Write_File(kStaging + "/rootfs/bin/unpacked", "u");
        pt::Make_Dirs(kImageDir);
        pt::Write_File(kImage, "partial image");
        // The tests look only at whether this file exists, so the digest is filler.
        pt::Write_File(kMd5, "0123456789abcdef0123456789abcdef  c1.tar.xz\n");
        pt::Make_Dirs(kOutside);
        pt::Write_File(kOutside + "/keep", "keep");
    }
};

struct Live_Case {
    int status;
    bool remove_image;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// Live_Case.
void PrintTo(const Live_Case &c, std::ostream *os)
{
    *os << "status " << c.status << (c.remove_image ? ", remove" : "");
}

class Cancel_Live : public Cancel, public ::testing::WithParamInterface<Live_Case> {};

TEST_P(Cancel_Live, KillsTheInstallerAndRemovesItsWork)
{
    const Live_Case c = GetParam();
    // A link in the partial rootfs must be removed, not followed.
    ASSERT_EQ(symlink(kOutside.c_str(), (kRootfs + "/bin/out").c_str()), 0);
    pid_t installer = Fake_Installer(c.status);

    EXPECT_EQ(Stop_Install_Progress(kName.c_str(), c.remove_image), 0);

    EXPECT_EQ(Reap(installer), SIGKILL);
    EXPECT_FALSE(pt::Exists(kRootfs));
    EXPECT_FALSE(pt::Exists(kStaging));
    for (const std::string &entry : pt::List_Dir(kFolder)) EXPECT_NE(entry.rfind(".removing", 0), 0u) << entry;
    EXPECT_TRUE(pt::Exists(kFolder + "/container.conf"));
    EXPECT_EQ(pt::Read_File(kOutside + "/keep"), "keep");
    EXPECT_EQ(pt::Exists(kImage), !c.remove_image);
    EXPECT_EQ(pt::Exists(kMd5), !c.remove_image);
    EXPECT_TRUE(pt::Exists(kImageDir));
    _T_PROGRESS_DATA_ rec{};
    EXPECT_EQ(Get_Install_Progress(kName.c_str(), &rec), -61);
}

INSTANTIATE_TEST_SUITE_P(Phases, Cancel_Live,
                         ::testing::Values(Live_Case{0, false}, Live_Case{0, true}, Live_Case{1, false},
                                           Live_Case{-1, true}),
                         [](const ::testing::TestParamInfo<Live_Case> &info) {
                             // Test names allow no minus sign, so a negative status is spelled
                             // out: {-1, true} becomes StatusFailed1RemovingImage and {0, false}
                             // becomes Status0KeepingImage.
                             return "Status" + std::string(info.param.status < 0 ? "Failed" : "") +
                                    std::to_string(info.param.status < 0 ? 1 : info.param.status) +
                                    (info.param.remove_image ? "RemovingImage" : "KeepingImage");
                         });

TEST_F(Cancel, NothingToStopChangesNothing)
{
    // No entry at all; then an entry without a usable status.
    EXPECT_EQ(Stop_Install_Progress(kName.c_str(), true), -22);
    // The status is text, not a number. Process 1 is alive, so the refusal cannot be put down to a
    // dead installer.
    pt::Write_File(kProgress, "{ \"c1\": { \"status\": \"running\", \"pid\": 1 } }");
    EXPECT_EQ(Stop_Install_Progress(kName.c_str(), true), -22);
    EXPECT_TRUE(pt::Exists(kRootfs + "/bin/partial"));
    EXPECT_TRUE(pt::Exists(kImage));
    EXPECT_TRUE(pt::Exists(kMd5));
}

// An install that ended keeps its entry, trees and image; only a download's
// unfinished part goes when the image is to be removed (it may be what
// filled the disk).
TEST_F(Cancel, EndedInstallerLeavesEverythingAsItIsButAnUnfinishedImage)
{
    const std::string partial = kImage + ".partial", record = partial + ".resume";
    for (bool remove : {false, true}) {
        for (int status : {0, 1, -1, 3}) {
            SCOPED_TRACE(std::to_string(status) + (remove ? " remove" : ""));
            pt::Write_File(partial, std::string(50000, 'p'));
            pt::Write_File(record, "http://127.0.0.1:1/c1.tar.xz\n\"v1\"\n");
            pid_t installer = Fake_Installer(status, false);
            EXPECT_EQ(Reap(installer), 0);
            std::string entry = pt::Read_File(kProgress);

            EXPECT_EQ(Stop_Install_Progress(kName.c_str(), remove), 0);

            EXPECT_EQ(pt::Read_File(kProgress), entry);
            EXPECT_TRUE(pt::Exists(kRootfs + "/bin/partial"));
            EXPECT_TRUE(pt::Exists(kImage));
            EXPECT_TRUE(pt::Exists(kMd5));
            EXPECT_EQ(pt::Exists(partial), !remove);
            EXPECT_EQ(pt::Exists(record), !remove);
        }
    }
}

TEST_F(Cancel, RecycledIdIsNotTakenForTheInstaller)
{
    // A live process now carries the recorded id, but it started later than
    // the installer did: it must be neither signalled nor waited for.
    pid_t stranger = Fake_Installer(0);
    int64_t stamp = 0;
    ASSERT_EQ(Get_Process_Stamp(stranger, &stamp), 0);
    // This replaces the correct entry the child wrote: the id still matches, but the start stamp
    // is one lower than the real one.
    pt::Write_File(kProgress, "{ \"c1\": { \"status\": 0, \"pid\": " + std::to_string(stranger) +
                                  ", \"pid_start\": " + std::to_string(stamp - 1) + " } }");
    std::string entry = pt::Read_File(kProgress);

    EXPECT_EQ(Stop_Install_Progress(kName.c_str(), true), 0);

    EXPECT_EQ(Check_Process(stranger), 0) << "an unrelated process was killed";
    EXPECT_EQ(pt::Read_File(kProgress), entry);
    EXPECT_TRUE(pt::Exists(kRootfs + "/bin/partial"));
    EXPECT_TRUE(pt::Exists(kImage));
    // The fake waits in pause for ever, so the test has to end and collect it.
    kill(stranger, SIGKILL);
    Reap(stranger);
}

// Status 1 is cancelled in Cancel_Live but refused here, so the starting mark alone decides that
// case; statuses 2 and 3 are refused without it.
TEST_F(Cancel, StartingOrCompletedInstallIsNotStopped)
{
    struct Case {
        int status;
        bool starting;
    } cases[] = {{2, false}, {3, false}, {1, true}, {2, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE("status " + std::to_string(c.status) + (c.starting ? ", starting" : ""));
        pid_t installer = Fake_Installer(c.status, true, c.starting);
        std::string entry = pt::Read_File(kProgress);

        EXPECT_EQ(Stop_Install_Progress(kName.c_str(), true), -5);

        EXPECT_EQ(Check_Process(installer), 0) << "installer killed";
        // A refusal must not leave the installer suspended, which a check for mere existence would
        // miss.
        EXPECT_FALSE(Held_Stopped(installer)) << "installer left stopped";
        EXPECT_EQ(pt::Read_File(kProgress), entry);
        EXPECT_TRUE(pt::Exists(kRootfs + "/bin/partial"));
        EXPECT_TRUE(pt::Exists(kStaging + "/rootfs/bin/unpacked"));
        EXPECT_TRUE(pt::Exists(kImage));
        kill(installer, SIGKILL);
        Reap(installer);
    }
}

TEST_F(Cancel, RemovalNeverEntersAMountedFileSystem)
{
    // A share mounted inside the partial rootfs keeps its files; the stop
    // still ends with the entry removed.
    std::string share = kRootfs + "/mnt/share";
    pt::Make_Dirs(share);
    ASSERT_EQ(mount("tmpfs", share.c_str(), "tmpfs", 0, "mode=0755"), 0);
    pt::Write_File(share + "/user-file", "mine");
    // Followed wherever the tree is moved to on its way out.
    int mounted = open(share.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(mounted, 0);
    pid_t installer = Fake_Installer(0);

    EXPECT_EQ(Stop_Install_Progress(kName.c_str(), false), 0);

    EXPECT_EQ(Reap(installer), SIGKILL);
    EXPECT_EQ(pt::Read_File("/proc/self/fd/" + std::to_string(mounted) + "/user-file"), "mine");
    EXPECT_FALSE(pt::Exists(kRootfs));
    EXPECT_FALSE(Entry_Present());
    umount2(("/proc/self/fd/" + std::to_string(mounted)).c_str(), MNT_DETACH);
    close(mounted);
}

}  // namespace
