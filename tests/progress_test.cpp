// Install progress entries: key order and merging, the dead-installer rule
// with recycled process ids, the callback's throttle and figures.
#include <errno.h>
#include <json-c/json.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>

#include "failure_reason.h"
#include "harness.h"
#include "install/install_internal.h"
#include "korvane_linux.h"
#include "process_check.h"

using namespace pt;

namespace {

// Tests write this file by hand to set up states that Set_Install_Progress would refuse or
// overwrite, such as status 5 or another process's pid, and read it back whole to prove that a
// call left it alone.
const std::string kProgress = std::string(kApp) + "/etc/download.json";

// The entry's keys in file order.
std::vector<std::string> Keys_Of(const std::string &name)
{
    std::vector<std::string> keys;
    // A file that doesn't parse gives a null document, and an absent entry fails the lookup, so
    // both yield an empty list rather than a test failure.
    json_object *doc = json_tokener_parse(Read_File(kProgress).c_str());
    json_object *entry = nullptr;
    if (doc && json_object_object_get_ex(doc, name.c_str(), &entry)) {
        // json-c walks an object in insertion order, which for a parsed document is the order in
        // the text, so the result can be compared against an exact sequence.
        json_object_object_foreach (entry, key, value) {
            (void)value;
            keys.push_back(key);
        }
    }
    // Releasing the document also frees the entry, which is only borrowed from it. The keys were
    // copied into strings beforehand, and a null document is accepted.
    json_object_put(doc);
    return keys;
}


// The id of a process that has ended and been reaped.
pid_t Dead_Pid()
{
    pid_t pid = fork();
    // _exit ends the child without running exit handlers or flushing stdio buffers copied from the
    // test process.
    if (pid == 0) _exit(0);
    // Without this wait the child would stay a zombie and still hold its id.
    waitpid(pid, nullptr, 0);
    return pid;
}

int64_t Own_Stamp()
{
    int64_t stamp = 0;
    // A fatal ASSERT can't be used in a function that returns a value, so a failure is recorded
    // here and the caller continues with whatever stamp holds.
    EXPECT_EQ(Get_Process_Stamp(getpid(), &stamp), 0);
    return stamp;
}

// Runs body with the current second until one run stays within a single
// second, so that time-dependent figures are exact; gives that second.
time_t In_One_Second(const std::function<void(time_t)> &body)
{
    for (;;) {
        // If a run begins at second 100 and ends at 101, its figures may mix both, so it is thrown
        // away and repeated with 101 or later. The body must therefore set up its own state on
        // every call, and must be able to finish within a second or the loop never ends.
        time_t t0 = time(nullptr);
        body(t0);
        if (time(nullptr) == t0) return t0;
    }
}

}  // namespace

using Progress = Sandboxed;

TEST_F(Progress, EachStatusWritesItsKeysInFixedOrder)
{
    // These three keys close the entry whatever the status: a new entry at status 1 reads
    // start_time, status, pid, stamp.
    const std::vector<std::string> tail = {"status", "pid", INSTALLER_STAMP_KEY};
    struct Case {
        int status;
        std::vector<std::string> keys;
    } cases[] = {
        {0, {"download_now", "download_total", "last_time", "download_speed", "estimated_time", "start_time"}},
        {1, {"start_time"}},
        {2, {}},
        {3, {}},
        {-1, {"error_code"}},
    };
    for (auto &c : cases) {
        // Writes merge into an existing entry, so without this the keys of the previous case would
        // still be there. Cleaning succeeds even when there is no entry yet.
        ASSERT_EQ(Clean_Install_Progress("c"), 0);
        // The record stays zeroed apart from its status, which shows that a status's keys are
        // written even when their values are zero.
        _T_PROGRESS_DATA_ r{};
        r.status = c.status;
        ASSERT_EQ(Set_Install_Progress("c", &r), 0) << c.status;
        c.keys.insert(c.keys.end(), tail.begin(), tail.end());
        EXPECT_EQ(Keys_Of("c"), c.keys) << c.status;
    }
}

