// What a reset that keeps a container's settings puts back once the unpack
// has given the container its first configuration. Not exported to callers.
#pragma once

#include "korvane_linux.h"

// Puts kept back over the first configuration: the interface and HDMI,
// which the first configuration sets, come from kept; the other settings
// stay as the file holds them, so that a set-settings saved while the
// reset ran is not undone. Under the global container lock, waited for up
// to wait_ms: 0 when written; -37 (ENOLCK) when the lock was not had in
// time (nothing written); else the settings' read or write result.
int Restore_Kept_Settings(const char *name, const _T_SETTINGS_ *kept, int wait_ms);
