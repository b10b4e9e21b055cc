// Why this process's last library call failed, in words. The library keeps
// returning codes; it records a short reason at the point of failure (the
// archive's or decoder's message, the transfer's error, errno text, the
// container's name) so that the programs can log it. Never a secret.
#pragma once

#include <stddef.h>

// Records the reason of a failure, replacing an earlier one; cut at 255
// bytes.
void Set_Failure_Reason(const char *format, ...) __attribute__((format(printf, 1, 2)));
// The reason recorded last; "" when none since the last clear.
const char *Get_Failure_Reason(void);
void Clear_Failure_Reason(void);
