// The install progress file: one entry per container, written by the
// installer, read by the progress and stop requests.
#include <errno.h>
#include <math.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "failure_reason.h"
#include "holders.h"
#include "install_internal.h"
#include "install_status.h"
#include "korvane_linux.h"
#include "paths.h"
#include "process_check.h"
#include "result_codes.h"

namespace {

// The progress writes' pace, on a clock no one sets.
using Clock = std::chrono::steady_clock;
constexpr Clock::duration kRecordEvery = std::chrono::seconds(2);

// Works as a plain range check only while INSTALL_FAILED is the lowest status and INSTALL_FINISHED
// the highest; a new status has to fall between them to be accepted by Set_Install_Progress.
bool Is_Known_Status(int32_t status) { return status >= INSTALL_FAILED && status <= INSTALL_FINISHED; }

// The writer's own start stamp, looked up once per process (a forked
// installer looks up its own).
int Own_Stamp(int64_t *stamp)
{
    // A fork copies both statics, so a child finds its parent's pid here, sees that it differs
    // from getpid() and looks its stamp up afresh.
    static pid_t cached_pid = 0;
    static int64_t cached_stamp = 0;
    pid_t me = getpid();
    if (me != cached_pid) {
        // On failure cached_pid keeps its old value, so the next call tries the lookup again.
        if (Get_Process_Stamp(me, &cached_stamp) != 0) return -1;
        cached_pid = me;
    }
    *stamp = cached_stamp;
    return 0;
}

// a - b, saturated: the stored times come from a file anyone may have edited.
int64_t Seconds_Between(int64_t a, int64_t b)
{
    int64_t d;
    // Overflow with a negative b can only be upward, with any other b only downward: INT64_MAX -
    // (-1) gives INT64_MAX, INT64_MIN - 1 gives INT64_MIN.
    if (__builtin_sub_overflow(a, b, &d)) return b < 0 ? INT64_MAX : INT64_MIN;
    return d;
}

// Truncates toward zero, saturating where the value has no int64_t form.
int64_t To_Int64(double v)
{
    // NaN fails both comparisons below and its cast would be undefined; -1 is also what the
    // download record uses for an unknown time left.
    if (isnan(v)) return -1;
    // As a double this literal rounds up to 2^63, the first value too big for int64_t, so >= is
    // needed here rather than >.
    if (v >= 9223372036854775807.0) return INT64_MAX;
    if (v <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(v);
}

}  // namespace

int Read_Installer_Id(T_JSON *entry, Installer_Id *id)
{
    // Filled apart and assigned whole, so an absent key leaves the struct's default and nothing of
    // the caller's earlier id survives.
    Installer_Id out;
    Json_Dict_Find_Int(entry, "pid", &out.pid);
    out.has_stamp = Json_Dict_Find_Int64(entry, INSTALLER_STAMP_KEY, &out.stamp) == 0;
    *id = out;
    return 0;
}

int Read_Installer_Id(const char *name, Installer_Id *id)
{
    Json_Doc_Ptr doc(Json_From_File(PROGRESS_PATH));
    T_JSON *entry = nullptr;
    if (!name || Json_Dict_Find_Dict(doc.get(), name, &entry) != 0) return -ENODATA;
    return Read_Installer_Id(entry, id);
}

int Check_Installer(const Installer_Id &id)
{
    // Without a stamp only the pid can be checked, so a process that has since been given the same
    // id counts as the installer.
    return id.has_stamp ? Check_Process_Stamp(id.pid, id.stamp) : Check_Process(id.pid);
}

int Kill_Installer(const Installer_Id &id, int sig)
{
    if (id.has_stamp) return Kill_Process_Stamp(id.pid, id.stamp, sig);
    // Has to come before kill(): an entry without "pid" reads as -1, which kill() takes to mean
    // every process the caller may signal.
    if (Check_Process(id.pid) != 0) return -ESRCH;
    return kill(id.pid, sig) == 0 ? 0 : -errno;
}

int Callback_Download_Progress(void *key, double total, double now, double, double)
{
    // now also serves as fetched: all bytes received are taken as fetched since start_time, which
    // fits a download begun from nothing.
    return Record_Download_Progress(static_cast<const char *>(key), total, now, now);
}

int Record_Download_Progress(const char *name, double total, double now, double fetched)
{
    if (!name) return 0;
    // At most one write in any two seconds, however often libcurl calls: on
    // the monotonic clock, so a wall clock set back never holds the figures
    // still (the stored times stay wall time). An entry without figures yet
    // takes its first at once.
    static std::string last_name;
    static Clock::time_point last_write;
    const Clock::time_point mono = Clock::now();
    const bool lately = name == last_name && mono - last_write < kRecordEvery;
    int64_t t = time(nullptr);
    _T_PROGRESS_DATA_ record{};
    Get_Install_Progress(name, &record);
    if (lately && record.last_time != 0) return 0;
    last_name = name;
    last_write = mono;

    record.last_time = t;
    record.download_total = total;
    record.download_now = now;
    record.status = INSTALL_DOWNLOADING;
    int64_t elapsed = Seconds_Between(t, record.start_time);
    if (elapsed <= 0) {
        // Still the second the download began (or the clock went back): no
        // speed measured yet.
        record.download_speed = 0;
        record.estimated_time = -1;
    } else {
        record.download_speed = fetched / static_cast<double>(elapsed);
        record.estimated_time = record.download_speed == 0 ? -1 : To_Int64((total - now) / record.download_speed);
    }
    Set_Install_Progress(name, &record);
    return 0;
}

int Record_Unpack_Progress(const char *name, int64_t done, int64_t total, int64_t t)
{
    if (!name) return -EINVAL;
    Json_Doc_Ptr doc(Json_From_File(PROGRESS_PATH));
    if (!doc) return -EIO;
    T_JSON *entry = nullptr;
    if (Json_Dict_Find_Dict(doc.get(), name, &entry) != 0) return 0;  // a cancel took it: not ours to bring back
    int32_t status = -1;
    if (Json_Dict_Find_Int(entry, "status", &status) != 0 || status != INSTALL_UNPACKING) return 0;
    int rc = Json_Dict_Add_Int64(entry, UNPACK_DONE_KEY, done);
    if (rc == 0) rc = Json_Dict_Add_Int64(entry, UNPACK_TOTAL_KEY, total);
    if (rc == 0) rc = Json_Dict_Add_Int64(entry, UNPACK_TIME_KEY, t);
    if (rc == 0) rc = Json_To_File(PROGRESS_PATH, doc.get());
    return rc == 0 ? 1 : rc;
}

int Get_Unpack_Figures(const char *name, Unpack_Figures *figures)
{
    if (!name || !figures) return -EINVAL;
    Json_Doc_Ptr doc(Json_From_File(PROGRESS_PATH));
    T_JSON *entry = nullptr;
    if (Json_Dict_Find_Dict(doc.get(), name, &entry) != 0) return -ENODATA;
    Unpack_Figures out;
    // Callers must look at measured before using done and total: done can be filled although total
    // is missing or zero.
    out.measured = Json_Dict_Find_Int64(entry, UNPACK_DONE_KEY, &out.done) == 0 &&
                   Json_Dict_Find_Int64(entry, UNPACK_TOTAL_KEY, &out.total) == 0 && out.total > 0;
    Json_Dict_Find_Int64(entry, UNPACK_TIME_KEY, &out.time);
    Json_Dict_Find_Int64(entry, "start_time", &out.start_time);
    *figures = out;
    return 0;
}

// Shared by the unpack and the recording thread. The counter is atomic and needs no lock; the
// mutex guards stop; name and total are set before the thread starts and are not changed
// afterwards, so the thread reads them unlocked.
struct Unpack_Meter {
    std::atomic<uint64_t> done{0};
    std::string name;
    int64_t total = 0;
    bool stop = false;
    std::mutex mutex;
    std::condition_variable stopped;
    std::thread recorder;
};

namespace {

// The recording thread. The file is looked at only when two whole seconds
// have passed since this thread's last write (or its start, just after the
// status-1 write), so most wake-ups cost a clock read.
void Record_Unpack(Unpack_Meter *meter)
{
    Clock::time_point last = Clock::now();
    int64_t recorded = -1;
    std::unique_lock<std::mutex> hold(meter->mutex);
    while (!meter->stopped.wait_for(hold, std::chrono::milliseconds(250), [meter] { return meter->stop; })) {
        const Clock::time_point mono = Clock::now();
        int64_t done = std::min(static_cast<int64_t>(meter->done.load(std::memory_order_relaxed)), meter->total);
        // Figures that did not move are not worth a rewrite.
        if (mono - last < kRecordEvery || done == recorded) continue;
        int64_t t = time(nullptr);
        hold.unlock();
        if (Record_Unpack_Progress(meter->name.c_str(), done, meter->total, t) == 1) {
            last = mono;
            recorded = done;
        }
        hold.lock();
    }
}

}  // namespace

// The thread must be joined before the delete because it uses the meter's fields to the end. No
// last reading is stored on the way out, so the file may keep a count below the final one.
void Stop_Unpack_Meter(Unpack_Meter *meter)
{
    if (!meter) return;
    // Not joinable when starting the thread threw in Start_Unpack_Meter; the meter is then simply
    // freed.
    if (meter->recorder.joinable()) {
        {
            // Setting stop under the mutex keeps it from falling between the recorder's test of
            // stop and its going to sleep, where the notification would be lost.
            std::lock_guard<std::mutex> hold(meter->mutex);
            meter->stop = true;
        }
        meter->stopped.notify_all();
        meter->recorder.join();
    }
    delete meter;
}

Unpack_Meter_Ptr Start_Unpack_Meter(const char *name, int64_t total)
{
    Unpack_Meter_Ptr meter(new Unpack_Meter);
    // name must not be null. It is copied, so the caller's string need not outlive this call.
    meter->name = name;
    meter->total = total;
    // Comes last, since the new thread reads name and total at once and without a lock.
    meter->recorder = std::thread(Record_Unpack, meter.get());
    return meter;
}

// The reference is good only until Stop_Unpack_Meter frees the meter, so whoever adds to it must
// have finished by then.
std::atomic<uint64_t> &Unpack_Count(Unpack_Meter *meter) { return meter->done; }

int Mark_Install_Starting(const char *name)
{
    if (!name) return -EINVAL;
    Json_Doc_Ptr doc(Json_From_File(PROGRESS_PATH));
    if (!doc) return -EIO;
    T_JSON *entry = nullptr;
    if (Json_Dict_Find_Dict(doc.get(), name, &entry) != 0) return -ENODATA;
    // The entry's status stays as it is, which is why Install_Past_Start looks at this key as
    // well.
    int rc = Json_Dict_Add_Int(entry, INSTALL_STARTING_KEY, 1);
    if (rc != 0) return rc;
    return Json_To_File(PROGRESS_PATH, doc.get());
}

namespace {

// reason into out whole, or cut after its last whole word that leaves room
// for "…": a reason cut mid-word reads as a different one.
void Cut_At_Word(const char *reason, char *out, size_t size)
{
    static constexpr char kMore[] = "\u2026";
    size_t len = strlen(reason);
    if (len < size) {
        memcpy(out, reason, len + 1);
        return;
    }
    size_t room = size - sizeof kMore;
    size_t cut = room;
    while (cut > 0 && reason[cut] != ' ') --cut;
    if (cut == 0) {
        // One long word: cut it, but never inside a UTF-8 sequence.
        cut = room;
        while (cut > 0 && (static_cast<unsigned char>(reason[cut]) & 0xC0) == 0x80) --cut;
    }
    while (cut > 0 && (reason[cut - 1] == ' ' || reason[cut - 1] == ',' || reason[cut - 1] == ':')) --cut;
    memcpy(out, reason, cut);
    memcpy(out + cut, kMore, sizeof kMore);
}

}  // namespace

int Set_Install_Reason(const char *name, const char *reason)
{
    if (!name || !reason) return -EINVAL;
    Json_Doc_Ptr doc(Json_From_File(PROGRESS_PATH));
    if (!doc) return -EIO;
    T_JSON *entry = nullptr;
    if (Json_Dict_Find_Dict(doc.get(), name, &entry) != 0) return -ENODATA;
    char kept[INSTALL_REASON_MAX + 1];
    Cut_At_Word(reason, kept, sizeof kept);
    int rc = Json_Dict_Add_Str(entry, INSTALL_REASON_KEY, kept);
    if (rc != 0) return rc;
    return Json_To_File(PROGRESS_PATH, doc.get());
}

int Get_Install_Reason(const char *name, char *buf, size_t size)
{
    if (!name || !buf || size == 0) return -EINVAL;
    Json_Doc_Ptr doc(Json_From_File(PROGRESS_PATH));
    T_JSON *entry = nullptr;
    const char *reason = nullptr;
    if (Json_Dict_Find_Dict(doc.get(), name, &entry) != 0) return -ENODATA;
    if (Json_Dict_Find_Str(entry, INSTALL_REASON_KEY, &reason) != 0) return -ENODATA;
    // reason points into the document, which is released on return, so the text is copied out. It
    // is cut to size - 1 bytes if need be, and the result is 0 even then.
    snprintf(buf, size, "%s", reason);
    return 0;
}

bool Install_Past_Start(const char *name)
{
    Json_Doc_Ptr doc(Json_From_File(PROGRESS_PATH));
    T_JSON *entry = nullptr;
    if (!name || Json_Dict_Find_Dict(doc.get(), name, &entry) != 0) return false;
    int32_t status = 0, starting = 0;
    if (Json_Dict_Find_Int(entry, "status", &status) == 0 && (status == INSTALL_STARTING || status == INSTALL_FINISHED))
        return true;
    return Json_Dict_Find_Int(entry, INSTALL_STARTING_KEY, &starting) == 0 && starting == 1;
}

extern "C" {

// Only keys found in the entry are filled in, so callers should pass a zeroed record. A dead
// installer is reported as a failure in record alone; the file is not changed.
int Get_Install_Progress(const char *name, _T_PROGRESS_DATA_ *record)
{
    if (!name || !record) return -EINVAL;
    Json_Doc_Ptr doc(Json_From_File(PROGRESS_PATH));
    T_JSON *entry = nullptr;
    if (Json_Dict_Find_Dict(doc.get(), name, &entry) != 0) return -ENODATA;
    int32_t status = 0;
    if (Json_Dict_Find_Int(entry, "status", &status) != 0) return PROGRESS_BAD_STATUS;
    record->status = status;
    Json_Dict_Find_Int(entry, "pid", &record->pid);

    // These two states are final and their installer has normally exited; checking it would turn a
    // finished install into a failed one.
    if (status != INSTALL_FINISHED && status != INSTALL_FAILED) {
        Installer_Id id;
        Read_Installer_Id(entry, &id);
        id.pid = record->pid;  // a missing "pid" leaves the caller's value, and that is what counts
        if (Check_Installer(id) != 0) {
            record->status = INSTALL_FAILED;
            record->error_code = INSTALLER_GONE;
            return 0;
        }
    }
    switch (status) {
    case INSTALL_DOWNLOADING:
        Json_Dict_Find_Double(entry, "download_now", &record->download_now);
        Json_Dict_Find_Double(entry, "download_total", &record->download_total);
        Json_Dict_Find_Int64(entry, "last_time", &record->last_time);
        Json_Dict_Find_Double(entry, "download_speed", &record->download_speed);
        Json_Dict_Find_Int64(entry, "estimated_time", &record->estimated_time);
        Json_Dict_Find_Int64(entry, "start_time", &record->start_time);
        return 0;
    case INSTALL_UNPACKING: Json_Dict_Find_Int64(entry, "start_time", &record->start_time); return 0;
    case INSTALL_STARTING:
    case INSTALL_FINISHED: return 0;
    case INSTALL_FAILED: Json_Dict_Find_Int(entry, "error_code", &record->error_code); return 0;
    // Reached only while the installer lives: an unknown status whose installer is gone has
    // already been reported above as INSTALL_FAILED.
    default: return PROGRESS_BAD_STATUS;
    }
}

// Whoever calls this becomes the entry's installer: the pid in record is ignored and the calling
// process's own id and stamp are written.
int Set_Install_Progress(const char *name, _T_PROGRESS_DATA_ *record)
{
    if (!name || !record || !Is_Known_Status(record->status)) return -EINVAL;
    Json_Doc_Ptr doc(Json_From_File(PROGRESS_PATH));
    // Unreadable: writing a fresh document would drop every other entry.
    if (!doc) return -EIO;
    T_JSON *entry = nullptr;
    if (Json_Dict_Find_Dict(doc.get(), name, &entry) != 0) {
        entry = Json_Dict_Init();
        if (!entry) return -ENOMEM;
        int rc = Json_Dict_Add_Dict(doc.get(), name, entry);  // the document owns it from here
        if (rc != 0) return rc;
    }

    // Keys of the status in their fixed order; keys of earlier writes stay,
    // but an install that downloads or unpacks has not begun its start.
    int rc = 0;
    if (record->status == INSTALL_DOWNLOADING || record->status == INSTALL_UNPACKING)
        Json_Dict_Remove(entry, INSTALL_STARTING_KEY);
    switch (record->status) {
    case INSTALL_DOWNLOADING:
        rc = Json_Dict_Add_Double(entry, "download_now", record->download_now);
        if (rc == 0) rc = Json_Dict_Add_Double(entry, "download_total", record->download_total);
        if (rc == 0) rc = Json_Dict_Add_Int64(entry, "last_time", record->last_time);
        if (rc == 0) rc = Json_Dict_Add_Double(entry, "download_speed", record->download_speed);
        if (rc == 0) rc = Json_Dict_Add_Int64(entry, "estimated_time", record->estimated_time);
        [[fallthrough]];
    case INSTALL_UNPACKING:
        // Downloads arrive here too, with rc possibly already set, hence the test.
        if (rc == 0) rc = Json_Dict_Add_Int64(entry, "start_time", record->start_time);
        break;
    case INSTALL_FAILED: rc = Json_Dict_Add_Int(entry, "error_code", record->error_code); break;
    default:  // 2 and 3 carry no figures
        break;
    }
    if (rc == 0) rc = Json_Dict_Add_Int(entry, "status", record->status);
    if (rc == 0) rc = Json_Dict_Add_Int(entry, "pid", static_cast<int32_t>(getpid()));
    if (rc == 0) {
        int64_t stamp = 0;
        if (Own_Stamp(&stamp) == 0)
            rc = Json_Dict_Add_Int64(entry, INSTALLER_STAMP_KEY, stamp);
        else  // a stamp of an earlier writer must not stay beside our id
            Json_Dict_Remove(entry, INSTALLER_STAMP_KEY);
    }
    // Leaves before the write, so a failed step above changes nothing in the file.
    if (rc != 0) return rc;
    return Json_To_File(PROGRESS_PATH, doc.get());
}

int Clean_Install_Progress(const char *name)
{
    if (!name) return -EINVAL;
    Json_Doc_Ptr doc(Json_From_File(PROGRESS_PATH));
    T_JSON *entry = nullptr;
    // Nothing to remove counts as success and spares the rewrite, so cleaning twice does no harm.
    if (Json_Dict_Find_Dict(doc.get(), name, &entry) != 0) return 0;
    Json_Dict_Remove(doc.get(), name);
    return Json_To_File(PROGRESS_PATH, doc.get());
}

}  // extern "C"