TEST_F(Progress, WritesKeepEarlierKeysOtherKeysAndOtherEntries)
{
    Write_File(kProgress, R"({"other":{"status":3,"pid":1,"x":"y"},"c":{"note":"keep"}})");
    _T_PROGRESS_DATA_ r{};
    r.status = 0;
    r.download_now = 250;
    r.download_total = 1000;
    r.last_time = 111;
    r.download_speed = 12.5;
    r.estimated_time = 60;
    r.start_time = 100;
    ASSERT_EQ(Set_Install_Progress("c", &r), 0);

    // A fresh record with zero download figures: had the status 1 write stored them, the 250.0
    // checked below would have become 0.0.
    _T_PROGRESS_DATA_ x{};
    x.status = 1;
    x.start_time = 200;
    ASSERT_EQ(Set_Install_Progress("c", &x), 0);
    // Members are compared as JSON text, so the type shows too: sizes and speed are stored as
    // doubles (250.0), times as integers (111), and strings keep their quotes.
    EXPECT_EQ(Progress_Member("c", "download_now"), "250.0");
    EXPECT_EQ(Progress_Member("c", "download_total"), "1000.0");
    EXPECT_EQ(Progress_Member("c", "last_time"), "111");
    EXPECT_EQ(Progress_Member("c", "download_speed"), "12.5");
    EXPECT_EQ(Progress_Member("c", "estimated_time"), "60");
    EXPECT_EQ(Progress_Member("c", "start_time"), "200");
    EXPECT_EQ(Progress_Member("c", "status"), "1");

    // start_time is zero in this record, yet the entry must keep 200, because a status -1 write
    // adds only error_code to the common keys.
    _T_PROGRESS_DATA_ f{};
    f.status = -1;
    f.error_code = 5601;
    ASSERT_EQ(Set_Install_Progress("c", &f), 0);
    EXPECT_EQ(Progress_Member("c", "start_time"), "200");
    EXPECT_EQ(Progress_Member("c", "error_code"), "5601");
    // A key already present keeps its place and a new one goes to the end. So note stays first,
    // and error_code comes after the stamp here, although in a new entry it precedes status.
    EXPECT_EQ(Keys_Of("c"), (std::vector<std::string>{"note", "download_now", "download_total", "last_time",
                                                      "download_speed", "estimated_time", "start_time", "status", "pid",
                                                      INSTALLER_STAMP_KEY, "error_code"}));
    EXPECT_EQ(Progress_Member("c", "note"), "\"keep\"");
    EXPECT_EQ(Keys_Of("other"), (std::vector<std::string>{"status", "pid", "x"}));

    ASSERT_EQ(Clean_Install_Progress("c"), 0);
    EXPECT_TRUE(Keys_Of("c").empty());
    EXPECT_EQ(Progress_Member("other", "x"), "\"y\"");
    // No entry: nothing to write, and the file is not rewritten.
    ino_t before = Inode(kProgress);
    EXPECT_EQ(Clean_Install_Progress("c"), 0);
    // Replacing the file with an identical copy would pass a text comparison but would change the
    // inode.
    EXPECT_EQ(Inode(kProgress), before);
}

TEST_F(Progress, PidIsAlwaysTheWriters)
{
    _T_PROGRESS_DATA_ r{};
    r.status = 2;
    // This value must be ignored: the entry gets the id of the calling process, not the one in the
    // record.
    r.pid = 12345;
    ASSERT_EQ(Set_Install_Progress("c", &r), 0);
    EXPECT_EQ(Progress_Member("c", "pid"), std::to_string(getpid()));
    EXPECT_EQ(Progress_Member("c", INSTALLER_STAMP_KEY), std::to_string(Own_Stamp()));
    // A stamp left by another writer never stays beside our id.
    Write_File(kProgress, R"({"c":{"status":0,"pid":1,")" INSTALLER_STAMP_KEY R"(":7}})");
    ASSERT_EQ(Set_Install_Progress("c", &r), 0);
    EXPECT_EQ(Progress_Member("c", INSTALLER_STAMP_KEY), std::to_string(Own_Stamp()));
}

TEST_F(Progress, UnknownStatusIsRefusedAndTheFileLeftAlone)
{
    const std::string text = R"({"c":{"status":0,"pid":1}})";
    Write_File(kProgress, text);
    // 4 and -2 lie just outside the accepted range of -1 to 3. The refusal (-22, EINVAL) must
    // neither alter the existing entry nor create one for a new name.
    for (int status : {4, -2, 100}) {
        _T_PROGRESS_DATA_ r{};
        r.status = status;
        EXPECT_EQ(Set_Install_Progress("c", &r), -22) << status;
        EXPECT_EQ(Set_Install_Progress("new", &r), -22) << status;
        EXPECT_EQ(Read_File(kProgress), text);
    }
}

