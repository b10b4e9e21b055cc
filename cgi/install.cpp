// install, reset, get-progress, get-install-detail, stop-install. install
// and reset fork an installer process that does the long work and reports
// through the progress file.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "autostart.h"
#include "backup/job_record.h"
#include "backup_jobs.h"
#include "display.h"
#include "failure_log.h"
#include "failure_reason.h"
#include "file_lock.h"
#include "first_record.h"
#include "handlers.h"
#include "install/install_internal.h"
#include "install_status.h"
#include "json_doc.h"
#include "kept_settings.h"
#include "korvane_linux.h"
#include "nas_utils.h"
#include "newest_build.h"
#include "own.h"
#include "paths.h"
#include "reply.h"
#include "reply_codes.h"
#include "result_codes.h"
#include "usage.h"

namespace {

// The kept settings go back under the global container lock, which a
// set-settings holds across a container's restart (its clean stop included).
constexpr int kKeptSettingsLockMs = 120000;

// Download_Container's results that have an install code of their own.
struct Download_Failure {
    int result;
    int code;
    const char *cause;
};
const Download_Failure kDownloadFailures[] = {
    {DOWNLOAD_NOT_FOUND, INSTALL_NOT_OFFERED, "the server did not offer the image or its MD5 file"},
    {DOWNLOAD_BAD_CHECKSUM, INSTALL_BAD_CHECKSUM, "the image failed its checksum"},
    {DOWNLOAD_BROKE_OFF, INSTALL_TRANSFER_BROKE, "the transfer of the image broke off"},
};
const Download_Failure kOtherDownloadFailure = {0, INSTALL_OTHER_FAILURE, "the image could not be obtained"};

const Download_Failure &Download_Failure_Of(int rc)
{
    for (const Download_Failure &f : kDownloadFailures)
        if (f.result == rc) return f;
    return kOtherDownloadFailure;
}

// What of a server image's meta the unpack left out (refused settings,
// templates left alone), a line each.
void Log_Image_Notes(const char *name)
{
    const char *notes = nullptr;
    Get_Image_Notes(&notes);
    for (const char *at = notes; at && *at;) {
        const char *end = strchr(at, '\n');
        int len = end ? static_cast<int>(end - at) : static_cast<int>(strlen(at));
        syslog(LOG_WARNING, "install %s: %.*s", name, len, at);
        at = end ? end + 1 : at + len;
    }
}

void Write_Status(const char *name, int status, int error_code)
{
    _T_PROGRESS_DATA_ rec{};
    rec.status = status;
    rec.error_code = error_code;
    rec.pid = getpid();
    Set_Install_Progress(name, &rec);
}

// Names a failure of the installer's step: one line in the system log, and
// the reason in the entry (cut to what it keeps). The cause is ours; the
// library's recorded reason follows it, or the result when it has none.
void Report_Failure(const char *name, const char *step, int code, int rc, const char *cause, const char *detail)
{
    char reason[INSTALL_REASON_MAX + 1];
    if (detail && detail[0])
        snprintf(reason, sizeof reason, "%s: %s: %s", step, cause, detail);
    else
        snprintf(reason, sizeof reason, "%s: %s (result %d)", step, cause, rc);
    syslog(LOG_ERR, "install %s: %s failed with code %d: %s", name, step, code, reason);
    Set_Install_Reason(name, reason);
    Clear_Failure_Reason();
}

// Ends the install as failed: the reason is in the entry before its status
// -1, so get-progress never shows the failure without it.
void Fail_Install(const char *name, const char *step, int code, int rc, const char *cause, const char *detail)
{
    Report_Failure(name, step, code, rc, cause, detail);
    Write_Status(name, INSTALL_FAILED, code);
}

// A new install starts with the NAS, the only one that does. Kept settings
// keep the owner's mark, which takes the others' marks only when it is set.
void Mark_For_Boot(const char *name, bool kept)
{
    _T_SETTINGS_ *s = nullptr;
    if (Read_Container_Conf(name, &s) != 0) {
        if (!kept) Disable_All_Container_Autostart();
        return;
    }
    Settings_Ptr settings(s);
    if (kept && settings->auto_start != 1) return;
    Disable_Other_Container_Autostart(name);
    if (settings->auto_start == 1) return;
    settings->auto_start = 1;
    Set_Container_Conf(name, settings.get());
}

// The installer: runs in the forked child, holding the progress-file lock,
// which it releases once the install is finished; on an early end the lock
// goes with the process.
void Run_Installer(const char *name, RAIIful::Lock &lock, _T_SETTINGS_ *retained, own::Fd report, bool reset)
{
    Detach_From_Request();

    _T_PROGRESS_DATA_ rec{};
    rec.pid = getpid();
    rec.status = INSTALL_DOWNLOADING;
    int first = Set_Install_Progress(name, &rec);
    Tell_First_Record(std::move(report), first == 0);
    if (first != 0) {
        // No entry to keep a reason in: the log is all there is.
        syslog(LOG_ERR, "install %s: record failed (result %d): could not write the first progress record%s%s", name,
               first, Get_Failure_Reason()[0] ? ": " : "", Get_Failure_Reason());
        return;
    }

    if (reset) Reset_To_Newest_Build(name);
    char path[PATH_BUFFER_SIZE] = {0};
    if (Get_Container_Cache(name, path, sizeof path) != 0) {
        // A missing cache is no failure: its reason must not stand for the download's.
        Clear_Failure_Reason();
        int rc = Download_Container(name, name, path, sizeof path);
        if (rc != 0) {
            const Download_Failure &f = Download_Failure_Of(rc);
            return Fail_Install(name, "download", f.code, rc, f.cause, Get_Failure_Reason());
        }
    }
    // The settings to keep as saved now, a set-settings since the request
    // included; the request's copy stands when they can't be read.
    if (retained) {
        _T_SETTINGS_ *s = nullptr;
        if (Read_Container_Conf(name, &s) == 0) {
            Settings_Ptr now(s);
            *retained = *now;
        }
    }
    Clear_Failure_Reason();
    // A running container is stopped before its tree goes (inside the
    // unpack, under the start lock), with the display handed back after.
    Display_Handover was_running;
    if (Is_Container_Name_Running(name)) was_running.Release();
    int unpacked = Install_Container(path, name);
    was_running.Restore(1000);
    int skipped = 0, devices = 0, no_space = 0;
    const char *unpack_reason = nullptr;
    Get_Unpack_Report(&skipped, &unpack_reason);
    Get_Unpack_Findings(&devices, &no_space);
    if (skipped > devices)
        syslog(LOG_WARNING, "install %s: passed over %d image entries outside rootfs/", name, skipped - devices);
    if (devices > 0) syslog(LOG_WARNING, "install %s: passed over %d device nodes of the image", name, devices);
    Log_Image_Notes(name);
    if (unpacked != 0) {
        const char *detail = Get_Failure_Reason()[0] ? Get_Failure_Reason() : unpack_reason;
        // Space only when the unpack ran out of it, whatever is free now.
        if (no_space)
            return Fail_Install(name, "unpack", INSTALL_NO_SPACE, unpacked,
                                "unpacking the image ran out of space on the NAS", detail);
        return Fail_Install(name, "unpack", INSTALL_OTHER_FAILURE, unpacked, "unpacking the image failed", detail);
    }
    if (retained) {
        int kept = Restore_Kept_Settings(name, retained, kKeptSettingsLockMs);
        if (kept != 0) syslog(LOG_ERR, "reset %s: could not put back the kept settings (result %d)", name, kept);
    }

    // From here on a cancel must leave the install alone: it would take the
    // files from a container that runs, or leave the display apps off. The
    // mark is on disk before anything of the start is done.
    int marked = Mark_Install_Starting(name);
    if (marked != 0)
        return Fail_Install(name, "start", INSTALL_OTHER_FAILURE, marked,
                            "could not record the start in the progress file", Get_Failure_Reason());
    Display_Handover display;
    display.Release();
    Mark_For_Boot(name, retained != nullptr);
    Clear_Failure_Reason();
    int started = Start_Container(name, 2);
    if (started == 0)
        display.Restore(15000);
    else  // the install itself is done: it finishes all the same, with the reason kept
        Report_Failure(name, "start", INSTALL_OTHER_FAILURE, started, "the container did not start",
                       Get_Failure_Reason());
    // Measured once here, so that asking for a container's size never walks
    // its tree; a figure that can't be kept is measured when first asked for.
    Record_Container_Usage(name);
    Write_Status(name, INSTALL_STARTING, 0);
    Sleep_MSec(5000);
    Write_Status(name, INSTALL_FINISHED, 0);
    lock.Release();
}

}  // namespace

