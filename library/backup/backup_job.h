// A container's backup as a job: the record the page follows, the freeze of
// a running container, the archive, and for a scheduled backup the pruning
// and the state the card shows. Run by the job's own process (forked by the
// request, or the scheduled-backup command), which holds the job lock.
#pragma once

#include <signal.h>
#include <stdint.h>
#include <time.h>

#include <string>

#include "backup/backup_archive.h"
#include "backup/job_record.h"
#include "backup/schedule.h"

// The record's progress, rewritten at most every quarter second; a cancel
// asked for (the flag the job's SIGTERM handler sets) stops the work.
class Job_Reporter {
public:
    Job_Reporter(const char *name, Backup_Job &job, const volatile sig_atomic_t *cancel)
        : name_(name), job_(job), cancel_(cancel)
    {
    }
    // For the archive's progress calls (arg: the reporter).
    static int Progress(uint64_t done, uint64_t total, void *arg);
    void Phase(const char *phase);
    // Ends the job: done, cancelled (-ECANCELED) or failed with the
    // recorded reason (or the result's text).
    void Finish(int rc);
    bool Cancelled() const { return cancel_ && *cancel_; }
    // From now on the work can't be taken back: a cancel is ignored.
    void Past_Return() { past_return_ = true; }
    Backup_Job &Job() { return job_; }

private:
    const char *name_;
    Backup_Job &job_;
    const volatile sig_atomic_t *cancel_;
    int64_t written_ms_ = 0;
    bool past_return_ = false;
};

// The first record of a job of the container in this process: 0 when written.
int Begin_Backup_Job(const char *name, Backup_Job &job);
int64_t Job_Now_Ms();

// Backs the container up into its backup folder (a running one frozen for
// the copy). The job record is begun; it ends done, failed or cancelled.
// 0 or the failure's negative errno (-ECANCELED).
int Run_Backup_Job(const char *name, bool scheduled, Job_Reporter &report);

// The schedule of the container's backups (off when none is set) and when
// it was set.
int Read_Container_Schedule(const char *name, Backup_Schedule &schedule);
int Write_Container_Schedule(const char *name, const Backup_Schedule &schedule);

// What the schedule did last: when it was set, its last run, and the last
// failure when its latest run failed.
struct Schedule_State {
    time_t set = 0;
    time_t last_run = 0;
    time_t failed = 0;  // 0 when the latest run succeeded
    std::string reason;
};
int Read_Schedule_State(const char *name, Schedule_State &state);
int Write_Schedule_State(const char *name, const Schedule_State &state);

// The schedule's backups beyond its keep go (the owner's own never do).
void Prune_Scheduled_Backups(const char *name, int keep);