TEST_F(Progress, MissingEntryOrStatusLeavesTheRecordUntouched)
{
    // The entries with a pid use a live one, so their result comes from the bad status and not
    // from the dead-installer rule.
    const std::string live = std::to_string(getpid());
    Write_File(kProgress, R"({"nostatus":{"pid":)" + live + R"(,"start_time":5},"text":{"status":"0","pid":)" + live +
                              R"(},"list":{"status":[0]},"flat":7})");
    // An entry that isn't an object counts as absent (-61, ENODATA). A status that is missing or
    // not a number gives -231, even the string "0", which a lenient conversion would have read as
    // 0.
    struct Case {
        const char *name;
        int rc;
    } cases[] = {{"absent", -61}, {"flat", -61}, {"nostatus", -231}, {"text", -231}, {"list", -231}};
    for (const auto &c : cases) {
        _T_PROGRESS_DATA_ r;
        // A non-zero fill makes any write to the record visible, including one that merely clears
        // it.
        memset(&r, 0x5a, sizeof r);
        _T_PROGRESS_DATA_ before = r;
        EXPECT_EQ(Get_Install_Progress(c.name, &r), c.rc) << c.name;
        EXPECT_EQ(memcmp(&r, &before, sizeof r), 0) << c.name;
    }
}

TEST_F(Progress, LiveInstallerEntriesReadByStatus)
{
    _T_PROGRESS_DATA_ w{};
    w.status = 0;
    w.download_now = 250;
    w.download_total = 1000;
    w.last_time = 111;
    w.download_speed = 12.5;
    w.estimated_time = 60;
    w.start_time = 100;
    ASSERT_EQ(Set_Install_Progress("c", &w), 0);
    _T_PROGRESS_DATA_ r{};
    // The same process wrote the entry, so its pid is alive and its stamp matches, and the stored
    // figures are read as they stand.
    ASSERT_EQ(Get_Install_Progress("c", &r), 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.pid, getpid());
    EXPECT_EQ(r.download_now, 250);
    EXPECT_EQ(r.download_total, 1000);
    EXPECT_EQ(r.last_time, 111);
    EXPECT_EQ(r.download_speed, 12.5);
    EXPECT_EQ(r.estimated_time, 60);
    EXPECT_EQ(r.start_time, 100);

    // Status 1 reads only start_time, though the download keys are still there.
    w.status = 1;
    w.start_time = 300;
    ASSERT_EQ(Set_Install_Progress("c", &w), 0);
    // The record is cleared before each read; otherwise the 250 from the previous read would hide
    // whether download_now was read again.
    r = _T_PROGRESS_DATA_{};
    ASSERT_EQ(Get_Install_Progress("c", &r), 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.start_time, 300);
    EXPECT_EQ(r.download_now, 0);

    w.status = -1;
    w.error_code = 6202;
    ASSERT_EQ(Set_Install_Progress("c", &w), 0);
    r = _T_PROGRESS_DATA_{};
    ASSERT_EQ(Get_Install_Progress("c", &r), 0);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.error_code, 6202);
    // The entry still holds start_time 300, but a read at status -1 takes only the error code.
    EXPECT_EQ(r.start_time, 0);

    // A status of no phase, from a live writer: refused, with what was read kept.
    Write_File(kProgress, R"({"c":{"status":5,"pid":)" + std::to_string(getpid()) +
                              R"(,")" INSTALLER_STAMP_KEY R"(":)" + std::to_string(Own_Stamp()) + "}}");
    r = _T_PROGRESS_DATA_{};
    // Unlike an entry without a usable status, this one fails after status and pid have been
    // filled in, so a caller can see them despite the error.
    EXPECT_EQ(Get_Install_Progress("c", &r), -231);
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.pid, getpid());
}

