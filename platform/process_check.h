// Is a process still there, and is it still the same process?
//
// A bare process id is recycled by the kernel: an id recorded by a process
// that has since died (or died before a reboot) may name an unrelated process
// later. A start stamp pins the identity: the boot the process lives in and
// its start time within that boot, so the pair (pid, stamp) names one process
// for ever. Record the stamp beside the id and check or signal through it.
#pragma once

#include <stdint.h>

extern "C" {

// 0 while a process with that id exists, non-zero once it is gone. An id of 0
// or less names no process; a zombie (ended, not yet reaped) counts as gone.
int Check_Process(int pid);

// The start stamp of process pid (non-negative); 0 on success, negative errno
// when there is no such process (ESRCH) or its record can't be read.
int Get_Process_Stamp(int pid, int64_t *stamp);

// 0 while the process pid exists and carries stamp; non-zero when it is gone
// or the id now names another process.
int Check_Process_Stamp(int pid, int64_t stamp);

// Sends sig to process pid only if it is still the one carrying stamp. 0 when
// sent; -ESRCH when it is gone or the id names another process; other
// negative errno on failure. The check and the signal can't be split by a
// recycling of the id.
int Kill_Process_Stamp(int pid, int64_t stamp, int sig);
}
