// Why this process's last library call failed, in words. The library keeps
// returning codes; it records a short reason at the point of failure (the
// archive's or decoder's message, the transfer's error, errno text, the
// container's name) so that the programs can log it. Never a secret: a URL
// is told without its user and password.
//
// Download_Container, Get_Container_Cache, Install_Container and
// Start_Container clear the reason when they begin. Install_Container also
// tells a first setting it could not make (the default network, HDMI off)
// when the unpack itself succeeded.
#pragma once

#include <stddef.h>

// Records the reason of a failure, replacing an earlier one; cut at 255
// bytes.
void Set_Failure_Reason(const char *format, ...) __attribute__((format(printf, 1, 2)));
// The reason recorded last; "" when none since the last clear.
const char *Get_Failure_Reason(void);
void Clear_Failure_Reason(void);

// Key of an install progress entry that keeps, beside the error code of a
// failed install, its short reason.
#define INSTALL_REASON_KEY "reason"
// The longest reason an entry keeps; longer ones are cut.
#define INSTALL_REASON_MAX 200

// Stores reason in name's existing entry, other keys kept, by the same atomic
// rewrite as Set_Install_Progress; the caller holds the progress file's lock.
// 0 when written; -61 (ENODATA) when there is no entry, or the negative errno
// of the read or write.
int Set_Install_Reason(const char *name, const char *reason);
// Copies the reason kept in name's entry into buf (size bytes, cut to fit).
// 0 when there is one; -61 (ENODATA) when there is no entry or no reason.
int Get_Install_Reason(const char *name, char *buf, size_t size);
