#include "backup/job_record.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>

#include "json_doc.h"
#include "process_check.h"

namespace {

constexpr const char *kKinds[] = {"backup", "restore"};
constexpr const char *kStates[] = {"running", "done", "failed", "cancelled"};

std::string Record_Path(const char *name) { return std::string(BACKUP_JOB_DIR "/") + name + ".json"; }

void Put_Str(T_JSON *d, const char *key, const std::string &v)
{
    if (!v.empty()) Json_Dict_Add_Str(d, key, v.c_str());
}

std::string Get_Str(T_JSON *d, const char *key)
{
    const char *v = nullptr;
    return Json_Dict_Find_Str(d, key, &v) == 0 && v ? v : "";
}

int64_t Get_Int(T_JSON *d, const char *key, int64_t fallback)
{
    int64_t v = 0;
    return Json_Dict_Find_Int64(d, key, &v) == 0 ? v : fallback;
}

template <typename E, size_t N>
bool Find_Text(const char *const (&texts)[N], const std::string &text, E &out)
{
    for (size_t i = 0; i < N; ++i)
        if (text == texts[i]) {
            out = static_cast<E>(i);
            return true;
        }
    return false;
}

}  // namespace

const char *Job_Kind_Text(Job_Kind k) { return kKinds[static_cast<int>(k)]; }
const char *Job_State_Text(Job_State s) { return kStates[static_cast<int>(s)]; }

std::string Backup_Job_Lock_Name(const char *name) { return std::string("backup-job.") + name; }

int Take_Backup_Job_Lock(const char *name, RAIIful::Lock &lock)
{
    return lock.Get(Backup_Job_Lock_Name(name).c_str(), 0) == 0 ? 0 : -EBUSY;
}

bool Backup_Job_Alive(const char *name)
{
    RAIIful::Lock probe;
    return Take_Backup_Job_Lock(name, probe) != 0;
}

int Read_Backup_Job(const char *name, Backup_Job &job)
{
    struct stat st;
    std::string path = Record_Path(name);
    if (stat(path.c_str(), &st) != 0) return -errno;
    Json_Doc_Ptr doc(Json_From_File(path.c_str()));
    if (!doc) return -EIO;
    Backup_Job j;
    if (!Find_Text(kKinds, Get_Str(doc.get(), "kind"), j.kind) ||
        !Find_Text(kStates, Get_Str(doc.get(), "state"), j.state))
        return -ENOENT;
    j.phase = Get_Str(doc.get(), "phase");
    j.done = static_cast<uint64_t>(Get_Int(doc.get(), "done", 0));
    j.total = static_cast<uint64_t>(Get_Int(doc.get(), "total", 0));
    j.started = Get_Int(doc.get(), "started", 0);
    j.started_ms = Get_Int(doc.get(), "started_ms", 0);
    j.updated = Get_Int(doc.get(), "updated", 0);
    j.file = Get_Str(doc.get(), "file");
    j.target = Get_Str(doc.get(), "target");
    j.paused_ms = Get_Int(doc.get(), "paused_ms", -1);
    j.reason = Get_Str(doc.get(), "reason");
    j.pid = static_cast<int>(Get_Int(doc.get(), "pid", 0));
    j.stamp = Get_Int(doc.get(), "stamp", 0);
    job = std::move(j);
    return 0;
}

int Write_Backup_Job(const char *name, const Backup_Job &job)
{
    if (mkdir(NAS_RUN_DIR, 0755) != 0 && errno != EEXIST) return -errno;
    if (mkdir(BACKUP_JOB_DIR, 0700) != 0 && errno != EEXIST) return -errno;
    RAIIful_Json doc(Json_Dict_Init());
    T_JSON *d = doc.Get();
    if (!d) return -ENOMEM;
    Json_Dict_Add_Str(d, "kind", Job_Kind_Text(job.kind));
    Json_Dict_Add_Str(d, "state", Job_State_Text(job.state));
    Put_Str(d, "phase", job.phase);
    Json_Dict_Add_Int64(d, "done", static_cast<int64_t>(job.done));
    Json_Dict_Add_Int64(d, "total", static_cast<int64_t>(job.total));
    Json_Dict_Add_Int64(d, "started", job.started);
    Json_Dict_Add_Int64(d, "started_ms", job.started_ms);
    Json_Dict_Add_Int64(d, "updated", job.updated);
    Put_Str(d, "file", job.file);
    Put_Str(d, "target", job.target);
    if (job.paused_ms >= 0) Json_Dict_Add_Int64(d, "paused_ms", job.paused_ms);
    Put_Str(d, "reason", job.reason);
    Json_Dict_Add_Int64(d, "pid", job.pid);
    Json_Dict_Add_Int64(d, "stamp", job.stamp);
    return Json_To_File(Record_Path(name).c_str(), d);
}

void Settle_Backup_Job(const char *name, Backup_Job &job)
{
    if (job.state != Job_State::kRunning || Backup_Job_Alive(name)) return;
    job.state = Job_State::kFailed;
    if (job.reason.empty()) job.reason = "the job ended before it finished (killed, or the NAS went down)";
}

int Cancel_Backup_Job(const char *name)
{
    Backup_Job job;
    if (!Backup_Job_Alive(name) || Read_Backup_Job(name, job) != 0 || job.state != Job_State::kRunning) return -ESRCH;
    if (job.phase == "swapping" || job.phase == "starting") return -EBUSY;
    return Kill_Process_Stamp(job.pid, job.stamp, SIGTERM);
}
