// The backup actions of the real pellucor-cgi on real busybox containers:
// a backup of a running container as a job, the exclusion of installs and
// other jobs, the freeze's guardian, the schedule, delete and download.
#include <json-c/json.h>
#include <lxc/lxccontainer.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "backup/backup_archive.h"
#include "backup/backup_folder.h"
#include "failure_reason.h"
#include "harness.h"
#include "holders.h"
#include "korvane_linux.h"
#include "runtime/freeze_hold.h"

using namespace pt;

namespace {

const std::string kNet = "[Network]\nInterfaces = eth0\nDefault_Interface = eth0\n";
const std::string kBackups = std::string(kApp) + "/backups/box";

// A member of the reply's JSON: its text ("" when absent).
std::string Member(const std::string &reply, const std::vector<std::string> &path)
{
    size_t body = reply.find("\r\n\r\n");
    json_object *doc = json_tokener_parse(reply.substr(body == std::string::npos ? 0 : body + 4).c_str());
    if (!doc) return "";
    json_object *at = doc;
    for (const std::string &key : path) {
        json_object *next = nullptr;
        if (json_object_is_type(at, json_type_array)) {
            size_t i = std::stoul(key);
            next = i < json_object_array_length(at) ? json_object_array_get_idx(at, i) : nullptr;
        } else if (!json_object_object_get_ex(at, key.c_str(), &next)) {
            next = nullptr;
        }
        if (!next) {
            json_object_put(doc);
            return "";
        }
        at = next;
    }
    std::string text =
        json_object_is_type(at, json_type_string) ? json_object_get_string(at) : json_object_to_json_string(at);
    json_object_put(doc);
    return text;
}

std::string Container_State(const char *name)
{
    lxc_container *raw = nullptr;
    if (Get_Container(name, &raw) != 0) return "";
    Lxc_Ptr c(raw);
    return c->state(c.get());
}

// Whether the cgroup2 freezer holds the container's payload cgroup frozen
// ("frozen 1" in its cgroup.events).
bool Frozen(const char *name)
{
    lxc_container *raw = nullptr;
    if (Get_Container(name, &raw) != 0) return false;
    Lxc_Ptr c(raw);
    // The cgroup2 line, "0::/lxc.payload.NAME[-N]" (lxc.payload.NAME may be
    // another test's, in its own sandbox).
    std::string cgroup = Read_File("/proc/" + std::to_string(c->init_pid(c.get())) + "/cgroup");
    size_t at = cgroup.find("\n0::");
    if (at == std::string::npos) return false;
    std::string rel = cgroup.substr(at + 4, cgroup.find('\n', at + 4) - at - 4);
    // cgroup2 alone at /sys/fs/cgroup, or beside v1 at /sys/fs/cgroup/unified.
    std::string events = "/sys/fs/cgroup/unified" + rel + "/cgroup.events";
    if (!Exists(events)) events = "/sys/fs/cgroup" + rel + "/cgroup.events";
    return Read_File(events).find("frozen 1") != std::string::npos;
}

class Backups : public Sandboxed {
protected:
    void SetUp() override
    {
        Sandboxed::SetUp();
        Write_Nas_Conf(kNet);
        Make_Nas_Interface("eth0", false);
        Write_Catalog({{"box", "Box", "u", "no"}});
        Make_Busybox_Container("box");
        Write_Settings("box", "eth0", 0, 0, 0, 0);
        cookie_ = Login();
    }

    // The job's record once it no longer runs.
    std::string Wait_Job()
    {
        for (int i = 0; i < 600; ++i) {
            std::string reply = Cgi("act=get-backup-progress&name=box", cookie_).out;
            std::string state = Member(reply, {"job", "state"});
            if (!state.empty() && state != "running") return reply;
            usleep(100000);
        }
        return "";
    }

    std::string Back_Up()
    {
        EXPECT_EQ(Cgi("act=backup-container&name=box", cookie_, "POST").out, kOk);
        std::string reply = Wait_Job();
        EXPECT_EQ(Member(reply, {"job", "state"}), "done") << reply;
        return Member(reply, {"job", "file"});
    }

