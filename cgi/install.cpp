// install, reset, get-progress, stop-install. install and reset fork an
// installer process that does the long work and reports through the
// progress file.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <syslog.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "display.h"
#include "file_lock.h"
#include "handlers.h"
#include "install/install_internal.h"
#include "json_doc.h"
#include "korvane_linux.h"
#include "nas_utils.h"
#include "process_check.h"
#include "reply.h"

namespace {

constexpr const char *kProgressPath = "/usr/local/Vantmere/pellucor/etc/download.json";



// True when the name's entry records an installer that still runs. The
// start stamp beside the id keeps a recycled id from blocking installs.
bool Installer_Alive(const char *name)
{
    RAIIful_Json doc(Json_From_File(kProgressPath));
    T_JSON *entry = nullptr;
    if (Json_Dict_Find_Dict(doc.Get(), name, &entry) != 0) return false;
    int32_t pid = -1;
    Json_Dict_Find_Int(entry, "pid", &pid);
    int64_t stamp = 0;
    if (Json_Dict_Find_Int64(entry, "pid_start", &stamp) == 0) return Check_Process_Stamp(pid, stamp) == 0;
    return Check_Process(pid) == 0;
}

int Download_Error_Code(int rc)
{
    switch (rc) {
    case -310: return 5601;
    case -182: return 6202;
    case -313: return 5616;
    default: return 5401;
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

// Tells the request whether the installer's first record is written: the
// request answers only then, so that an install that can't record itself is
// never reported as started. A request killed meanwhile must not take the
// installer with it (SIGPIPE).
void Report_First_Record(int report, bool written)
{
    struct sigaction ignore{}, old{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &old);
    char byte = written ? 'k' : 'x';
    ssize_t n;
    do {
        n = write(report, &byte, 1);
    } while (n < 0 && errno == EINTR);
    sigaction(SIGPIPE, &old, nullptr);
    close(report);
}

// The installer: runs in the forked child, holding the progress-file lock.
void Run_Installer(const char *name, int &lock, _T_SETTINGS_ *retained, int report)
{
    // Detach from the request: the web server sees the reply end now, and a
    // kill of the request's process group does not reach the install.
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        close(null);
    }
    setsid();

    _T_PROGRESS_DATA_ rec{};
    rec.pid = getpid();
    rec.status = 0;
    int first = Set_Install_Progress(name, &rec);
    Report_First_Record(report, first == 0);
    if (first != 0) {
        syslog(LOG_ERR, "install %s: could not write the first progress record (%d)", name, first);
        return;
    }

    char path[4096] = {0};
    if (Get_Container_Cache(name, path, sizeof path) != 0) {
        int rc = Download_Container(name, name, path, sizeof path);
        if (rc != 0) return Write_Status(name, -1, Download_Error_Code(rc));
    }
    int unpacked = Install_Container(path, name);
    int skipped = 0;
    const char *reason = nullptr;
    Get_Unpack_Report(&skipped, &reason);
    if (skipped > 0)
        syslog(LOG_WARNING, "install %s: passed over %d image entries outside rootfs/", name, skipped);
    if (unpacked != 0) {
        syslog(LOG_ERR, "install %s: unpacking failed (%d): %s", name, unpacked, reason ? reason : "");
        long free_size = 0;
        int code = 5401;
        if (Get_Volume_Size_Information(1, nullptr, &free_size) == 0 && free_size <= 4294967295L) code = 5043;
        return Write_Status(name, -1, code);
    }
    if (retained) Set_Container_Conf(name, retained);

    // From here on a cancel must leave the install alone: it would take the
    // files from a container that runs, or leave the display apps off. The
    // mark is on disk before anything of the start is done.
    if (Mark_Install_Starting(name) != 0) {
        syslog(LOG_ERR, "install %s: could not record the start in the progress file", name);
        return Write_Status(name, -1, 5401);
    }
    Display_Handover display;
    display.Release();
    Disable_All_Container_Autostart();
    {
        _T_SETTINGS_ *s = nullptr;
        if (Read_Container_Conf(name, &s) == 0) {
            Settings_Ptr settings(s);
            settings->auto_start = 1;
            Set_Container_Conf(name, settings.get());
        }
    }
    if (Start_Container(name, 2) == 0) display.Restore(15000);
    Write_Status(name, 2, 0);
    Sleep_MSec(5000);
    Write_Status(name, 3, 0);
    Release_File_Lock(lock);
}

}  // namespace

void Cgi_Install_Container(O_CGI_AGENT *agent, int reset)
{
    const char *name = agent->Get_Param("name");
    if (!name) return Header_And_Error(agent, 5303, "name");
    int clear = 1;
    if (agent->Get_Boolean_Param("clear", clear) != 0) clear = 1;
    if (Is_Name_Correct(name) == 0) return Header_And_Error(agent, 3202, "name");

    int lock = -1;
    if (Get_File_Lock(kProgressPath, 15000, lock) != 0) return Header_And_Error(agent, 5613, "can't get conf lock");
    struct Lock_Guard {
        int &handle;
        bool keep = false;  // left to the installer after a fork
        ~Lock_Guard()
        {
            if (!keep && handle != -1) Release_File_Lock(handle);
        }
    } guard{lock};

    if (Installer_Alive(name)) return Header_And_Error(agent, 5008, "is downloading");
    Settings_Ptr retained;
    if (reset) {
        int rc = Stop_Container(name);
        if (rc != 0 && rc != -114) return Header_And_Error(agent, 5401, "Failed to stop the container");
        if (!clear) {
            _T_SETTINGS_ *s = nullptr;
            if (Read_Container_Conf(name, &s) != 0) return Header_And_Error(agent, 5006, "read conf fail");
            retained.reset(s);
        }
    }
    // The entry of an earlier install must go, or its "finish" would stand
    // for an install that never ran.
    int cleaned = Clean_Install_Progress(name);
    if (cleaned != 0) {
        syslog(LOG_ERR, "install %s: could not clear the earlier progress entry (%d)", name, cleaned);
        return Header_And_Error(agent, 5401, "fork process fail!");
    }
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        syslog(LOG_ERR, "install %s: no pipe for the installer: %m", name);
        return Header_And_Error(agent, 5401, "fork process fail!");
    }
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) {
        syslog(LOG_ERR, "install %s: could not start the installer: %m", name);
        close(report[0]);
        close(report[1]);
        return Header_And_Error(agent, 5401, "fork process fail!");
    }
    if (pid == 0) {
        close(report[0]);
        Run_Installer(name, lock, retained.get(), report[1]);
        guard.keep = true;  // released by the installer, or by its end
        return;
    }
    guard.keep = true;
    close(report[1]);
    char byte = 0;
    ssize_t n;
    do {
        n = read(report[0], &byte, 1);
    } while (n < 0 && errno == EINTR);
    close(report[0]);
    if (n != 1 || byte != 'k') {
        syslog(LOG_ERR, "install %s: the installer could not record itself in the progress file", name);
        return Header_And_Error(agent, 5401, "fork process fail!");
    }
    agent->Print_Content_Type_Header();
    Reply_Success();
}