bool Installer_Alive(const char *name)
{
    Installer_Id id;
    return Read_Installer_Id(name, &id) == 0 && Check_Installer(id) == 0;
}

void Cgi_Install_Container(O_CGI_AGENT *agent, int reset)
{
    const char *name = agent->Get_Param("name");
    if (!name) return Header_And_Error(agent, REPLY_NO_NAME, "name");
    int clear = 1;
    if (agent->Get_Boolean_Param("clear", clear) != 0) clear = 1;
    if (Is_Name_Correct(name) == 0) return Header_And_Error(agent, REPLY_BAD_PARAM, "name");
    const char *act = reset ? "reset" : "install";

    // Held from before the "is downloading" test until the installer ends.
    RAIIful::Lock lock;
    if (lock.Get(PROGRESS_LOCK_NAME, 15000) != 0) {
        Log_Failure(act, name, "the progress-file lock was not obtained in time", 0);
        return Header_And_Error(agent, REPLY_LOCK_TIMEOUT, "can't get conf lock");
    }
    if (Installer_Alive(name)) return Header_And_Error(agent, REPLY_WRONG_STATE, "is downloading");
    // A backup reads the tree an install replaces, a restore writes it.
    if (Backup_Job_Alive(name)) {
        Log_Failure(act, name, "refused: a backup or restore of the container runs", 0);
        return Header_And_Error(agent, REPLY_WRONG_STATE, "is downloading");
    }
    Settings_Ptr retained;
    if (reset) {
        Clear_Failure_Reason();
        int rc = Stop_Container(name);
        if (rc != 0 && rc != -EALREADY) {  // one that was not running is stopped enough
            Log_Failure(act, name, "the container did not stop", rc);
            return Header_And_Error(agent, REPLY_ACTION_FAILED, "Failed to stop the container");
        }
        // Told here, or the installer would tell it again.
        Log_Stop_Notices(act);
        if (!clear) {
            _T_SETTINGS_ *s = nullptr;
            int read = Read_Container_Conf(name, &s);
            if (read != 0) {
                Log_Failure(act, name, "the settings to keep could not be read", read);
                return Header_And_Error(agent, REPLY_NOT_READ, "read conf fail");
            }
            retained.reset(s);
        }
    }
    // The entry of an earlier install must go, or its "finish" would stand
    // for an install that never ran.
    int cleaned = Clean_Install_Progress(name);
    if (cleaned != 0) {
        Log_Failure(act, name, "could not clear the earlier progress entry", cleaned);
        return Header_And_Error(agent, REPLY_ACTION_FAILED, "fork process fail!");
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        Log_Failure(act, name, "no pipe for the installer", -errno);
        return Header_And_Error(agent, REPLY_ACTION_FAILED, "fork process fail!");
    }
    own::Fd report_in(ends[0]), report_out(ends[1]);
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) {
        Log_Failure(act, name, "could not start the installer", -errno);
        return Header_And_Error(agent, REPLY_ACTION_FAILED, "fork process fail!");
    }
    if (pid == 0) {
        report_in.reset();
        return Run_Installer(name, lock, retained.get(), std::move(report_out), reset != 0);
    }
    // The installer holds the lock now, to its end.
    lock.Leave();
    report_out.reset();
    if (!First_Record_Told(report_in)) {
        Log_Failure(act, name, "the installer could not record itself in the progress file", 0);
        return Header_And_Error(agent, REPLY_ACTION_FAILED, "fork process fail!");
    }
    agent->Print_Content_Type_Header();
    Reply_Success();
}