    std::string cookie_;
};

TEST_F(Backups, ARunningContainerIsBackedUpAtOneMomentAndRunsOn)
{
    ASSERT_EQ(Cgi("act=start-container&name=box", cookie_).out, kOk);
    std::string file = Back_Up();
    std::string job = Cgi("act=get-backup-progress&name=box", cookie_).out;
    EXPECT_NE(Member(job, {"job", "paused_ms"}), "") << "a running container's pause is told";
    EXPECT_EQ(Container_State("box"), "RUNNING");

    std::string list = Cgi("act=list-backups&name=box", cookie_).out;
    EXPECT_EQ(Member(list, {"backups", "0", "file"}), file);
    EXPECT_EQ(Member(list, {"backups", "0", "scheduled"}), "false");
    EXPECT_EQ(Member(list, {"backups", "1"}), "");
    EXPECT_EQ(Member(list, {"folder"}), std::string(kApp) + "/backups");
    EXPECT_EQ(Lstat(kBackups + "/" + file).st_mode & 07777, 0600u);
    _T_BACKUP_MANIFEST_ m{};
    EXPECT_EQ(Verify_Backup_Archive((kBackups + "/" + file).c_str(), &m), 0) << Get_Failure_Reason();
    EXPECT_STREQ(m.name, "box");

    std::string info = Cgi("act=get-backup-info&name=box&file=" + file, cookie_).out;
    EXPECT_EQ(Member(info, {"manifest", "display"}), "Box");
    EXPECT_EQ(Member(info, {"running"}), "true");
}

TEST_F(Backups, AContainerWritingAllTheTimeIsBackedUpWhole)
{
    ASSERT_EQ(Cgi("act=start-container&name=box", cookie_).out, kOk);
    // A writer that never rests: read while it writes, the file would
    // change under the copy.
    ASSERT_EQ(In_Container("box",
                           "i=0; while :; do echo line $i >>/log; i=$((i+1)); done </dev/null >/dev/null "
                           "2>&1 &"),
              0);
    const std::string log = std::string(kApp) + "/containers/box/rootfs/log";
    for (int i = 0; i < 100 && !(Exists(log) && Lstat(log).st_size > 4096); ++i) usleep(50000);
    std::string file;
    for (int round = 0; round < 3; ++round) {
        file = Back_Up();
        _T_BACKUP_MANIFEST_ m{};
        EXPECT_EQ(Verify_Backup_Archive((kBackups + "/" + file).c_str(), &m), 0) << Get_Failure_Reason();
    }
    EXPECT_EQ(Container_State("box"), "RUNNING");
    // Restored, the writer's file is one moment of it: whole lines, none missing.
    EXPECT_EQ(Cgi("act=restore-backup&name=box&file=" + file + "&new_name=box-then", cookie_, "POST").out, kOk);
    std::string job = Wait_Job();
    ASSERT_EQ(Member(job, {"job", "state"}), "done") << job;
    std::string lines = Read_File(std::string(kApp) + "/containers/box-then/rootfs/log");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), '\n');
    size_t count = 0;
    for (size_t at = 0; at < lines.size(); ++count) {
        size_t end = lines.find('\n', at);
        ASSERT_EQ(lines.substr(at, end - at), "line " + std::to_string(count));
        at = end + 1;
    }
    EXPECT_GT(count, 100u);
}

