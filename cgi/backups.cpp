// Backups of a container: its list and schedule, a backup or restore as a
// job with its progress and cancel, a question before a restore, deleting
// one, and where the backups are kept.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "backup/backup_folder.h"
#include "backup/backup_job.h"
#include "backup_jobs.h"
#include "failure_log.h"
#include "failure_reason.h"
#include "handlers.h"
#include "json_doc.h"
#include "korvane_linux.h"
#include "own.h"
#include "paths.h"
#include "reply.h"
#include "reply_codes.h"
#include "usage.h"

namespace {

constexpr const char *kEvery[] = {"off", "daily", "weekly"};
constexpr size_t kDisplayMax = 255;

// The name of a container of the catalog whose folder is there (installed
// or removed with its settings kept); null after the error reply.
const char *Container_Param(O_CGI_AGENT *agent)
{
    const char *name = agent->Get_Param("name");
    if (!name) {
        Reply_Error(REPLY_NO_NAME, "name");
        return nullptr;
    }
    if (Is_Name_Correct(name) == 0) {
        Reply_Error(REPLY_BAD_PARAM, "name");
        return nullptr;
    }
    return name;
}

bool Installed(const char *name)
{
    char path[PATH_BUFFER_SIZE];
    snprintf(path, sizeof path, ROOTFS_PATH_FMT, name);
    struct stat st;
    return lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool Folder_There(const char *name)
{
    char path[PATH_BUFFER_SIZE];
    snprintf(path, sizeof path, CONTAINER_PATH_FMT, name);
    struct stat st;
    return lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// The backup named by "file" among the container's; "" after the error reply.
std::string Backup_Param(O_CGI_AGENT *agent, const char *name, std::string &file)
{
    const char *f = agent->Get_Param("file");
    std::string path = f ? Backup_Path(name, f) : "";
    struct stat st;
    if (path.empty() || lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        Reply_Error(REPLY_NO_BACKUP, "no such backup");
        return "";
    }
    file = f;
    return path;
}

// Free bytes of the file system holding path, or of the nearest folder
// above it that is there.
uint64_t Free_Bytes(std::string path)
{
    struct statvfs v;
    while (statvfs(path.c_str(), &v) != 0) {
        size_t slash = path.find_last_of('/');
        if (slash == std::string::npos || path.size() <= 1) return 0;
        path = slash == 0 ? "/" : path.substr(0, slash);
    }
    return static_cast<uint64_t>(v.f_bavail) * v.f_frsize;
}

T_JSON *Job_Dict(const char *name)
{
    Backup_Job job;
    if (Read_Backup_Job(name, job) != 0) return nullptr;
    Settle_Backup_Job(name, job);
    T_JSON *d = Json_Dict_Init();
    if (!d) return nullptr;
    Json_Dict_Add_Str(d, "kind", Job_Kind_Text(job.kind));
    Json_Dict_Add_Str(d, "state", Job_State_Text(job.state));
    if (!job.phase.empty()) Json_Dict_Add_Str(d, "phase", job.phase.c_str());
    Json_Dict_Add_Int64(d, "done", static_cast<int64_t>(job.done));
    Json_Dict_Add_Int64(d, "total", static_cast<int64_t>(job.total));
    Json_Dict_Add_Int64(d, "started", job.started);
    double seconds = static_cast<double>(job.updated - job.started_ms) / 1000.0;
    if (seconds > 0 && job.done > 0) {
        double rate = static_cast<double>(job.done) / seconds;
        Json_Dict_Add_Int64(d, "rate", static_cast<int64_t>(rate));
        if (job.state == Job_State::kRunning && job.total >= job.done)
            Json_Dict_Add_Int64(d, "time_left", static_cast<int64_t>(static_cast<double>(job.total - job.done) / rate));
    }
    if (!job.file.empty()) Json_Dict_Add_Str(d, "file", job.file.c_str());
    if (!job.target.empty()) Json_Dict_Add_Str(d, "target", job.target.c_str());
    if (job.paused_ms >= 0) Json_Dict_Add_Int64(d, "paused_ms", job.paused_ms);
    if (!job.reason.empty()) Json_Dict_Add_Str(d, "reason", job.reason.c_str());
    return d;
}

T_JSON *Schedule_Dict(const Backup_Schedule &s)
{
    T_JSON *d = Json_Dict_Init();
    if (!d) return nullptr;
    Json_Dict_Add_Str(d, "every", kEvery[static_cast<int>(s.every)]);
    Json_Dict_Add_Int(d, "hour", s.hour);
    Json_Dict_Add_Int(d, "weekday", s.weekday);
    Json_Dict_Add_Int(d, "keep", s.keep);
    return d;
}

bool Whole_Number(const char *text, int low, int high, int &out)
{
    if (!text || !*text) return false;
    char *end = nullptr;
    errno = 0;
    long n = strtol(text, &end, 10);
    if (errno || *end || n < low || n > high) return false;
    out = static_cast<int>(n);
    return true;
}

// A new container's name: lower-case letters, digits and '-', as the
// catalog's own, and nothing of that name yet in the catalog or the app's
// folders.
bool New_Name_Free(const char *name)
{
    size_t n = strlen(name);
    if (n == 0 || n > 63 || name[0] == '-') return false;
    for (const char *p = name; *p; ++p)
        if (!((*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') || *p == '-')) return false;
    if (Is_Name_Correct(name) != 0) return false;
    char path[PATH_BUFFER_SIZE];
    struct stat st;
    snprintf(path, sizeof path, CONTAINER_PATH_FMT, name);
    if (lstat(path, &st) == 0) return false;
    snprintf(path, sizeof path, IMAGE_FOLDER_FMT, name);
    return lstat(path, &st) != 0;
}

bool Display_Fine(const char *text)
{
    size_t n = strlen(text);
    if (n == 0 || n > kDisplayMax) return false;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p)
        if (*p < 0x20 || *p == 0x7f || *p == '[' || *p == ']') return false;
    return true;
}

void Reply_No_Room(uint64_t needed, uint64_t free_bytes)
{
    RAIIful_Json reply(Json_Dict_Init());
    T_JSON *d = reply.Get();
    Json_Dict_Add_Bool(d, "success", 0);
    Json_Dict_Add_Int(d, "error_code", REPLY_NO_ROOM);
    Json_Dict_Add_Str(d, "error_msg", "not enough free space");
    Json_Dict_Add_Int64(d, "needed", static_cast<int64_t>(needed));
    Json_Dict_Add_Int64(d, "free", static_cast<int64_t>(free_bytes));
    Reply_Data(d, true);
}

// What a restore of the manifest's tree takes beside what is there: the
// whole tree, plus a little for the folders and the listing.
uint64_t Room_Needed(const _T_BACKUP_MANIFEST_ &m) { return m.size + m.entries * 512; }

// Logs the failure and answers it with code and the recorded reason (or
// the result's text) as its message.
void Reply_Reason(const char *act, const char *name, int code, int rc)
{
    std::string reason = Get_Failure_Reason()[0] ? Get_Failure_Reason() : strerror(rc < 0 ? -rc : EIO);
    Log_Failure(act, name, "refused or failed", rc);
    Reply_Error(code, reason.c_str());
}

}  // namespace

void Cgi_List_Backups(O_CGI_AGENT *agent)
{
    const char *name = Container_Param(agent);
    if (!name) return;
    std::vector<Backup_File> files;
    int rc = List_Backups(name, files);
    if (rc != 0) {
        return Reply_Reason("list-backups", name, REPLY_BACKUP_FOLDER, rc);
    }
    RAIIful_Json reply(Json_Dict_Init());
    T_JSON *d = reply.Get();
    Json_Dict_Add_Bool(d, "success", 1);
    std::string folder = Get_Backup_Folder();
    Json_Dict_Add_Str(d, "folder", folder.c_str());
    Json_Dict_Add_Int64(d, "free", static_cast<int64_t>(Free_Bytes(folder)));
    T_JSON *list = Json_List_Init();
    for (const Backup_File &f : files) {
        T_JSON *item = Json_Dict_Init();
        if (!item) continue;
        Json_Dict_Add_Str(item, "file", f.file.c_str());
        Json_Dict_Add_Int64(item, "date", f.date);
        Json_Dict_Add_Int64(item, "size", static_cast<int64_t>(f.size));
        Json_Dict_Add_Bool(item, "scheduled", f.scheduled ? 1 : 0);
        Json_List_Add_Dict(list, item);
    }
    Json_Dict_Add_List(d, "backups", list);
    Backup_Schedule schedule;
    Read_Container_Schedule(name, schedule);
    Json_Dict_Add_Dict(d, "schedule", Schedule_Dict(schedule));
    Schedule_State state;
    if (Read_Schedule_State(name, state) == 0 && state.failed != 0) {
        T_JSON *failure = Json_Dict_Init();
        Json_Dict_Add_Int64(failure, "date", state.failed);
        Json_Dict_Add_Str(failure, "reason", state.reason.c_str());
        Json_Dict_Add_Dict(d, "last_failure", failure);
    }
    if (T_JSON *job = Job_Dict(name)) Json_Dict_Add_Dict(d, "job", job);
    Reply_Data(d, true);
}

void Cgi_Backup_Container(O_CGI_AGENT *agent)
{
    const char *name = Container_Param(agent);
    if (!name) return;
    if (!Installed(name)) return Reply_Error(REPLY_WRONG_STATE, "not installed");
    own::Fd dir;
    Clear_Failure_Reason();
    int rc = Open_Backup_Dir(name, true, dir);
    if (rc != 0) {
        return Reply_Reason("backup-container", name, REPLY_BACKUP_FOLDER, rc);
    }
    Start_Backup_Job(name);
}

void Cgi_Get_Backup_Progress(O_CGI_AGENT *agent)
{
    const char *name = Container_Param(agent);
    if (!name) return;
    RAIIful_Json reply(Json_Dict_Init());
    Json_Dict_Add_Bool(reply.Get(), "success", 1);
    if (T_JSON *job = Job_Dict(name)) Json_Dict_Add_Dict(reply.Get(), "job", job);
    Reply_Data(reply.Get(), true);
}

void Cgi_Cancel_Backup(O_CGI_AGENT *agent)
{
    const char *name = Container_Param(agent);
    if (!name) return;
    int rc = Cancel_Backup_Job(name);
    if (rc == 0) return Reply_Success();
    if (rc == -ESRCH) return Reply_Error(REPLY_WRONG_STATE, "no backup or restore runs");
    Log_Failure("cancel-backup", name, rc == -EBUSY ? "refused: the restore is putting its tree in place" : "failed",
                rc);
    Reply_Error(REPLY_ACTION_FAILED, "too late to cancel");
}

void Cgi_Get_Backup_Info(O_CGI_AGENT *agent)
{
    const char *name = Container_Param(agent);
    if (!name) return;
    std::string file;
    std::string path = Backup_Param(agent, name, file);
    if (path.empty()) return;
    _T_BACKUP_MANIFEST_ m{};
    Clear_Failure_Reason();
    int rc = Read_Backup_Manifest(path.c_str(), &m);
    if (rc != 0) {
        return Reply_Reason("get-backup-info", name, REPLY_BACKUP_REFUSED, rc);
    }
    RAIIful_Json reply(Json_Dict_Init());
    T_JSON *d = reply.Get();
    Json_Dict_Add_Bool(d, "success", 1);
    T_JSON *manifest = Json_Dict_Init();
    Json_Dict_Add_Str(manifest, "name", m.name);
    Json_Dict_Add_Str(manifest, "display", m.display);
    Json_Dict_Add_Int64(manifest, "date", m.date);
    Json_Dict_Add_Str(manifest, "app_version", m.app_version);
    Json_Dict_Add_Int64(manifest, "size", static_cast<int64_t>(m.size));
    Json_Dict_Add_Int64(manifest, "entries", static_cast<int64_t>(m.entries));
    Json_Dict_Add_Bool(manifest, "scheduled", m.scheduled ? 1 : 0);
    Json_Dict_Add_Dict(d, "manifest", manifest);
    Json_Dict_Add_Int64(d, "needed", static_cast<int64_t>(Room_Needed(m)));
    Json_Dict_Add_Int64(d, "free", static_cast<int64_t>(Free_Bytes(LXC_PATH)));
    Json_Dict_Add_Bool(d, "running", Is_Container_Name_Running(name) ? 1 : 0);
    Reply_Data(d, true);
}

void Cgi_Restore_Backup(O_CGI_AGENT *agent)
{
    const char *name = Container_Param(agent);
    if (!name) return;
    Restore_Request request;
    request.path = Backup_Param(agent, name, request.file);
    if (request.path.empty()) return;
    const char *new_name = agent->Get_Param("new_name");
    if (new_name && *new_name) {
        if (!New_Name_Free(new_name)) return Reply_Error(REPLY_BAD_PARAM, "new_name");
        request.new_name = new_name;
        const char *display = agent->Get_Param("display");
        if (display && *display) {
            if (!Display_Fine(display)) return Reply_Error(REPLY_BAD_PARAM, "display");
            request.new_display = display;
        }
    } else if (!Folder_There(name)) {
        return Reply_Error(REPLY_WRONG_STATE, "no container folder");
    }
    _T_BACKUP_MANIFEST_ m{};
    Clear_Failure_Reason();
    int rc = Read_Backup_Manifest(request.path.c_str(), &m);
    if (rc != 0) {
        return Reply_Reason("restore-backup", name, REPLY_BACKUP_REFUSED, rc);
    }
    uint64_t needed = Room_Needed(m), free_bytes = Free_Bytes(LXC_PATH);
    if (free_bytes < needed) {
        Log_Failure("restore-backup", name, "not enough free space for the restored tree", -ENOSPC);
        return Reply_No_Room(needed, free_bytes);
    }
    Start_Restore_Job(name, request);
}

void Cgi_Delete_Backup(O_CGI_AGENT *agent)
{
    const char *name = Container_Param(agent);
    if (!name) return;
    std::string file;
    std::string path = Backup_Param(agent, name, file);
    if (path.empty()) return;
    Backup_Job job;
    if (Backup_Job_Alive(name) && Read_Backup_Job(name, job) == 0 && job.file == file)
        return Reply_Error(REPLY_JOB_RUNNING, "a backup or restore uses it");
    own::Fd dir;
    int rc = Open_Backup_Dir(name, false, dir);
    if (rc == 0 && unlinkat(dir.get(), file.c_str(), 0) != 0) rc = -errno;
    if (rc != 0) {
        Log_Failure("delete-backup", name, "the backup could not be deleted", rc);
        return Reply_Error(REPLY_ACTION_FAILED, "delete failed");
    }
    fsync(dir.get());
    Reply_Success();
}

void Cgi_Set_Backup_Schedule(O_CGI_AGENT *agent)
{
    const char *name = Container_Param(agent);
    if (!name) return;
    if (!Folder_There(name)) return Reply_Error(REPLY_WRONG_STATE, "not installed");
    Backup_Schedule s;
    const char *every = agent->Get_Param("every");
    auto found = std::find_if(std::begin(kEvery), std::end(kEvery),
                              [&](const char *e) { return every && strcmp(e, every) == 0; });
    if (found == std::end(kEvery)) return Reply_Error(REPLY_BAD_PARAM, "every");
    s.every = static_cast<Backup_Every>(found - std::begin(kEvery));
    if (!Whole_Number(agent->Get_Param("hour"), 0, 23, s.hour)) return Reply_Error(REPLY_BAD_PARAM, "hour");
    const char *weekday = agent->Get_Param("weekday");
    if (weekday && *weekday && !Whole_Number(weekday, 0, 6, s.weekday)) return Reply_Error(REPLY_BAD_PARAM, "weekday");
    if (s.every == Backup_Every::kWeekly && !(weekday && *weekday)) return Reply_Error(REPLY_BAD_PARAM, "weekday");
    if (!Whole_Number(agent->Get_Param("keep"), 1, 100, s.keep)) return Reply_Error(REPLY_BAD_PARAM, "keep");
    int rc = Write_Container_Schedule(name, s);
    if (rc != 0) {
        Log_Failure("set-backup-schedule", name, "the schedule could not be written", rc);
        return Reply_Error(REPLY_NOT_SAVED, "write schedule fail");
    }
    Reply_Success();
}

void Cgi_Set_Backup_Folder(O_CGI_AGENT *agent)
{
    const char *folder = agent->Get_Param("folder");
    if (!folder) return Reply_Error(REPLY_BAD_PARAM, "folder");
    Clear_Failure_Reason();
    int rc = Set_Backup_Folder(folder);
    if (rc != 0) {
        return Reply_Reason("set-backup-folder", nullptr, REPLY_BACKUP_FOLDER, rc);
    }
    RAIIful_Json reply(Json_Dict_Init());
    Json_Dict_Add_Bool(reply.Get(), "success", 1);
    Json_Dict_Add_Str(reply.Get(), "folder", Get_Backup_Folder().c_str());
    Reply_Data(reply.Get(), true);
}