TEST_F(Progress, DeadInstallerReadsAsFailedWithoutTouchingTheFile)
{
    const std::string dead = std::to_string(Dead_Pid());
    // No entry here has a stamp, so the pid alone decides whether the installer is dead.
    const std::string text =
        R"({"c0":{"download_now":5.0,"status":0,"pid":)" + dead + R"(},"c1":{"start_time":9,"status":1,"pid":)" + dead +
        R"(},"c2":{"status":2,"pid":)" + dead + R"(},"c3":{"status":3,"pid":)" + dead +
        R"(},"cf":{"error_code":5616,"status":-1,"pid":)" + dead + R"(},"c5":{"status":5,"pid":)" + dead +
        R"(},"nopid":{"status":0},"minus":{"status":1,"pid":-1},"zero":{"status":2,"pid":0}})";
    Write_File(kProgress, text);
    // Statuses 3 and -1 are final and keep their own result, so cf still reports 5616. Any other
    // status, even the unknown 5, turns into -1 with error 3201. A missing, zero or negative pid
    // counts as dead.
    struct Case {
        const char *name;
        int status, error_code;
    } cases[] = {{"c0", -1, 3201}, {"c1", -1, 3201},    {"c2", -1, 3201},    {"c3", 3, 0},      {"cf", -1, 5616},
                 {"c5", -1, 3201}, {"nopid", -1, 3201}, {"minus", -1, 3201}, {"zero", -1, 3201}};
    for (const auto &c : cases) {
        _T_PROGRESS_DATA_ r{};
        // The call itself succeeds for a dead installer, also at status 5, which gives -231 while
        // the writer is alive.
        ASSERT_EQ(Get_Install_Progress(c.name, &r), 0) << c.name;
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.error_code, c.error_code) << c.name;
        EXPECT_EQ(r.download_now, 0) << c.name;  // figures of a dead install are not read
        EXPECT_EQ(r.start_time, 0) << c.name;
    }
    // The failed state exists only in the returned record; reading never writes it back.
    EXPECT_EQ(Read_File(kProgress), text);
}

TEST_F(Progress, RecycledPidIsNotTakenForTheInstaller)
{
    // This process stands for a process that got the dead installer's id.
    const std::string me = std::to_string(getpid());
    const int64_t stamp = Own_Stamp();
    // The pid is alive in every case, so only the stamp can tell the installer from a stranger.
    // Adding 1 changes the low end of the stamp, and flipping bit 40 leaves the low 40 bits equal,
    // so the whole value has to be compared.
    struct Case {
        std::string stamp_member;
        int status;
    } cases[] = {
        {R"(,")" INSTALLER_STAMP_KEY R"(":)" + std::to_string(stamp), 0},       // the installer itself
        {R"(,")" INSTALLER_STAMP_KEY R"(":)" + std::to_string(stamp + 1), -1},  // another process, same id
        {R"(,")" INSTALLER_STAMP_KEY R"(":)" + std::to_string(stamp ^ (int64_t{1} << 40)),
         -1},     // same tick, other boot
        {"", 0},  // an entry from before stamps: the id alone decides
    };
    for (const auto &c : cases) {
        Write_File(kProgress, R"({"c":{"status":0,"pid":)" + me + c.stamp_member + "}}");
        _T_PROGRESS_DATA_ r{};
        ASSERT_EQ(Get_Install_Progress("c", &r), 0) << c.stamp_member;
        EXPECT_EQ(r.status, c.status) << c.stamp_member;

        Installer_Id id;
        ASSERT_EQ(Read_Installer_Id("c", &id), 0);
        EXPECT_EQ(id.pid, getpid());
        // The separate id check must reach the same verdict as Get_Install_Progress: it returns 0
        // exactly where the status is still read as 0.
        EXPECT_EQ(Check_Installer(id) == 0, c.status == 0) << c.stamp_member;
    }
    Installer_Id none;
    EXPECT_EQ(Read_Installer_Id("absent", &none), -61);
}

