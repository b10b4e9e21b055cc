// A container's backup or restore job as the page follows it: one record
// per container in the app's run folder, rewritten whole as the job goes,
// and a named lock the job's process holds for its whole life, so a job
// that died is told from one that runs by the lock alone.
#pragma once

#include <stdint.h>

#include <string>

#include "file_lock.h"

#define BACKUP_JOB_DIR NAS_RUN_DIR "/backups"

enum class Job_Kind { kBackup, kRestore };
enum class Job_State { kRunning, kDone, kFailed, kCancelled };

struct Backup_Job {
    Job_Kind kind = Job_Kind::kBackup;
    Job_State state = Job_State::kRunning;
    std::string phase;  // "freezing", "copying", "stopping", "unpacking", "swapping", "starting"
    uint64_t done = 0;  // bytes of content
    uint64_t total = 0;
    int64_t started = 0;  // epoch seconds
    int64_t updated = 0;  // epoch milliseconds of the figures
    int64_t started_ms = 0;
    std::string file;        // the backup file
    std::string target;      // a restore's new container
    int64_t paused_ms = -1;  // how long a running container was frozen; -1 when it was not
    std::string reason;      // a failure's
    int pid = 0;
    int64_t stamp = 0;  // the job process's start stamp
};

// The name of the lock a job of the container holds.
std::string Backup_Job_Lock_Name(const char *name);
// Takes the job lock of the container without waiting: 0, or -EBUSY while
// another job holds it.
int Take_Backup_Job_Lock(const char *name, RAIIful::Lock &lock);
// True while a job of the container holds its lock.
bool Backup_Job_Alive(const char *name);

// 0, or a negative errno (-ENOENT: no record).
int Read_Backup_Job(const char *name, Backup_Job &job);
int Write_Backup_Job(const char *name, const Backup_Job &job);
// A job's record whose process is gone while it says it runs ends as failed.
void Settle_Backup_Job(const char *name, Backup_Job &job);

// Asks the job of the container to stop (SIGTERM to its process, checked by
// its stamp). 0 when asked; -ESRCH when no job runs; -EBUSY when it is past
// the point where a cancel is taken (a restore putting its tree in place).
int Cancel_Backup_Job(const char *name);

const char *Job_Kind_Text(Job_Kind k);
const char *Job_State_Text(Job_State s);