TEST_F(Backups, ARestoreBringsTheTreeBackAndAsNewMakesAContainerBeside)
{
    ASSERT_EQ(Cgi("act=start-container&name=box", cookie_).out, kOk);
    const std::string root = std::string(kApp) + "/containers/box/rootfs";
    Write_File(root + "/kept", "before");
    std::string file = Back_Up();
    Write_File(root + "/kept", "after");
    Write_File(root + "/added", "since");

    // Into itself: the running container is stopped, replaced and started again.
    EXPECT_EQ(Cgi("act=restore-backup&name=box&file=" + file, cookie_, "POST").out, kOk);
    std::string job = Wait_Job();
    EXPECT_EQ(Member(job, {"job", "state"}), "done") << job;
    EXPECT_EQ(Member(job, {"job", "kind"}), "restore");
    EXPECT_EQ(Read_File(root + "/kept"), "before");
    EXPECT_FALSE(Exists(root + "/added"));
    EXPECT_TRUE(Running("box"));

    // As new: a catalog section of its own, not started.
    EXPECT_EQ(
        Cgi("act=restore-backup&name=box&file=" + file + "&new_name=box-copy&display=Box%20copy", cookie_, "POST").out,
        kOk);
    job = Wait_Job();
    EXPECT_EQ(Member(job, {"job", "state"}), "done") << job;
    EXPECT_EQ(Member(job, {"job", "target"}), "box-copy");
    EXPECT_EQ(Read_File(std::string(kApp) + "/containers/box-copy/rootfs/kept"), "before");
    EXPECT_NE(Cgi("act=list-containers", cookie_).out.find("\"Box copy\""), std::string::npos);
    EXPECT_FALSE(Running("box-copy"));

    // A removed container comes back from its backup, and starts.
    ASSERT_NE(Cgi("act=remove-container&name=box", cookie_, "POST").out.find("\"success\": true"), std::string::npos);
    EXPECT_EQ(Cgi("act=restore-backup&name=box&file=" + file, cookie_, "POST").out, kOk);
    job = Wait_Job();
    EXPECT_EQ(Member(job, {"job", "state"}), "done") << job;
    EXPECT_EQ(Read_File(root + "/kept"), "before");
    EXPECT_EQ(Cgi("act=start-container&name=box", cookie_).out, kOk);
    EXPECT_TRUE(Running("box"));

    // Names that are taken or not a name are refused before any job.
    for (const char *bad : {"box", "box-copy", "Box", "-x", "a/b", "etc"})
        EXPECT_EQ(Cgi("act=restore-backup&name=box&file=" + file + "&new_name=" + bad, cookie_, "POST").out,
                  Err(3202, "new_name"))
            << bad;
}

TEST_F(Backups, ADamagedArchiveIsRefusedWithItsReasonAndChangesNothing)
{
    ASSERT_EQ(Cgi("act=start-container&name=box", cookie_).out, kOk);
    std::string file = Back_Up();
    const std::string path = kBackups + "/" + file;
    std::string bytes = Read_File(path);
    Write_File(path, bytes.substr(0, bytes.size() / 2), 0600);
    const std::string root = std::string(kApp) + "/containers/box/rootfs";
    Write_File(root + "/kept", "mine");

    EXPECT_EQ(Cgi("act=restore-backup&name=box&file=" + file, cookie_, "POST").out, kOk);
    std::string job = Wait_Job();
    EXPECT_EQ(Member(job, {"job", "state"}), "failed") << job;
    EXPECT_NE(Member(job, {"job", "reason"}), "");
    EXPECT_EQ(Read_File(root + "/kept"), "mine");
    EXPECT_TRUE(Running("box")) << "a refused restore starts again what it stopped";
}

TEST_F(Backups, AJobShutsOutInstallsRemovalsAndASecondJob)
{
    pid_t holder = Hold_Lock_Elsewhere("backup-job.box");
    EXPECT_EQ(Cgi("act=backup-container&name=box", cookie_, "POST").out, Err(5904, "a backup or restore runs"));
    EXPECT_EQ(Cgi("act=install&name=box", cookie_, "POST").out, Err(5008, "is downloading"));
    EXPECT_EQ(Cgi("act=remove-container&name=box", cookie_, "POST").out, Err(5904, "a backup or restore runs"));
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    // An install that runs shuts a backup out in turn (this process stands
    // for its installer in the progress file).
    _T_PROGRESS_DATA_ rec{};
    rec.pid = getpid();
    ASSERT_EQ(Set_Install_Progress("box", &rec), 0);
    EXPECT_EQ(Cgi("act=backup-container&name=box", cookie_, "POST").out, Err(5008, "is downloading"));
    EXPECT_EQ(Cgi("act=restore-backup&name=box&file=20270102-190000-owner.tar.zst", cookie_, "POST").out,
              Err(5901, "no such backup"));
    ASSERT_EQ(Clean_Install_Progress("box"), 0);
    EXPECT_TRUE(Exists(std::string(kApp) + "/containers/box/rootfs"));
    EXPECT_EQ(Cgi("act=backup-container&name=ghost", cookie_, "POST").out, Err(3202, "name"));
}

