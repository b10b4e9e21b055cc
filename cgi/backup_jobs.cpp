#include "backup_jobs.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <utility>

#include "backup/backup_folder.h"
#include "backup/backup_job.h"
#include "display.h"
#include "failure_log.h"
#include "failure_reason.h"
#include "file_lock.h"
#include "first_record.h"
#include "korvane_linux.h"
#include "own.h"
#include "paths.h"
#include "reply.h"
#include "reply_codes.h"
#include "usage.h"

namespace {

volatile sig_atomic_t g_cancel = 0;

void On_Cancel(int) { g_cancel = 1; }

// The job's process: out of the request's session and output, and a
// SIGTERM (the cancel) only asks the work to stop.
void Detach_Job()
{
    Detach_From_Request();
    struct sigaction cancel {};
    cancel.sa_handler = On_Cancel;
    sigemptyset(&cancel.sa_mask);
    sigaction(SIGTERM, &cancel, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

// The job's first record, told to the request; a job that can't record
// itself ends, with only the log to say why.
bool Begin_Job(const char *name, Backup_Job &job, int report)
{
    int rc = Begin_Backup_Job(name, job);
    Tell_First_Record(own::Fd(report), rc == 0);
    if (rc != 0)
        syslog(LOG_ERR, "%s %s: could not write the job's record (result %d)", Job_Kind_Text(job.kind), name, rc);
    return rc == 0;
}

void Log_Job_End(const char *what, const char *name, const Backup_Job &job, int rc)
{
    if (rc == 0)
        syslog(LOG_INFO, "%s %s: %s done", what, name, job.file.c_str());
    else if (rc == -ECANCELED)
        syslog(LOG_NOTICE, "%s %s: %s cancelled", what, name, job.file.c_str());
    else
        syslog(LOG_ERR, "%s %s: %s failed (result %d): %s", what, name, job.file.c_str(), rc, job.reason.c_str());
}

[[noreturn]] void Run_Backup(const char *name, Backup_Job job, int report)
{
    Detach_Job();
    if (!Begin_Job(name, job, report)) _exit(1);
    Job_Reporter reporter(name, job, &g_cancel);
    int rc = Run_Backup_Job(name, false, reporter);
    Log_Job_End("backup", name, job, rc);
    _exit(rc == 0 ? 0 : 1);
}

// A restore over the container itself stops it first (handing the display
// back as a stop does) and starts it again afterwards if it ran.
int Restore(const char *name, const Restore_Request &r, Job_Reporter &report)
{
    bool same = r.new_name.empty();
    bool was_running = same && Is_Container_Name_Running(name);
    if (was_running) {
        report.Phase("stopping");
        Display_Handover display;
        display.Release();
        int stopped = Stop_Container(name);
        display.Restore(1000);
        if (stopped != 0 && stopped != -EALREADY) {
            if (!Get_Failure_Reason()[0]) Set_Failure_Reason("%s did not stop for its restore", name);
            return stopped;
        }
        if (report.Cancelled()) return -ECANCELED;
    }
    report.Phase("unpacking");
    _T_RESTORE_OPTIONS_ options{};
    options.new_name = same ? nullptr : r.new_name.c_str();
    options.new_display = r.new_display.empty() ? nullptr : r.new_display.c_str();
    options.progress = &Job_Reporter::Progress;
    options.progress_arg = &report;
    int rc = Restore_Backup_Archive(r.path.c_str(), name, &options);
    if (!was_running) return rc;
    // Restored or not, what ran runs again: a refused or cancelled restore
    // leaves the container as it was.
    std::string reason = Get_Failure_Reason();
    report.Past_Return();
    report.Phase("starting");
    Display_Handover display;
    display.Release();
    Clear_Failure_Reason();
    int started = Start_Container(name, 2);
    if (started == 0)
        display.Restore(15000);
    else  // told, but the restore's own outcome is the job's
        syslog(LOG_ERR, "restore %s: the container did not start again (result %d): %s", name, started,
               Get_Failure_Reason());
    Set_Failure_Reason("%s", reason.c_str());
    return rc;
}

[[noreturn]] void Run_Restore(const char *name, Backup_Job job, Restore_Request request, int report)
{
    Detach_Job();
    if (!Begin_Job(name, job, report)) _exit(1);
    Job_Reporter reporter(name, job, &g_cancel);
    Clear_Failure_Reason();
    int rc = Restore(name, request, reporter);
    reporter.Finish(rc);
    Log_Job_End("restore", name, job, rc);
    _exit(rc == 0 ? 0 : 1);
}

// Takes the job lock (no install of the container may run, none may start
// meanwhile: the install takes the progress-file lock before its test),
// forks the job and answers once it has recorded itself.
template <typename Run>
void Fork_Job(const char *act, const char *name, Run run)
{
    RAIIful::Lock progress;
    if (progress.Get(PROGRESS_LOCK_NAME, 15000) != 0) {
        Log_Failure(act, name, "the progress-file lock was not obtained in time", 0);
        return Reply_Error(REPLY_LOCK_TIMEOUT, "can't get conf lock");
    }
    if (Installer_Alive(name)) return Reply_Error(REPLY_WRONG_STATE, "is downloading");
    RAIIful::Lock job;
    if (Take_Backup_Job_Lock(name, job) != 0) return Reply_Error(REPLY_JOB_RUNNING, "a backup or restore runs");
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        Log_Failure(act, name, "no pipe for the job", -errno);
        return Reply_Error(REPLY_ACTION_FAILED, "fork process fail!");
    }
    own::Fd report_in(ends[0]), report_out(ends[1]);
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) {
        Log_Failure(act, name, "could not start the job", -errno);
        return Reply_Error(REPLY_ACTION_FAILED, "fork process fail!");
    }
    if (pid == 0) {
        // The job keeps the job lock; the progress-file lock stays the request's.
        progress.Leave();
        report_in.reset();
        run(report_out.release());
    }
    job.Leave();
    progress.Release();
    report_out.reset();
    if (!First_Record_Told(report_in)) {
        Log_Failure(act, name, "the job could not record itself", 0);
        return Reply_Error(REPLY_ACTION_FAILED, "fork process fail!");
    }
    Reply_Success();
}

}  // namespace

void Start_Backup_Job(const char *name)
{
    Backup_Job job;
    job.kind = Job_Kind::kBackup;
    job.phase = "copying";
    job.file = Backup_File_Name(time(nullptr), false);
    Fork_Job("backup-container", name, [&](int report) { Run_Backup(name, job, report); });
}

void Start_Restore_Job(const char *name, const Restore_Request &request)
{
    Backup_Job job;
    job.kind = Job_Kind::kRestore;
    job.phase = "unpacking";
    job.file = request.file;
    job.target = request.new_name;
    Fork_Job("restore-backup", name, [&](int report) { Run_Restore(name, job, request, report); });
}
