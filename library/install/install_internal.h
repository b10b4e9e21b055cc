// Shared between the install files of the library; not exported to callers.
#pragma once

#include <stdint.h>

#include <atomic>

#include "json_doc.h"
#include "own.h"

// Key beside "pid" in an install progress entry: the start stamp of the
// process that wrote it (see process_check.h), so that an installer id the
// kernel has since given to another process is never taken for the installer.
#define INSTALLER_STAMP_KEY "pid_start"

// Key set to 1 in an install progress entry once its installer has begun
// starting the container (display handed over, other containers stopped,
// the start itself). From there a cancel would pull the files from under a
// running container, so the entry's status alone can't tell a cancel whether
// it may go ahead. A record of status 0 or 1 (a new install) drops it.
#define INSTALL_STARTING_KEY "starting"

// Progress callback of the image transfer: key is the container name. Stores
// the download figures in its entry at most once in any two seconds of the
// monotonic clock (an entry without figures takes its first at once).
// Always 0, so the transfer goes on.
int Callback_Download_Progress(void *key, double total, double now, double upload_total, double upload_now);
// The same, for a download that may continue a partial image: fetched is
// what this install has fetched of now, which alone makes the speed (and the
// time left) -- the bytes a resumed file held came before start_time.
int Record_Download_Progress(const char *name, double total, double now, double fetched);

// 0 when file matches the sum on the first line of md5_file (at most 127
// characters of it are read); DOWNLOAD_NO_CHECKSUM when md5_file gives no
// line; else the MD5 check's non-zero result. A failure records its reason.
int Check_MD5sum(const char *file, const char *md5_file);

// Who installs: the id recorded in an entry, with its start stamp when the
// entry has one (entries written before stamps existed have none).
struct Installer_Id {
    int32_t pid = -1;
    int64_t stamp = 0;
    bool has_stamp = false;
};
// Fills id from entry: "pid" (-1 when absent) and the stamp. Always 0.
int Read_Installer_Id(T_JSON *entry, Installer_Id *id);
// Same for the entry of name in the install progress file; -ENODATA when
// there is none, id untouched.
int Read_Installer_Id(const char *name, Installer_Id *id);
// 0 while that installer lives; non-zero when it is gone, or its id now names
// another process.
int Check_Installer(const Installer_Id &id);
// Sends sig to that installer and to no other process. 0 when sent, -ESRCH
// when it is gone.
int Kill_Installer(const Installer_Id &id, int sig);

// Sets INSTALL_STARTING_KEY in name's existing entry, other keys kept, by the
// same atomic rewrite as Set_Install_Progress; the caller holds the progress
// file's lock. 0 when written; -ENODATA when there is no entry, or the
// negative errno of the read or write.
int Mark_Install_Starting(const char *name);
// True when name's entry has status INSTALL_STARTING or INSTALL_FINISHED or
// carries INSTALL_STARTING_KEY:
// its installer is starting the container or has started it.
bool Install_Past_Start(const char *name);

// Keys an unpack adds to its entry at status 1: the bytes of the image file
// read so far and in all, and the second at which that count was taken.
// With the entry's "start_time" they give the unpack's rate.
#define UNPACK_DONE_KEY "unpack_done"
#define UNPACK_TOTAL_KEY "unpack_total"
#define UNPACK_TIME_KEY "unpack_time"

// Stores done and total in name's entry with t as their time, other keys
// kept, by the same atomic rewrite as Set_Install_Progress. Only an entry at
// status 1 takes them (the unpack's meter paces them on the monotonic
// clock). 1 when written, 0 when held back, negative errno when the file
// can't be had.
int Record_Unpack_Progress(const char *name, int64_t done, int64_t total, int64_t t);

// What get-install-detail tells of an entry beyond its status.
struct Unpack_Figures {
    bool measured = false;  // done and total are there, total > 0
    int64_t done = 0, total = 0, time = 0, start_time = 0;
};
// Fills figures from name's entry; -ENODATA when there is no entry.
int Get_Unpack_Figures(const char *name, Unpack_Figures *figures);

// Records an unpack's reading while it runs: a thread of its own looks at
// the counter every quarter second and stores it through
// Record_Unpack_Progress, so the unpack itself only adds to the counter.
struct Unpack_Meter;
// Stops the recording thread and frees the meter.
void Stop_Unpack_Meter(Unpack_Meter *meter);
using Unpack_Meter_Ptr = own::Ptr<Unpack_Meter, Stop_Unpack_Meter>;
// Starts recording name's unpack of an image of total bytes. May throw when
// no thread can be had.
Unpack_Meter_Ptr Start_Unpack_Meter(const char *name, int64_t total);
// The bytes of the image read so far: added to (relaxed) by whoever reads.
std::atomic<uint64_t> &Unpack_Count(Unpack_Meter *meter);