TEST_F(Progress, ProcessChecksKnowZombiesRecycledIdsAndNonIds)
{
    EXPECT_EQ(Check_Process(getpid()), 0);
    // To kill(), 0 means the caller's process group and -1 every process it may signal, so these
    // must be turned away before any signal is sent. Signal 0 below only probes, so nothing would
    // be harmed if one got through.
    for (int pid : {0, -1, static_cast<int>(Dead_Pid())}) {
        EXPECT_NE(Check_Process(pid), 0) << pid;
        EXPECT_NE(Check_Process_Stamp(pid, 0), 0) << pid;
        EXPECT_EQ(Kill_Process_Stamp(pid, 0, 0), -ESRCH) << pid;
    }

    // Nothing is ever written to this pipe. The parent waits for end of file, which arrives once
    // every write end is closed, the child's last of all.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        close(ready[1]);  // tells the parent it runs
        // The child stays until a signal ends it; the loop covers pause() returning after a
        // handled signal.
        for (;;) pause();
    }
    // With its own write end still open, the parent would never see end of file and the read would
    // block forever.
    close(ready[1]);
    char b;
    ASSERT_EQ(read(ready[0], &b, 1), 0);
    close(ready[0]);
    int64_t stamp = 0;
    ASSERT_EQ(Get_Process_Stamp(child, &stamp), 0);
    EXPECT_EQ(Check_Process_Stamp(child, stamp), 0);
    EXPECT_NE(Check_Process_Stamp(child, stamp + 1), 0);
    // The wrong stamp stops the signal; the right one lets it through.
    EXPECT_EQ(Kill_Process_Stamp(child, stamp + 1, SIGTERM), -ESRCH);
    // The child is still running, so the call with the wrong stamp sent nothing.
    EXPECT_EQ(Check_Process(child), 0);
    EXPECT_EQ(Kill_Installer(Installer_Id{child, stamp + 1, true}, SIGTERM), -ESRCH);
    EXPECT_EQ(Kill_Installer(Installer_Id{child, stamp, true}, SIGTERM), 0);
    // Ended but not reaped: gone for every check.
    siginfo_t info{};
    // WNOWAIT waits for the child's end but leaves it a zombie, so its id and stamp are still
    // present for the checks below. An ordinary wait would free the id and test a different case.
    ASSERT_EQ(waitid(P_PID, child, &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(info.si_status, SIGTERM);
    EXPECT_NE(Check_Process(child), 0);
    EXPECT_NE(Check_Process_Stamp(child, stamp), 0);
    // Now the zombie is really reaped, so it doesn't outlive the test.
    waitpid(child, nullptr, 0);
}

// Paced on the monotonic clock: figures stored with a time the wall clock
// has not reached (it was set back since) still give way to new ones, and
// writes right after one are held back whatever the stored times say.
TEST_F(Progress, CallbackStoresAtMostOnceInTwoSeconds)
{
    const time_t t = time(nullptr);
    struct Case {
        const char *what;
        int64_t last_time;   // stored before the call
        double now;          // what the call tells
        const char *stored;  // download_now afterwards
    } cases[] = {
        {"an hour ahead (the clock went back)", t + 3600, 100, "100.0"},
        {"right after that write", 1, 200, "100.0"},
        {"right after, stored in the future", t + 5, 300, "100.0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        _T_PROGRESS_DATA_ r{};
        Get_Install_Progress("c", &r);
        r.status = 0;
        r.start_time = t - 10;
        r.last_time = c.last_time;
        ASSERT_EQ(Set_Install_Progress("c", &r), 0);
        Callback_Download_Progress(const_cast<char *>("c"), 1000, c.now, 7, 7);
        EXPECT_EQ(Progress_Member("c", "download_now"), c.stored);
    }
    // Two seconds on, the next figures go in, with the wall time.
    usleep(2100000);
    const time_t before = time(nullptr);
    Callback_Download_Progress(const_cast<char *>("c"), 1000, 400, 7, 7);
    EXPECT_EQ(Progress_Member("c", "download_now"), "400.0");
    const int64_t last = std::stoll(Progress_Member("c", "last_time"));
    EXPECT_GE(last, before);
    EXPECT_LE(last, time(nullptr));
    EXPECT_EQ(Progress_Member("c", "download_total"), "1000.0");
    EXPECT_EQ(Progress_Member("c", "status"), "0");
}

TEST_F(Progress, CallbackFiguresAreAveragedOverTheWholeDownload)
{
    // Speed is the amount so far over the seconds since the start, and the estimate is the
    // remainder over that speed: 250 in 5 seconds is 50, and the 750 left take 15. With 999 of
    // 1000 in 2 seconds, 1 / 499.5 truncates to 0. Where no speed can be given, it is 0 and the
    // estimate -1.
    struct Case {
        int64_t since_start;
        double total, now;
        double speed;
        int64_t estimate;
    } cases[] = {
        {5, 1000, 250, 50, 15},   {3, 1000, 0, 0, -1},  // nothing moved yet: no estimate
        {0, 1000, 100, 0, -1},                          // first second: no speed measured yet
        {-4, 1000, 100, 0, -1},                         // clock went back
        {2, 1000, 999, 499.5, 0},                       // truncated toward zero
    };
    for (const auto &c : cases) {
        _T_PROGRESS_DATA_ got{};
        In_One_Second([&](time_t t) {
            // The body may run more than once, so every pass starts without an entry. The new one
            // has last_time 0, far enough back for the callback to store at once.
            Clean_Install_Progress("c");
            _T_PROGRESS_DATA_ r{};
            r.status = 0;
            r.start_time = t - c.since_start;
            Set_Install_Progress("c", &r);
            Callback_Download_Progress(const_cast<char *>("c"), c.total, c.now, 0, 0);
            got = _T_PROGRESS_DATA_{};
            Get_Install_Progress("c", &got);
        });
        EXPECT_EQ(got.download_speed, c.speed) << c.since_start;
        EXPECT_EQ(got.estimated_time, c.estimate) << c.since_start;
        EXPECT_EQ(got.download_now, c.now) << c.since_start;
        EXPECT_EQ(got.download_total, c.total) << c.since_start;
    }
}

// The unpack's figures go only into an entry at status 1, whatever times it
// holds (its meter paces them on the monotonic clock), and leave every other
// key as it was.
TEST_F(Progress, UnpackFiguresStoredOnlyAtStatusOne)
{
    const int64_t t = 1700000000;
    struct Case {
        int32_t status;
        int64_t last;  // unpack_time already there; 0: none yet
        int64_t at;
        int stored;
    } cases[] = {
        {1, 0, t, 1},         {1, 0, t + 2, 1},
        {1, t + 2, t + 3, 1}, {1, t + 3600, t + 4, 1},  // the clock went back an hour: the figures still move
        {0, 0, t + 10, 0},                              // a download's entry takes none
        {2, 0, t + 10, 0},                              // nor does an install past its unpack
        {-1, 0, t + 10, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + std::to_string(c.at - t));
        Clean_Install_Progress("c");
        _T_PROGRESS_DATA_ r{};
        r.status = c.status;
        r.start_time = t;
        ASSERT_EQ(Set_Install_Progress("c", &r), 0);
        ASSERT_EQ(Set_Install_Reason("c", "kept"), 0);
        if (c.last) {
            ASSERT_EQ(Record_Unpack_Progress("c", 10, 1000, c.last), 1);
        }
        const std::string before = Read_File(kProgress);
        EXPECT_EQ(Record_Unpack_Progress("c", 500, 1000, c.at), c.stored);
        if (!c.stored) {
            EXPECT_EQ(Read_File(kProgress), before);
            continue;
        }
        EXPECT_EQ(Progress_Member("c", "unpack_done"), "500");
        EXPECT_EQ(Progress_Member("c", "unpack_total"), "1000");
        EXPECT_EQ(Progress_Member("c", "unpack_time"), std::to_string(c.at));
        EXPECT_EQ(Progress_Member("c", "start_time"), std::to_string(t));
        EXPECT_EQ(Progress_Member("c", "status"), "1");
        EXPECT_EQ(Progress_Member("c", "reason"), "\"kept\"");
    }
    // No entry: none is made.
    Clean_Install_Progress("c");
    EXPECT_EQ(Record_Unpack_Progress("c", 1, 2, t + 100), 0);
    EXPECT_EQ(Progress_Member("c", "status"), "");
}

// A reason too long to keep is cut after a whole word and says it goes on;
// one that fits is kept as it is.
TEST_F(Progress, LongReasonsAreCutAtAWord)
{
    const std::string words = "the server sent nothing for the last 60 seconds";
    std::string long_reason = "c: download of http://127.0.0.1/slow/busybox.tar.xz broke off:";
    while (long_reason.size() < 260) long_reason += " " + words;
    const std::string one_word(300, 'x');
    struct Case {
        std::string reason, kept;
    } cases[] = {
        {words, words},
        {long_reason, ""},
        {one_word, std::string(INSTALL_REASON_MAX - 3, 'x') + "\u2026"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reason.size());
        Clean_Install_Progress("c");
        _T_PROGRESS_DATA_ r{};
        r.status = -1;
        ASSERT_EQ(Set_Install_Progress("c", &r), 0);
        ASSERT_EQ(Set_Install_Reason("c", c.reason.c_str()), 0);
        char got[INSTALL_REASON_MAX + 1];
        ASSERT_EQ(Get_Install_Reason("c", got, sizeof got), 0);
        const std::string kept = got;
        EXPECT_LE(kept.size(), static_cast<size_t>(INSTALL_REASON_MAX));
        if (!c.kept.empty()) {
            EXPECT_EQ(kept, c.kept);
            continue;
        }
        // Whole words of the reason, then the mark.
        const std::string more = "\u2026";
        ASSERT_GT(kept.size(), more.size());
        ASSERT_EQ(kept.substr(kept.size() - more.size()), more);
        const std::string head = kept.substr(0, kept.size() - more.size());
        EXPECT_EQ(long_reason.compare(0, head.size(), head), 0);
        EXPECT_EQ(long_reason[head.size()], ' ') << kept;
        EXPECT_GT(head.size(), static_cast<size_t>(INSTALL_REASON_MAX) - 20);
    }
}