TEST_F(Backups, AFreezeWhoseHolderIsKilledIsThawed)
{
    ASSERT_EQ(Cgi("act=start-container&name=box", cookie_).out, kOk);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    if (pid == 0) {
        lxc_container *raw = nullptr;
        if (Get_Container("box", &raw) != 0) _exit(2);
        static Freeze_Hold hold;
        if (hold.Freeze(raw) != 0) _exit(3);
        char byte = 'k';
        if (write(ready[1], &byte, 1) != 1) _exit(4);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    EXPECT_TRUE(Frozen("box"));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    EXPECT_TRUE(Wait_Unfrozen("box", 20000));
    EXPECT_FALSE(Frozen("box"));
    EXPECT_EQ(Container_State("box"), "RUNNING");
    // And a clean stop, which waits for a freeze, goes through at once.
    EXPECT_EQ(Cgi("act=stop-container&name=box", cookie_).out, kOk);
}

TEST_F(Backups, TheScheduleTakesOnlyValuesItCanBe)
{
    const std::string bad[] = {
        "every=hourly&hour=3&keep=7",
        "every=daily&hour=24&keep=7",
        "every=daily&hour=-1&keep=7",
        "every=daily&hour=3&keep=0",
        "every=daily&hour=3&keep=101",
        "every=weekly&hour=3&keep=7",
        "every=weekly&hour=3&weekday=7&keep=7",
        "every=daily&hour=3x&keep=7",
        "every=daily&keep=7",
    };
    for (const std::string &q : bad)
        EXPECT_EQ(Member(Cgi("act=set-backup-schedule&name=box&" + q, cookie_, "POST").out, {"error_code"}), "3202")
            << q;
    EXPECT_EQ(Member(Cgi("act=list-backups&name=box", cookie_).out, {"schedule", "every"}), "off");
    EXPECT_EQ(Cgi("act=set-backup-schedule&name=box&every=weekly&hour=4&weekday=2&keep=3", cookie_, "POST").out, kOk);
    std::string list = Cgi("act=list-backups&name=box", cookie_).out;
    EXPECT_EQ(Member(list, {"schedule"}), "{ \"every\": \"weekly\", \"hour\": 4, \"weekday\": 2, \"keep\": 3 }");
}

TEST_F(Backups, ADownloadTicketServesTheFileOnceAndOnlyToItsSession)
{
    ASSERT_EQ(Cgi("act=start-container&name=box", cookie_).out, kOk);
    std::string file = Back_Up();
    std::string bytes = Read_File(kBackups + "/" + file);
    auto ticket = [&](const std::string &cookie) {
        std::string url = Member(Cgi("act=prepare-download&name=box&file=" + file, cookie, "POST").out, {"url"});
        EXPECT_EQ(url.rfind("/cgi-bin/pellucor-cgi?", 0), 0u) << url;
        return url.substr(url.find('?') + 1);
    };
    std::string query = ticket(cookie_);
    // A plain link: the session's cookie, no anti-forgery header.
    std::string got = Cgi(query, cookie_, "GET", Csrf::Omit).out;
    size_t body = got.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    EXPECT_NE(got.find("Content-Disposition: attachment; filename=\"box-" + file.substr(0, 15) + ".tar.zst\""),
              std::string::npos);
    EXPECT_TRUE(got.substr(body + 4) == bytes) << "the download is the file";
    EXPECT_EQ(Member(Cgi(query, cookie_, "GET", Csrf::Omit).out, {"error_code"}), "3202") << "once only";

    std::string other = Login();
    EXPECT_EQ(Member(Cgi(ticket(cookie_), other, "GET", Csrf::Omit).out, {"error_code"}), "3202");
    EXPECT_EQ(Cgi(ticket(cookie_), "", "GET", Csrf::Omit).out.find("Content-Disposition"), std::string::npos);
    EXPECT_EQ(Member(Cgi("act=prepare-download&name=box&file=../../etc/passwd", cookie_, "POST").out, {"error_code"}),
              "5901");
}

TEST_F(Backups, DeleteTakesOnlyABackupOfTheList)
{
    ASSERT_EQ(Cgi("act=start-container&name=box", cookie_).out, kOk);
    std::string file = Back_Up();
    Write_File(kBackups + "/notes.txt", "mine");
    for (const char *f : {"notes.txt", "../box/notes.txt", "20270102-190000-owner.tar.zst"})
        EXPECT_EQ(Cgi(std::string("act=delete-backup&name=box&file=") + f, cookie_, "POST").out,
                  Err(5901, "no such backup"))
            << f;
    EXPECT_EQ(Cgi("act=delete-backup&name=box&file=" + file, cookie_, "POST").out, kOk);
    EXPECT_FALSE(Exists(kBackups + "/" + file));
    EXPECT_TRUE(Exists(kBackups + "/notes.txt"));
    EXPECT_EQ(Member(Cgi("act=list-backups&name=box", cookie_).out, {"backups"}), "[ ]");
}

TEST_F(Backups, TheTimerBacksUpWhatIsDueKeepsTheNewestAndTellsAFailure)
{
    ASSERT_EQ(Cgi("act=start-container&name=box", cookie_).out, kOk);
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    const std::string folder = std::string(kApp) + "/containers/box/";
    Write_File(folder + "backup-schedule",
               "[Schedule]\nEvery = daily\nHour = " + std::to_string(local.tm_hour) + "\nKeep = 2\n", 0600);
    // Set three days ago, never run since: today's hour has passed.
    Write_File(folder + "backup-state", "[State]\nSet = " + std::to_string(now - 3 * 86400) + "\n", 0600);
    Make_Dirs(kBackups);
    for (const char *old :
         {"20200101-030000-schedule.tar.zst", "20200102-030000-schedule.tar.zst", "20190101-030000-owner.tar.zst"})
        Write_File(kBackups + "/" + old, "old");

    Program_Result run = Run_Program("service/pellucor-service", {"backup-due"});
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::string> files = List_Dir(kBackups);
    std::sort(files.begin(), files.end());
    ASSERT_EQ(files.size(), 3u) << testing::PrintToString(files);
    EXPECT_EQ(files[0], "20190101-030000-owner.tar.zst") << "the owner's own are never pruned";
    EXPECT_EQ(files[1], "20200102-030000-schedule.tar.zst");
    EXPECT_NE(files[2].find("-schedule.tar.zst"), std::string::npos);
    EXPECT_EQ(Container_State("box"), "RUNNING");

    // Not due again until the next day's hour.
    run = Run_Program("service/pellucor-service", {"backup-due"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(List_Dir(kBackups).size(), 3u);

    // A failure is the unit's and the card's.
    Write_File(folder + "backup-state", "[State]\nSet = " + std::to_string(now - 3 * 86400) + "\n", 0600);
    Write_File(std::string(kApp) + "/etc/backups.conf", "[Backups]\nFolder = /srv/gone\n");
    run = Run_Program("service/pellucor-service", {"backup-due"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("scheduled backup of \"box\" failed"), std::string::npos) << run.err;
    std::string list = Cgi("act=list-backups&name=box", cookie_).out;
    EXPECT_NE(Member(list, {"last_failure", "reason"}).find("/srv/gone"), std::string::npos) << list;
}

}  // namespace
