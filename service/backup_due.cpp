// Each container whose schedule names a moment since its last scheduled
// backup (or since the schedule was set) is backed up now, one after the
// other; the schedule's backups beyond its keep go. A failure is logged and
// kept for the container's card; the next hour's run tries again.
#include "backup_due.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "backup/backup_folder.h"
#include "backup/backup_job.h"
#include "failure_reason.h"
#include "file_lock.h"
#include "holders.h"
#include "install/install_internal.h"
#include "korvane_linux.h"
#include "paths.h"

namespace {

volatile sig_atomic_t g_cancel = 0;

void On_Stop(int) { g_cancel = 1; }

bool Installed(const char *name)
{
    char path[PATH_BUFFER_SIZE];
    snprintf(path, sizeof path, ROOTFS_PATH_FMT, name);
    struct stat st;
    return lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> Container_Names()
{
    std::vector<std::string> names;
    _T_SIMPLE_INFO_ *raw = nullptr;
    if (Get_Containers_List(&raw) != 0) return names;
    Info_List_Ptr list(raw);
    for (_T_SIMPLE_INFO_ *e = list.get(); e; e = e->next) names.emplace_back(e->name);
    return names;
}

// The job lock as a backup of a request takes it: under the progress-file
// lock, with no installer of the container alive. Empty reason: taken.
std::string Take_Turn(const char *name, RAIIful::Lock &job)
{
    RAIIful::Lock progress;
    if (progress.Get(PROGRESS_LOCK_NAME, 15000) != 0) return "an install held the progress file too long";
    Installer_Id id;
    if (Read_Installer_Id(name, &id) == 0 && Check_Installer(id) == 0) return "an install of the container runs";
    if (Take_Backup_Job_Lock(name, job) != 0) return "another backup or a restore of the container runs";
    return "";
}

void Record_Failure(const char *name, Schedule_State &state, time_t now, const std::string &reason)
{
    state.failed = now;
    state.reason = reason;
    fprintf(stderr, "pellucor-service: scheduled backup of \"%s\" failed: %s\n", name, reason.c_str());
    syslog(LOG_ERR, "scheduled backup of %s failed: %s", name, reason.c_str());
}

// 0 made, not due or not installed; 1 failed.
int Back_Up_If_Due(const char *name, time_t now)
{
    Backup_Schedule schedule;
    Schedule_State state;
    Read_Schedule_State(name, state);
    Clear_Failure_Reason();
    if (int rc = Read_Container_Schedule(name, schedule); rc != 0) {
        // A schedule that can't be read backs nothing up: said, not passed over.
        std::string why = Get_Failure_Reason()[0] ? Get_Failure_Reason() : strerror(rc < 0 ? -rc : EIO);
        Record_Failure(name, state, now, "its backup schedule can't be read: " + why);
        Write_Schedule_State(name, state);
        return 1;
    }
    if (schedule.every == Backup_Every::kOff) return 0;
    if (!Backup_Due(schedule, std::max(state.last_run, state.set), now) || !Installed(name)) return 0;

    RAIIful::Lock job_lock;
    std::string busy = Take_Turn(name, job_lock);
    int failed = 0;
    if (!busy.empty()) {
        // Not a run: the next hour tries again.
        Record_Failure(name, state, now, busy);
        Write_Schedule_State(name, state);
        return 1;
    }
    Backup_Job job;
    job.kind = Job_Kind::kBackup;
    job.phase = "copying";
    job.file = Backup_File_Name(now, true);
    Clear_Failure_Reason();
    int rc = Begin_Backup_Job(name, job);
    if (rc == 0) {
        Job_Reporter report(name, job, &g_cancel);
        rc = Run_Backup_Job(name, true, report);
    } else {
        job.reason = "the job's record could not be written";
    }
    state.last_run = now;
    if (rc == 0) {
        state.failed = 0;
        state.reason.clear();
        Prune_Scheduled_Backups(name, schedule.keep);
        printf("pellucor-service: backed up \"%s\" into %s\n", name, job.file.c_str());
        syslog(LOG_INFO, "scheduled backup of %s: %s", name, job.file.c_str());
    } else {
        Record_Failure(name, state, now, rc == -ECANCELED ? "cancelled" : job.reason);
        failed = 1;
    }
    if (Write_Schedule_State(name, state) != 0) syslog(LOG_ERR, "scheduled backup of %s: its state was not kept", name);
    return failed;
}

}  // namespace

int Back_Up_Due()
{
    struct sigaction stop {};
    stop.sa_handler = On_Stop;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);
    int failed = 0;
    time_t now = time(nullptr);
    for (const std::string &name : Container_Names()) {
        if (g_cancel) break;
        failed |= Back_Up_If_Due(name.c_str(), now);
    }
    return failed;
}