void Cgi_Get_Progress(O_CGI_AGENT *agent)
{
    const char *name = agent->Get_Param("name");
    if (!name) return Reply_Error(REPLY_NO_NAME, "name");
    _T_PROGRESS_DATA_ rec{};
    if (Get_Install_Progress(name, &rec) != 0) return Reply_Error(REPLY_NOT_READ, "get status fail");
    RAIIful_Json reply(Json_Dict_Init());
    T_JSON *d = reply.Get();
    Json_Dict_Add_Bool(d, "success", 1);
    switch (rec.status) {
    case INSTALL_DOWNLOADING:
        Json_Dict_Add_Double(d, "progress", rec.download_total != 0 ? rec.download_now / rec.download_total : 0.0);
        Json_Dict_Add_Int64(d, "estimated_time", rec.estimated_time);
        Json_Dict_Add_Str(d, "status", "download");
        break;
    case INSTALL_UNPACKING: {
        // In floating point, so no stored time can overflow; a clock set
        // back since the unpacking began counts as no time passed.
        double seconds = static_cast<double>(time(nullptr)) - static_cast<double>(rec.start_time);
        Json_Dict_Add_Double(d, "progress", std::clamp(seconds / 600.0, 0.0, 0.7));
        Json_Dict_Add_Str(d, "status", "install");
        break;
    }
    case INSTALL_STARTING:
        Json_Dict_Add_Double(d, "progress", 1.0);
        Json_Dict_Add_Str(d, "status", "install");
        break;
    case INSTALL_FINISHED: Json_Dict_Add_Str(d, "status", "finish"); break;
    default:
        Json_Dict_Add_Str(d, "status", "error");
        Json_Dict_Add_Int(d, "error_code", rec.error_code);
        break;
    }
    Reply_Data(d, true);
}

