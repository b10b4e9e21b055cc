#include "backup/backup_job.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "atomic_file.h"
#include "backup/backup_folder.h"
#include "conf_file.h"
#include "failure_reason.h"
#include "holders.h"
#include "korvane_linux.h"
#include "paths.h"
#include "process_check.h"
#include "runtime/freeze_hold.h"

namespace {

constexpr int64_t kRecordEveryMs = 250;
constexpr const char *kScheduleFile = "backup-schedule";
constexpr const char *kStateFile = "backup-state";
constexpr const char *kStateSection = "State";

std::string Folder_File(const char *name, const char *file) { return std::string(LXC_PATH "/") + name + "/" + file; }

int Write_Text(const std::string &path, const std::string &text)
{
    return Write_File_Atomic(path.c_str(), text.data(), text.size(), 0600);
}

// A reason is one line of the state file.
std::string One_Line(std::string text)
{
    for (char &ch : text)
        if (ch == '\n' || ch == '\r') ch = ' ';
    return text;
}

}  // namespace

int64_t Job_Now_Ms()
{
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

int Begin_Backup_Job(const char *name, Backup_Job &job)
{
    job.state = Job_State::kRunning;
    job.pid = getpid();
    Get_Process_Stamp(job.pid, &job.stamp);
    job.started_ms = Job_Now_Ms();
    job.started = job.started_ms / 1000;
    job.updated = job.started_ms;
    return Write_Backup_Job(name, job);
}

int Job_Reporter::Progress(uint64_t done, uint64_t total, void *arg)
{
    auto *self = static_cast<Job_Reporter *>(arg);
    self->job_.done = done;
    self->job_.total = total;
    int64_t now = Job_Now_Ms();
    if (now - self->written_ms_ >= kRecordEveryMs || done >= total) {
        self->job_.updated = now;
        Write_Backup_Job(self->name_, self->job_);
        self->written_ms_ = now;
    }
    return !self->past_return_ && self->Cancelled() ? 1 : 0;
}

void Job_Reporter::Phase(const char *phase)
{
    job_.phase = phase;
    job_.updated = Job_Now_Ms();
    Write_Backup_Job(name_, job_);
}

void Job_Reporter::Finish(int rc)
{
    if (rc == 0) {
        job_.state = Job_State::kDone;
    } else if (rc == -ECANCELED) {
        job_.state = Job_State::kCancelled;
    } else {
        job_.state = Job_State::kFailed;
        const char *why = Get_Failure_Reason();
        job_.reason = why[0] ? why : strerror(-rc > 0 ? -rc : EIO);
    }
    job_.updated = Job_Now_Ms();
    Write_Backup_Job(name_, job_);
}

int Run_Backup_Job(const char *name, bool scheduled, Job_Reporter &report)
{
    Backup_Job &job = report.Job();
    Clear_Failure_Reason();
    own::Fd dir;
    int rc = Open_Backup_Dir(name, true, dir);
    if (rc != 0) {
        report.Finish(rc);
        return rc;
    }
    std::string path = Get_Backup_Folder() + "/" + name + "/" + job.file;

    lxc_container *raw = nullptr;
    Lxc_Ptr c(Get_Container(name, &raw) == 0 ? raw : nullptr);
    Freeze_Hold freeze;
    if (c && Is_Container_Running(c.get(), nullptr)) {
        // One moment of a running container: its processes are held still
        // for the whole copy and go on where they were.
        report.Phase("freezing");
        rc = freeze.Freeze(c.get());
        if (rc != 0) {
            report.Finish(rc);
            return rc;
        }
    }
    report.Phase("copying");
    if (report.Cancelled()) rc = -ECANCELED;
    _T_BACKUP_OPTIONS_ options{};
    options.scheduled = scheduled ? 1 : 0;
    options.progress = &Job_Reporter::Progress;
    options.progress_arg = &report;
    if (rc == 0) rc = Write_Backup_Archive(name, path.c_str(), &options);
    job.paused_ms = freeze.Thaw();
    report.Finish(rc);
    return rc;
}

int Read_Container_Schedule(const char *name, Backup_Schedule &schedule)
{
    schedule = Backup_Schedule{};
    char *data = nullptr;
    size_t size = 0;
    int rc = Read_Whole_File(Folder_File(name, kScheduleFile).c_str(), 64 * 1024, &data, &size);
    if (rc != 0) return rc == -ENOENT ? 0 : rc;
    own::Mem<char> owned(data);
    return Parse_Backup_Schedule(std::string(data, size), schedule);
}

int Write_Container_Schedule(const char *name, const Backup_Schedule &schedule)
{
    int rc = Write_Text(Folder_File(name, kScheduleFile), Format_Backup_Schedule(schedule));
    if (rc != 0) return rc;
    Schedule_State state;
    Read_Schedule_State(name, state);
    state.set = time(nullptr);
    return Write_Schedule_State(name, state);
}

int Read_Schedule_State(const char *name, Schedule_State &state)
{
    state = Schedule_State{};
    _T_STR_SECT_NODE_ *raw = nullptr;
    std::string path = Folder_File(name, kStateFile);
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : -errno;
    if (Read_Conf_File(path.c_str(), &raw) != 0) return -EIO;
    own::Ptr<_T_STR_SECT_NODE_, Release_Sect_List> sections(raw);
    for (_T_STR_SECT_NODE_ *s = sections.get(); s; s = s->next) {
        if (strcmp(s->name, kStateSection) != 0) continue;
        auto number = [&](const char *key) -> time_t {
            char text[32] = {0};
            if (Get_Pair_String_Value(s->pairs, key, sizeof text, text) != 0) return 0;
            return static_cast<time_t>(strtoll(text, nullptr, 10));
        };
        state.set = number("Set");
        state.last_run = number("Last_Run");
        state.failed = number("Failed");
        char reason[512] = {0};
        if (Get_Pair_String_Value(s->pairs, "Reason", sizeof reason, reason) == 0) state.reason = reason;
    }
    return 0;
}

int Write_Schedule_State(const char *name, const Schedule_State &state)
{
    std::string text = std::string("[") + kStateSection + "]\nSet = " + std::to_string(state.set) +
                       "\nLast_Run = " + std::to_string(state.last_run) + "\nFailed = " + std::to_string(state.failed) +
                       "\nReason = " + One_Line(state.reason) + "\n";
    return Write_Text(Folder_File(name, kStateFile), text);
}

void Prune_Scheduled_Backups(const char *name, int keep)
{
    std::vector<Backup_File> files;
    if (List_Backups(name, files) != 0) return;
    std::vector<Backup_Item> items;
    for (const Backup_File &f : files) items.push_back({f.file, f.date, f.scheduled});
    own::Fd dir;
    if (Open_Backup_Dir(name, false, dir) != 0) return;
    for (const std::string &file : Backups_To_Prune(items, keep)) unlinkat(dir.get(), file.c_str(), 0);
}