void Cgi_Get_Progress(O_CGI_AGENT *agent)
{
    const char *name = agent->Get_Param("name");
    if (!name) return Reply_Error(5303, "name");
    _T_PROGRESS_DATA_ rec{};
    if (Get_Install_Progress(name, &rec) != 0) return Reply_Error(5006, "get status fail");
    RAIIful_Json reply(Json_Dict_Init());
    T_JSON *d = reply.Get();
    Json_Dict_Add_Bool(d, "success", 1);
    switch (rec.status) {
    case 0:
        Json_Dict_Add_Double(d, "progress", rec.download_total != 0 ? rec.download_now / rec.download_total : 0.0);
        Json_Dict_Add_Int64(d, "estimated_time", rec.estimated_time);
        Json_Dict_Add_Str(d, "status", "download");
        break;
    case 1: {
        // In floating point, so no stored time can overflow; a clock set
        // back since the unpacking began counts as no time passed.
        double seconds = static_cast<double>(time(nullptr)) - static_cast<double>(rec.start_time);
        Json_Dict_Add_Double(d, "progress", std::clamp(seconds / 600.0, 0.0, 0.7));
        Json_Dict_Add_Str(d, "status", "install");
        break;
    }
    case 2:
        Json_Dict_Add_Double(d, "progress", 1.0);
        Json_Dict_Add_Str(d, "status", "install");
        break;
    case 3:
        Json_Dict_Add_Str(d, "status", "finish");
        break;
    default:
        Json_Dict_Add_Str(d, "status", "error");
        Json_Dict_Add_Int(d, "error_code", rec.error_code);
        break;
    }
    Reply_Data(d, true);
}

void Cgi_Stop_Install(O_CGI_AGENT *agent)
{
    const char *name = agent->Get_Param("name");
    if (!name) return Reply_Error(5303, "name");
    if (Is_Name_Correct(name) == 0) return Reply_Error(3202, "name");
    int remove = 0;
    if (agent->Get_Boolean_Param("remove", remove) != 0) return Reply_Error(3202, "remove");
    int rc = Stop_Install_Progress(name, remove != 0);
    if (rc >= 0) return Reply_Success();
    if (rc == -5) return Reply_Error(5401, "can't stop install progress while lxc is starting!");
    Reply_Error(5401, "stop install process fail!");
}