namespace {

// The unpack as measured: the share of the image read, the time left at the
// rate so far (counted on from the figures' own time), and whether the
// installer has gone on to start the container, which only happens after a
// complete unpack.
void Add_Unpack_Detail(T_JSON *reply, const char *name, int status)
{
    Unpack_Figures f;
    if (Get_Unpack_Figures(name, &f) != 0) return;
    bool starting = Install_Past_Start(name);
    if (starting && f.measured) {
        Json_Dict_Add_Double(reply, "unpacked", 1.0);
    } else if (f.measured) {
        double share = std::clamp(static_cast<double>(f.done) / static_cast<double>(f.total), 0.0, 1.0);
        Json_Dict_Add_Double(reply, "unpacked", share);
        // In floating point, so no stored time can overflow.
        double spent = static_cast<double>(f.time) - static_cast<double>(f.start_time);
        if (status == INSTALL_UNPACKING && f.done > 0 && spent > 0) {
            double rate = static_cast<double>(f.done) / spent;
            double since = std::max(0.0, static_cast<double>(time(nullptr)) - static_cast<double>(f.time));
            double left = std::max(0.0, static_cast<double>(f.total - std::min(f.done, f.total)) / rate - since);
            Json_Dict_Add_Int64(reply, "time_left", static_cast<int64_t>(std::min(left, 1e9)));
        }
    }
    if (starting) Json_Dict_Add_Bool(reply, "starting", 1);
}

// The download in bytes, which get-progress gives only as a share: what has
// come of the image and its whole size, once the server has said it.
void Add_Download_Detail(T_JSON *reply, const _T_PROGRESS_DATA_ &rec)
{
    if (rec.status != INSTALL_DOWNLOADING || !(rec.download_total > 0) || !(rec.download_now >= 0)) return;
    Json_Dict_Add_Int64(reply, "downloaded", static_cast<int64_t>(std::min(rec.download_now, rec.download_total)));
    Json_Dict_Add_Int64(reply, "image_size", static_cast<int64_t>(std::min(rec.download_total, 1e18)));
}

}  // namespace

void Cgi_Get_Install_Detail(O_CGI_AGENT *agent)
{
    const char *name = agent->Get_Param("name");
    if (!name) return Reply_Error(REPLY_NO_NAME, "name");
    if (Is_Name_Correct(name) == 0) return Reply_Error(REPLY_BAD_PARAM, "name");
    _T_PROGRESS_DATA_ rec{};
    if (Get_Install_Progress(name, &rec) != 0) return Reply_Error(REPLY_NOT_READ, "get status fail");
    RAIIful_Json reply(Json_Dict_Init());
    Json_Dict_Add_Bool(reply.Get(), "success", 1);
    char reason[INSTALL_REASON_MAX + 1];
    if (Get_Install_Reason(name, reason, sizeof reason) == 0) Json_Dict_Add_Str(reply.Get(), "reason", reason);
    Add_Unpack_Detail(reply.Get(), name, rec.status);
    Add_Download_Detail(reply.Get(), rec);
    Reply_Data(reply.Get(), true);
}

void Cgi_Stop_Install(O_CGI_AGENT *agent)
{
    const char *name = agent->Get_Param("name");
    if (!name) return Reply_Error(REPLY_NO_NAME, "name");
    if (Is_Name_Correct(name) == 0) return Reply_Error(REPLY_BAD_PARAM, "name");
    int remove = 0;
    if (agent->Get_Boolean_Param("remove", remove) != 0) return Reply_Error(REPLY_BAD_PARAM, "remove");
    Clear_Failure_Reason();
    int rc = Stop_Install_Progress(name, remove != 0);
    if (rc >= 0) return Reply_Success();
    if (rc == -EIO) {
        Log_Failure("stop-install", name, "refused: the installer is starting the container", rc);
        return Reply_Error(REPLY_ACTION_FAILED, "can't stop install progress while lxc is starting!");
    }
    Log_Failure("stop-install", name, "the install could not be cancelled", rc);
    Reply_Error(REPLY_ACTION_FAILED, "stop install process fail!");
}
